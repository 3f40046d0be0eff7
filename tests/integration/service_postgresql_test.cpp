// The event store on the test script's private PostgreSQL server; skipped
// when the server is not set up.
#include <thread>

#include "service_event_store_cases.h"

namespace qoro {
namespace service_test {

INSTANTIATE_TEST_SUITE_P(PostgreSQL, EventStoreTest, ::testing::Values(PostgreSQLEngine()),
                         [](const auto& info) { return info.param.Name; });

using PostgreSQLEventStoreTest = EventStoreTest;

// Posted rows and the relay's copies get time-ordered GUIDs.
TEST_P(PostgreSQLEventStoreTest, NewEventRowsGetTimeOrderedGUIDs) {
  ExpectTimeOrderedEventGUIDs();
}

// The events of one post (one insert statement) share their SentTime, as
// do the relay's copies of them; they reach each listener, and come back
// from it, in posting order, over several reads.
TEST_P(PostgreSQLEventStoreTest, EventsOfOnePostKeepPostingOrder) {
  TwoSubscribers();
  std::vector<std::string> posted;
  for (int i = 0; i < 500; ++i)
    posted.push_back("event-" + std::to_string(i));
  Manager().PostEvents("orders", posted, 0);
  ASSERT_EQ(Count("tbl_Event WHERE ListenerGUID = '" + gvSystemListenerGUID +
                  "' AND SentTime = (SELECT MIN(SentTime) FROM tbl_Event)"),
            500)
      << "the events do not share their time: the check would not test the tie-break";
  while (Manager().RelayEventsToSubscribers() > 0) {
  }
  std::vector<std::string> read;
  for (auto batch = Read("billing", "reader", 180); batch->Count() > 0;
       batch = Read("billing", "reader", 180)) {
    std::vector<std::string> guids;
    for (int i = 0; i < batch->Count(); ++i) {
      read.push_back((*batch)[i]->Content);
      guids.push_back((*batch)[i]->ID);
    }
    Manager().ProcessEvents(guids);
  }
  EXPECT_EQ(read, posted);
}

// A post of two statements (600 events) is a transaction. Before its first
// insert (a stepped manager's hook) its session is ended from outside, once.
// The post runs again on a new connection and stores its events once.
// (Delayed posts, whose inserts are statement 7, which the hook sees; a
// post without delay runs its own text in the same transaction.)
TEST_P(PostgreSQLEventStoreTest, APostWhoseConnectionIsLostBeforeItsCommitRunsAgain) {
  TwoSubscribers();
  int attempts = 0;
  auto manager = SteppedManager([&](int statement) {
    if (statement != cSqlPostEvent || ++attempts > 1)
      return;
    const auto ended = Query(
        "SELECT pg_terminate_backend(pid, 5000) AS T FROM pg_stat_activity WHERE datname = "
        "current_database() AND state = 'idle in transaction'");
    ASSERT_EQ(ended.size(), 1u);
  });
  manager->PostEvents("orders", std::vector<std::string>(600, "payload"), 60);
  EXPECT_EQ(attempts, 3);  // the lost insert, then both inserts again
  EXPECT_EQ(Count("tbl_Event WHERE ListenerGUID = '" + gvSystemListenerGUID + "'"), 600);
}

// A post of one statement runs without a transaction: when its connection
// is lost, whether the insert happened is unknown, so it is reported and
// never run again.
TEST_P(PostgreSQLEventStoreTest, APostOfOneStatementWhoseConnectionIsLostIsNotRunAgain) {
  TwoSubscribers();
  int attempts = 0;
  auto manager = SteppedManager([&](int statement) {
    if (statement != cSqlPostEvent || ++attempts > 1)
      return;
    const auto ended = Query(
        "SELECT pg_terminate_backend(pid, 5000) AS T FROM pg_stat_activity WHERE datname = "
        "current_database() AND state = 'idle' AND pid <> pg_backend_pid() AND backend_type = "
        "'client backend'");
    ASSERT_GE(ended.size(), 1u);
  });
  EXPECT_THROW(manager->PostEvents("orders", {"one", "two"}, 60), ETNLException);
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(Count("tbl_Event WHERE ListenerGUID = '" + gvSystemListenerGUID + "'"), 0);
}

// A deadlock between ProcessEvents and another transaction: PostgreSQL gives
// one of them up (40P01); when that is ProcessEvents, it runs again and
// marks both events.
TEST_P(PostgreSQLEventStoreTest, ProcessEventsRunsAgainAfterLosingADeadlock) {
  const std::vector<std::string> held = TwoEventsHeldByReader();
  ASSERT_EQ(held.size(), 2u);
  const std::string a = held[0];
  const std::string b = held[1];
  auto other = gvConnector.load()->CreateConnection();
  auto other_transaction = other->CreateDBTransaction();
  other_transaction->StartTransaction();
  other->CreateDBRecordset("UPDATE tbl_Event SET DelayInterval = 7 WHERE GUID = '" + b + "'")
      ->Execute();
  // ProcessEvents marks A, then waits for B.
  TBackground process([&] { CreateQoroManager()->ProcessEvents({a, b}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::string other_error;
  try {
    // Waits for A: a deadlock, which the server finds after
    // deadlock_timeout (1 s) and ends by giving one side up.
    other->CreateDBRecordset("UPDATE tbl_Event SET DelayInterval = 7 WHERE GUID = '" + a + "'")
        ->Execute();
    other_transaction->Commit();
  } catch (const EDatabaseError& e) {
    other_error = e.SQLState;
    other_transaction->RollBack();
  }
  EXPECT_EQ(process.Join(), "");
  EXPECT_EQ(Count("tbl_Event WHERE Processed = 1 AND GUID IN ('" + a + "', '" + b + "')"), 2);
  if (!other_error.empty()) {
    EXPECT_EQ(other_error, "40P01");
  }
}

INSTANTIATE_TEST_SUITE_P(PostgreSQL, PostgreSQLEventStoreTest,
                         ::testing::Values(PostgreSQLEngine()),
                         [](const auto& info) { return info.param.Name; });

}  // namespace service_test
}  // namespace qoro
