// Long polling of ReadEvents: the process-wide place where readers that
// found nothing due wait for events, and where the code that makes events
// due tells them.
//
// A waiting reader holds no database connection: it sleeps on a condition
// variable and wakes when
//   - this process committed something that may make events due (a post,
//     a relay pass, a release of timed-out locks: NotifyEventWaiters), at
//     once;
//   - cReadWaitRecheck has passed since it last looked, so that events made
//     due by other processes sharing the store (or by time, for delayed
//     events) are found within that interval;
//   - its own deadline passes; or
//   - the service stops (StopEventWaits): every wait ends at once, and a
//     wait that begins afterwards answers at once, until AllowEventWaits.
// On each wake-up the reader looks at the store again itself (the notice
// carries no listener: a post wakes every waiter and each checks its own).
//
// At most Capacity() calls wait at a time in one process (the setting
// [EventService] MaxWaitingReads of LocalKeepra.ini, default
// cDefaultMaxWaitingReads): a waiting call occupies a request thread of the
// host, and past the cap a call answers at once as one without a wait time
// does.
//
// Thread-safety: every function here may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>

#include "runtime/mutex.h"

namespace qoro {

// The longest wait one ReadEvents may ask for, in seconds.
inline constexpr int cMaxReadWaitSeconds = 20;
// How often a waiting reader looks at the store without a notice.
inline constexpr std::chrono::milliseconds cReadWaitRecheck{250};
// The default cap on waiting calls per process.
inline constexpr int cDefaultMaxWaitingReads = 8;
// The highest cap the setting may ask for.
inline constexpr int cMaxWaitingReadsLimit = 1000;

class TReadWaiters {
 public:
  using TClock = std::chrono::steady_clock;

  TReadWaiters() = default;
  TReadWaiters(const TReadWaiters&) = delete;
  TReadWaiters& operator=(const TReadWaiters&) = delete;

  // A place among the waiting calls, held for the length of one wait.
  class TSlot {
   public:
    explicit TSlot(TReadWaiters* owner) : FOwner(owner) {}
    TSlot(TSlot&& other) noexcept : FOwner(other.FOwner) { other.FOwner = nullptr; }
    TSlot(const TSlot&) = delete;
    TSlot& operator=(const TSlot&) = delete;
    TSlot& operator=(TSlot&&) = delete;
    ~TSlot();
    // False when the cap was reached (or waits are stopped): do not wait.
    bool Granted() const { return FOwner != nullptr; }

   private:
    TReadWaiters* FOwner;
  };

  // Takes a place when fewer than Capacity() calls wait and waits are
  // allowed; otherwise the slot is not granted.
  TSlot Enter();
  // The count of notices so far. Take it before looking at the store and
  // pass it to WaitUntil, so that a notice in between is not missed.
  std::uint64_t Generation() const;
  // Sleeps until a notice after `seen`, StopAll, or `until`. Returns false
  // once waits are stopped (the caller then answers at once).
  bool WaitUntil(std::uint64_t seen, TClock::time_point until);
  // Wakes every waiter: something may have become due.
  void NotifyAll();
  // Ends every wait and refuses new ones until Allow.
  void StopAll();
  void Allow();

  void SetCapacity(int capacity);
  int Capacity() const;
  // How many calls wait now (the metrics page's gauge).
  int Waiting() const;

 private:
  void Leave();

  mutable TMutex FLock;  // guards the four fields below
  std::condition_variable FChanged;
  std::uint64_t FGeneration GUARDED_BY(FLock) = 0;
  int FWaiting GUARDED_BY(FLock) = 0;
  int FCapacity GUARDED_BY(FLock) = cDefaultMaxWaitingReads;
  bool FStopped GUARDED_BY(FLock) = false;
};

// The one set of waiters of the process (a function-local static: made on
// first use, guarded by its own lock).
TReadWaiters& ReadWaiters();

// ReadWaiters().NotifyAll(): called once a post, a relay pass or a lock
// release of this process has committed.
void NotifyEventWaiters();
// Ends every wait now and refuses new waits (service shut-down).
void StopEventWaits();
// Allows waits again (service start).
void AllowEventWaits();

}  // namespace qoro
