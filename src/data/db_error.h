// Database errors. Every failure reported by a database engine or its
// client library leaves the driver layer as an EDatabaseError carrying the
// engine's own error number, so that callers can tell, for example, a
// unique-key violation from a lost connection.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "runtime/exceptions.h"

namespace qoro {

enum TDBDialect : std::uint8_t {
  dbSQLite = 0,    // SOCI backend "sqlite3"
  dbMySQL = 1,     // SOCI backend "mysql" (MySQL and MariaDB)
  dbFirebird = 2,  // SOCI backend "firebird" (embedded engine or server)
  dbODBC = 3,      // SOCI backend "odbc" (SQL Server, Oracle, anything with a driver)
};

// "sqlite3", "mysql", "firebird", "odbc".
const char* DBDialectName(TDBDialect dialect);

// ErrorCode (inherited) holds the engine's number:
//   SQLite   - the result code (19 SQLITE_CONSTRAINT, 5 SQLITE_BUSY, ...);
//   MySQL    - the server or client error number (1062 duplicate key, ...);
//   Firebird - the SQLCODE (-803 unique-key violation, -913 deadlock, ...);
//              EngineCode holds the first GDS code of the status vector and
//              EngineCodes every GDS code of its errors, in order
//              (isc_deadlock, then isc_update_conflict, ...);
//   ODBC     - the driver's native error code (SQL Server error number,
//              Oracle ORA number, ...); SQLState holds the five-character
//              SQLSTATE ("23000" integrity constraint violation, ...).
// An error raised by the driver layer itself, with no engine number (bad
// connection parameters, a pool that stays exhausted, ...), is not an
// EDatabaseError but an ETNLException.
// Message is the driver's text. It never holds a password.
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
};

// The database server behind a connection, as far as its error numbers go.
// The native drivers reach one kind of server each; through ODBC the
// numbers are those of whatever server the driver talks to.
enum TDBServer : std::uint8_t {
  dsSQLite = 0,
  dsMySQL = 1,  // MySQL, MariaDB and Galera clusters of them
  dsFirebird = 2,
  dsSQLServer = 3,
  dsOracle = 4,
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
// is not an EDatabaseError is teNone.
TTransientError TransientErrorOf(const std::exception& E, TDBServer AServer);

// For use inside a catch block around SOCI calls: turns a SOCI exception
// (any backend) into EDatabaseError and re-raises anything else unchanged.
[[noreturn]] void RaiseDatabaseError(TDBDialect dialect);

}  // namespace qoro
