#include "data/engines/postgresql_engine.h"

#include <libpq-fe.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>

#include <algorithm>
#include <string>

#include "data/db_connection.h"
#include "data/engines/connect_value.h"
#include "runtime/logger.h"

namespace qoro {
namespace {

// The backend's own handle. SOCI's libraries do not export the type
// information of their backend classes, so the downcast is kept out of the
// sanitizer's dynamic type check, which would need it to link.
__attribute__((no_sanitize("vptr"))) PGconn* PostgreSQLHandle(soci::session& s) {
  auto* backend = static_cast<soci::postgresql_session_backend*>(s.get_backend());
  return backend ? backend->conn_ : nullptr;
}

// The server's notices (a table that "does not exist, skipping") go to the
// log's debug level instead of standard error.
void LogNotice(void*, const char* message) {
  Logger().Debug(std::string("PostgreSQL: ") + (message ? message : ""));
}

}  // namespace

std::string TPostgreSQLEngine::ConnectString(const TDBConnectParams& p) const {
  std::string s = "dbname=" + QuotedConnectValue(p.Database);
  if (!p.Host.empty())
    s += " host=" + QuotedConnectValue(p.Host);
  if (!p.Ports.empty())
    s += " port=" + QuotedConnectValue(p.Ports);
  if (!p.User.empty())
    s += " user=" + QuotedConnectValue(p.User);
  if (!p.Password.empty())
    s += " password=" + QuotedConnectValue(p.Password);
  s += " application_name='qoro'";
  s += " connect_timeout='" + std::to_string(std::max(1, p.ConnectTimeoutSeconds)) + "'";
  // Unanswered data ends the connection after the read timeout; an idle
  // connection is probed, so that a server gone without a word is noticed.
  s += " keepalives='1' keepalives_idle='30' keepalives_interval='10' keepalives_count='3'";
  s += " tcp_user_timeout='" + std::to_string(std::max(1, p.ReadTimeoutSeconds) * 1000) + "'";
  if (p.Host.find(',') != std::string::npos)
    s += " target_session_attrs='read-write'";
  if (!p.Options.empty())
    s += " " + p.Options;
  // Last: the texts are UTF-8 whatever the Options say. (SOCI's parser of
  // the string also misreads a quoted value with a blank when it comes
  // last.)
  return s + " client_encoding='UTF8'";
}

std::string TPostgreSQLEngine::Describe(const TDBConnectParams& p) const {
  std::string where = p.Host.empty() ? "localhost" : p.Host;
  if (!p.Ports.empty())
    where += ":" + p.Ports;
  return "postgresql://" + p.User + "@" + where + "/" + p.Database;
}

void TPostgreSQLEngine::SetUpSession(soci::session& session, const TDBConnectParams& params) const {
  if (PGconn* connection = PostgreSQLHandle(session))
    PQsetNoticeProcessor(connection, LogNotice, nullptr);
  const auto setting = [](const char* name, const std::string& value) {
    return std::string("set_config('") + name + "', '" + value + "', false)";
  };
  ExecSociStatement(session,
                    "SELECT " + setting("default_transaction_isolation", "read committed") + ", " +
                        setting("TimeZone", "UTC") + ", " +
                        setting("standard_conforming_strings", "on") + ", " +
                        setting("statement_timeout",
                                std::to_string(std::max(1, params.ReadTimeoutSeconds) * 1000)) +
                        ", " +
                        setting("lock_timeout",
                                std::to_string(std::max(1, params.LockWaitTimeoutSeconds) * 1000)));
}

bool TPostgreSQLEngine::SessionLost(soci::session& session) const {
  PGconn* connection = PostgreSQLHandle(session);
  return connection == nullptr || PQstatus(connection) == CONNECTION_BAD;
}

}  // namespace qoro
