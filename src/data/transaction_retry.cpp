/*
 * Decides after each failed attempt whether a transaction runs again, and waits before saying yes.
 * RunAgain classifies the error, checks the attempt count and the time since the first failure,
 * then sleeps for what BackOff computes. The count sets both limit and delay, so one object must
 * see each failure of its transaction in order.
 */
#include "data/transaction_retry.h"

#include <algorithm>
#include <string>
#include <thread>

#include "runtime/exceptions.h"

namespace qoro {

namespace {

TTransactionRetry::TTime SystemTime() {
  return {[] { return TTransactionRetry::TClock::now(); },
          [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }};
}

}  // namespace

TTransactionRetry::TTransactionRetry(TDBServer AServer, TRetryLimits ALimits)
    : TTransactionRetry(AServer, ALimits, SystemTime()) {}

TTransactionRetry::TTransactionRetry(TDBServer AServer, TRetryLimits ALimits, TTime ATime)
    : FServer(AServer), FLimits(ALimits), FTime(std::move(ATime)) {}

bool TTransactionRetry::RunAgain(const std::exception& E) {
  const TTransientError kind = TransientErrorOf(E, FServer);
  if (kind == teNone)
    return false;
  if (kind == teLockWaitTimeout) {
    if (FLockWaitRetried)
      return false;
    FLockWaitRetried = true;
  }
  const TClock::time_point now = FTime.Now();
  // The budget starts here, so the first attempt's own duration does not count.
  if (!FFailedBefore) {
    FFailedBefore = true;
    FFirstFailure = now;
  }
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(now - FFirstFailure);
  if (FAttempts >= FLimits.MaxAttempts || spent >= FLimits.Budget)
    return false;
  // The remainder is above zero here; with 9900 of 10000 ms spent, a 300 ms back-off is cut to
  // 100.
  FTime.Sleep(std::min(BackOff(), FLimits.Budget - spent));
  ++FAttempts;
  return true;
}

std::chrono::milliseconds TTransactionRetry::BackOff() {
  std::int64_t delay = FLimits.FirstDelay.count();
  // At the fourth failure, 5 ms doubles three times to 40, and jitter leaves 20 to 40.
  for (int i = 1; i < FAttempts && delay < FLimits.MaxDelay.count(); ++i)
    delay *= 2;
  delay = std::min<std::int64_t>(delay, FLimits.MaxDelay.count());
  if (!FRandom)
    FRandom.emplace(std::random_device{}());
  std::uniform_int_distribution<std::int64_t> jitter(0, delay / 2);
  return std::chrono::milliseconds(delay - jitter(*FRandom));
}

void RaiseTransactionGaveUp(const std::exception& E, int AAttempts) {
  RaiseError("The database gave the transaction up " + std::to_string(AAttempts) +
                 " times (a deadlock or a conflict with concurrent transactions); nothing of it "
                 "was stored and the call may be tried again (" +
                 std::string(E.what()) + ")",
             0, llError);
}

}  // namespace qoro
