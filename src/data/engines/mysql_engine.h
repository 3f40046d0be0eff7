// MySQL and MariaDB (and Galera clusters of them) through SOCI's "mysql"
// backend. Sessions run at read-committed isolation; the character set is
// utf8mb4 unless the parameters name another. Strings are escaped by the
// client library (quotes and backslashes), as the server's SQL mode
// expects.
#pragma once

#include "data/db_engine.h"

namespace qoro {

class TMySQLEngine : public TDBEngine {
 public:
  TDBDialect Dialect() const override { return dbMySQL; }
  // "dbname='..' host='..' port=.. unix_socket='..' user='..' password='..'
  // charset='..' connect_timeout=.. read_timeout=.. write_timeout=..", parts
  // without a value left out; values are quoted and escaped as SOCI's
  // parser reads them. Both I/O timeouts are ReadTimeoutSeconds.
  std::string ConnectString(const TDBConnectParams& params) const override;
  // "mysql://user@host:port/db" (the socket path, or "localhost", without a
  // host).
  std::string Describe(const TDBConnectParams& params) const override;
  // Read-committed isolation and the session's lock_wait_timeout.
  void SetUpSession(soci::session& session, const TDBConnectParams& params) const override;
  std::string EscapeString(soci::session& session, const std::string& s) const override;
};

}  // namespace qoro
