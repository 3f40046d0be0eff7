/*
 * Turns connection parameters into a SOCI connect string and a password-free description, then
 * prepares the opened session and escapes text for it. The two string builders work from the
 * parameters alone, while SetUpSession and EscapeString need a connected session. No state is kept
 * between calls.
 */
#include "data/engines/mysql_engine.h"

#include <algorithm>
#include <string>

#include <mysql.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include "data/db_connection.h"
#include "data/engines/connect_value.h"

namespace qoro {
namespace {

// The backend's own handle. SOCI's libraries do not export the type
// information of their backend classes, so the downcast is kept out of the
// sanitizer's dynamic type check, which would need it to link.
__attribute__((no_sanitize("vptr"))) MYSQL* MySQLHandle(soci::session& s) {
  return static_cast<soci::mysql_session_backend*>(s.get_backend())->conn_;
}

}  // namespace

// The database name is written even when empty; other parts without a value are left out. Timeouts
// are raised to at least 1, so 0 gives "connect_timeout=1".
std::string TMySQLEngine::ConnectString(const TDBConnectParams& p) const {
  std::string s = "dbname=" + QuotedConnectValue(p.Database);
  if (!p.Host.empty())
    s += " host=" + QuotedConnectValue(p.Host);
  if (p.Port > 0)
    s += " port=" + std::to_string(p.Port);
  if (!p.UnixSocket.empty())
    s += " unix_socket=" + QuotedConnectValue(p.UnixSocket);
  if (!p.User.empty())
    s += " user=" + QuotedConnectValue(p.User);
  if (!p.Password.empty())
    s += " password=" + QuotedConnectValue(p.Password);
  s += " charset=" + QuotedConnectValue(p.CharSet.empty() ? "utf8mb4" : p.CharSet);
  s += " connect_timeout=" + std::to_string(std::max(1, p.ConnectTimeoutSeconds));
  const std::string io_timeout = std::to_string(std::max(1, p.ReadTimeoutSeconds));
  s += " read_timeout=" + io_timeout + " write_timeout=" + io_timeout;
  return s;
}

std::string TMySQLEngine::Describe(const TDBConnectParams& p) const {
  // The host wins over the socket path, and "localhost" is used when both are empty. Host "db1"
  // with port 3307 gives "db1:3307".
  std::string where = p.Host.empty() ? (p.UnixSocket.empty() ? "localhost" : p.UnixSocket) : p.Host;
  if (p.Port > 0)
    where += ":" + std::to_string(p.Port);
  return "mysql://" + p.User + "@" + where + "/" + p.Database;
}

void TMySQLEngine::SetUpSession(soci::session& session, const TDBConnectParams& params) const {
  ExecSociStatement(session, "SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED");
  ExecSociStatement(session, "SET SESSION lock_wait_timeout = " +
                                 std::to_string(std::max(1, params.LockWaitTimeoutSeconds)));
}

std::string TMySQLEngine::EscapeString(soci::session& session, const std::string& s) const {
  // Worst case: every byte gains a backslash, plus the terminating NUL the library writes. "a'b"
  // gets 7 bytes, 4 are used, and resize drops the rest.
  std::string out(s.size() * 2 + 1, '\0');
  unsigned long n = mysql_real_escape_string(MySQLHandle(session), out.data(), s.data(), s.size());
  out.resize(n);
  return out;
}

}  // namespace qoro
