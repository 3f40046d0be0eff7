// The event store on SQLite, the embedded default: every behaviour of the
// queue manager and the worker, plus what only the SQLite dialect does.
#include <filesystem>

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

INSTANTIATE_TEST_SUITE_P(SQLite, SQLiteEventStoreTest, ::testing::Values(SQLiteEngine()),
                         [](const auto& info) { return info.param.Name; });

}  // namespace service_test
}  // namespace qoro
