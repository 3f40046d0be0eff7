// Creating the event store on a real SQLite file: whole or not at all, and
// only where the event table is really missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "data/db_error.h"
#include "data/service_connector.h"
#include "service/event_store_schema.h"

namespace qoro {
namespace {

namespace fs = std::filesystem;

class EventStoreSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir = fs::temp_directory_path() /
           ("qoro-schema-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(FDir);
    fs::create_directories(FDir);
    FConnector.DBLocation = FDir.string();
    FConnector.DBName = "store.db";
    FConnector.BusyTimeoutMs = 2000;
    FConnector.SetConnectionPool(&FPool);
  }
  void TearDown() override {
    FPool.CloseIdle();
    fs::remove_all(FDir);
  }

  void Exec(const std::string& sql) {
    auto c = FConnector.CreateConnection();
    c->CreateDBRecordset(sql)->Execute();
  }
  // Names of the tables and indexes of the store, as "type:name".
  std::string Objects() {
    auto c = FConnector.CreateConnection();
    auto rs = c->CreateDBRecordset(
        "SELECT type || ':' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
        "ORDER BY type, name");
    rs->Open();
    std::string out;
    for (; !rs->Eof(); rs->Next())
      out += rs->Field(0).AsString() + " ";
    return out;
  }

  fs::path FDir;
  TDBConnectionPool FPool;
  TSQLiteServiceConnector FConnector;
};

const char* const cFullSchema =
    "index:IX_Event_Done index:IX_Event_Pending table:tbl_Channel "
    "table:tbl_Client table:tbl_DeadLetter table:tbl_Event table:tbl_Listener table:tbl_Owner "
    "table:tbl_Subscription ";

TEST_F(EventStoreSchemaTest, CreatesOnceAndFindsItAfterwards) {
  EXPECT_TRUE(CreateEventStoreSchema(FConnector, "sqlite"));
  EXPECT_EQ(Objects(), cFullSchema);
  EXPECT_FALSE(CreateEventStoreSchema(FConnector, "sqlite"));
  EXPECT_EQ(Objects(), cFullSchema);
}

// A failure after the tables were made (here: the last index cannot be
// made because a table holds its name) leaves nothing behind, so the next
// start creates the store whole instead of finding tbl_Event and going on
// without indexes.
TEST_F(EventStoreSchemaTest, FailurePartWayLeavesNoSchema) {
  Exec("CREATE TABLE IX_Event_Done (x INTEGER)");
  EXPECT_THROW(CreateEventStoreSchema(FConnector, "sqlite"), EDatabaseError);
  EXPECT_EQ(Objects(), "table:IX_Event_Done ");

  Exec("DROP TABLE IX_Event_Done");
  EXPECT_TRUE(CreateEventStoreSchema(FConnector, "sqlite"));
  EXPECT_EQ(Objects(), cFullSchema);
}

// Only "no such table" means "no store": any other failure of the probe
// propagates and nothing is created.
TEST_F(EventStoreSchemaTest, OtherProbeErrorsPropagate) {
  {
    std::ofstream garbage(FDir / "store.db", std::ios::binary);
    garbage << std::string(4096, 'x');
  }
  try {
    CreateEventStoreSchema(FConnector, "sqlite");
    FAIL() << "a file that is not a database was taken for an empty store";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.ErrorCode, 26) << e.Message;  // SQLITE_NOTADB
  } catch (const std::exception& e) {
    // Opening the connection may already refuse the file.
    EXPECT_NE(std::string(e.what()).find("not a database"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace qoro
