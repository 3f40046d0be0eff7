// The PostgreSQL dialect of the event store. Its texts keep the meaning of
// the MySQL dialect's:
// - the clock is UTC with millisecond precision: columns TIMESTAMP(3)
//   without time zone, written from the statement's time stamp at UTC;
// - duplicate registrations are dropped by "ON CONFLICT DO NOTHING" (no
//   error reaches the transaction, which PostgreSQL would otherwise abort);
// - GUIDs are the same 36-character upper-case texts; new event rows get
//   time-ordered ones (version 7), so that a commit's rows share pages of
//   the GUID index;
// - events of one post, and the relay's copies of them, keep their order:
//   ties of SentTime are broken by Seq, an identity column that numbers the
//   rows as they are inserted (the rows of one statement in its order);
// - readers and the relay choose their rows with "FOR UPDATE SKIP LOCKED":
//   a row that another transaction holds (another reader's lock, another
//   relay's batch, a mark in progress) is passed over instead of waited
//   for, so no event goes to two clients, and no reader waits for another;
// - lists (posted texts, GUIDs to mark, the relay's batch) are bound as one
//   array parameter each, so every statement text is fixed.
//
// A post without delay is one statement (a transaction of its own when it
// fits one statement): its posted rows, already relayed, and its
// subscribers' copies. Once it has committed, and once a relay pass that
// copied events has, the process's listening connection tells the other
// processes (AnnounceDueEvents, service/store_notices.h), so that their
// waiting readers wake at once.
//
// Transactions run at read-committed isolation, each on a pooled connection
// of its own; the server's group commit joins the commits of concurrent
// writers, so the write combiner is not used. A write that is one statement
// (a post of up to cEventCount events and cPostedBytesPerStatement bytes, a
// reader's lock, a mark of up to cMarkedPerStatement GUIDs) runs on its own,
// without BEGIN and COMMIT: one round trip instead of three, as atomic and
// as durable. A transaction the server gives up (40001, 40P01, 55P03) runs
// again whole, and so does one whose connection was lost before its commit
// was sent, on a new connection (RunTransaction); a lost connection whose
// commit may have happened (during COMMIT, or during a statement that runs
// on its own) is reported, never run again.
//
// PostgreSQL text cannot hold U+0000: a posted text holding it is refused
// with "Event texts cannot hold the character U+0000 on PostgreSQL", and a
// GUID holding it matches no event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "service/queue_manager.h"

namespace qoro {

class TQoroManagerPostgreSQL : public TQoroManagerSql {
 public:
  static constexpr const char* cClassName = "TQoroManagerPostgreSQL";
  // Event text per insert statement; a single larger event still goes
  // alone.
  static constexpr std::size_t cPostedBytesPerStatement = 4 << 20;
  // GUIDs per mark statement.
  static constexpr std::size_t cMarkedPerStatement = 5000;

  TDBServer DatabaseServer() const override { return dsPostgreSQL; }
  // A relay pass in a transaction of its own: statement 10 chooses and holds
  // up to cEventCount due posted rows (FOR UPDATE SKIP LOCKED), statement 16
  // copies them to every subscriber, statement 17 locks them to the system
  // client and marks them processed; once committed, the other processes
  // are told (AnnounceDueEvents).
  // Relays of other processes skip the held rows and take the next ones.
  int RelayEventsToSubscribers() override;
  // Statement 11 on its own (no transaction). An update that finds no row
  // writes nothing and commits nothing to the log, so a reader polling an
  // empty queue costs one statement, as a read would.
  int LockEvents(const std::string& AListenerGUID, const std::string& AClientGUID,
                 int AEventCount) override;
  // The generic steps in one statement on its own: what the client holds
  // and the due events locked to fill the batch, read together (a count
  // of 0 or less runs the generic steps).
  void ReadEvents(const std::string& AListenerName, const std::string& PlexaId,
                  const std::string& PlexaName, const std::string& ComputerName, int MessageCount,
                  TQueueMessageList& Events) override;
  // As the generic operations, but one statement runs on its own (above).
  using TQoroManagerSql::PostEvents;
  int PostEvents(const std::string& AChannel, const TStrings& AEvents, int ADelay,
                 const TStrings& ADeduplicationIds) override;
  void ProcessEvents(const TStrings& AEventGUIDs) override;

  // `AItems` as the text of a PostgreSQL array ("{"a","b"}": every item in
  // double quotes, double quotes and backslashes escaped by a backslash).
  // Items holding U+0000 are left out.
  static std::string ArrayLiteral(const TStrings& AItems, std::size_t AFrom, std::size_t ATo);

 protected:
  const TSqlStatementTable* DialectStatements() const override;
  // As the generic one, and a post relayed with its events is announced to
  // the other processes (AnnounceDueEvents).
  void PostCommitted(std::size_t ACount, bool ARelayed) override;

  // Statement 7 per share of the list: the texts and their GUIDs bound as
  // two arrays, stored in the list's order.
  void InsertPostedEvents(TDatabaseServiceConnection& AConnection, const std::string& AChannelGUID,
                          const TStrings& AEvents, std::int64_t ADelay) override;
  // One statement per share of the list (as InsertPostedEvents shares it):
  // the posted rows, already relayed, and every subscriber's copies.
  void InsertRelayedEvents(TDatabaseServiceConnection& AConnection, const std::string& AChannelGUID,
                           const TStrings& AEvents) override;
  // Statement 4 per cMarkedPerStatement GUIDs, bound as an array.
  void MarkEventsProcessed(TDatabaseServiceConnection& AConnection,
                           const TStrings& AEventGUIDs) override;
  // Statement 11 chooses and locks in one update; returns "" (no statement
  // of this dialect takes a "%GUIDS%" list) and sets ACount to how many
  // rows it locked.
  std::string LockDueEvents(TDatabaseServiceConnection& AConnection,
                            const std::string& AListenerGUID, const std::string& AClientGUID,
                            int AEventCount, int& ACount) override;

  // Runs ABody, which runs one statement, on a connection of its own
  // without a transaction; a statement the server gave up (TransientErrorOf
  // other than a lost connection) runs again within the bounds of
  // TTransactionRetry, and when they run out RaiseTransactionGaveUp's
  // error is raised. Any other failure goes to AOnError, which raises.
  void RunOneStatement(const std::function<void(TDatabaseServiceConnection&)>& ABody,
                       const std::function<void(const std::exception&)>& AOnError);
};

}  // namespace qoro
