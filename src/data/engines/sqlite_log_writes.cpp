/*
 * Puts a VFS in front of SQLite's own so that adjoining writes to a write-ahead log reach the file
 * as one. InstallLogWriteGathering stores the system VFS and registers the wrapper; from then on
 * Open gives logs a TLogFile and passes other files through. LogWrite collects bytes in that
 * object, and WriteGathered empties them into the real file before a forwarded operation or a
 * write that cannot join them. The buffer belongs to one open file, while the stored system VFS is
 * shared by all of them.
 */
#include "data/engines/sqlite_log_writes.h"

// The SOCI backend holds the SQLite library's declarations in sqlite_api.
#include <soci/sqlite3/soci-sqlite3.h>

#include <cstddef>
#include <new>
#include <string>

namespace qoro {
namespace {

using sqlite_api::sqlite3_file;
using sqlite_api::sqlite3_int64;
using sqlite_api::sqlite3_io_methods;
using sqlite_api::sqlite3_vfs;

// SQLite's own VFS, which ours wraps; set once by InstallLogWriteGathering.
sqlite3_vfs* gvSystemVfs = nullptr;

// A write-ahead log: SQLite's file object follows this header in the same
// allocation (Real).
struct TLogFile {
  // Must stay first: SQLite holds a pointer to this member and Log casts it back to the whole
  // TLogFile.
  sqlite3_file Base;
  sqlite3_file* Real;
  // A pointer, not a string member, because SQLite supplies the memory as raw bytes and runs no
  // constructor or destructor; Open creates it and LogClose deletes it.
  std::string* Gathered;     // writes not yet handed to Real
  sqlite3_int64 GatheredAt;  // the file offset of Gathered's first byte
};

// Rounds the header size up so that the real file object starts suitably aligned. With an
// alignment of 16, a 32-byte header gives 47 / 16 * 16 = 32, and a 40-byte one gives 55 / 16 * 16
// = 48.
constexpr std::size_t cRealFileOffset =
    (sizeof(TLogFile) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
    alignof(std::max_align_t);

TLogFile* Log(sqlite3_file* AFile) { return reinterpret_cast<TLogFile*>(AFile); }

// Hands the gathered bytes to the file; on a failure they are dropped, as a
// failed write of SQLite's own would leave them unwritten.
int WriteGathered(TLogFile& ALog) {
  if (ALog.Gathered->empty())
    return SQLITE_OK;
  // The cast to int cannot overflow, since LogWrite never lets the buffer grow past
  // cLogGatherBytes.
  const int rc = ALog.Real->pMethods->xWrite(ALog.Real, ALog.Gathered->data(),
                                             static_cast<int>(ALog.Gathered->size()),
                                             ALog.GatheredAt);
  ALog.Gathered->clear();
  return rc;
}

// Closes the real file and frees the buffer even when the last write fails, because SQLite will
// not close the file a second time. The write's error takes precedence over that of the close.
int LogClose(sqlite3_file* AFile) {
  TLogFile& log = *Log(AFile);
  const int written = WriteGathered(log);
  const int closed = log.Real->pMethods->xClose(log.Real);
  delete log.Gathered;
  log.Gathered = nullptr;
  return written != SQLITE_OK ? written : closed;
}

// Success may mean only that the bytes were buffered; an error in writing them then comes from a
// later call on the same file.
int LogWrite(sqlite3_file* AFile, const void* AData, int AAmount, sqlite3_int64 AOffset) {
  TLogFile& log = *Log(AFile);
  std::string& gathered = *log.Gathered;
  const std::size_t amount = static_cast<std::size_t>(AAmount);
  // A write joins the buffer only if it starts right at its end and still fits. A 24-byte header
  // at offset 32 is followed by its page at 56. With 4096-byte pages, 29 frames and one more
  // header make 119504 bytes; the next page would make 123600, over the limit of 122880, so it
  // starts a new buffer.
  const bool follows =
      !gathered.empty() && AOffset == log.GatheredAt + static_cast<sqlite3_int64>(gathered.size()) &&
      gathered.size() + amount <= static_cast<std::size_t>(cLogGatherBytes);
  if (!follows) {
    if (const int rc = WriteGathered(log); rc != SQLITE_OK)
      return rc;
    // Larger than the buffer may ever be, so it goes straight to the file; the older bytes were
    // written just above, which keeps the order.
    if (amount > static_cast<std::size_t>(cLogGatherBytes))
      return log.Real->pMethods->xWrite(log.Real, AData, AAmount, AOffset);
    log.GatheredAt = AOffset;
  }
  gathered.append(static_cast<const char*>(AData), amount);
  return SQLITE_OK;
}

// Every other operation first writes out what was gathered.
#define QORO_LOG_FORWARD(call)                                \
  TLogFile& log = *Log(AFile);                                \
  if (const int rc = WriteGathered(log); rc != SQLITE_OK)     \
    return rc;                                                \
  return log.Real->pMethods->call

int LogRead(sqlite3_file* AFile, void* AData, int AAmount, sqlite3_int64 AOffset) {
  QORO_LOG_FORWARD(xRead(log.Real, AData, AAmount, AOffset));
}
// The order matters: gathered bytes written after the truncation could make the file longer again.
int LogTruncate(sqlite3_file* AFile, sqlite3_int64 ASize) {
  QORO_LOG_FORWARD(xTruncate(log.Real, ASize));
}
// The flush covers only what the file has already received, so the gathered bytes must go first
// for a commit to be durable.
int LogSync(sqlite3_file* AFile, int AFlags) { QORO_LOG_FORWARD(xSync(log.Real, AFlags)); }
// Without the write beforehand the size would leave out bytes SQLite believes it has written.
int LogFileSize(sqlite3_file* AFile, sqlite3_int64* ASize) {
  QORO_LOG_FORWARD(xFileSize(log.Real, ASize));
}
int LogLock(sqlite3_file* AFile, int ALevel) { QORO_LOG_FORWARD(xLock(log.Real, ALevel)); }
int LogUnlock(sqlite3_file* AFile, int ALevel) { QORO_LOG_FORWARD(xUnlock(log.Real, ALevel)); }
int LogCheckReservedLock(sqlite3_file* AFile, int* AResult) {
  QORO_LOG_FORWARD(xCheckReservedLock(log.Real, AResult));
}
int LogFileControl(sqlite3_file* AFile, int AOp, void* AArg) {
  QORO_LOG_FORWARD(xFileControl(log.Real, AOp, AArg));
}
int LogShmMap(sqlite3_file* AFile, int ARegion, int ASize, int AExtend, void volatile** AMap) {
  QORO_LOG_FORWARD(xShmMap(log.Real, ARegion, ASize, AExtend, AMap));
}
int LogShmLock(sqlite3_file* AFile, int AOffset, int ACount, int AFlags) {
  QORO_LOG_FORWARD(xShmLock(log.Real, AOffset, ACount, AFlags));
}
int LogShmUnmap(sqlite3_file* AFile, int ADelete) {
  QORO_LOG_FORWARD(xShmUnmap(log.Real, ADelete));
}
int LogFetch(sqlite3_file* AFile, sqlite3_int64 AOffset, int AAmount, void** AData) {
  QORO_LOG_FORWARD(xFetch(log.Real, AOffset, AAmount, AData));
}
int LogUnfetch(sqlite3_file* AFile, sqlite3_int64 AOffset, void* AData) {
  QORO_LOG_FORWARD(xUnfetch(log.Real, AOffset, AData));
}
#undef QORO_LOG_FORWARD

// This and the next two calls leave the buffer alone: they do not touch the file's contents and
// return no result code that could carry a write error.
int LogSectorSize(sqlite3_file* AFile) {
  TLogFile& log = *Log(AFile);
  return log.Real->pMethods->xSectorSize(log.Real);
}
int LogDeviceCharacteristics(sqlite3_file* AFile) {
  TLogFile& log = *Log(AFile);
  return log.Real->pMethods->xDeviceCharacteristics(log.Real);
}
void LogShmBarrier(sqlite3_file* AFile) {
  TLogFile& log = *Log(AFile);
  log.Real->pMethods->xShmBarrier(log.Real);
}

// The entries are matched by position, so their order must follow sqlite3_io_methods. Version 3
// promises the shared-memory and fetch methods, which is why Open wraps only real files of at
// least that version.
const sqlite3_io_methods cLogMethods = {
    3,           LogClose,        LogRead,       LogWrite,      LogTruncate,
    LogSync,     LogFileSize,     LogLock,       LogUnlock,     LogCheckReservedLock,
    LogFileControl, LogSectorSize, LogDeviceCharacteristics, LogShmMap, LogShmLock,
    LogShmBarrier, LogShmUnmap,   LogFetch,      LogUnfetch,
};

int Open(sqlite3_vfs*, sqlite_api::sqlite3_filename AName, sqlite3_file* AFile, int AFlags,
         int* AOutFlags) {
  if ((AFlags & SQLITE_OPEN_WAL) == 0)
    return gvSystemVfs->xOpen(gvSystemVfs, AName, AFile, AFlags, AOutFlags);
  TLogFile* log = Log(AFile);
  // SQLite calls xClose after a failed open if the methods are set, so they stay null until the
  // object is complete.
  log->Base.pMethods = nullptr;
  log->Real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(AFile) + cRealFileOffset);
  const int rc = gvSystemVfs->xOpen(gvSystemVfs, AName, log->Real, AFlags, AOutFlags);
  if (rc != SQLITE_OK)
    return rc;
  if (log->Real->pMethods->iVersion < 3) {
    // Not the file SQLite's own VFS makes on this platform: left alone.
    log->Real->pMethods->xClose(log->Real);
    // Opens the file again at the start of the allocation, over the header, so SQLite then calls
    // the system's methods directly.
    return gvSystemVfs->xOpen(gvSystemVfs, AName, AFile, AFlags, AOutFlags);
  }
  log->Gathered = new (std::nothrow) std::string();
  if (log->Gathered == nullptr) {
    // With Base's methods still null SQLite will not close this file, so it is closed here.
    log->Real->pMethods->xClose(log->Real);
    return SQLITE_NOMEM;
  }
  log->GatheredAt = 0;
  log->Base.pMethods = &cLogMethods;
  return SQLITE_OK;
}

// The rest of the VFS is SQLite's own, called with its own object.
int Delete(sqlite3_vfs*, const char* AName, int ASyncDir) {
  return gvSystemVfs->xDelete(gvSystemVfs, AName, ASyncDir);
}
int Access(sqlite3_vfs*, const char* AName, int AFlags, int* AResult) {
  return gvSystemVfs->xAccess(gvSystemVfs, AName, AFlags, AResult);
}
int FullPathname(sqlite3_vfs*, const char* AName, int ASize, char* AOut) {
  return gvSystemVfs->xFullPathname(gvSystemVfs, AName, ASize, AOut);
}
void* DlOpen(sqlite3_vfs*, const char* AName) { return gvSystemVfs->xDlOpen(gvSystemVfs, AName); }
void DlError(sqlite3_vfs*, int ASize, char* AMessage) {
  gvSystemVfs->xDlError(gvSystemVfs, ASize, AMessage);
}
void (*DlSym(sqlite3_vfs*, void* AHandle, const char* ASymbol))(void) {
  return gvSystemVfs->xDlSym(gvSystemVfs, AHandle, ASymbol);
}
void DlClose(sqlite3_vfs*, void* AHandle) { gvSystemVfs->xDlClose(gvSystemVfs, AHandle); }
int Randomness(sqlite3_vfs*, int ASize, char* AOut) {
  return gvSystemVfs->xRandomness(gvSystemVfs, ASize, AOut);
}
int Sleep(sqlite3_vfs*, int AMicroseconds) { return gvSystemVfs->xSleep(gvSystemVfs, AMicroseconds); }
int CurrentTime(sqlite3_vfs*, double* ATime) {
  return gvSystemVfs->xCurrentTime(gvSystemVfs, ATime);
}
int GetLastError(sqlite3_vfs*, int ASize, char* AOut) {
  return gvSystemVfs->xGetLastError(gvSystemVfs, ASize, AOut);
}
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* ATime) {
  return gvSystemVfs->xCurrentTimeInt64(gvSystemVfs, ATime);
}
int SetSystemCall(sqlite3_vfs*, const char* AName, sqlite_api::sqlite3_syscall_ptr ACall) {
  return gvSystemVfs->xSetSystemCall(gvSystemVfs, AName, ACall);
}
sqlite_api::sqlite3_syscall_ptr GetSystemCall(sqlite3_vfs*, const char* AName) {
  return gvSystemVfs->xGetSystemCall(gvSystemVfs, AName);
}
const char* NextSystemCall(sqlite3_vfs*, const char* AName) {
  return gvSystemVfs->xNextSystemCall(gvSystemVfs, AName);
}

// SQLite keeps a pointer to the registered VFS, so it needs static storage.
sqlite3_vfs gvLogGatheringVfs;

}  // namespace

void InstallLogWriteGathering() {
  sqlite3_vfs* system = sqlite_api::sqlite3_vfs_find(nullptr);
  // Only over a VFS of the current version (SQLite's own on Linux), once.
  if (system == nullptr || system->iVersion < 3 || gvSystemVfs != nullptr)
    return;
  // Set before the registration, as every function of the new VFS calls through it.
  gvSystemVfs = system;
  // The file size asked of SQLite covers both the header and the system's own file object behind
  // it: an offset of 32 and a system size of 120 give 152 bytes.
  gvLogGatheringVfs = sqlite3_vfs{
      3,
      static_cast<int>(cRealFileOffset) + system->szOsFile,
      system->mxPathname,
      nullptr,
      "qoro-log-gathering",
      nullptr,
      Open,
      Delete,
      Access,
      FullPathname,
      DlOpen,
      DlError,
      DlSym,
      DlClose,
      Randomness,
      Sleep,
      CurrentTime,
      GetLastError,
      CurrentTimeInt64,
      SetSystemCall,
      GetSystemCall,
      NextSystemCall,
  };
  // The 1 makes this the default VFS, used by connections that name none.
  sqlite_api::sqlite3_vfs_register(&gvLogGatheringVfs, 1);
}

}  // namespace qoro
