// The SQLite dialect of the event store, our embedded default. Its texts keep
// the meaning of the MySQL dialect:
// - the clock is UTC with millisecond precision, stored as the text
//   'YYYY-MM-DD HH:MM:SS.SSS' (which orders like the time it holds);
// - duplicate registrations are dropped by "INSERT OR IGNORE", and a
//   duplicate key that a registration still meets
//   (SQLITE_CONSTRAINT_UNIQUE or _PRIMARYKEY) is let pass;
// - the lock, registration, post and relay transactions start with
//   "BEGIN IMMEDIATE", which takes the database's write lock at once, so two
//   lockers of one listener are serialised (SQLite's counterpart of MySQL's
//   "FOR UPDATE"); statement 11 also only takes rows that are still
//   unlocked;
// - the clean-up statements touch at most 20000 rows per run, through a
//   "rowid IN (SELECT rowid ... LIMIT 20000)" sub-select;
// - the relay and the posts make their rows' GUIDs in the database,
//   time-ordered (version 7), so that new rows share GUID index pages;
// - a call's posts and marks are one statement each, the list passed as a
//   JSON array;
// - ProcessEvents deletes its events instead of marking them processed
//   (statement 4): no call can tell a processed row from a missing one
//   (reads, locks, the listener counts and the relay look only at pending
//   rows; processing or delaying a processed event changes nothing a call
//   sees), and the single writer does one delete now instead of an update
//   now and the purge's delete later. The relay's and the posts' system
//   rows are still marked, as the other dialects leave them;
// - a reader's lock chooses and locks its rows in one statement (11), which
//   also leaves room for the events the client holds, so that ReadEvents
//   reads them once, after the lock;
// - a relay pass chooses its rows into a temporary table of row numbers
//   (10), copies them (16), and locks them to the system client and marks
//   them processed in one update (17), where the other dialects pass the
//   chosen GUIDs as a list in the statement text and lock before they copy.
//   The stored rows end as the other dialects leave them;
// - lock time-outs (14) walk the index of pending rows, so that no index of
//   its own changes with every lock and mark.
// Ties of SentTime are broken by insertion order (rowid).
//
// SQLite reads a negative LIMIT as "no limit", so ReadEvents refuses a
// negative MessageCount instead of locking every due event.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "service/queue_manager.h"

namespace qoro {

class TQoroManagerSQLite : public TQoroManagerSql {
 public:
  static constexpr const char* cClassName = "TQoroManagerSQLite";

  TDBServer DatabaseServer() const override { return dsSQLite; }
  // As the generic ReadEvents, but raises "Invalid MessageCount %d: the
  // number of events to read cannot be negative" for a negative count,
  // before anything is locked.
  void ReadEvents(const std::string& AListenerName, const std::string& PlexaId,
                  const std::string& PlexaName, const std::string& ComputerName, int MessageCount,
                  TQueueMessageList& Events) override;
  // A relay pass (through the write combiner, like every write): chooses
  // the due posted rows into a temporary table of row numbers (statement
  // 10), copies them (16), then locks them to the system client and marks
  // them processed in one update (17). The transaction holds the database's
  // write lock throughout, so no other relay, of any process, takes the same
  // rows. No statement text grows with the batch, and every step finds its
  // rows by row number. The table belongs to the connection and is emptied
  // first, so a transaction that runs several passes (the write combiner's)
  // sees only the last one's rows.
  int RelayEventsToSubscribers() override;
  // The DDL of the per-connection table that statements 10, 16 and 17 name
  // (RelayEventsToSubscribers runs it before every pass).
  static const char* LockedRowsTableDDL();

 protected:
  const TSqlStatementTable* DialectStatements() const override;
  bool SwallowsError(const EDatabaseError& E) const override;
  // SQLite has one writer: each write transaction of its own would pay for
  // the hand-over of the write lock and a log flush.
  bool WritesThroughCombiner() const override { return true; }
  // Statement 11 counts what the client holds: a read locks, then reads
  // once (the other dialects read, lock, and read again).
  bool LockCountsHeldEvents() const override { return true; }
  // One statement for all the events of the call (their texts as a JSON
  // array); GUIDs are made in the database, as the relay makes them.
  void InsertPostedEvents(TDatabaseServiceConnection& AConnection, const std::string& AChannelGUID,
                          const TStrings& AEvents, std::int64_t ADelay) override;
  // Two statements for the whole call, whatever the number of events and
  // subscribers: the posted rows already relayed, then the copies, ordered
  // by row number in the events' order. Texts holding U+0000 go the
  // generic way.
  void InsertRelayedEvents(TDatabaseServiceConnection& AConnection, const std::string& AChannelGUID,
                           const TStrings& AEvents) override;
  // One statement for the whole list (a JSON array of the GUIDs), which
  // deletes the events (statement 4).
  void MarkEventsProcessed(TDatabaseServiceConnection& AConnection,
                           const TStrings& AEventGUIDs) override;
  // Looks for one due, unlocked event of the listener first, on a
  // connection of its own, and takes the write lock only when there is one:
  // a reader that polls an empty queue then costs the writer nothing.
  int LockEvents(const std::string& AListenerGUID, const std::string& AClientGUID,
                 int AEventCount) override;
  // A reader's lock: statement 11 chooses up to AEventCount due, unlocked
  // rows of the listener in SentTime order, less the pending rows the
  // client holds on the listener already, and locks them to the client in
  // one update; ACount is set to how many it locked. Returns "": no
  // statement of this dialect takes a "%GUIDS%" list.
  std::string LockDueEvents(TDatabaseServiceConnection& AConnection,
                            const std::string& AListenerGUID, const std::string& AClientGUID,
                            int AEventCount, int& ACount) override;
};

}  // namespace qoro
