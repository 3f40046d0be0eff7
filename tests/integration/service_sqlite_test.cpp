// The event store on SQLite, the embedded default: every behaviour of the
// queue manager and the worker, plus what only the SQLite dialect does.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "service_event_store_cases.h"

namespace qoro {
namespace service_test {

INSTANTIATE_TEST_SUITE_P(SQLite, EventStoreTest, ::testing::Values(SQLiteEngine()),
                         [](const auto& info) { return info.param.Name; });

using SQLiteEventStoreTest = EventStoreTest;

// SQLite would read a negative LIMIT as "no limit": a negative batch size is
// refused before anything is locked.
TEST_P(SQLiteEventStoreTest, NegativeMessageCountIsRefused) {
  TwoSubscribers();
  Manager().PostEvents("orders", {"one", "two"}, 0);
  Manager().RelayEventsToSubscribers();
  EXPECT_EQ(MessageOf([&] { Read("billing", "AppA", -2147483647 - 1); }),
            "Invalid MessageCount -2147483648: the number of events to read cannot be negative");
  EXPECT_EQ(Count("tbl_Event WHERE LockBy IS NOT NULL AND Processed = 0"), 0);
  EXPECT_EQ(Read("billing", "AppA", 0)->Count(), 0);
  EXPECT_EQ(Read("billing", "AppA", 1)->Count(), 1);
}

// On SQLite a processed event is deleted, not marked: its row is gone at
// once, and every call goes on as after a mark (processing or delaying it
// again is no error, nobody reads it again, the other listener's copy and
// the system row stay).
TEST_P(SQLiteEventStoreTest, ProcessedEventsAreDeleted) {
  TwoSubscribers();
  Manager().PostEvents("orders", {"one", "two"}, 0);
  auto held = Read("billing", "AppA", 1);
  ASSERT_EQ(held->Count(), 1);
  const std::string guid = (*held)[0]->ID;
  Manager().ProcessEvents({guid});
  EXPECT_EQ(Count("tbl_Event WHERE GUID = '" + guid + "'"), 0);
  Manager().ProcessEvents({guid});
  Manager().DelayEvent(guid, 0);
  EXPECT_EQ(Contents(*Read("billing", "AppA", 5)), std::vector<std::string>{"two"});
  EXPECT_EQ(Contents(*Read("shipping", "AppA", 5)), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(Count("tbl_Event WHERE ListenerGUID = '" + gvSystemListenerGUID + "'"), 2);
}

TEST_P(SQLiteEventStoreTest, NewEventRowsGetTimeOrderedGUIDs) {
  ExpectTimeOrderedEventGUIDs();
}

// A new database file gets its schema when the service starts; a second
// start keeps the data.
TEST_P(SQLiteEventStoreTest, NewDatabaseFileGetsItsSchemaOnce) {
  const std::filesystem::path file = scratch_ / "root" / "data" / "qoro.db";
  EXPECT_TRUE(std::filesystem::exists(file));
  Manager().RegisterEventChannel("kept");
  manager_.reset();
  FinalizeQoro();
  GetParam().Start(scratch_);
  EXPECT_EQ(Count("tbl_Channel WHERE Name = 'kept'"), 1);
  EXPECT_FALSE(CreateQoroSchema());  // already there
}

TEST_P(SQLiteEventStoreTest, ManagersNeedAnInitializedService) {
  manager_.reset();
  FinalizeQoro();
  EXPECT_EQ(MessageOf([] { CreateQoroManager(); }),
            "Qoro was not initialized. Call InitializeQoro method");
  EXPECT_EQ(MessageOf([] { InitializeBackgroundWorker(); }),
            "Qoro was not initialized. Call InitializeQoro method");
  EXPECT_EQ(gvBackgroundWorker(), nullptr);
}

TEST_P(SQLiteEventStoreTest, ParameterCountMismatchIsRefused) {
  EXPECT_EQ(MessageOf([&] {
              SqlManager().ExecuteSql(cSqlProcessEvents, {"GUID", "Extra"}, {});
            }),
            "Number of parameters and values must be the same");
  EXPECT_EQ(MessageOf([&] { SqlManager().ExecuteSingleRead(cSqlGetChannelByName, {"Name"}, {}); }),
            "Number of parameters and values must be the same");
}

// A client row that the database does not keep (here a trigger drops it)
// is refused by name instead of locking events to a GUID that no row holds.
TEST_P(SQLiteEventStoreTest, AClientThatIsNotStoredIsRefused) {
  TwoSubscribers();
  Manager().PostEvents("orders", {"one"}, 0);
  Manager().RelayEventsToSubscribers();
  Execute(
      "CREATE TRIGGER drop_clients BEFORE INSERT ON tbl_Client BEGIN SELECT RAISE(IGNORE); END");
  EXPECT_EQ(MessageOf([&] { Read("billing", "Ghost"); }),
            "Client (AppName 'Ghost', AppId 'id', ComputerName 'host') could not be registered");
  EXPECT_EQ(Count("tbl_Event WHERE LockBy IS NOT NULL AND Processed = 0"), 0);
}

namespace {

// Processed rows sent long ago, `count` of them, and `pending` ones as old
// that the purge must keep.
void AddOldEvents(int count, int pending) {
  const auto insert = [](int n, int processed) {
    gvConnector.load()
        ->CreateConnection()
        ->CreateDBRecordset(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(n) +
            ") INSERT INTO tbl_Event(GUID, ChannelGUID, ListenerGUID, SentTime, DelayInterval, "
            "Processed, Data) SELECT printf('OLD-%d-%d', " +
            std::to_string(processed) + ", i), 'C', 'L', '2001-01-01 00:00:00.000', 0, " +
            std::to_string(processed) + ", 'x' FROM n")
        ->Execute();
  };
  insert(count, 1);
  insert(pending, 0);
}

}  // namespace

// One purge deletes at most a batch and says how many it deleted, so that
// the worker knows whether more are waiting.
TEST_P(SQLiteEventStoreTest, PurgeDeletesABatchAtATime) {
  AddOldEvents(cCleanupBatch + 700, 5);
  EXPECT_EQ(Manager().RemoveOldEvents(3600), cCleanupBatch);
  EXPECT_EQ(Manager().RemoveOldEvents(3600), 700);
  EXPECT_EQ(Manager().RemoveOldEvents(3600), 0);
  EXPECT_EQ(Count("tbl_Event"), 5);
  EXPECT_EQ(Count("tbl_Event WHERE Processed = 0"), 5);
}

// A store that grew by more than a batch between two purges is purged batch
// after batch on the following passes, not one batch per purge interval.
TEST_P(SQLiteEventStoreTest, WorkerPurgesABacklogOnTheNextPasses) {
  AddOldEvents(2 * cCleanupBatch + 300, 5);
  TBackgroundWorkerSchedule schedule;
  schedule.WakeupIntervalMs = 20;
  schedule.DeleteIntervalSec = 3600;  // only the first pass is due by the clock
  InitializeBackgroundWorker(schedule);
  TBackgroundWorker* worker = gvBackgroundWorker();
  ASSERT_NE(worker, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (worker->DeleteRuns() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(worker->DeleteRuns(), 3);
  // The third run found less than a batch: the purge waits for its interval
  // again, while passes go on.
  const std::int64_t passes = worker->Passes();
  while (worker->Passes() < passes + 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(worker->Passes(), passes + 3);
  EXPECT_EQ(worker->DeleteRuns(), 3);
  FinalizeBackgroundWorker();
  EXPECT_EQ(Count("tbl_Event WHERE Processed = 1"), 0);
  EXPECT_EQ(Count("tbl_Event WHERE Processed = 0"), 5);
}

INSTANTIATE_TEST_SUITE_P(SQLite, SQLiteEventStoreTest, ::testing::Values(SQLiteEngine()),
                         [](const auto& info) { return info.param.Name; });

}  // namespace service_test
}  // namespace qoro
