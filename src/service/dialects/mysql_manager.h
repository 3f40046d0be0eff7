// The MySQL dialect of the event store: the generic statement texts, but for
// the relay and the readers' lock (below).
// Duplicate registrations are dropped by "INSERT IGNORE". The relay holds
// the rows it copies with a locking read ("FOR UPDATE"), so concurrent
// relays of one system client are serialised by the database; readers lock
// their batch optimistically (LockEvents, below).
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
// milliseconds and a counter, then random bits), the posted ones from
// NewTimeOrderedGUID, the copies from an expression that keeps the first
// 18 characters of their posted row's GUID: InnoDB clusters the table by
// GUID, and with random GUIDs every insert lands on a random page of it and
// of each index, which once the table outgrows the buffer pool means a page
// read per row. The same GUIDs break ties of SentTime (milliseconds,
// DATETIME(3)) in posting order: every choice and read orders by
// "SentTime, GUID", which IX_Event_Queue serves (InnoDB appends the
// primary key to it).
//
// A post without delay (InsertRelayedEvents) is two statements per
// cEventCount events, whatever the number of subscribers: a multi-row
// insert of the posted rows already relayed (locked to the system client,
// processed), then one "INSERT ... SELECT" of every subscriber's copies,
// which finds the posted rows by primary key and, at read-committed
// isolation, reads tbl_Subscription without locking it, as the relay does.
//
// A relay pass is a transaction of its own on a pooled connection, of four
// statements: statement 10 without "FOR UPDATE" chooses the due events as
// committed; statement 10's locking read on the chosen rows, by primary
// key, holds those that still meet its condition until the commit;
// statement 16 copies them; statement 17 locks them to the system client
// and marks them processed in one update, where the generic pass first
// locks them with statement 11 and later marks them. The stored rows end as
// the generic pass leaves them, with one update of every row fewer. Why
// choose first: the locking read of statement 10 walks the system
// listener's index and waits for every row that a post has added and not
// yet committed; the hold waits only for another relay that holds the same
// rows.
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
  int LockEvents(const std::string& AListenerGUID, const std::string& AClientGUID,
                 int AEventCount) override;
  // A relay pass of four statements in a transaction of its own (above).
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

  // The posted rows of one call as multi-row inserts (statement 7's
  // columns; with ARelayed also LockBy the system client, Processed 1 and
  // LockTime, as a relay pass leaves them). Returns their GUIDs in order.
  TStrings InsertPostedRows(TDatabaseServiceConnection& AConnection,
                            const std::string& AChannelGUID, const TStrings& AEvents,
                            std::int64_t ADelay, bool ARelayed);
  // Whether the listener has a due, unlocked event, read without locking.
  bool HasDueEvent(const std::string& AListenerGUID);
  // Up to AEventCount due, unlocked events of the listener in SentTime
  // order, read as committed, without locking (statement 10's condition).
  TStrings ChooseDueEventsUnlocked(TDatabaseServiceConnection& AConnection,
                                   const std::string& AListenerGUID, int AEventCount);
  // The relay's choice: ChooseDueEventsUnlocked, then the chosen rows that
  // still meet the condition, locked until the transaction ends. When
  // another relay took every chosen row, it chooses again (at most
  // cLockAttempts times).
  TStrings HoldDueEvents(TDatabaseServiceConnection& AConnection, const std::string& AListenerGUID,
                         int AEventCount);
  // One choice and lock of LockEvents on the transaction's connection;
  // AChosen is set to how many rows were chosen. Returns how many it locked.
  int LockChosenDueEvents(TDatabaseServiceConnection& AConnection, const std::string& AListenerGUID,
                          const std::string& AClientGUID, int AEventCount, int& AChosen);
};

}  // namespace qoro
