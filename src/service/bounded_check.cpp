/*
 * Runs a check on a detached thread and lets callers wait for it only until a deadline. Start
 * hands out a shared run record, the thread fills it in under the record's lock, and Wait reads
 * the outcome from it.
 */
#include "service/bounded_check.h"

#include <thread>

#include "runtime/context_stack.h"
#include "runtime/exceptions.h"

namespace qoro {

namespace {

std::string ErrorClass(const std::exception& e) {
  if (const auto* own = dynamic_cast<const Exception*>(&e))
    return own->ClassName();
  return "exception";
}

}  // namespace

TBoundedCheck::TTicket TBoundedCheck::Start(const std::function<void()>& check) {
  TLockGuard guard(FLock);
  if (!FCurrent) {
    FCurrent = std::make_shared<TRun>();
    std::thread([this, run = FCurrent, check]() {
      bool ok = false;
      std::string error;
      ContextStack().Initialize("Health check");
      try {
        check();
        ok = true;
      } catch (const std::exception& e) {
        error = ErrorClass(e);
      } catch (...) {
        error = "exception";
      }
      ContextStack().Finalize();
      {
        // FCurrent is cleared before Finished is set, so a caller whose Wait saw the end and calls
        // Start again gets a new run, not the old result. The thread still uses this object here,
        // so the object must outlive the run.
        TLockGuard guard(FLock);
        if (FCurrent == run)
          FCurrent.reset();
      }
      TLockGuard guard(run->Lock);
      run->Finished = true;
      run->Seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - run->Begun).count();
      run->Ok = ok;
      run->Error = error;
      run->Done.notify_all();
    }).detach();
  }
  return FCurrent;
}

TBoundedCheck::TOutcome TBoundedCheck::Wait(const TTicket& run,
                                            std::chrono::steady_clock::time_point deadline) {
  TOutcome outcome;
  TUniqueLock lock(run->Lock);
  while (!run->Finished) {
    if (!lock.WaitUntil(run->Done, deadline))
      break;
  }
  if (run->Finished) {
    outcome.Ok = run->Ok;
    outcome.Error = run->Error;
    outcome.Seconds = run->Seconds;
  } else {
    // Seconds counts from the run's start, not the caller's: one who joins at 3 s with a 2 s limit
    // reports about 5.
    outcome.TimedOut = true;
    outcome.Seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - run->Begun).count();
  }
  return outcome;
}

}  // namespace qoro
