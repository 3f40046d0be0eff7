// PostgreSQL through SOCI's "postgresql" backend (libpq).
//
// The connection is described by libpq settings: the host list (names,
// addresses or socket folders, tried in order), their ports, the database,
// the user and password, a connect timeout, TCP keep-alives and a TCP user
// timeout (a server that stops answering mid-statement ends the
// connection instead of holding the caller), UTF-8, and, with more than one
// host, target_session_attrs=read-write, so that a new connection finds the
// primary after a fail-over. The user's Options come last and win.
//
// A new session runs at read-committed isolation in UTC, with standard
// conforming strings (single quotes doubled, backslashes as they are), a
// statement_timeout of ReadTimeoutSeconds and a lock_timeout of
// LockWaitTimeoutSeconds; its notices go to the log (debug). Statements are sent with their text on
// each run (no named prepared statements on the server): one round trip each.
#pragma once

#include "data/db_engine.h"

namespace qoro {

class TPostgreSQLEngine : public TDBEngine {
 public:
  TDBDialect Dialect() const override { return dbPostgreSQL; }
  // "host='..' port='..' dbname='..' user='..' password='..' ...": values
  // between single quotes, quotes and backslashes escaped with a
  // backslash, as libpq reads them; then the Options as given.
  std::string ConnectString(const TDBConnectParams& params) const override;
  // "postgresql://user@host:port/db" (every host of the list).
  std::string Describe(const TDBConnectParams& params) const override;
  void SetUpSession(soci::session& session, const TDBConnectParams& params) const override;
  // PQstatus of the session's connection is CONNECTION_BAD.
  bool SessionLost(soci::session& session) const override;
  bool RunsStatementsUnprepared() const override { return true; }
};

}  // namespace qoro
