// The MySQL dialect of the event store: the generic statement texts, but for
// the relay and the readers' lock (below).
// Duplicate registrations are dropped by "INSERT IGNORE". The relay chooses
// its rows with a locking read that skips the rows another transaction
// holds ("FOR UPDATE SKIP LOCKED", MariaDB 10.6 and later, MySQL 8.0.1 and
// later), so concurrent relays never copy one row twice and never wait for
// each other's rows; readers lock their batch optimistically (LockEvents,
// below). On a Galera cluster the row locks are those of each node: two
// nodes may choose the same row, and the second commit fails certification
// and its transaction runs again (RunWriteTransaction, RunTransaction).
//
// Over a network every statement is a round trip, so the lists of one call
// go to the server as few statements, each with its values bound:
// - PostEvents stores its events with multi-row inserts (statement 7 with
//   one "(...)" row per event), at most cEventCount rows and about
//   cPostedBytesPerStatement bytes of event text per statement;
// - ProcessEvents marks its GUIDs with "... WHERE GUID IN (...)", at most
//   cEventCount GUIDs per statement (500 statements took most of a second).
//
// New event rows get time-ordered GUIDs (version 7: the time in
// milliseconds and a counter, then random bits), the posted ones and the
// copies of a post without delay from NewTimeOrderedGUID, the relay's
// copies from an expression that keeps the first 18 characters of their
// posted row's GUID: InnoDB clusters the table by
// GUID, and with random GUIDs every insert lands on a random page of it and
// of each index, which once the table outgrows the buffer pool means a page
// read per row. The same GUIDs break ties of SentTime (milliseconds,
// DATETIME(3)) in posting order: every choice and read orders by
// "SentTime, GUID", which IX_Event_Queue serves (InnoDB appends the
// primary key to it).
//
// A post without delay (InsertRelayedEvents) is two statements: the
// channel's subscribers, read at read-committed isolation without locking
// tbl_Subscription, as the relay reads them; then one multi-row insert of
// the posted rows already relayed (locked to the system client, processed)
// and every subscriber's copies, their GUIDs made here in that order (at
// most cEventCount rows and about cPostedBytesPerStatement bytes of event
// text per statement, a post's rows and its copies in the same statement).
// (An "INSERT ... SELECT" of the copies from the posted rows made the
// server copy them through a temporary table, as it reads the table it
// inserts into, and cost more than the posted rows' insert.)
//
// A relay pass is a transaction of its own on a pooled connection, of three
// statements: statement 10's locking read, skipping the rows that other
// transactions hold, holds the due events until the commit; statement 16
// copies them; statement 17 locks them to the system client and marks them
// processed in one update, where the generic pass first locks them with
// statement 11 and later marks them. The stored rows end as the generic
// pass leaves them, with one update of every row fewer. Skipping what is
// held matters: a plain locking read walks the system listener's index and
// waits for every row that a post has added and not yet committed.
//
// The pass stays out of the write combiner (below): it copies hundreds of
// rows, and the posts grouped with it would wait for all of them.
//
// The write transactions (posts, readers' locks, marks) go through the
// connector's write combiner (WritesThroughCombiner): those that threads of
// this process start at the same time run one after the other in one
// transaction with one commit, two such groups at a time, each on its own
// connection (the connector's lanes): the server works on one group while
// the other commits. Readers of one listener then seldom queue on each
// other's row locks, and a process's writers share two connections, so
// that posting cannot crowd out the readers and the relay: under a load
// beyond what the server can carry, posts slow down instead of a backlog
// growing without end. A group that the server gives up (a deadlock with
// another process or the other lane) runs again body by body, and a body
// that still loses is run again (RunWriteTransaction).
#pragma once

#include <cstddef>

#include "service/queue_manager.h"

namespace qoro {

class TQoroManagerMySql : public TQoroManagerSql {
 public:
  static constexpr const char* cClassName = "TQoroManagerMySql";
  // Event text per multi-row insert, well below the server's default
  // max_allowed_packet (16 MiB); a single larger event still goes alone.
  static constexpr std::size_t cPostedBytesPerStatement = 1 << 20;

  // A reader's lock. It first looks for one due, unlocked event of the
  // listener on a pooled connection, without locking, and joins the write
  // combiner only when there is one: a reader polling an empty queue costs
  // the writers nothing. It then chooses up to AEventCount due, unlocked
  // events in SentTime order without locking them (statement 10's
  // condition, read as committed) and locks them with statement 11, which
  // here also repeats statement 10's condition: a row that another reader
  // locked meanwhile is skipped, so no event goes to two clients. When every
  // chosen row was taken by others, it chooses again (at most
  // cLockAttempts times). Returns how many rows it locked.
  //
  // Why not "FOR UPDATE": a locking read waits for every row another
  // transaction holds in the listener's range, and so the readers of one
  // listener waited for each other's groups and for the relay's uncommitted
  // copies, often only to find nothing left; and two groups that locked the
  // same listener's rows in different orders deadlocked and ran again body
  // by body. Statement 11 locks its rows in GUID order and waits only for a
  // row that another reader chose too.
  //
  // (A single "UPDATE ... ORDER BY SentTime LIMIT n" cannot walk an index
  // whose key it changes, so the server reads every pending row of the
  // listener and sorts them: its cost grows with the backlog. The choice
  // walks the listener's index in SentTime order and stops after n rows.)
  //
  // (A locking choice that skips held rows, "FOR UPDATE SKIP LOCKED" as
  // the relay's, was measured and left: a reader that found every due row
  // held by another reader's uncommitted group came back with nothing and
  // its client polled again later, where statement 11 waits for that group
  // and the next choice takes the rows posted meanwhile. Post-to-read p50
  // at 80 % of the delivered rate rose from about 25 to 45 ms.)
  int LockEvents(const std::string& AListenerGUID, const std::string& AClientGUID,
                 int AEventCount) override;
  // A relay pass of three statements in a transaction of its own (above).
  int RelayEventsToSubscribers() override;

 protected:
  void InsertPostedEvents(TDatabaseServiceConnection& AConnection, const std::string& AChannelGUID,
                          const TStrings& AEvents, std::int64_t ADelay) override;
  void InsertRelayedEvents(TDatabaseServiceConnection& AConnection, const std::string& AChannelGUID,
                           const TStrings& AEvents) override;
  void MarkEventsProcessed(TDatabaseServiceConnection& AConnection,
                           const TStrings& AEventGUIDs) override;
  bool WritesThroughCombiner() const override { return true; }
  const TSqlStatementTable* DialectStatements() const override;

 private:
  static constexpr int cLockAttempts = 3;

  // Up to AEventCount due, unlocked events of the listener in SentTime
  // order, read as committed, without locking (statement 10's condition).
  TStrings ChooseDueEventsUnlocked(TDatabaseServiceConnection& AConnection,
                                   const std::string& AListenerGUID, int AEventCount);
  // One choice and lock of LockEvents on the transaction's connection;
  // AChosen is set to how many rows were chosen. Returns how many it locked.
  int LockChosenDueEvents(TDatabaseServiceConnection& AConnection, const std::string& AListenerGUID,
                          const std::string& AClientGUID, int AEventCount, int& AChosen);
  // The posted rows of one call as multi-row inserts (statement 7's
  // columns; with ARelayed also LockBy the system client, Processed 1 and
  // LockTime, as a relay pass leaves them). Returns their GUIDs in order.
  TStrings InsertPostedRows(TDatabaseServiceConnection& AConnection,
                            const std::string& AChannelGUID, const TStrings& AEvents,
                            std::int64_t ADelay, bool ARelayed);
  // Whether the listener has a due, unlocked event, read without locking.
  bool HasDueEvent(const std::string& AListenerGUID);
  // The relay's choice: up to AEventCount due, unlocked events of the
  // listener in SentTime order that no other transaction holds, locked
  // until the transaction ends.
  TStrings HoldDueEvents(TDatabaseServiceConnection& AConnection, const std::string& AListenerGUID,
                         int AEventCount);
  // InsertRelayedEvents' statement for AEvents[AFrom, ATo): their posted
  // rows, relayed, and a copy of each for every listener of AListeners.
  void InsertRelayedRows(TDatabaseServiceConnection& AConnection, const std::string& AChannelGUID,
                         const TStrings& AListeners, const TStrings& AEvents, std::size_t AFrom,
                         std::size_t ATo);
};

}  // namespace qoro
