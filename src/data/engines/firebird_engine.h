// Firebird, the embedded engine or a server, through SOCI's "firebird"
// backend.
//
// Transactions are snapshot (concurrency) isolation (statements outside a
// transaction: read committed, each seeing what is committed when it runs),
// read-write, waiting for locks at most
// TDBConnectParams::LockWaitTimeoutSeconds: a statement that
// meets a row or table another transaction holds (a stalled transaction of
// another process) fails after that long with a lock time-out
// (isc_lock_timeout), which callers run again once (transaction_retry.h),
// instead of waiting for ever as the engine's default parameters would.
// One that updates a row another transaction changed since it began fails
// with an update conflict (SQLCODE -913), which callers run again. The
// session always holds a transaction, so outside an explicit one every
// statement is committed when it succeeds and rolled back when it fails: it
// behaves as auto-commit like the other engines. SOCI starts each next
// transaction with the engine's default parameters; the engine replaces it
// at once with one of its own (before any statement runs in it).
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
  // Keeps the lock wait bound and replaces the session's first transaction.
  void SetUpSession(soci::session& session, const TDBConnectParams& params) const override;
  // Neither SOCI nor Firebird 3 bounds connecting or a running statement:
  // the connection connects on a thread it gives up on after the connect
  // time-out, and its watchdog cancels a statement that runs past the read
  // time-out with fb_cancel_operation (fb_cancel_raise), which makes the
  // statement fail with "operation was cancelled" (isc_cancelled).
  bool NeedsConnectWatchdog() const override { return true; }
  bool WatchesStatements() const override { return true; }
  std::function<void()> StatementCanceller(soci::session& session, soci::statement& statement,
                                           int seconds) const override;
  void Begin(soci::session& session) const override;
  void Commit(soci::session& session) const override;
  void Rollback(soci::session& session) const override;
  void EndStatement(soci::session& session, bool succeeded) const override;
  bool WritesNullsIntoText() const override { return true; }
  std::vector<TParamKind> ParameterKinds(soci::statement& statement,
                                         std::size_t count) const override;
  std::unique_ptr<TDBResultColumns> BindResult(soci::session& session,
                                               soci::statement& statement) const override;

 private:
  // Ends the transaction SOCI just started (it has run nothing) and starts
  // one with the bounded lock wait in its place: a snapshot for an explicit
  // transaction (AExplicit), read committed for the one that statements
  // outside a transaction run and commit in, which may have been started
  // long before its statement and must see what is committed when the
  // statement runs.
  void StartBoundedTransaction(soci::session& session, bool AExplicit) const;

  // Set once by SetUpSession, before the connection is used; the engine
  // object belongs to that one connection.
  mutable int FLockWaitSeconds = 60;
};

}  // namespace qoro
