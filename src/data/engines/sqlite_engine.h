// SQLite through SOCI's "sqlite3" backend: the event store's embedded
// default, one database file.
//
// A new session waits up to the busy timeout for a lock another connection
// holds (also when several processes open a new file at once and race to
// switch it to WAL), journals to a write-ahead log with synchronous=FULL (a
// committed event survives a power cut), reads pages with read calls rather
// than a memory map and keeps a larger page cache; the library keeps no memory
// statistics (SetOptions). The log is checkpointed by the process's
// checkpointer thread, not by the commit that fills it
// (sqlite_checkpointer.h). Transactions begin with BEGIN IMMEDIATE: every
// transaction of the system writes, and taking the write lock at the start
// lets the busy timeout serialise writers instead of failing them with a
// deadlock; the connections of one pool also take turns at a write gate
// (TDBConnection::ShareWriteGate). Date-times are bound as text
// "yyyy-mm-dd hh:nn:ss.zzz", which sorts and compares right and keeps the
// milliseconds.
#pragma once

#include "data/db_engine.h"

namespace qoro {

class TSQLiteEngine : public TDBEngine {
 public:
  TDBDialect Dialect() const override { return dbSQLite; }
  // "db=<file>"; a file name with a double quote is refused.
  std::string ConnectString(const TDBConnectParams& params) const override;
  // "sqlite3:<file>".
  std::string Describe(const TDBConnectParams& params) const override;
  // Configures the SQLite library once, before its first database opens.
  void SetOptions(soci::connection_parameters&) const override;
  void SetUpSession(soci::session& session, const TDBConnectParams& params) const override;
  void Begin(soci::session& session) const override;
  void Commit(soci::session& session) const override;
  void Rollback(soci::session& session) const override;
  bool HasSingleWriter() const override { return true; }
  bool KeepsPreparedStatements() const override { return true; }
  bool BindsDateTimesAsText() const override { return true; }
};

}  // namespace qoro
