/*
 * Passes a ready-made ODBC connection string to SOCI, prepares the session it opens and supplies a
 * way to cancel a running statement. SetUpSession asks the driver which server it reached and lets
 * ODBCLockWaitStatement choose the matching lock-wait setting. The free functions at the end build
 * such connection strings and mask the password in them; Describe relies on the masking, so its
 * result can go into messages.
 */
#include "data/engines/odbc_engine.h"

#include <soci/odbc/soci-odbc.h>
#include <soci/soci.h>

#include <algorithm>
#include <functional>
#include <string>

#include "data/db_connection.h"
#include "runtime/exceptions.h"
#include "runtime/strings.h"

namespace qoro {
namespace {

// Braces a value that holds ";", "{" or "}", or that starts or ends with a blank, since it would
// otherwise end early or lose the blank. A closing brace inside is doubled: "a;b}" becomes
// "{a;b}}}".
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

// The backend's own handle. SOCI's libraries do not export the type
// information of their backend classes, so the downcast is kept out of the
// sanitizer's dynamic type check, which would need it to link.
__attribute__((no_sanitize("vptr"))) SQLHDBC OdbcHandle(soci::session& s) {
  return static_cast<soci::odbc_session_backend*>(s.get_backend())->hdbc_;
}

__attribute__((no_sanitize("vptr"))) SQLHSTMT OdbcStatementHandle(soci::statement& st) {
  return static_cast<soci::odbc_statement_backend*>(st.get_backend())->hstmt_;
}

}  // namespace

// The connection string is the one parameter checked here, because ConnectString passes on nothing
// else.
void TODBCEngine::CheckParams(const TDBConnectParams& params) const {
  if (params.ODBCConnectionString.empty())
    RaiseError("No ODBC connection string for " + Describe(params), 0, llError);
}

std::string TODBCEngine::ConnectString(const TDBConnectParams& params) const {
  return params.ODBCConnectionString;
}

std::string TODBCEngine::Describe(const TDBConnectParams& params) const {
  return "odbc:" + RedactODBCConnectionString(params.ODBCConnectionString);
}

void TODBCEngine::SetOptions(soci::connection_parameters& options) const {
  // A server process has nobody to answer a driver's log-in dialog.
  options.set_option(soci::odbc_option_driver_complete, "0");
}

void TODBCEngine::SetUpSession(soci::session& session, const TDBConnectParams& params) const {
  SQLHDBC hdbc = OdbcHandle(session);
  SQLRETURN rc = SQLSetConnectAttr(hdbc, SQL_ATTR_TXN_ISOLATION,
                                   reinterpret_cast<SQLPOINTER>(SQL_TXN_READ_COMMITTED), 0);
  if (!SQL_SUCCEEDED(rc))
    throw soci::odbc_soci_error(SQL_HANDLE_DBC, hdbc, "Setting read-committed isolation");
  // Zero-filled and offered to the driver one byte short, so the name is NUL-terminated when it is
  // read as a C string below.
  SQLCHAR dbms[128] = {};
  SQLSMALLINT length = 0;
  rc = SQLGetInfo(hdbc, SQL_DBMS_NAME, dbms, sizeof(dbms) - 1, &length);
  if (!SQL_SUCCEEDED(rc))
    throw soci::odbc_soci_error(SQL_HANDLE_DBC, hdbc, "Asking the driver for its server");
  const std::string statement =
      ODBCLockWaitStatement(reinterpret_cast<const char*>(dbms), params.LockWaitTimeoutSeconds);
  // An empty statement means no setting is known for this server, and the session keeps its own
  // lock wait.
  if (!statement.empty())
    ExecSociStatement(session, statement);
}

// The returned function holds the raw statement handle, so it may be called only while the
// statement exists.
std::function<void()> TODBCEngine::StatementCanceller(soci::session&, soci::statement& statement,
                                                      int seconds) const {
  SQLHSTMT hstmt = OdbcStatementHandle(statement);
  // A driver without query time-outs says so (HYC00); the watchdog still
  // cancels.
  SQLSetStmtAttr(hstmt, SQL_ATTR_QUERY_TIMEOUT,
                 reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(std::max(1, seconds) + 1)), 0);
  return [hstmt] { SQLCancel(hstmt); };
}

// The name is compared in upper case and may match anywhere in the text, as in "Microsoft SQL
// Server". SQL Server takes milliseconds, MySQL and MariaDB seconds: 5 gives 5000 for the first
// and 5 for the others.
std::string ODBCLockWaitStatement(const std::string& dbms_name, int seconds) {
  const std::string name = UpperCase(dbms_name);
  seconds = std::max(1, seconds);
  if (name.find("SQL SERVER") != std::string::npos)
    return "SET LOCK_TIMEOUT " + std::to_string(seconds * 1000);
  if (name.find("MYSQL") != std::string::npos || name.find("MARIADB") != std::string::npos)
    return "SET SESSION lock_wait_timeout = " + std::to_string(seconds);
  return "";
}

std::string BuildODBCConnectionString(const std::string& driver, const std::string& server,
                                      const std::string& database, const std::string& user,
                                      const std::string& password,
                                      const std::string& database_key) {
  std::string s;
  // Skips an empty value unless always is set; each part written ends with ";".
  auto add = [&s](const std::string& key, const std::string& value, bool always) {
    if (value.empty() && !always)
      return;
    s += key + "=" + ODBCValue(value) + ";";
  };
  // The driver name always goes in braces: registered names hold blanks
  // ("MariaDB Unicode", "ODBC Driver 18 for SQL Server").
  if (!driver.empty()) {
    // ODBCValue leaves a value bare only if it has no brace in it, so a leading "{" here means it
    // is already wrapped.
    std::string d = ODBCValue(driver);
    s += "DRIVER=" + (d.front() == '{' ? d : "{" + d + "}") + ";";
  }
  // Splits off a port only if the sole colon has text before it and nothing but digits after it.
  // "db1:3307" gives SERVER=db1;PORT=3307; while "::1", with two colons, stays whole.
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
  // User and password are written even when empty, as "UID=;PWD=;".
  add("UID", user, true);
  add("PWD", password, true);
  return s;
}

// Copies the string part by part, replacing the password's value with "***".
// "UID=a;PWD={x;y};DATABASE=d" becomes "UID=a;PWD=***;DATABASE=d": the ";" within the braces does
// not end the value.
std::string RedactODBCConnectionString(const std::string& cs) {
  std::string out;
  std::size_t i = 0;
  while (i < cs.size()) {
    std::size_t eq = cs.find('=', i);
    // Text without a further "=" is copied as it stands.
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
    // Moves from the closing brace to the separator. If the brace was never closed, end is already
    // at the end of the string, so all the rest counts as the value.
    end = cs.find(';', end);
    if (end == std::string::npos)
      end = cs.size();
    // Trimmed for the comparison only; the output keeps the key as it was written.
    std::string k = Trim(key);
    if (SameText(k, "PWD") || SameText(k, "PASSWORD"))
      out += key + "=***";
    else
      out += cs.substr(i, end - i);
    if (end < cs.size())
      out += ';';
    // Steps over the ";". After the last part this lies past the end, which stops the loop.
    i = end + 1;
  }
  return out;
}

}  // namespace qoro
