// When to run a transaction again that the database gave up.
//
// A deadlock victim, an update conflict, a Galera certification failure or
// a serialization failure leaves the database as it was before the
// transaction began; the same work run again from the start usually
// succeeds once the other transaction has finished. TTransactionRetry is
// asked after each failed attempt of one transaction (RunAgain) and says
// whether to run it again, after waiting a short, growing and randomised
// back-off, so that the transactions that collided do not meet again in
// step.
//
// Bounds: an error that TransientErrorOf (db_error.h) does not name is never
// retried; a lock-wait time-out is retried at most once (its holder may be
// stuck, and each wait already lasts the server's lock time-out); at most
// MaxAttempts attempts in all; and no new attempt starts later than Budget
// after the first failure, so a transaction that keeps colliding fails
// within seconds, long before a caller waiting for a pooled connection
// would give up (120 s).
//
// Thread-safety: one object serves one transaction on one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <random>

#include "data/db_error.h"

namespace qoro {

struct TRetryLimits {
  int MaxAttempts = 20;
  std::chrono::milliseconds Budget{10000};
  // The wait before the second attempt; it doubles with each further one,
  // up to MaxDelay, and a random part of up to half of it is taken off.
  std::chrono::milliseconds FirstDelay{5};
  std::chrono::milliseconds MaxDelay{500};
};

class TTransactionRetry {
 public:
  using TClock = std::chrono::steady_clock;
  // How time passes (tests give a clock of their own): the time now, and a
  // wait.
  struct TTime {
    std::function<TClock::time_point()> Now;
    std::function<void(std::chrono::milliseconds)> Sleep;
  };

  explicit TTransactionRetry(TDBServer AServer, TRetryLimits ALimits = {});
  TTransactionRetry(TDBServer AServer, TRetryLimits ALimits, TTime ATime);

  // After a failed attempt with error E: true when the transaction should
  // run again, having waited its back-off; false when E is to be reported.
  bool RunAgain(const std::exception& E);
  // Attempts made so far (1 before the first RunAgain).
  int Attempts() const { return FAttempts; }

 private:
  std::chrono::milliseconds BackOff();

  TDBServer FServer;
  TRetryLimits FLimits;
  TTime FTime;
  int FAttempts = 1;
  bool FLockWaitRetried = false;
  bool FFailedBefore = false;
  TClock::time_point FFirstFailure;
  // The jitter's source, seeded at the first back-off: most transactions
  // never wait, and seeding reads the kernel's entropy (a system call).
  std::optional<std::minstd_rand> FRandom;
};

// Raises the error of a transaction that the database gave up at every
// attempt until the bounds above ran out (E: the last failure, AAttempts:
// the attempts made): ETNLException (code 0) "The database gave the
// transaction up <n> times (a deadlock or a conflict with concurrent
// transactions); nothing of it was stored and the call may be tried again
// (<E's message>)".
[[noreturn]] void RaiseTransactionGaveUp(const std::exception& E, int AAttempts);

}  // namespace qoro
