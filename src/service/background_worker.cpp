#include "service/background_worker.h"

#include <chrono>
#include <cmath>

#include "runtime/context_stack.h"
#include "runtime/exceptions.h"
#include "runtime/format.h"
#include "runtime/logger.h"
#include "runtime/mutex.h"
#include "service/queue_manager.h"
#include "service/read_waiters.h"

namespace qoro {

namespace {

// Whole seconds between two date-times: the truncated absolute difference.
std::int64_t SecondsBetween(TDateTime a, TDateTime b) {
  const auto msecs = static_cast<std::int64_t>(std::llround(std::fabs(a - b) * cMSecsPerDay));
  return msecs / 1000;
}

std::string CallingLine(const char* job) {
  return FormatV("\r\nCalling %s...", job);
}

}  // namespace

// ---------------------------------------------------------------------------
// TBackgroundThread

TBackgroundThread::TBackgroundThread() = default;

TBackgroundThread::~TBackgroundThread() {
  StopAndWait();
}

void TBackgroundThread::Resume() {
  if (FThread.joinable() || Terminated())
    return;
  FThread = std::thread([this] { Execute(); });
}

void TBackgroundThread::Stop() {
  FTerminated.store(true);
  FTerminateEvent.SetEvent();
}

void TBackgroundThread::WakeUp() {
  // Posts that commit together all wake the worker; the first one signals,
  // the others find it woken and its next pass not yet begun (the pass
  // takes the flag back first), so they need not queue on the event.
  if (!FWokenUp.exchange(true))
    FTerminateEvent.SetEvent();
}

void TBackgroundThread::StopAndWait() {
  Stop();
  if (FThread.joinable())
    FThread.join();
}

void TBackgroundThread::Execute() {
  ContextStack().Initialize("Background thread " + ClassName());
  try {
    BeforeExecute();
    while (!Terminated()) {
      try {
        DoWork();
      } catch (const std::exception& e) {
        // Not expected (DoWork handles its jobs' errors): log and go on at
        // once with the next pass.
        Logger().Error(e, "Background thread " + ClassName() + " failed");
        continue;
      } catch (...) {
        Logger().Error("Background thread " + ClassName() + " failed: unknown exception");
        continue;
      }
      if (HasPendingWork())
        continue;
      // Signalled: stopped, or woken up for the next pass.
      if (FTerminateEvent.WaitFor(WakeupInterval) == TWaitResult::wrSignaled && Terminated())
        break;
    }
  } catch (...) {
    // Nothing may escape a thread body; BeforeExecute is the only step left
    // that could raise here.
  }
  try {
    AfterExecute();
  } catch (...) {
  }
  ContextStack().Finalize();
}

// ---------------------------------------------------------------------------
// TBackgroundWorker

TBackgroundWorker::TBackgroundWorker(const TBackgroundWorkerSchedule& schedule)
    : FSchedule(schedule), FQoroManager(CreateQoroManager()) {
  const TDateTime a_year_ago = NowUTC() - 365;
  FLastRelay = a_year_ago;
  FLastUnlock = a_year_ago;
  FLastDelete = a_year_ago;
  WakeupInterval = schedule.WakeupIntervalMs;
}

TBackgroundWorker::~TBackgroundWorker() {
  // The thread uses the queue manager: it must have ended before the
  // manager goes.
  StopAndWait();
}

void TBackgroundWorker::DoWork() {
  const TDateTime run_time = NowUTC();
  std::string log;
  bool failed = false;
  try {
    const bool woken_up = WokenUp();
    if (woken_up || FRelayBacklog ||
        SecondsBetween(FLastRelay, run_time) >= FSchedule.RelayIntervalSec) {
      log += CallingLine("RelayEventsToSubscribers");
      FRelayBacklog = false;
      const int locked = FQoroManager->RelayEventsToSubscribers();
      FLastRelay = NowUTC();
      FRelayBacklog = locked >= cEventCount;
      ++FRelayRuns;
      FRelayedEvents += locked;
      // Readers waiting in this process need not wait for their next look.
      if (locked > 0)
        NotifyEventWaiters();
    }
    if (SecondsBetween(FLastUnlock, run_time) >= FSchedule.UnlockIntervalSec) {
      log += CallingLine("ReleaseLockedEventsOnTimeOut");
      FQoroManager->ReleaseLockedEventsOnTimeOut(FSchedule.LockTimeOutSec);
      FLastUnlock = NowUTC();
    }
    if (FDeleteBacklog || SecondsBetween(FLastDelete, run_time) >= FSchedule.DeleteIntervalSec) {
      log += CallingLine("RemoveOldEvents");
      const int removed = FQoroManager->RemoveOldEvents(FSchedule.DeleteAgeSec);
      log += CallingLine("RemoveExpiredControlRows");
      FQoroManager->RemoveExpiredControlRows(DeduplicationWindowSec());
      FLastDelete = NowUTC();
      FDeleteBacklog = removed >= cCleanupBatch;
      ++FDeleteRuns;
    }
  } catch (const std::exception& e) {
    Logger().Error(log + "\r\n" + e.what());
    failed = true;
  } catch (...) {
    // A driver may throw something that is no std::exception; the pass ends
    // the same way.
    Logger().Error(log + "\r\nunknown exception");
    failed = true;
  }
  FLastPassFailed = failed;
  FLastPassEndNs =
      std::chrono::steady_clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
  ++FPasses;
}

// ---------------------------------------------------------------------------
// The process-wide worker

namespace {

TMutex gvBackgroundWorkerLock;  // guards the worker slot below
std::unique_ptr<TBackgroundWorker> gvBackgroundWorkerSlot GUARDED_BY(gvBackgroundWorkerLock);

}  // namespace

TBackgroundWorker* gvBackgroundWorker() {
  TLockGuard lock(gvBackgroundWorkerLock);
  return gvBackgroundWorkerSlot.get();
}

void InitializeBackgroundWorker(const TBackgroundWorkerSchedule& schedule) {
  TLockGuard lock(gvBackgroundWorkerLock);
  if (gvBackgroundWorkerSlot)
    return;
  auto worker = std::make_unique<TBackgroundWorker>(schedule);
  worker->Resume();
  gvBackgroundWorkerSlot = std::move(worker);
}

void WakeUpBackgroundWorker() {
  {
    TLockGuard lock(gvBackgroundWorkerLock);
    if (gvBackgroundWorkerSlot)
      gvBackgroundWorkerSlot->WakeUp();
  }
  // Every dialect's post calls this once it has committed (and a post that
  // relays its own events has committed those too): the one place that
  // tells this process's waiting readers of posts.
  NotifyEventWaiters();
}

void FinalizeBackgroundWorker() {
  std::unique_ptr<TBackgroundWorker> worker;
  {
    TLockGuard lock(gvBackgroundWorkerLock);
    worker = std::move(gvBackgroundWorkerSlot);
  }
  worker.reset();  // stops the thread and waits for it
}

}  // namespace qoro
