#include "data/db_connection.h"

#include <mysql.h>
#include <soci/firebird/soci-firebird.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/odbc/soci-odbc.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <chrono>
#include <mutex>

#include "runtime/exceptions.h"
#include "runtime/logger.h"
#include "runtime/strings.h"

namespace qoro {
namespace {

// SQLITE_BUSY: what a writer gets when the database stays locked.
constexpr std::int32_t cSQLiteBusy = 5;
// How much of an SQLite database file is mapped into memory for reading.
constexpr std::int64_t cSQLiteMmapBytes = 256LL * 1024 * 1024;
// Log pages after which a commit copies the log into the database file
// (SQLite's default is 1000).
constexpr int cSQLiteCheckpointPages = 8000;
// Page cache of each SQLite connection, in KiB (allocated as it fills).
constexpr int cSQLiteCacheKiB = 32768;

// SOCI's mysql connection-string parser reads a value between single
// quotes and takes a backslash as an escape.
std::string MySQLValue(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\')
      out += '\\';
    out += c;
  }
  return out + "'";
}

// SOCI's sqlite3 and firebird parsers split at blanks and accept a value in
// double quotes; they know no escape, so a double quote cannot be passed.
std::string PlainValue(const std::string& what, const std::string& v) {
  if (v.find('"') != std::string::npos)
    RaiseError(FormatV("The %s must not contain a double quote", what), 0, llError);
  if (v.find_first_of(" \t=") != std::string::npos)
    return "\"" + v + "\"";
  return v;
}

std::string ODBCValue(const std::string& v) {
  bool braces = v.find_first_of(";{}") != std::string::npos ||
                (!v.empty() && (v.front() == ' ' || v.back() == ' '));
  if (!braces)
    return v;
  std::string out = "{";
  for (char c : v) {
    out += c;
    if (c == '}')
      out += '}';
  }
  return out + "}";
}

std::string SociConnectString(const TDBConnectParams& p) {
  switch (p.Dialect) {
    case dbSQLite:
      return "db=" + PlainValue("database file name", p.Database);
    case dbMySQL: {
      std::string s = "dbname=" + MySQLValue(p.Database);
      if (!p.Host.empty())
        s += " host=" + MySQLValue(p.Host);
      if (p.Port > 0)
        s += " port=" + std::to_string(p.Port);
      if (!p.UnixSocket.empty())
        s += " unix_socket=" + MySQLValue(p.UnixSocket);
      if (!p.User.empty())
        s += " user=" + MySQLValue(p.User);
      if (!p.Password.empty())
        s += " password=" + MySQLValue(p.Password);
      s += " charset=" + MySQLValue(p.CharSet.empty() ? "utf8mb4" : p.CharSet);
      return s;
    }
    case dbFirebird: {
      std::string s = "service=" + PlainValue("database path", p.Database);
      if (!p.User.empty())
        s += " user=" + PlainValue("user name", p.User);
      if (!p.Password.empty())
        s += " password=" + PlainValue("password", p.Password);
      s += " charset=" + PlainValue("character set", p.CharSet.empty() ? "UTF8" : p.CharSet);
      return s;
    }
    case dbODBC:
      return p.ODBCConnectionString;
  }
  return "";
}

// The backends' own handles. SOCI's libraries do not export the type
// information of their backend classes, so these downcasts are kept out of
// the sanitizer's dynamic type check, which would need it to link.
__attribute__((no_sanitize("vptr"))) SQLHDBC OdbcHandle(soci::session& s) {
  return static_cast<soci::odbc_session_backend*>(s.get_backend())->hdbc_;
}

__attribute__((no_sanitize("vptr"))) MYSQL* MySQLHandle(soci::session& s) {
  return static_cast<soci::mysql_session_backend*>(s.get_backend())->conn_;
}

// Runs one statement without parameters; with `result`, reads the first
// column of the first row into it. (A statement object of our own rather
// than SOCI's "session << text" form, whose helper classes SOCI does not
// export either.)
void Exec(soci::session& s, const std::string& sql, std::string* result = nullptr) {
  soci::statement st(s);
  std::string value;
  soci::indicator ind = soci::i_ok;
  if (result)
    st.exchange(soci::into(value, ind));
  st.alloc();
  st.prepare(sql);
  st.define_and_bind();
  bool got = st.execute(true);
  if (result)
    *result = got && ind != soci::i_null ? value : "";
}

}  // namespace

std::string TDBConnectParams::PoolKey() const {
  const char sep = '\x1f';
  std::string key = DBDialectName(Dialect);
  for (const std::string* s :
       {&Database, &Host, &UnixSocket, &User, &Password, &CharSet, &ODBCConnectionString})
    key += sep + *s;
  key += sep + std::to_string(Port) + sep + std::to_string(BusyTimeoutMs);
  return key;
}

std::string TDBConnectParams::Describe() const {
  switch (Dialect) {
    case dbSQLite:
      return "sqlite3:" + Database;
    case dbFirebird:
      return "firebird://" + User + "@" + Database;
    case dbMySQL: {
      std::string where = Host.empty() ? (UnixSocket.empty() ? "localhost" : UnixSocket) : Host;
      if (Port > 0)
        where += ":" + std::to_string(Port);
      return "mysql://" + User + "@" + where + "/" + Database;
    }
    case dbODBC:
      return "odbc:" + RedactODBCConnectionString(ODBCConnectionString);
  }
  return "";
}

std::string BuildODBCConnectionString(const std::string& driver, const std::string& server,
                                      const std::string& database, const std::string& user,
                                      const std::string& password,
                                      const std::string& database_key) {
  std::string s;
  auto add = [&s](const std::string& key, const std::string& value, bool always) {
    if (value.empty() && !always)
      return;
    s += key + "=" + ODBCValue(value) + ";";
  };
  // The driver name always goes in braces: registered names hold blanks
  // ("MariaDB Unicode", "ODBC Driver 18 for SQL Server").
  if (!driver.empty()) {
    std::string d = ODBCValue(driver);
    s += "DRIVER=" + (d.front() == '{' ? d : "{" + d + "}") + ";";
  }
  std::size_t colon = server.rfind(':');
  bool host_port = colon != std::string::npos && colon > 0 && colon + 1 < server.size() &&
                   server.find_first_not_of("0123456789", colon + 1) == std::string::npos &&
                   server.find(':') == colon;
  if (host_port) {
    add("SERVER", server.substr(0, colon), false);
    add("PORT", server.substr(colon + 1), false);
  } else {
    add("SERVER", server, false);
  }
  add(database_key, database, false);
  add("UID", user, true);
  add("PWD", password, true);
  return s;
}

std::string RedactODBCConnectionString(const std::string& cs) {
  std::string out;
  std::size_t i = 0;
  while (i < cs.size()) {
    std::size_t eq = cs.find('=', i);
    if (eq == std::string::npos) {
      out += cs.substr(i);
      break;
    }
    std::string key = cs.substr(i, eq - i);
    // The value runs to the next ";" or, in braces, to the closing brace
    // ("}}" is an escaped brace).
    std::size_t end = eq + 1;
    if (end < cs.size() && cs[end] == '{') {
      ++end;
      while (end < cs.size()) {
        if (cs[end] == '}') {
          if (end + 1 < cs.size() && cs[end + 1] == '}') {
            end += 2;
            continue;
          }
          ++end;
          break;
        }
        ++end;
      }
    }
    end = cs.find(';', end);
    if (end == std::string::npos)
      end = cs.size();
    std::string k = Trim(key);
    if (SameText(k, "PWD") || SameText(k, "PASSWORD"))
      out += key + "=***";
    else
      out += cs.substr(i, end - i);
    if (end < cs.size())
      out += ';';
    i = end + 1;
  }
  return out;
}

void RegisterSociBackends() {
  static std::once_flag once;
  std::call_once(once, [] {
    soci::register_factory_sqlite3();
    soci::register_factory_mysql();
    soci::register_factory_firebird();
    soci::register_factory_odbc();
  });
}

TDBConnection::TDBConnection(const TDBConnectParams& params)
    : FDialect(params.Dialect), FDescription(params.Describe()) {
  RegisterSociBackends();
  if (params.Dialect == dbODBC && params.ODBCConnectionString.empty())
    RaiseError("No ODBC connection string for " + FDescription, 0, llError);
  if (params.Dialect != dbODBC && params.Database.empty())
    RaiseError(FormatV("No database given for %s connection", DBDialectName(params.Dialect)), 0,
               llError);
  std::string connect = SociConnectString(params);
  try {
    soci::connection_parameters parameters(DBDialectName(FDialect), connect);
    // A server process has nobody to answer a driver's log-in dialog.
    if (FDialect == dbODBC)
      parameters.set_option(soci::odbc_option_driver_complete, "0");
    FSession = std::make_unique<soci::session>(parameters);
    SetUpSession(params);
  } catch (const soci::soci_error&) {
    // Connection failures leave with the engine's number but never with the
    // password, whatever the driver put into its message.
    RaiseDatabaseError(FDialect, params.Password);
  }
  Logger().Debug("Database connection opened: " + FDescription);
}

TDBConnection::~TDBConnection() {
  try {
    if (FInTransaction)
      Rollback();
    FSession.reset();
  } catch (const std::exception& e) {
    Logger().Warn("Closing database connection " + FDescription + " failed: " + e.what());
  }
}

void TDBConnection::SetUpSession(const TDBConnectParams& params) {
  soci::session& s = *FSession;
  switch (FDialect) {
    case dbSQLite: {
      // The busy timeout first, so that switching to WAL waits for a
      // connection that holds the file.
      FBusyTimeoutMs = std::max(0, params.BusyTimeoutMs);
      Exec(s, "PRAGMA busy_timeout = " + std::to_string(FBusyTimeoutMs));
      std::string mode;
      Exec(s, "PRAGMA journal_mode = WAL", &mode);
      if (!SameText(mode, "wal"))
        Logger().Warn("SQLite journal mode of " + FDescription + " is " + mode + ", not WAL");
      // Committed events must survive a power cut, not only a crash.
      Exec(s, "PRAGMA synchronous = FULL");
      // Pages are read through a shared memory map instead of a read call
      // per page: every connection's page cache starts empty again whenever
      // another connection has written, which under load is all the time.
      Exec(s, "PRAGMA mmap_size = " + std::to_string(cSQLiteMmapBytes));
      // Checkpoints copy the log back into the database file on a
      // committer's time; a longer log between them lets a page written by
      // many transactions be copied once.
      Exec(s, "PRAGMA wal_autocheckpoint = " + std::to_string(cSQLiteCheckpointPages));
      // A bigger page cache than SQLite's 2 MiB: the connection that the
      // service's writes share keeps its cache between transactions.
      Exec(s, "PRAGMA cache_size = -" + std::to_string(cSQLiteCacheKiB));
      break;
    }
    case dbMySQL:
      Exec(s, "SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED");
      break;
    case dbODBC: {
      SQLHDBC hdbc = OdbcHandle(s);
      SQLRETURN rc = SQLSetConnectAttr(hdbc, SQL_ATTR_TXN_ISOLATION,
                                       reinterpret_cast<SQLPOINTER>(SQL_TXN_READ_COMMITTED), 0);
      if (!SQL_SUCCEEDED(rc))
        throw soci::odbc_soci_error(SQL_HANDLE_DBC, hdbc, "Setting read-committed isolation");
      break;
    }
    case dbFirebird:
      break;
  }
}

bool TDBConnection::Ping() {
  try {
    return FSession && FSession->is_connected();
  } catch (...) {
    return false;
  }
}

void TDBConnection::RaiseDriverError() {
  try {
    RaiseDatabaseError(FDialect);
  } catch (const EDatabaseError& e) {
    if (e.ConnectionLost)
      FBroken = true;
    throw;
  }
}

void TDBConnection::ReleaseWriteTurn() {
  if (FWriteTurn.owns_lock())
    FWriteTurn.unlock();
}

void TDBConnection::Begin() {
  if (FInTransaction)
    RaiseError("Transaction already started on " + FDescription, 0, llError);
  if (FWriteGate) {
    FWriteTurn = std::unique_lock<std::timed_mutex>(*FWriteGate, std::defer_lock);
    if (!FWriteTurn.try_lock_for(std::chrono::milliseconds(FBusyTimeoutMs)))
      throw EDatabaseError("database is locked", cSQLiteBusy, FDialect);
  }
  try {
    if (FDialect == dbSQLite) {
      Exec(*FSession, "BEGIN IMMEDIATE");
    } else {
      // Firebird's session always holds a transaction; end the implicit one
      // so that the explicit one sees current data.
      if (FDialect == dbFirebird)
        FSession->commit();
      FSession->begin();
    }
  } catch (const soci::soci_error&) {
    ReleaseWriteTurn();
    RaiseDriverError();
  }
  FInTransaction = true;
}

void TDBConnection::Commit() {
  try {
    if (FDialect == dbSQLite)
      Exec(*FSession, "COMMIT");
    else
      FSession->commit();
  } catch (const soci::soci_error&) {
    // Still in the transaction: the turn is kept until Rollback.
    RaiseDriverError();
  }
  FInTransaction = false;
  ReleaseWriteTurn();
}

void TDBConnection::Rollback() {
  // Whatever happens, the connection is out of the transaction afterwards.
  FInTransaction = false;
  try {
    if (FDialect == dbSQLite)
      Exec(*FSession, "ROLLBACK");
    else
      FSession->rollback();
  } catch (const soci::soci_error&) {
    ReleaseWriteTurn();
    RaiseDriverError();
  }
  ReleaseWriteTurn();
}

void TDBConnection::EndStatement(bool succeeded) {
  // Firebird runs every statement in a transaction; outside an explicit one
  // it behaves as auto-commit, like the other engines.
  if (FDialect != dbFirebird || FInTransaction)
    return;
  try {
    if (succeeded)
      FSession->commit();
    else
      FSession->rollback();
  } catch (const soci::soci_error&) {
    if (succeeded)
      RaiseDriverError();
  }
}

std::string TDBConnection::EscapeString(const std::string& s) {
  if (FDialect == dbMySQL) {
    std::string out(s.size() * 2 + 1, '\0');
    unsigned long n =
        mysql_real_escape_string(MySQLHandle(*FSession), out.data(), s.data(), s.size());
    out.resize(n);
    return out;
  }
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    out += c;
    if (c == '\'')
      out += '\'';
  }
  return out;
}

}  // namespace qoro
