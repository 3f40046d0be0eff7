/*
 * Opens one database session through SOCI and carries its transactions, its error reports and its
 * store of prepared statements, leaving the dialect's particulars to the engine object. Engines
 * that need it connect on a helper thread that shares a small record with the waiting caller, so a
 * silent server costs the caller a bounded time. Driver failures pass through one routine that
 * decides whether the connection is lost and whether the commit had been sent. The flags and the
 * write turn kept in the connection are unlocked, so a transaction must begin and end on one
 * thread.
 */
#include "data/db_connection.h"

#include <soci/firebird/soci-firebird.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/odbc/soci-odbc.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "data/db_engine.h"
#include "runtime/exceptions.h"
#include "runtime/format.h"
#include "runtime/logger.h"
#include "runtime/mutex.h"

namespace qoro {
namespace {

// SQLITE_BUSY: what a writer gets when the database stays locked.
constexpr std::int32_t cSQLiteBusy = 5;

// The ODBC state of a time-out, which both watchdogs' errors carry.
constexpr const char* cTimeoutState = "HYT00";

// Connects given up on that are still waiting for their server, in this
// process. A server that never answers keeps each such thread blocked; past
// cMaxHangingConnects, connecting fails at once instead of leaving another.
constexpr int cMaxHangingConnects = 16;
// Counts only connects whose caller has already given up; one still inside its time-out is not in
// it.
std::atomic<int> gvHangingConnects{0};  // guarded by being atomic

// One connect on a thread of its own: the thread fills the result, or
// learns that nobody waits for it any more and closes what it made.
struct TPendingConnect {
  // The record is held through a shared_ptr by caller and thread, so the mutex and the condition
  // outlive whichever of them leaves first.
  TMutex Lock;  // guards everything below
  std::condition_variable Done;
  bool Finished GUARDED_BY(Lock) = false;
  bool Abandoned GUARDED_BY(Lock) = false;
  std::unique_ptr<soci::session> Session GUARDED_BY(Lock);
  std::exception_ptr Error GUARDED_BY(Lock);
};

void Connect(const std::shared_ptr<TPendingConnect>& pending,
             const soci::connection_parameters& parameters) {
  std::unique_ptr<soci::session> session;
  std::exception_ptr error;
  try {
    // Runs without the lock, because it may block for as long as the server is silent. Whatever it
    // throws is captured, since an exception leaving a thread function would terminate the
    // process.
    session = std::make_unique<soci::session>(parameters);
  } catch (...) {
    error = std::current_exception();
  }
  bool abandoned = false;
  {
    TLockGuard lock(pending->Lock);
    abandoned = pending->Abandoned;
    if (!abandoned) {
      pending->Session = std::move(session);
      pending->Error = error;
    }
    pending->Finished = true;
  }
  pending->Done.notify_all();
  if (abandoned) {
    session.reset();  // late: closed here, outside the lock
    --gvHangingConnects;
  }
}

}  // namespace

// Every field takes part, so connections that differ only in a time-out are not mixed. The
// separator keeps neighbouring values apart: database "ab" with host "c" would otherwise give the
// same key as "a" with "bc".
std::string TDBConnectParams::PoolKey() const {
  const char sep = '\x1f';
  std::string key = DBDialectName(Dialect);
  for (const std::string* s : {&Database, &Host, &Ports, &Options, &UnixSocket, &User, &Password,
                               &CharSet, &ODBCConnectionString})
    key += sep + *s;
  for (const int n :
       {Port, BusyTimeoutMs, ConnectTimeoutSeconds, ReadTimeoutSeconds, LockWaitTimeoutSeconds})
    key += sep + std::to_string(n);
  return key;
}

std::string TDBConnectParams::Describe() const {
  return NewDBEngine(Dialect)->Describe(*this);
}

void RegisterSociBackends() {
  static std::once_flag once;
  std::call_once(once, [] {
    soci::register_factory_sqlite3();
    soci::register_factory_mysql();
    soci::register_factory_firebird();
    soci::register_factory_odbc();
    soci::register_factory_postgresql();
  });
}

// The engine must exist first, as the description and all later steps come from it. A negative
// busy timeout becomes 0, with which Begin tries the write gate without waiting.
TDBConnection::TDBConnection(const TDBConnectParams& params)
    : FEngine(NewDBEngine(params.Dialect)),
      FDescription(FEngine->Describe(params)),
      FBusyTimeoutMs(std::max(0, params.BusyTimeoutMs)) {
  RegisterSociBackends();
  FEngine->CheckParams(params);
  std::string connect = FEngine->ConnectString(params);
  try {
    soci::connection_parameters parameters(DBDialectName(Dialect()), connect);
    FEngine->SetOptions(parameters);
    FSession = OpenSession(parameters, params.ConnectTimeoutSeconds);
    FEngine->SetUpSession(*FSession, params);
    // Made after the set-up, so the set-up statements run without it. A read time-out of 0 or less
    // is raised to 1 second.
    if (FEngine->WatchesStatements()) {
      FWatchdog = std::make_unique<TStatementWatchdog>(
          std::chrono::seconds(std::max(1, params.ReadTimeoutSeconds)));
    }
  } catch (const soci::soci_error&) {
    // Connection failures leave with the engine's number but never with the
    // password, whatever the driver put into its message.
    RaiseDatabaseError(Dialect(), params.Password, true);
  }
  Logger().Debug("Database connection opened: " + FDescription);
}

std::unique_ptr<soci::session> TDBConnection::OpenSession(
    const soci::connection_parameters& parameters, int seconds) const {
  if (!FEngine->NeedsConnectWatchdog())
    return std::make_unique<soci::session>(parameters);
  seconds = std::max(1, seconds);
  if (gvHangingConnects.load() >= cMaxHangingConnects) {
    Logger().Warn("Not connecting to " + FDescription + ": earlier connects still wait");
    EDatabaseError error(Format("Not connecting to the database: %d earlier connects are still "
                                "waiting for their server",
                                TFormatArgs{cMaxHangingConnects}),
                         0, Dialect(), cTimeoutState);
    error.ConnectionLost = true;
    throw error;
  }
  auto pending = std::make_shared<TPendingConnect>();
  std::thread(Connect, pending, parameters).detach();
  TUniqueLock lock(pending->Lock);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // The loop absorbs spurious wake-ups. Finished is tested again after a time-out, so a result
  // that arrives just at the deadline is still used.
  while (!pending->Finished) {
    if (!lock.WaitUntil(pending->Done, deadline))
      break;
  }
  if (!pending->Finished) {
    // The thread goes on waiting for the server; it closes what it gets.
    pending->Abandoned = true;
    // Counted while the lock is held: the thread can't see Abandoned, and so can't count down,
    // before this has counted up.
    ++gvHangingConnects;
    Logger().Warn("Connecting to " + FDescription + " took longer than the connect time-out");
    EDatabaseError error(Format("Connecting to the database took longer than the connect "
                                "time-out of %d s",
                                TFormatArgs{seconds}),
                         0, Dialect(), cTimeoutState);
    error.ConnectionLost = true;
    throw error;
  }
  if (pending->Error)
    std::rethrow_exception(pending->Error);
  return std::move(pending->Session);
}

// Needs a connection that has a watchdog. The seconds come from its bound, so a configured 0 is
// reported as the 1 second really applied.
void TDBConnection::RaiseStatementTimedOut() const {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(FWatchdog->Bound()).count();
  Logger().Warn("A statement on " + FDescription + " ran past the read time-out and was cancelled");
  throw EDatabaseError(Format("The statement ran longer than the read time-out of %d s and was "
                              "cancelled",
                              TFormatArgs{static_cast<std::int64_t>(seconds)}),
                       0, Dialect(), cTimeoutState);
}

TDBConnection::~TDBConnection() {
  try {
    // Kept statements belong to the session and must go before it. If the rollback throws, the
    // reset below is skipped and the session is closed when the members are destroyed.
    FKeptStatements.clear();
    if (FInTransaction)
      Rollback();
    FSession.reset();
  } catch (const std::exception& e) {
    Logger().Warn("Closing database connection " + FDescription + " failed: " + e.what());
  }
}

TDBDialect TDBConnection::Dialect() const {
  return FEngine->Dialect();
}

bool TDBConnection::Ping() {
  try {
    return FSession && FSession->is_connected();
  } catch (...) {
    return false;
  }
}

// The handled exception is translated, completed through the reference and rethrown as the same
// object. A loss during Begin, or between Begin and Commit, sets LostBeforeCommit. A loss inside
// Commit does not, since the server may already have committed.
void TDBConnection::RaiseDriverError() {
  try {
    RaiseDatabaseError(Dialect());
  } catch (EDatabaseError& e) {
    if (!e.ConnectionLost && FSession && FEngine->SessionLost(*FSession))
      e.ConnectionLost = true;
    if (e.ConnectionLost) {
      FBroken = true;
      e.LostBeforeCommit = (FInTransaction || FBeginning) && !FCommitting;
    }
    throw;
  }
}

void TDBConnection::RaiseDriverErrorOfStep(bool& AStep) {
  try {
    RaiseDriverError();
  } catch (...) {
    // Cleared only now, because RaiseDriverError reads the flag to judge LostBeforeCommit.
    AStep = false;
    throw;
  }
}

void TDBConnection::ReleaseWriteTurn() {
  // Begin may have failed to get the gate, or there may be none; unlocking a turn that isn't owned
  // would throw.
  if (FWriteTurn.owns_lock())
    FWriteTurn.unlock();
}

void TDBConnection::Begin() {
  // Only a soci_error clears the flag on failure, so one left set by another exception is reset
  // here.
  FBeginning = false;
  if (FInTransaction)
    RaiseError("Transaction already started on " + FDescription, 0, llError);
  // Reached only outside a transaction, so a thread never waits for a turn this connection already
  // holds.
  if (FWriteGate) {
    FWriteTurn = std::unique_lock<std::timed_mutex>(*FWriteGate, std::defer_lock);
    if (!FWriteTurn.try_lock_for(std::chrono::milliseconds(FBusyTimeoutMs)))
      throw EDatabaseError("database is locked", cSQLiteBusy, Dialect());
  }
  try {
    FBeginning = true;
    FEngine->Begin(*FSession);
    FBeginning = false;
  } catch (const soci::soci_error&) {
    ReleaseWriteTurn();
    RaiseDriverErrorOfStep(FBeginning);
  }
  FInTransaction = true;
}

void TDBConnection::Commit() {
  try {
    FCommitting = true;
    FEngine->Commit(*FSession);
    FCommitting = false;
  } catch (const soci::soci_error&) {
    // Still in the transaction: the turn is kept until Rollback.
    RaiseDriverErrorOfStep(FCommitting);
  }
  FInTransaction = false;
  // Given back after the engine has committed, so the next writer in the process doesn't meet this
  // transaction's lock.
  ReleaseWriteTurn();
}

void TDBConnection::Rollback() {
  // Whatever happens, the connection is out of the transaction afterwards.
  FInTransaction = false;
  // A Commit that ended with an exception other than soci_error leaves this set, which would spoil
  // the next LostBeforeCommit.
  FCommitting = false;
  try {
    FEngine->Rollback(*FSession);
  } catch (const soci::soci_error&) {
    ReleaseWriteTurn();
    RaiseDriverError();
  }
  ReleaseWriteTurn();
}

void TDBConnection::EndStatement(bool succeeded) {
  if (FInTransaction)
    return;
  try {
    FEngine->EndStatement(*FSession, succeeded);
  } catch (const soci::soci_error&) {
    // After a failed statement the caller already has an error to report, so a failure here is
    // dropped.
    if (succeeded)
      RaiseDriverError();
  }
}

std::string TDBConnection::EscapeString(const std::string& s) {
  return FEngine->EscapeString(*FSession, s);
}

std::unique_ptr<TDBConnection::TKeptStatement> TDBConnection::TakeStatement(
    const std::string& sql) {
  auto kept = FKeptStatements.find(sql);
  if (kept == FKeptStatements.end())
    return nullptr;
  // Moved out and erased, so a second request for the same text meanwhile gets nullptr.
  std::unique_ptr<TKeptStatement> statement = std::move(kept->second);
  FKeptStatements.erase(kept);
  return statement;
}

void TDBConnection::KeepStatement(const std::string& sql,
                                  std::unique_ptr<TKeptStatement> statement) {
  if (!statement || !FEngine->KeepsPreparedStatements() || FBroken)
    return;
  // With 64 kept, a 65th text empties the store and is then kept alone, while a text already
  // present just replaces its statement.
  if (FKeptStatements.size() >= cMaxKeptStatements && FKeptStatements.count(sql) == 0)
    FKeptStatements.clear();
  FKeptStatements[sql] = std::move(statement);
}

}  // namespace qoro
