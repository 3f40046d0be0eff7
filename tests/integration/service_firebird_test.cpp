// The event store on the test script's Firebird database file (embedded
// engine), and on its Firebird server; each skipped when it is not set up.
#include "service_event_store_cases.h"

namespace qoro {
namespace service_test {

INSTANTIATE_TEST_SUITE_P(Firebird, EventStoreTest, ::testing::Values(FirebirdEngine()),
                         [](const auto& info) { return info.param.Name; });

using FirebirdServerTest = EventStoreTest;

// The value of column AColumn of the event row AGUID.
std::int64_t EventColumn(const std::string& AGUID, const std::string& AColumn) {
  auto connection = gvConnector.load()->CreateConnection();
  auto recordset = connection->CreateDBRecordset("SELECT " + AColumn +
                                                 " FROM tbl_Event WHERE GUID = '" + AGUID + "'");
  recordset->Open();
  return recordset->Eof() ? -1 : recordset->Field(0).AsInteger();
}

// Another transaction updates the held event while DelayEvent waits for it;
// once that transaction commits, the delay meets an update conflict. It must
// not report success without storing the delay: it runs again and stores it.
TEST_P(FirebirdServerTest, ADelayThatMeetsAnUpdateConflictIsStored) {
  const std::vector<std::string> held = TwoEventsHeldByReader();
  ASSERT_EQ(held.size(), 2u);
  auto other = gvConnector.load()->CreateConnection();
  auto other_transaction = other->CreateDBTransaction();
  other_transaction->StartTransaction();
  other->CreateDBRecordset("UPDATE tbl_Event SET DelayInterval = 7 WHERE GUID = '" + held[0] + "'")
      ->Execute();
  TBackground delay([&] { CreateQoroManager()->DelayEvent(held[0], 30); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  other_transaction->Commit();
  EXPECT_EQ(delay.Join(), "");
  EXPECT_EQ(EventColumn(held[0], "DelayInterval"), 30);
}

// Another process's transaction holds a due event and stalls. A reader
// whose lock meets that row waits no longer than the lock time-out (here
// one second) at each attempt; Firebird reports the time-out as an update
// conflict, which runs again within the retry budget (ten seconds), and
// then the reader fails with a clear error instead of waiting until the
// other transaction ends.
TEST_P(FirebirdServerTest, AReaderBehindAStalledTransactionStopsWaiting) {
  TwoSubscribers();
  Manager().PostEvents("orders", {"stuck"}, 0);
  Manager().RelayEventsToSubscribers();
  dynamic_cast<TIBOServiceConnector&>(*gvConnector.load()).LockWaitTimeoutSeconds = 1;
  auto other = gvConnector.load()->CreateConnection();
  auto stalled = other->CreateDBTransaction();
  stalled->StartTransaction();
  other
      ->CreateDBRecordset("UPDATE tbl_Event SET DelayInterval = 0 WHERE ListenerGUID = '" +
                          ListenerGUID("billing") + "'")
      ->Execute();
  std::atomic<bool> done{false};
  TBackground read([&] {
    try {
      Read("billing", "reader", 10);
    } catch (...) {
      done = true;
      throw;
    }
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (!done && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const bool stopped_waiting = done;
  stalled->RollBack();
  const std::string error = read.Join();
  EXPECT_TRUE(stopped_waiting) << "the reader waited for the stalled transaction";
  EXPECT_NE(error.find("The database gave the transaction up"), std::string::npos) << error;
}

// One purge deletes at most a batch and says how many, so that a backlog is
// purged over several short statements on the following passes (each within
// the read time-out) instead of one that may run past it every time.
TEST_P(FirebirdServerTest, PurgeDeletesABatchAtATime) {
  // 150 x 140 = 21,000 old processed rows, and 3 old pending ones to keep.
  gvConnector.load()
      ->CreateConnection()
      ->CreateDBRecordset(
          "INSERT INTO tbl_Event(GUID, ChannelGUID, ListenerGUID, SentTime, DelayInterval, "
          "Processed, Data) WITH RECURSIVE n(i) AS (SELECT 1 FROM RDB$DATABASE UNION ALL SELECT "
          "i + 1 FROM n WHERE i < 150) SELECT 'OLD-' || a.i || '-' || b.i, 'C', 'L', "
          "TIMESTAMP '2001-01-01 00:00:00', 0, IIF(a.i = 1 AND b.i <= 3, 0, 1), 'x' FROM n a "
          "CROSS JOIN n b WHERE b.i <= 140")
      ->Execute();
  EXPECT_EQ(Manager().RemoveOldEvents(3600), cCleanupBatch);
  EXPECT_EQ(Manager().RemoveOldEvents(3600), 21000 - 3 - cCleanupBatch);
  EXPECT_EQ(Manager().RemoveOldEvents(3600), 0);
  EXPECT_EQ(Count("tbl_Event WHERE Processed = 0 AND ListenerGUID = 'L'"), 3);
}

INSTANTIATE_TEST_SUITE_P(FirebirdServer, FirebirdServerTest,
                         ::testing::Values(FirebirdServerEngine()),
                         [](const auto& info) { return info.param.Name; });

}  // namespace service_test
}  // namespace qoro
