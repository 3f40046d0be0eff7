// The event store on the test script's private MariaDB server (the MySQL
// dialect); skipped when the server is not set up.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "service_event_store_cases.h"

namespace qoro {
namespace service_test {

INSTANTIATE_TEST_SUITE_P(MariaDB, EventStoreTest, ::testing::Values(MariaDBEngine()),
                         [](const auto& info) { return info.param.Name; });

using MariaDBEventStoreTest = EventStoreTest;

// Rows keyed by time-ordered GUIDs are added at the end of the table and its
// indexes, posted ones and the relay's copies alike.
TEST_P(MariaDBEventStoreTest, NewEventRowsGetTimeOrderedGUIDs) {
  ExpectTimeOrderedEventGUIDs();
}

// A post without delay stores its rows and every subscriber's copies in
// multi-row inserts of at most 500 rows each: with five subscribers 600
// events take eight statements, and every listener still gets every event
// once, in posting order, each copy with its posted row's SentTime.
TEST_P(MariaDBEventStoreTest, APostToManySubscribersStoresEachCopyWithItsPostedRow) {
  Manager().RegisterEventChannel("orders");
  std::vector<std::string> listeners;
  for (int l = 0; l < 5; ++l) {
    listeners.push_back("listener" + std::to_string(l));
    Manager().RegisterEventListener(listeners.back(), {"orders"});
  }
  std::vector<std::string> events;
  for (int i = 0; i < 600; ++i)
    events.push_back("event-" + std::to_string(i));
  Manager().PostEvents("orders", events, 0);
  EXPECT_EQ(Manager().RelayEventsToSubscribers(), 0);
  const std::string copies = "tbl_Event C WHERE C.ListenerGUID <> '" + gvSystemListenerGUID + "'";
  EXPECT_EQ(Count(copies), 3000);
  EXPECT_EQ(Count(copies +
                  " AND C.SentTime <> (SELECT P.SentTime FROM tbl_Event P WHERE "
                  "P.ListenerGUID = '" +
                  gvSystemListenerGUID + "' AND P.Data = C.Data)"),
            0);
  const auto ids = [](const TQueueMessageList& list) {
    std::vector<std::string> guids;
    for (int i = 0; i < list.Count(); ++i)
      guids.push_back(list[i]->ID);
    return guids;
  };
  for (const std::string& listener : listeners) {
    auto first = Read(listener, "AppA", 500);
    EXPECT_EQ(Contents(*first), std::vector<std::string>(events.begin(), events.begin() + 500))
        << listener;
    Manager().ProcessEvents(ids(*first));
    EXPECT_EQ(Contents(*Read(listener, "AppA", 500)),
              std::vector<std::string>(events.begin() + 500, events.end()))
        << listener;
  }
}

// The session counters of the write combiner's connection: which session
// it is, the index entries it has read and the rows it has changed.
struct TLaneCounters {
  std::string Session;
  std::int64_t IndexEntriesRead = 0;
  std::int64_t RowsUpdated = 0;
};

TLaneCounters WriteLaneCounters() {
  TLaneCounters counters;
  TDatabaseServiceConnector& connector = *gvConnector.load();
  connector.WriteCombiner().Run(connector, [&](TDatabaseServiceConnection& connection) {
    const auto status = [](const char* name) {
      return std::string(
                 "(SELECT CAST(VARIABLE_VALUE AS SIGNED) FROM "
                 "information_schema.SESSION_STATUS WHERE VARIABLE_NAME = '") +
             name + "')";
    };
    auto recordset =
        connection.CreateDBRecordset("SELECT CONNECTION_ID() AS S, " + status("HANDLER_READ_NEXT") +
                                     " AS R, " + status("HANDLER_UPDATE") + " AS U");
    recordset->Open();
    counters.Session = recordset->FieldByName("S").AsString();
    counters.IndexEntriesRead = DBValueToInt64(recordset->FieldByName("R").Value());
    counters.RowsUpdated = DBValueToInt64(recordset->FieldByName("U").Value());
  });
  return counters;
}

// A reader's lock walks the listener's pending rows in SentTime order and
// stops at its batch: the index entries the server reads for a batch of 10
// do not grow with the listener's backlog. Here most rows are processed, as
// in a store that keeps them for the purge, and billing has 2,000 due
// events: a locking "UPDATE ... ORDER BY SentTime LIMIT" read and sorted
// them all whenever the server's statistics led it to the listener's index.
// The counters are the write connection's own (the session that locked the
// 10 rows), so what other suites do on the server does not count.
TEST_P(MariaDBEventStoreTest, ReadersLockReadsItsBatchNotTheBacklog) {
  TwoSubscribers();
  const auto post_and_relay = [&](std::size_t count) {
    Manager().PostEvents("orders", std::vector<std::string>(count, "payload"), 0);
    while (SqlManager().RelayEventsToSubscribers() > 0) {
    }
  };
  post_and_relay(4000);
  Execute("UPDATE tbl_Event SET Processed = 1");
  post_and_relay(2000);
  Query("ANALYZE TABLE tbl_Event");
  ASSERT_EQ(Count("tbl_Event WHERE Processed = 0 AND LockBy IS NULL"), 4000);
  const TLaneCounters before = WriteLaneCounters();
  EXPECT_EQ(Read("billing", "reader", 10)->Count(), 10);
  const TLaneCounters after = WriteLaneCounters();
  ASSERT_EQ(after.Session, before.Session);
  ASSERT_EQ(after.RowsUpdated - before.RowsUpdated, 10) << "the lock ran on another session";
  EXPECT_LT(after.IndexEntriesRead - before.IndexEntriesRead, 300);
}

// Runs AWork in the background while another transaction is adding a due
// row to the listener, older than its committed rows, so that a walk in
// SentTime order meets it first; returns whether AWork finished before that
// transaction ended (it is rolled back after at most 20 s).
bool FinishesWhileAnotherAdds(const std::string& AListenerGUID,
                              const std::function<void()>& AWork) {
  auto other = gvConnector.load()->CreateConnection();
  auto other_transaction = other->CreateDBTransaction();
  other_transaction->StartTransaction();
  other
      ->CreateDBRecordset(
          "INSERT INTO tbl_Event(GUID, ChannelGUID, ListenerGUID, SentTime, Data) SELECT "
          "'ADDING', GUID, '" +
          AListenerGUID +
          "', DATE_ADD(UTC_TIMESTAMP(), INTERVAL -1 HOUR), 'adding' FROM tbl_Channel LIMIT 1")
      ->Execute();
  std::atomic<bool> done{false};
  TBackground work([&] {
    AWork();
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool finished_meanwhile = done;
  other_transaction->RollBack();
  EXPECT_EQ(work.Join(), "");
  return finished_meanwhile;
}

// A reader chooses its batch among committed rows: a transaction that is
// still adding a due row to the listener (another process's relay, say)
// does not hold the reader up. A locking choice ("FOR UPDATE") met the
// uncommitted row and waited for that transaction to end.
TEST_P(MariaDBEventStoreTest, AReaderDoesNotWaitForRowsOthersAreAdding) {
  TwoSubscribers();
  Manager().PostEvents("orders", {"first", "second"}, 0);
  Manager().RelayEventsToSubscribers();
  std::vector<std::string> contents;
  EXPECT_TRUE(FinishesWhileAnotherAdds(ListenerGUID("billing"), [&] {
    contents = Contents(*Read("billing", "reader", 10));
  })) << "the reader waited for the other transaction";
  EXPECT_EQ(contents, (std::vector<std::string>{"first", "second"}));
}

// The relay, too, chooses among committed rows: a post that is still adding
// its events does not hold up the copy of those already posted.
TEST_P(MariaDBEventStoreTest, TheRelayDoesNotWaitForPostsBeingAdded) {
  TwoSubscribers();
  PostForRelay("orders", {"first", "second"});
  int relayed = -1;
  EXPECT_TRUE(FinishesWhileAnotherAdds(gvSystemListenerGUID, [&] {
    relayed = Manager().RelayEventsToSubscribers();
  })) << "the relay waited for the other transaction";
  EXPECT_EQ(relayed, 2);
  EXPECT_EQ(Count("tbl_Event WHERE ListenerGUID = '" + ListenerGUID("billing") + "'"), 2);
}

// A store made when times were whole seconds (DATETIME) gets times in
// milliseconds once, when the service starts on it, and keeps its rows;
// the events of one post then still come back in posting order.
TEST_P(MariaDBEventStoreTest, AStoreOfWholeSecondsIsUpgradedAtStart) {
  const auto precision = [] {
    return DBValueToInt64(
        Query("SELECT DATETIME_PRECISION AS P FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
              "DATABASE() AND TABLE_NAME = 'tbl_Event' AND COLUMN_NAME = 'SentTime'")
            .at(0)
            .at("P"));
  };
  TwoSubscribers();
  Execute("ALTER TABLE tbl_Event MODIFY SentTime DATETIME NOT NULL, MODIFY LockTime DATETIME NULL");
  ASSERT_EQ(precision(), 0);
  Manager().PostEvents("orders", {"kept"}, 0);
  EXPECT_TRUE(CreateEventStoreSchema(*gvConnector.load(), "mysql") == false);
  EXPECT_EQ(precision(), 3);
  EXPECT_FALSE(UpgradeEventStoreSchema(*gvConnector.load(), "mysql"));  // nothing left to do
  Manager().PostEvents("orders", {"a", "b", "c", "d", "e", "f"}, 0);
  EXPECT_EQ(Contents(*Read("billing", "AppA", 10)),
            (std::vector<std::string>{"kept", "a", "b", "c", "d", "e", "f"}));
}

INSTANTIATE_TEST_SUITE_P(MariaDB, MariaDBEventStoreTest, ::testing::Values(MariaDBEngine()),
                         [](const auto& info) { return info.param.Name; });

using MariaDBDeadlockTest = EventStoreTest;

// InnoDB gives up one transaction of a deadlock; the manager runs it again.
// Here another transaction holds event B and then asks for event A while
// ProcessEvents holds A and waits for B. The other transaction has changed
// many rows, so InnoDB gives up ProcessEvents, the lighter one: it must
// still mark both events and succeed.
TEST_P(MariaDBDeadlockTest, ProcessEventsRunsAgainAfterLosingADeadlock) {
  TwoSubscribers();
  Manager().PostEvents("orders", std::vector<std::string>(60, "payload"), 0);
  SqlManager().RelayEventsToSubscribers();
  auto held = Read("billing", "reader", 2);
  ASSERT_EQ(held->Count(), 2);
  const std::string a = (*held)[0]->ID;
  const std::string b = (*held)[1]->ID;

  auto other = gvConnector.load()->CreateConnection();
  auto other_transaction = other->CreateDBTransaction();
  other_transaction->StartTransaction();
  other
      ->CreateDBRecordset("UPDATE tbl_Event SET DelayInterval = 7 WHERE GUID NOT IN ('" + a +
                          "', '" + b + "')")
      ->Execute();
  other->CreateDBRecordset("UPDATE tbl_Event SET DelayInterval = 7 WHERE GUID = '" + b + "'")
      ->Execute();

  std::string process_error;
  std::thread process([&] {
    try {
      CreateQoroManager()->ProcessEvents({a, b});
    } catch (const std::exception& e) {
      process_error = e.what();
    }
  });
  // ProcessEvents has marked A and waits for B.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  other->CreateDBRecordset("UPDATE tbl_Event SET DelayInterval = 7 WHERE GUID = '" + a + "'")
      ->Execute();
  other_transaction->Commit();
  process.join();

  EXPECT_EQ(process_error, "");
  EXPECT_EQ(Count("tbl_Event WHERE Processed = 1 AND GUID IN ('" + a + "', '" + b + "')"), 2);
}

// A statement that runs on its own is a transaction of its own, and the
// database may give it up too: here the release of stale locks holds event
// A and waits for B, which another transaction holds and that then asks for
// A. The other transaction has changed many rows, so InnoDB gives up the
// release: it must run again and release both, not answer the deadlock.
TEST_P(MariaDBDeadlockTest, AStatementOnItsOwnRunsAgainAfterLosingADeadlock) {
  TwoSubscribers();
  Manager().PostEvents("orders", std::vector<std::string>(60, "payload"), 0);
  SqlManager().RelayEventsToSubscribers();
  auto held = Read("billing", "reader", 2);
  ASSERT_EQ(held->Count(), 2);
  const std::string a = (*held)[0]->ID;
  const std::string b = (*held)[1]->ID;
  const std::string both = "('" + a + "', '" + b + "')";
  Execute(
      "UPDATE tbl_Event SET LockTime = DATE_ADD(UTC_TIMESTAMP(), INTERVAL -2 HOUR) WHERE "
      "GUID IN " +
      both);

  auto other = gvConnector.load()->CreateConnection();
  auto other_transaction = other->CreateDBTransaction();
  other_transaction->StartTransaction();
  other->CreateDBRecordset("UPDATE tbl_Event SET DelayInterval = 7 WHERE GUID NOT IN " + both)
      ->Execute();
  other->CreateDBRecordset("UPDATE tbl_Event SET DelayInterval = 7 WHERE GUID = '" + b + "'")
      ->Execute();
  TBackground release([&] { CreateQoroManager()->ReleaseLockedEventsOnTimeOut(3600); });
  // The release has locked A and waits for B.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  other->CreateDBRecordset("UPDATE tbl_Event SET DelayInterval = 7 WHERE GUID = '" + a + "'")
      ->Execute();
  other_transaction->Commit();

  EXPECT_EQ(release.Join(), "");
  EXPECT_EQ(Count("tbl_Event WHERE LockBy IS NULL AND GUID IN " + both), 2);
}

INSTANTIATE_TEST_SUITE_P(MariaDB, MariaDBDeadlockTest, ::testing::Values(MariaDBEngine()),
                         [](const auto& info) { return info.param.Name; });

}  // namespace service_test
}  // namespace qoro
