// Firebird, the embedded engine or a server, through SOCI's "firebird"
// backend.
//
// Transactions are SOCI's, started with the engine's default parameters:
// snapshot (concurrency) isolation, read-write, waiting for locks; one that
// updates a row another transaction changed since it began fails with an
// update conflict (SQLCODE -913), which callers run again
// (transaction_retry.h). The session always holds a transaction, so outside
// an explicit one every statement is committed when it succeeds and rolled
// back when it fails: it behaves as auto-commit like the other engines.
//
// Firebird describes a prepared statement's parameters and columns: a BLOB
// parameter is bound as a BLOB, a NULL one gets a placeholder of its
// column's type, and results are read as the types the engine describes
// (SOCI's dynamic rows cannot hold BLOBs). It checks the buffer of a NULL
// text parameter as if it held a value, so NULLs are written into the
// statement text instead.
#pragma once

#include "data/db_engine.h"

namespace qoro {

class TFirebirdEngine : public TDBEngine {
 public:
  TDBDialect Dialect() const override { return dbFirebird; }
  // "service=<path> user=.. password=.. charset=UTF8"; a value with a
  // double quote is refused.
  std::string ConnectString(const TDBConnectParams& params) const override;
  // "firebird://user@<path>".
  std::string Describe(const TDBConnectParams& params) const override;
  void SetUpSession(soci::session&, const TDBConnectParams&) const override {}
  void Begin(soci::session& session) const override;
  void EndStatement(soci::session& session, bool succeeded) const override;
  bool WritesNullsIntoText() const override { return true; }
  std::vector<TParamKind> ParameterKinds(soci::statement& statement,
                                         std::size_t count) const override;
  std::unique_ptr<TDBResultColumns> BindResult(soci::session& session,
                                               soci::statement& statement) const override;
};

}  // namespace qoro
