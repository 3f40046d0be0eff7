// One open database connection over SOCI, for any of the five dialects, and
// the parameters it is made from.
//
// A TDBConnection owns its SOCI session and the engine object of its dialect
// (db_engine.h, chosen once when it connects), which does whatever is
// particular to the engine: the connect string, the set-up of a new
// session, how transactions begin and end, escaping. It is used by one
// thread at a time; the pool (connection_pool.h) hands it from thread to
// thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "data/db_error.h"
#include "data/statement_watchdog.h"

namespace soci {
class session;
class connection_parameters;
}

namespace qoro {

class TDBEngine;

// Everything needed to open one connection. Password is only ever passed to
// the driver: it never appears in Describe(), logs or error messages.
struct TDBConnectParams {
  TDBDialect Dialect = dbSQLite;
  // SQLite: the database file. Firebird: the database path or
  // "host:path" for a server. MySQL: the database (schema) name.
  std::string Database;
  // MySQL: host name or address (empty: localhost through the socket).
  // PostgreSQL: libpq's host list: names, addresses or socket folders,
  // comma-separated, tried in order.
  std::string Host;
  // MySQL: TCP port (0: the client's default).
  int Port = 0;
  // PostgreSQL: the port of each host, comma-separated (an empty item: the
  // default port).
  std::string Ports;
  // PostgreSQL: more libpq connection settings, "key=value ..." (sslmode,
  // target_session_attrs, ...), which win over those the engine sets.
  std::string Options;
  // MySQL: Unix socket path (empty: the client's default).
  std::string UnixSocket;
  std::string User;
  std::string Password;
  // MySQL: "utf8mb4" when empty. Firebird: "UTF8" when empty.
  std::string CharSet;
  // ODBC: the whole connection string (see BuildODBCConnectionString).
  std::string ODBCConnectionString;
  // SQLite: how long a statement waits for a lock held by another
  // connection before failing with SQLITE_BUSY.
  int BusyTimeoutMs = 30000;
  // MySQL: the bounds on waiting for the server. Connecting gives up after
  // ConnectTimeoutSeconds; sending a statement or waiting for its reply
  // after ReadTimeoutSeconds, which drops the connection (a lost
  // connection). A statement waits at most LockWaitTimeoutSeconds for a
  // table's metadata lock or a global read lock (a cluster node's state
  // transfer holds one), then fails with the server's lock wait timeout
  // (1205), which the callers run again. Row locks keep the server's own
  // bound (innodb_lock_wait_timeout, 50 s by default), which the read
  // timeout must exceed, as it must exceed the longest purge batch.
  // ODBC: the session's lock waits are bounded to LockWaitTimeoutSeconds
  // where the server has a setting for it (ODBCLockWaitStatement).
  // Firebird: every transaction waits at most LockWaitTimeoutSeconds for a
  // lock (a row or table another transaction holds), then fails with the
  // lock time-out.
  // Firebird and ODBC: connecting gives up after ConnectTimeoutSeconds (the
  // connect runs on a thread of its own, which is left to end by itself;
  // TDBConnection), and a statement that has run ReadTimeoutSeconds is
  // cancelled by the connection's watchdog (fb_cancel_operation, SQLCancel;
  // ODBC also sets SQL_ATTR_QUERY_TIMEOUT) and fails with "The statement
  // ran longer than the read time-out of <n> s and was cancelled".
  int ConnectTimeoutSeconds = 10;
  int ReadTimeoutSeconds = 120;
  int LockWaitTimeoutSeconds = 60;
  // PostgreSQL reads the same three bounds: connect_timeout, the session's
  // statement_timeout and TCP user timeout, and its lock_timeout (a lock
  // not had in time fails with 55P03, which callers run again once).

  // The key under which the pool keeps connections made with these values
  // (holds the password; never log it).
  std::string PoolKey() const;
  // A description for logs and messages, without the password:
  // "mysql://user@host:port/db", "sqlite3:/path/file.db",
  // "odbc:DRIVER={..};SERVER=..;UID=..;PWD=***".
  std::string Describe() const;
};

// Builds an ODBC connection string from its parts. Values that hold ";",
// "{", "}" or surrounding blanks are written in braces ("}" doubled). Parts
// with an empty value are left out, except UID and PWD. `server` of the
// form "host:port" gives SERVER=host;PORT=port; any other form is passed on
// as SERVER unchanged (so "host,port" reaches drivers that read that form).
// Oracle drivers take the database as DBQ: pass `database_key` "DBQ".
std::string BuildODBCConnectionString(const std::string& driver, const std::string& server,
                                      const std::string& database, const std::string& user,
                                      const std::string& password,
                                      const std::string& database_key = "DATABASE");

// The statement that bounds a session's lock waits to `seconds` on the
// server an ODBC driver names as its DBMS (SQL_DBMS_NAME, compared without
// case): SQL Server "SET LOCK_TIMEOUT <milliseconds>" (its default waits
// for ever); MySQL and MariaDB "SET SESSION lock_wait_timeout = <seconds>"
// (table and metadata locks; row locks keep innodb_lock_wait_timeout, as
// through the native driver); "" for a server that has no session setting
// for it (Oracle).
std::string ODBCLockWaitStatement(const std::string& dbms_name, int seconds);

// The connection string with the value of PWD (and PASSWORD) replaced by
// "***", for logs.
std::string RedactODBCConnectionString(const std::string& connection_string);

// Registers the five SOCI backends with SOCI's registry, so that SOCI never
// loads a backend library by name at run time. Idempotent, thread-safe.
void RegisterSociBackends();

class TDBConnection {
 public:
  // Connects and sets the session up as its engine says (engines/*.h):
  // MySQL and ODBC sessions are set to read-committed isolation; SQLite
  // gets WAL journaling, synchronous=FULL and the busy timeout. Raises
  // EDatabaseError when the engine refuses, or ETNLException for unusable
  // parameters.
  explicit TDBConnection(const TDBConnectParams& params);
  ~TDBConnection();
  TDBConnection(const TDBConnection&) = delete;
  TDBConnection& operator=(const TDBConnection&) = delete;

  TDBDialect Dialect() const;
  // What is particular to this connection's engine (statements bind and
  // read through it).
  const TDBEngine& Engine() const { return *FEngine; }
  const std::string& Description() const { return FDescription; }
  soci::session& Session() { return *FSession; }

  // True when the server answers (MySQL: mysql_ping; ODBC: the driver's
  // dead-connection attribute; Firebird: a database info request; SQLite:
  // always). Never raises.
  bool Ping();

  // Transactions. Begin leaves auto-commit until Commit or Rollback. SQLite
  // begins with BEGIN IMMEDIATE: every transaction of the system writes, and
  // taking the write lock at the start lets the busy timeout serialise
  // writers instead of failing them with a deadlock. Firebird transactions
  // are SOCI's, started with the engine's default parameters: snapshot
  // (concurrency) isolation, read-write, waiting for locks; one that updates
  // a row another transaction changed since it began fails with an update
  // conflict (SQLCODE -913), which callers run again (transaction_retry.h).
  // Failures raise EDatabaseError.
  void Begin();
  void Commit();
  void Rollback();
  bool InTransaction() const { return FInTransaction; }
  // A failure that reports the connection lost while a transaction begins
  // or is open, before its commit was sent, is marked LostBeforeCommit
  // (db_error.h): the server rolls such a transaction back.

  // SQLite: makes Begin wait for `gate` before it takes the database's write
  // lock, and Commit and Rollback give it back. SQLite's own busy handler
  // waits for a lock by sleeping in growing steps of up to 100 ms, so
  // writers of one process that queue on a mutex instead get the lock as
  // soon as it is free. The wait is bounded by the busy timeout; then Begin
  // fails with SQLITE_BUSY (5) as the database would. Writers in other
  // processes still meet at the database's lock. Connections of one pool
  // share a gate (connection_pool.h).
  void ShareWriteGate(std::shared_ptr<std::timed_mutex> gate) { FWriteGate = std::move(gate); }

  // Called by the statement layer after each statement. Outside an explicit
  // transaction, Firebird (whose session always holds a transaction) commits
  // a statement that succeeded and rolls back one that failed, so that it
  // behaves as auto-commit like the other engines; a no-op elsewhere.
  void EndStatement(bool succeeded);

  // Raises the driver error being handled as EDatabaseError
  // (RaiseDatabaseError); when the driver reports the connection lost, the
  // connection is marked broken first. For use inside a catch block around
  // SOCI calls on this connection.
  [[noreturn]] void RaiseDriverError();
  // The watchdog that bounds this connection's statements, or nullptr when
  // the engine bounds them itself (TDBEngine::WatchesStatements).
  TStatementWatchdog* Watchdog() const { return FWatchdog.get(); }
  // Raises the error of a statement that the watchdog cancelled:
  // EDatabaseError "The statement ran longer than the read time-out of <n>
  // s and was cancelled", SQLState "HYT00", which no caller runs again (the
  // log names the database).
  [[noreturn]] void RaiseStatementTimedOut() const;
  // True once an error on this connection reported it lost or broken: the
  // pool closes it instead of keeping it.
  bool Broken() const { return FBroken; }

  // Escapes `s` for use between single quotes in SQL text: MySQL through its
  // client library (quotes and backslashes), the others by doubling every
  // single quote.
  std::string EscapeString(const std::string& s);

  // Statements kept prepared on this connection for the next record set
  // with the same text (engines that say KeepsPreparedStatements; elsewhere
  // KeepStatement drops them). A record set takes its statement out while
  // it uses it and gives it back when done, so one statement never serves
  // two record sets at once. At most cMaxKeptStatements are kept; past
  // that, the kept ones are dropped and keeping starts over. All are
  // dropped before the session closes.
  struct TKeptStatement {
    virtual ~TKeptStatement() = default;
  };
  static constexpr std::size_t cMaxKeptStatements = 64;
  // The statement kept for `sql`, or nullptr.
  std::unique_ptr<TKeptStatement> TakeStatement(const std::string& sql);
  void KeepStatement(const std::string& sql, std::unique_ptr<TKeptStatement> statement);

 private:
  void ReleaseWriteTurn();
  // Opens the session; for an engine that NeedsConnectWatchdog, on a thread
  // of its own, given up after `seconds` with EDatabaseError "Connecting to
  // the database took longer than the connect time-out of <n> s" (SQLState
  // "HYT00", ConnectionLost). While cMaxHangingConnects given-up connects
  // of the process still wait, it fails at once ("Not connecting to the
  // database: <n> earlier connects are still waiting for their server").
  std::unique_ptr<soci::session> OpenSession(const soci::connection_parameters& parameters,
                                             int seconds) const;
  // RaiseDriverError for a failure of Begin or Commit, whose flag AStep
  // (FBeginning, FCommitting) says so while the error is made, and is
  // cleared before it leaves.
  [[noreturn]] void RaiseDriverErrorOfStep(bool& AStep);

  std::unique_ptr<const TDBEngine> FEngine;
  std::string FDescription;
  // Declared before FSession, so destroyed after it: no statement runs then.
  std::unique_ptr<TStatementWatchdog> FWatchdog;
  // How long Begin waits at the write gate (the busy timeout).
  int FBusyTimeoutMs = 0;
  std::unique_ptr<soci::session> FSession;
  bool FInTransaction = false;
  // True while Begin or Commit waits for the server's answer.
  bool FBeginning = false;
  bool FCommitting = false;
  bool FBroken = false;
  std::shared_ptr<std::timed_mutex> FWriteGate;
  // Held from Begin to Commit or Rollback: this connection's turn at the
  // write gate.
  std::unique_lock<std::timed_mutex> FWriteTurn;
  // By statement text; declared after FSession so that it goes first.
  std::unordered_map<std::string, std::unique_ptr<TKeptStatement>> FKeptStatements;
};

}  // namespace qoro
