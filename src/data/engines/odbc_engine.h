// Any database with an ODBC driver (SQL Server, Oracle, ...) through SOCI's
// "odbc" backend. The parameters carry the whole connection string
// (BuildODBCConnectionString, db_connection.h); the driver is never allowed
// to ask for missing values in a dialog, and sessions run at read-committed
// isolation, their lock waits bounded to LockWaitTimeoutSeconds where the
// server has a session setting for it (ODBCLockWaitStatement,
// db_connection.h). Oracle has none (FOR UPDATE WAIT bounds only a locking
// read): its lock waits end with the statement's read time-out below.
// Error numbers are those of the server behind the driver (db_error.h).
#pragma once

#include "data/db_engine.h"

namespace qoro {

class TODBCEngine : public TDBEngine {
 public:
  TDBDialect Dialect() const override { return dbODBC; }
  // Raises "No ODBC connection string for <description>" when there is none.
  void CheckParams(const TDBConnectParams& params) const override;
  std::string ConnectString(const TDBConnectParams& params) const override;
  // "odbc:" and the connection string with its password redacted.
  std::string Describe(const TDBConnectParams& params) const override;
  void SetOptions(soci::connection_parameters& options) const override;
  void SetUpSession(soci::session& session, const TDBConnectParams& params) const override;
  // SOCI connects before anyone can set SQL_ATTR_LOGIN_TIMEOUT: the
  // connection connects on a thread it gives up on after the connect
  // time-out.
  bool NeedsConnectWatchdog() const override { return true; }
  // Every statement gets SQL_ATTR_QUERY_TIMEOUT of the read time-out (a
  // second more, so that the watchdog's clear error comes first), and the
  // watchdog calls SQLCancel on it at the read time-out, for drivers that
  // ignore the query time-out (MariaDB's, waiting for a row lock).
  bool WatchesStatements() const override { return true; }
  std::function<void()> StatementCanceller(soci::session& session, soci::statement& statement,
                                           int seconds) const override;
};

}  // namespace qoro
