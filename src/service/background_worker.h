// The background maintenance worker: one thread that keeps the event store
// moving. It relays posted events from the system listener to the subscribed
// listeners, releases event locks that clients have held too long, and
// deletes old processed events, each on its own schedule, through a queue
// manager of its own.
//
// TBackgroundThread is the generic part: a thread made suspended, started by
// Resume, that calls DoWork and then waits WakeupInterval milliseconds on its
// terminate event, until Stop; WakeUp ends a wait early. TBackgroundWorker
// does the event store's jobs.
//
// A post committed in this process wakes the worker
// (WakeUpBackgroundWorker), so its events are relayed at once rather than at
// the next turn of the three-second cadence; events posted by other
// processes wait for it. A relay pass that copied events wakes this
// process's waiting readers (NotifyEventWaiters, read_waiters.h).
//
// Thread-safety: Resume, Stop and destruction are called by the owner's
// thread; the work runs on the worker's own thread. InitializeBackgroundWorker
// and FinalizeBackgroundWorker are called by the service's start and
// shut-down handlers, one at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "runtime/auto_reset_event.h"
#include "runtime/date_time.h"

namespace qoro {

class TQoroManagerAbstract;

class TBackgroundThread {
 public:
  // Made suspended: nothing runs until Resume.
  TBackgroundThread();
  // Stops the thread and waits for it (see Stop). A derived class whose
  // DoWork uses its own members must call StopAndWait first in its own
  // destructor.
  virtual ~TBackgroundThread();
  TBackgroundThread(const TBackgroundThread&) = delete;
  TBackgroundThread& operator=(const TBackgroundThread&) = delete;

  // Starts the thread. A second call does nothing.
  void Resume();
  // Marks the thread terminated and signals the terminate event, so that a
  // wait in progress ends at once. A pass in progress finishes its current
  // job first. Does not wait.
  void Stop();
  // Stop, then wait until the thread body has ended. Idempotent.
  void StopAndWait();
  // Ends the current wait at once (or the next one, when a pass is running),
  // so that the next pass starts now; WokenUp tells that pass. Wake-ups that
  // come before the pass starts count as one. Thread-safe, never blocks.
  void WakeUp();
  bool Terminated() const { return FTerminated.load(); }

  // Milliseconds to wait between two passes of work. Set before Resume.
  std::int64_t WakeupInterval = 1000;

  // "TBackgroundThread", or the derived class's name.
  virtual std::string ClassName() const { return "TBackgroundThread"; }

 protected:
  virtual void BeforeExecute() {}
  virtual void AfterExecute() {}
  // One pass of work.
  virtual void DoWork() = 0;
  // Asked after each pass: true skips the wait and starts the next pass at
  // once (work is waiting). The base says false.
  virtual bool HasPendingWork() const { return false; }
  // True once after each WakeUp: the pass that asks was woken up. Each pass
  // asks, which also lets the next WakeUp signal again.
  bool WokenUp() { return FWokenUp.exchange(false); }

 private:
  // The thread body.
  void Execute();

  // Signalled by Stop and by WakeUp; FTerminated tells them apart.
  TAutoResetEvent FTerminateEvent;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FWokenUp{false};
  std::thread FThread;  // joinable from Resume until StopAndWait
};

// The schedule of the worker's jobs. The defaults are the service's.
struct TBackgroundWorkerSchedule {
  std::int64_t WakeupIntervalMs = 1000;  // wait between passes
  int RelayIntervalSec = 3;              // relay at most this often...
  int UnlockIntervalSec = 2;             // ...release ended locks...
  int DeleteIntervalSec = 900;           // ...and purge old events
  int LockTimeOutSec = 3600;             // a lock older than this is released (for a
                                         // listener without a time-out of its own)
  int DeleteAgeSec = 3600;               // a processed event older than this is deleted
};

class TBackgroundWorker : public TBackgroundThread {
 public:
  // Creates the worker's queue manager (CreateQoroManager), which registers
  // the system listener and system client on first use: an uninitialised
  // service or an unreachable database fails the creation. Every job is due
  // on the first pass.
  explicit TBackgroundWorker(const TBackgroundWorkerSchedule& schedule = {});
  // Stops the thread and waits for it, then frees the queue manager.
  ~TBackgroundWorker() override;

  std::string ClassName() const override { return "TBackgroundWorker"; }

  // How many relay runs have completed (diagnostics and tests).
  std::int64_t RelayRuns() const { return FRelayRuns.load(); }
  // How many purge runs (RemoveOldEvents) have completed.
  std::int64_t DeleteRuns() const { return FDeleteRuns.load(); }
  // How many passes (DoWork calls) have completed.
  std::int64_t Passes() const { return FPasses.load(); }
  // How many events the relay runs took from the system listener and
  // copied to their subscribers.
  std::int64_t RelayedEvents() const { return FRelayedEvents.load(); }
  // When the last pass ended (steady clock, nanoseconds since its epoch; 0
  // before the first), and whether one of its jobs failed.
  std::int64_t LastPassEndNs() const { return FLastPassEndNs.load(); }
  bool LastPassFailed() const { return FLastPassFailed.load(); }

 protected:
  // Runs each job that is due: the relay every RelayIntervalSec (and at once
  // again while the previous relay locked a full batch, or when the pass was
  // woken up by a post), the lock release
  // and the purge every UnlockIntervalSec / DeleteIntervalSec (the purge on
  // the next pass again while the previous one deleted a full batch, so that
  // it keeps up with a store that grows faster than one batch per
  // interval; a batch at a time, so the relay runs between; with it the
  // expired deduplication ids and lock extensions,
  // RemoveExpiredControlRows). The lock release runs every few seconds by
  // default, so that a lock past its time-out is free for the next reader
  // soon: it is one update that looks only at held rows. A failing job
  // ends the pass; the error is logged with the trail of jobs called, and
  // the jobs that did not finish are tried again on the next pass.
  void DoWork() override;
  // True while the last relay locked a full batch: more posted events are
  // waiting, so the next pass relays again without waiting.
  bool HasPendingWork() const override { return FRelayBacklog; }

 private:
  TBackgroundWorkerSchedule FSchedule;
  std::unique_ptr<TQoroManagerAbstract> FQoroManager;
  // The last run of each job (UTC). Touched only by the worker thread.
  TDateTime FLastRelay;
  TDateTime FLastUnlock;
  TDateTime FLastDelete;
  bool FRelayBacklog = false;  // worker thread only
  // True while the last purge deleted a full batch (cCleanupBatch): older
  // rows may be left, so the purge runs again on the next pass. Worker
  // thread only.
  bool FDeleteBacklog = false;
  std::atomic<std::int64_t> FDeleteRuns{0};
  std::atomic<std::int64_t> FRelayRuns{0};
  std::atomic<std::int64_t> FPasses{0};
  std::atomic<std::int64_t> FRelayedEvents{0};
  std::atomic<std::int64_t> FLastPassEndNs{0};
  std::atomic<bool> FLastPassFailed{false};
};

// The one worker of the process; nullptr when none runs. Owned here.
TBackgroundWorker* gvBackgroundWorker();

// Creates and starts the worker unless one exists (a second call does
// nothing). Creation errors propagate and leave no worker.
void InitializeBackgroundWorker(const TBackgroundWorkerSchedule& schedule = {});
// Stops and frees the worker (waiting for its thread); nothing when none runs.
void FinalizeBackgroundWorker();
// Wakes the running worker, if any, so that it relays now (WakeUp), and
// this process's waiting readers (NotifyEventWaiters, read_waiters.h).
// Called by the queue manager once a post has committed. Thread-safe.
void WakeUpBackgroundWorker();

}  // namespace qoro
