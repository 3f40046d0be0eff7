// A health check whose waiting is bounded: the check runs on a thread of
// its own and the caller waits for it at most a given time. A check that
// has not finished when a later call comes is not started a second time;
// the later caller waits on the same run (so a hanging database or
// identity service costs one thread, not one per request).
//
// The check's thread ends on its own when the check returns (the
// database's and the outbound client's own timeouts bound that).
//
// Thread-safe: Run may be called from many request threads at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <string>

#include "runtime/mutex.h"

namespace qoro {

class TBoundedCheck {
 public:
  struct TOutcome {
    bool Ok = false;
    bool TimedOut = false;
    std::string Error;   // the failed check's exception class (nothing secret)
    double Seconds = 0;  // how long the run took, or has been running
  };

  struct TRun;
  using TTicket = std::shared_ptr<TRun>;

  // Starts `check` (a failure is an exception) unless a run is in
  // progress; returns the run to wait for.
  TTicket Start(const std::function<void()>& check);
  // Waits until `deadline` for the run to end.
  static TOutcome Wait(const TTicket& run, std::chrono::steady_clock::time_point deadline);
  // Start, then wait up to `timeout`.
  TOutcome Run(const std::function<void()>& check, std::chrono::milliseconds timeout) {
    const auto start = std::chrono::steady_clock::now();
    return Wait(Start(check), start + timeout);
  }

  struct TRun {
    TMutex Lock;  // guards Finished, Ok, Error and Seconds
    std::condition_variable Done;
    bool Finished GUARDED_BY(Lock) = false;
    bool Ok GUARDED_BY(Lock) = false;
    std::string Error GUARDED_BY(Lock);
    double Seconds GUARDED_BY(Lock) = 0;
    std::chrono::steady_clock::time_point Begun = std::chrono::steady_clock::now();
  };

 private:
  TMutex FLock;                                      // guards FCurrent
  std::shared_ptr<TRun> FCurrent GUARDED_BY(FLock);  // the run in progress, if any
};

}  // namespace qoro
