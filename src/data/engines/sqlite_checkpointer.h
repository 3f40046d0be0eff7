// Checkpoints of SQLite's write-ahead log, off the committing thread.
//
// A database in WAL mode appends every commit to its log; a checkpoint
// copies the log back into the database file (writing the pages and
// flushing the file) so that the log can start again. SQLite's automatic
// checkpoint runs it inside the COMMIT that crosses the log size, on the
// thread that commits: with one writer, every other write of the process
// waits meanwhile, and the calls of that group see their answer late by the
// whole checkpoint.
//
// WatchWriteAheadLog takes that work off the connection: the connection's
// automatic checkpoint is replaced by a commit hook that only asks the
// process's checkpointer thread to checkpoint the file once its log holds
// cCheckpointPages pages or more. The thread opens a connection of its own
// for each checkpoint and runs a PASSIVE one, which copies what no reader
// still needs and never waits for a reader or blocks a writer; SQLite
// restarts the log at the next write once it was copied whole. Durability
// is the same: a commit is durable once its log frames are flushed
// (synchronous=FULL), whoever checkpoints later. Should the thread fall
// behind (a reader that holds an old snapshot for long, a slow disk) so
// that the log reaches cCheckpointFallbackPages, the committing connection
// checkpoints itself, as SQLite's automatic checkpoint would, which bounds
// the log.
//
// Many processes on one file: each process checkpoints for its own
// commits; two checkpoints at once are serialised by SQLite (the later
// PASSIVE one returns busy and is simply dropped, as the log is being
// copied anyway).
//
// Process-wide state: one thread per process, started on first need (also
// in a child forked after the parent started its own, which the child does
// not inherit), guarded by its own mutex, stopped and joined when the
// process exits. Thread-safe.
#pragma once

namespace sqlite_api {
struct sqlite3;
}

namespace qoro {

// Log pages after which a commit asks the checkpointer thread for a
// checkpoint.
inline constexpr int cCheckpointPages = 4000;
// Log pages after which the committing connection checkpoints itself.
inline constexpr int cCheckpointFallbackPages = 32000;

// Replaces the automatic checkpoint of the open connection ADb (its main
// database) by the checkpointer thread's. The connection must stay open for
// as long as it is used; nothing needs undoing before it is closed.
void WatchWriteAheadLog(sqlite_api::sqlite3* ADb);

// How many checkpoints the checkpointer thread of this process has run
// (busy ones included); for tests. Thread-safe.
long BackgroundCheckpointsRun();

}  // namespace qoro
