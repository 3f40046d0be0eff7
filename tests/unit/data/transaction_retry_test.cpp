// Which database errors make a transaction run again, and how often and how
// long it may run again, on a clock of the test's own.
#include "data/transaction_retry.h"

#include "runtime/exceptions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <ibase.h>
#include <iberror.h>

namespace qoro {
namespace {

using namespace std::chrono_literals;

EDatabaseError Error(TDBDialect dialect, std::int32_t code, std::string state = "",
                     std::vector<std::int64_t> engine_codes = {}) {
  EDatabaseError e("engine says no", code, dialect, std::move(state),
                   engine_codes.empty() ? 0 : engine_codes.front());
  e.EngineCodes = std::move(engine_codes);
  return e;
}

TEST(TransientErrorTest, TableOfCodes) {
  struct TCase {
    const char* What;
    EDatabaseError Error;
    TDBServer Server;
    TTransientError Expected;
  };
  const TCase cases[] = {
      {"MySQL deadlock / Galera certification failure", Error(dbMySQL, 1213), dsMySQL, teConflict},
      {"MySQL lock wait time-out", Error(dbMySQL, 1205), dsMySQL, teLockWaitTimeout},
      {"MySQL duplicate key", Error(dbMySQL, 1062), dsMySQL, teNone},
      {"Galera node not ready", Error(dbMySQL, 1047), dsMySQL, teNone},
      {"error during COMMIT", Error(dbMySQL, 1180), dsMySQL, teNone},
      // The native driver decides the server, whatever the caller says.
      {"MySQL deadlock, server misnamed", Error(dbMySQL, 1213), dsSQLServer, teConflict},
      {"Firebird update conflict",
       Error(dbFirebird, -913, "", {isc_deadlock, isc_update_conflict, isc_concurrent_transaction}),
       dsFirebird, teConflict},
      {"Firebird lock conflict (NO WAIT)",
       Error(dbFirebird, -901, "", {isc_lock_conflict, isc_update_conflict}), dsFirebird,
       teConflict},
      {"Firebird lock time-out", Error(dbFirebird, -901, "", {isc_lock_timeout}), dsFirebird,
       teLockWaitTimeout},
      {"Firebird unique key", Error(dbFirebird, -803, "", {isc_unique_key_violation}), dsFirebird,
       teNone},
      {"Oracle deadlock", Error(dbODBC, 60, "HY000"), dsOracle, teConflict},
      {"Oracle cannot serialize", Error(dbODBC, 8177, "HY000"), dsOracle, teConflict},
      {"Oracle unique constraint", Error(dbODBC, 1, "23000"), dsOracle, teNone},
      {"SQL Server deadlock victim", Error(dbODBC, 1205, "40001"), dsSQLServer, teConflict},
      {"SQL Server deadlock, native code only", Error(dbODBC, 1205, "HY000"), dsSQLServer,
       teConflict},
      // ORA-00060's number means something else on SQL Server.
      {"60 from SQL Server", Error(dbODBC, 60, "HY000"), dsSQLServer, teNone},
      {"SQLite busy", Error(dbSQLite, 5), dsSQLite, teNone},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(TransientErrorOf(c.Error, c.Server), c.Expected) << c.What;
  EXPECT_EQ(TransientErrorOf(std::runtime_error("1213"), dsMySQL), teNone);
}

// A clock that moves only when the retry waits, recording each wait.
struct TFakeTime {
  TTransactionRetry::TClock::time_point Now{};
  std::vector<std::chrono::milliseconds> Waits;
  TTransactionRetry::TTime Time() {
    return {[this] { return Now; },
            [this](std::chrono::milliseconds wait) {
              Waits.push_back(wait);
              Now += wait;
            }};
  }
};

TEST(TransactionRetryTest, ConflictsRunAgainUpToTheAttemptLimitWithGrowingWaits) {
  TFakeTime time;
  TRetryLimits limits;
  limits.MaxAttempts = 6;
  TTransactionRetry retry(dsMySQL, limits, time.Time());
  int reruns = 0;
  while (retry.RunAgain(Error(dbMySQL, 1213)))
    ++reruns;
  EXPECT_EQ(reruns, 5);
  EXPECT_EQ(retry.Attempts(), 6);
  ASSERT_EQ(time.Waits.size(), 5u);
  for (std::size_t i = 0; i < time.Waits.size(); ++i) {
    const auto full = std::min(limits.FirstDelay * (1 << i), limits.MaxDelay);
    EXPECT_LE(time.Waits[i], full) << i;
    EXPECT_GE(time.Waits[i], full / 2) << i;
  }
}

TEST(TransactionRetryTest, NoAttemptStartsAfterTheBudget) {
  TFakeTime time;
  TRetryLimits limits;
  limits.MaxAttempts = 1000000;
  limits.Budget = 10s;
  TTransactionRetry retry(dsFirebird, limits, time.Time());
  const auto start = time.Now;
  // Each attempt itself takes a second before the database gives it up.
  time.Now += 1s;
  while (retry.RunAgain(Error(dbFirebird, -913, "", {isc_deadlock, isc_update_conflict})))
    time.Now += 1s;
  // The first failure came after 1 s; reruns started until 10 s after it,
  // and the last one failed a second later.
  EXPECT_LE(time.Now - start, 12s);
  EXPECT_GE(time.Now - start, 11s);
  EXPECT_GT(retry.Attempts(), 5);
}

TEST(TransactionRetryTest, LockWaitTimeOutRunsAgainOnce) {
  TFakeTime time;
  TTransactionRetry retry(dsMySQL, {}, time.Time());
  time.Now += 50s;  // InnoDB's default lock wait
  EXPECT_TRUE(retry.RunAgain(Error(dbMySQL, 1205)));
  time.Now += 50s;
  EXPECT_FALSE(retry.RunAgain(Error(dbMySQL, 1205)));
  EXPECT_EQ(retry.Attempts(), 2);
}

TEST(TransactionRetryTest, OtherErrorsAreReportedAtOnce) {
  TFakeTime time;
  TTransactionRetry retry(dsMySQL, {}, time.Time());
  EXPECT_FALSE(retry.RunAgain(Error(dbMySQL, 1062)));
  EXPECT_FALSE(retry.RunAgain(std::runtime_error("broken")));
  EXPECT_TRUE(time.Waits.empty());
  EXPECT_EQ(retry.Attempts(), 1);
}

}  // namespace
}  // namespace qoro

namespace qoro {
namespace {

// An exhausted budget reaches the caller as an error that says what
// happened and that nothing was kept, with the database's own text; not as
// the bare deadlock, which reads like a fault of the call.
TEST(TransactionRetryTest, AnExhaustedBudgetRaisesAClearError) {
  const EDatabaseError deadlock("Database error 1213: Deadlock found", 1213, dbMySQL);
  try {
    RaiseTransactionGaveUp(deadlock, 20);
    FAIL() << "no exception";
  } catch (const EDatabaseError&) {
    FAIL() << "raised as a database error, which a caller could take for one to run again";
  } catch (const ETNLException& e) {
    EXPECT_EQ(e.Message,
              "The database gave the transaction up 20 times (a deadlock or a conflict with "
              "concurrent transactions); nothing of it was stored and the call may be tried again "
              "(Database error 1213: Deadlock found)");
    EXPECT_EQ(TransientErrorOf(e, dsMySQL), teNone);
  }
}

}  // namespace
}  // namespace qoro
