#include "data/engines/sqlite_engine.h"

#include <soci/soci.h>
// The SOCI backend holds the SQLite library's declarations in sqlite_api.
#include <soci/sqlite3/soci-sqlite3.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "data/db_connection.h"
#include "data/engines/sqlite_checkpointer.h"
#include "data/engines/sqlite_log_writes.h"
#include "runtime/logger.h"
#include "runtime/strings.h"

namespace qoro {
namespace {

// Page cache of each SQLite connection, in KiB (allocated as it fills).
constexpr int cSQLiteCacheKiB = 32768;

// Process-wide settings of the SQLite library, made before it opens its
// first database: sqlite3_config refuses them once the library is in use
// (another part of the process may have opened a database first), which
// leaves SQLite's defaults, correct and only slower.
void ConfigureSQLiteLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    // No memory statistics: they take one process-wide mutex around every
    // allocation and release of every connection, so the writer queued
    // behind the readers' allocations on other cores. Nothing here reads
    // them (sqlite3_memory_used, heap limits).
    sqlite_api::sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    // Then the VFS that writes a commit's log frames in one call
    // (sqlite_log_writes.h); finding SQLite's own VFS starts the library,
    // after which sqlite3_config would refuse the setting above.
    InstallLogWriteGathering();
  });
}

// Pause between two attempts to switch a new file to WAL.
constexpr std::chrono::milliseconds cJournalSwitchPause{5};

// Switches the database file to WAL and returns the journal mode it is in.
// Only a new file really switches (the mode is stored in the file), and
// that needs the file's exclusive lock. When several connections open a new
// file at once (the children of a hosting server starting together), each
// holds a shared lock while it asks for the exclusive one; SQLite then fails
// all but one of them with SQLITE_BUSY at once instead of calling the busy
// handler, because each would wait for the others' shared locks. Those
// try again, within the busy timeout, after the first has switched the
// file.
std::string SwitchToWriteAheadLog(soci::session& session, int busy_timeout_ms) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
  for (;;) {
    try {
      std::string mode;
      ExecSociStatement(session, "PRAGMA journal_mode = WAL", &mode);
      return mode;
    } catch (const soci::sqlite3_soci_error& e) {
      const bool busy = (e.result() & 0xff) == SQLITE_BUSY;  // also an extended busy code
      if (!busy || std::chrono::steady_clock::now() >= deadline)
        throw;
    }
    std::this_thread::sleep_for(cJournalSwitchPause);
  }
}

}  // namespace

void TSQLiteEngine::SetOptions(soci::connection_parameters&) const {
  ConfigureSQLiteLibrary();
}

std::string TSQLiteEngine::ConnectString(const TDBConnectParams& params) const {
  return "db=" + SociPlainValue("database file name", params.Database);
}

std::string TSQLiteEngine::Describe(const TDBConnectParams& params) const {
  return "sqlite3:" + params.Database;
}

void TSQLiteEngine::SetUpSession(soci::session& session, const TDBConnectParams& params) const {
  // The busy timeout first, so that switching to WAL waits for a
  // connection that holds the file.
  const int busy_timeout_ms = std::max(0, params.BusyTimeoutMs);
  ExecSociStatement(session, "PRAGMA busy_timeout = " + std::to_string(busy_timeout_ms));
  const std::string mode = SwitchToWriteAheadLog(session, busy_timeout_ms);
  if (!SameText(mode, "wal"))
    Logger().Warn("SQLite journal mode of " + Describe(params) + " is " + mode + ", not WAL");
  // Committed events must survive a power cut, not only a crash. The log
  // writes' gathering also counts on it (sqlite_log_writes.h).
  ExecSociStatement(session, "PRAGMA synchronous = FULL");
  // Pages are read with read calls, not through a memory map. In WAL mode a
  // connection drops its map (munmap) whenever it begins a read after
  // another connection has committed, which under load is every read: on a
  // multi-core machine each munmap interrupts every core to flush its TLB,
  // and the next read maps the file and faults its pages in again. Posting
  // ran about a tenth faster without the map.
  ExecSociStatement(session, "PRAGMA mmap_size = 0");
  // Checkpoints copy the log back into the database file on the process's
  // checkpointer thread, not on the time of the commit that crosses the
  // log size (sqlite_checkpointer.h).
  if (SameText(mode, "wal")) {
    auto* backend = static_cast<soci::sqlite3_session_backend*>(session.get_backend());
    WatchWriteAheadLog(backend->conn_);
  }
  // A bigger page cache than SQLite's 2 MiB: the connection that the
  // service's writes share keeps its cache between transactions.
  ExecSociStatement(session, "PRAGMA cache_size = -" + std::to_string(cSQLiteCacheKiB));
  // Temporary tables and sort trees hold nothing that must survive the
  // connection: keep them off the disk.
  ExecSociStatement(session, "PRAGMA temp_store = MEMORY");
}

void TSQLiteEngine::Begin(soci::session& session) const {
  ExecSociStatement(session, "BEGIN IMMEDIATE");
}

void TSQLiteEngine::Commit(soci::session& session) const {
  ExecSociStatement(session, "COMMIT");
}

void TSQLiteEngine::Rollback(soci::session& session) const {
  ExecSociStatement(session, "ROLLBACK");
}

}  // namespace qoro
