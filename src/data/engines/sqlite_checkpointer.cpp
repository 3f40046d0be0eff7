#include "data/engines/sqlite_checkpointer.h"

// The SOCI backend holds the SQLite library's declarations in sqlite_api.
#include <soci/sqlite3/soci-sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "runtime/logger.h"
#include "runtime/mutex.h"

namespace qoro {
namespace {

// Busy timeout of the checkpointer's own connection: a PASSIVE checkpoint
// does not wait for readers or writers, only for the short locks of the
// log's index.
constexpr int cCheckpointerBusyTimeoutMs = 1000;

class TCheckpointer {
 public:
  TCheckpointer() : FThread([this] { Work(); }) {}
  ~TCheckpointer() {
    {
      TLockGuard lock(FLock);
      FStopping = true;
    }
    FWake.notify_one();
    FThread.join();
  }
  TCheckpointer(const TCheckpointer&) = delete;
  TCheckpointer& operator=(const TCheckpointer&) = delete;

  // Asks for a checkpoint of AFileName, once however often it is asked
  // before the thread gets to it.
  void Request(const char* AFileName) {
    {
      TLockGuard lock(FLock);
      for (const std::string& waiting : FFiles) {
        if (waiting == AFileName)
          return;
      }
      FFiles.emplace_back(AFileName);
    }
    FWake.notify_one();
  }

  long Runs() const { return FRuns.load(); }

 private:
  void Work() {
    TUniqueLock lock(FLock);
    for (;;) {
      while (!FStopping && FFiles.empty())
        lock.Wait(FWake);
      if (FStopping)
        return;
      const std::string file = FFiles.front();
      lock.Unlock();
      Checkpoint(file);
      lock.Lock();
      FFiles.pop_front();
    }
  }

  void Checkpoint(const std::string& AFileName) {
    using namespace sqlite_api;
    sqlite3* db = nullptr;
    // No URI, no creation: a file that is gone has nothing to copy.
    int rc = sqlite3_open_v2(AFileName.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_busy_timeout(db, cCheckpointerBusyTimeoutMs);
      // The file's own durability: the flush of the database file that
      // ends a checkpoint, as the committing connections ask for it.
      sqlite3_exec(db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
      // A first read, so that the connection has opened the log before it
      // checkpoints it.
      sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr);
      rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    // Busy: another connection checkpoints the same log right now.
    if (rc != SQLITE_OK && (rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED) {
      Logger().Warn("SQLite checkpoint of " + AFileName + " failed: " +
                    (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    }
    sqlite3_close_v2(db);
    FRuns.fetch_add(1);
  }

  TMutex FLock;  // guards FFiles and FStopping
  std::condition_variable FWake;
  std::deque<std::string> FFiles GUARDED_BY(FLock);  // waiting for a checkpoint, oldest first
  bool FStopping GUARDED_BY(FLock) = false;
  std::atomic<long> FRuns{0};
  std::thread FThread;  // last: starts once the members above exist
};

// The process's checkpointer and the process it was started in; a child
// forked afterwards has no such thread and starts its own, leaving the
// parent's object alone (destroying it would join a thread the child does
// not have).
TMutex gvCheckpointerLock;
TCheckpointer* gvCheckpointer GUARDED_BY(gvCheckpointerLock) = nullptr;
pid_t gvCheckpointerPid GUARDED_BY(gvCheckpointerLock) = 0;

// Stops and joins the thread when the process exits (static destruction).
struct TCheckpointerOwner {
  ~TCheckpointerOwner() {
    TLockGuard lock(gvCheckpointerLock);
    if (gvCheckpointer != nullptr && gvCheckpointerPid == ::getpid())
      delete gvCheckpointer;
    gvCheckpointer = nullptr;
  }
};
TCheckpointerOwner gvCheckpointerOwner;

TCheckpointer& ProcessCheckpointer() {
  TLockGuard lock(gvCheckpointerLock);
  if (gvCheckpointer == nullptr || gvCheckpointerPid != ::getpid()) {
    gvCheckpointer = new TCheckpointer();
    gvCheckpointerPid = ::getpid();
  }
  return *gvCheckpointer;
}

// SQLite's commit hook of a WAL database (sqlite3_wal_hook): runs on the
// committing thread, after the commit's log frames are written, with the
// log's size in pages.
int OnLogWritten(void*, sqlite_api::sqlite3* ADb, const char* ADbName, int APages) {
  using namespace sqlite_api;
  if (APages >= cCheckpointFallbackPages) {
    // As SQLite's automatic checkpoint: passive, on this connection.
    sqlite3_wal_checkpoint_v2(ADb, ADbName, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else if (APages >= cCheckpointPages) {
    const char* file = sqlite3_db_filename(ADb, ADbName);
    if (file != nullptr && *file != '\0')
      ProcessCheckpointer().Request(file);
  }
  return SQLITE_OK;
}

}  // namespace

void WatchWriteAheadLog(sqlite_api::sqlite3* ADb) {
  // Replaces the automatic checkpoint, which is itself a WAL hook.
  sqlite_api::sqlite3_wal_hook(ADb, &OnLogWritten, nullptr);
}

long BackgroundCheckpointsRun() {
  TLockGuard lock(gvCheckpointerLock);
  return gvCheckpointer != nullptr ? gvCheckpointer->Runs() : 0;
}

}  // namespace qoro
