// Database errors. Every failure reported by a database engine or its
// client library leaves the driver layer as an EDatabaseError carrying the
// engine's own error number, so that callers can tell, for example, a
// unique-key violation from a lost connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "runtime/exceptions.h"

namespace qoro {

enum TDBDialect : std::uint8_t {
  dbSQLite = 0,      // SOCI backend "sqlite3"
  dbMySQL = 1,       // SOCI backend "mysql" (MySQL and MariaDB)
  dbFirebird = 2,    // SOCI backend "firebird" (embedded engine or server)
  dbODBC = 3,        // SOCI backend "odbc" (SQL Server, Oracle, anything with a driver)
  dbPostgreSQL = 4,  // SOCI backend "postgresql"
};

// "sqlite3", "mysql", "firebird", "odbc", "postgresql".
const char* DBDialectName(TDBDialect dialect);

// ErrorCode (inherited) holds the engine's number:
//   SQLite   - the result code (19 SQLITE_CONSTRAINT, 5 SQLITE_BUSY, ...);
//   MySQL    - the server or client error number (1062 duplicate key, ...);
//   Firebird - the SQLCODE (-803 unique-key violation, -913 deadlock, ...);
//              EngineCode holds the first GDS code of the status vector and
//              EngineCodes every GDS code of its errors, in order
//              (isc_deadlock, then isc_update_conflict, ...);
//   PostgreSQL - 0; SQLState holds the server's five-character SQLSTATE
//              ("40001" serialization failure, "40P01" deadlock, ...),
//              empty for a failure of the client library (a lost
//              connection);
//   ODBC     - the driver's native error code (SQL Server error number,
//              Oracle ORA number, ...); SQLState holds the five-character
//              SQLSTATE ("23000" integrity constraint violation, ...).
// An error raised by the driver layer itself, with no engine number (bad
// connection parameters, a pool that stays exhausted, ...), is not an
// EDatabaseError but an ETNLException.
// Message is what a caller, and through the web methods a client, may see:
// the engine's number and the engine's own message, at most
// cMaxDatabaseErrorText bytes of it on one line, without the statement and
// its bound values that the driver adds (DatabaseErrorText). The driver's
// whole text goes to the log when the error is raised (RaiseDatabaseError)
// and stays in Detail. Neither ever holds a password.
class EDatabaseError : public EExceptionWithCode {
 public:
  EDatabaseError(std::string message, std::int32_t error_code, TDBDialect dialect,
                 std::string sql_state = "", std::int64_t engine_code = 0)
      : EExceptionWithCode(std::move(message), error_code),
        Dialect(dialect),
        SQLState(std::move(sql_state)),
        EngineCode(engine_code) {}
  std::string ClassName() const override { return "EDatabaseError"; }

  TDBDialect Dialect;
  std::string SQLState;
  std::int64_t EngineCode;
  std::vector<std::int64_t> EngineCodes;
  // The driver's whole text, statement and values included (bounded), for
  // the log only.
  std::string Detail;
  // The driver reports the connection itself as lost or broken: the
  // connection must not be used again (the pool drops it).
  bool ConnectionLost = false;
  // The connection was lost while a transaction began or ran, before its
  // commit was sent: the server rolls that transaction back, so running it again on a
  // new connection cannot apply it twice. False for a loss during the
  // commit (whose outcome is unknown) and outside a transaction.
  bool LostBeforeCommit = false;
};

// The most bytes of the engine's message that Message carries.
inline constexpr std::size_t cMaxDatabaseErrorText = 200;

// The client's text of a database error: "Database error <code>: <text>",
// with " [<sqlstate>]" after the code when there is one. `engine_text` is
// put on one line (line breaks become "; "), made valid UTF-8 that XML can
// carry (each byte that is not part of a well-formed character, and each
// byte of a control character or of U+FFFE and U+FFFF, becomes the text
// "\xHH") and cut to cMaxDatabaseErrorText bytes at a character boundary
// ("..." marks a cut).
std::string DatabaseErrorText(std::int32_t code, const std::string& sql_state,
                              const std::string& engine_text);

// The database server behind a connection, as far as its error numbers go.
// The native drivers reach one kind of server each; through ODBC the
// numbers are those of whatever server the driver talks to.
enum TDBServer : std::uint8_t {
  dsSQLite = 0,
  dsMySQL = 1,  // MySQL, MariaDB and Galera clusters of them
  dsFirebird = 2,
  dsSQLServer = 3,
  dsOracle = 4,
  dsPostgreSQL = 5,
};

// What a failed transaction's error says about running it again.
enum TTransientError : std::uint8_t {
  teNone = 0,             // not transient: report it
  teConflict = 1,         // the database gave the transaction up (deadlock,
                          // update conflict, certification or serialization
                          // failure): rolled back, run it again
  teLockWaitTimeout = 2,  // a lock was not had in time: run it again at most
                          // once, as the holder may simply be slow
};

// Looks E up in the table of transient errors (db_error.cpp). For an error
// of a native driver (MySQL, Firebird, SQLite) the driver tells the server;
// for an ODBC error `AServer` says whose numbers it carries. Anything that
// is not an EDatabaseError is teNone. On PostgreSQL a connection lost before
// the commit was sent (LostBeforeCommit) is teConflict: the transaction was
// rolled back, and the caller runs it again on a new connection.
TTransientError TransientErrorOf(const std::exception& E, TDBServer AServer);

// For use inside a catch block around SOCI calls: turns a SOCI exception
// (any backend) into EDatabaseError and re-raises anything else unchanged.
// The driver's whole text is logged (warning level) first; every occurrence
// of `secret` (a password, when connecting) is replaced by "***" in the log
// and in the exception.
// With `connecting`, a PostgreSQL connection that could not be made (which
// SOCI reports without a state) is an EDatabaseError with SQLState "08001"
// and ConnectionLost set.
[[noreturn]] void RaiseDatabaseError(TDBDialect dialect, const std::string& secret = "",
                                     bool connecting = false);

}  // namespace qoro
