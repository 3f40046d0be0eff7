// Fewer system calls for SQLite's write-ahead log.
//
// SQLite writes each frame of a commit to the log with two write calls (the
// frame's header, then its page) and then flushes the log once
// (synchronous=FULL). A commit of the event store writes a few dozen
// frames, so most of the writer's system calls were those writes.
//
// InstallLogWriteGathering registers, as the process's default, a VFS that
// wraps SQLite's own: every file but a write-ahead log is SQLite's file
// unchanged; a log gathers writes that follow each other into a buffer and
// hands them to the file in one write just before anything else is done
// with it (the flush of a commit, a read, a size, a truncation, a close, a
// write elsewhere, or when the next write would pass cLogGatherBytes). Nothing another connection may read
// is held back: a connection reads log frames only once a commit has
// published them, which happens after the commit's flush, and the flush
// writes the buffer first. This holds because every connection this
// process opens flushes the log at each commit (synchronous=FULL, set by
// TSQLiteEngine::SetUpSession); with synchronous=NORMAL a commit would
// publish frames that were not written yet.
//
// Call once, before the first database opens (TSQLiteEngine::SetOptions).
// Thread-safe: each file object is used under its connection's mutex, as
// SQLite uses files.
#pragma once

namespace qoro {

// Bytes a log gathers at most before it writes them out: below the 128 KiB
// that SQLite's Unix file takes in one write.
inline constexpr int cLogGatherBytes = 120 << 10;

void InstallLogWriteGathering();

}  // namespace qoro
