// An auto-reset event: SetEvent lets exactly one waiter through (or the
// next one to wait, when none waits) and the event resets itself as that
// waiter passes. Thread-safe. Not copyable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>

#include "runtime/mutex.h"

namespace qoro {

enum class TWaitResult { wrSignaled, wrTimeout };

class TAutoResetEvent {
 public:
  explicit TAutoResetEvent(bool initially_set = false) : FSignaled(initially_set) {}
  TAutoResetEvent(const TAutoResetEvent&) = delete;
  TAutoResetEvent& operator=(const TAutoResetEvent&) = delete;

  // Sets the event; setting a set event changes nothing.
  void SetEvent() {
    {
      TLockGuard guard(FLock);
      FSignaled = true;
    }
    FChanged.notify_one();
  }

  // Clears the event without releasing anyone.
  void ResetEvent() {
    TLockGuard guard(FLock);
    FSignaled = false;
  }

  // Waits up to `timeout_ms` milliseconds for the event. wrSignaled when it
  // was set (and resets it), wrTimeout when the time ran out first.
  TWaitResult WaitFor(std::int64_t timeout_ms) {
    TUniqueLock lock(FLock);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    while (!FSignaled) {
      if (!lock.WaitUntil(FChanged, deadline))
        break;
    }
    if (!FSignaled)
      return TWaitResult::wrTimeout;
    FSignaled = false;
    return TWaitResult::wrSignaled;
  }

  // Waits without a time limit, then resets the event.
  void Wait() {
    TUniqueLock lock(FLock);
    while (!FSignaled)
      lock.Wait(FChanged);
    FSignaled = false;
  }

 private:
  TMutex FLock;  // guards FSignaled
  std::condition_variable FChanged;
  bool FSignaled GUARDED_BY(FLock);
};

}  // namespace qoro
