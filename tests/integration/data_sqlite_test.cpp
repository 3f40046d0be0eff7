// The connector layer's engine checks on SQLite (no server needed).
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "data_engine_checks.h"

namespace qoro {
namespace {

std::filesystem::path DatabaseFolder() {
  static const std::filesystem::path dir = [] {
    auto d =
        std::filesystem::temp_directory_path() / ("qoro-data-sqlite-" + std::to_string(getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// Removes the folder when the test program ends.
class TFolderCleanup : public ::testing::Environment {
 public:
  void TearDown() override { std::filesystem::remove_all(DatabaseFolder()); }
};
const auto* const gvCleanup = ::testing::AddGlobalTestEnvironment(new TFolderCleanup);

std::unique_ptr<TSQLiteServiceConnector> GateTestConnector(TDBConnectionPool& pool,
                                                           int busy_timeout_ms) {
  auto c = std::make_unique<TSQLiteServiceConnector>();
  c->DBLocation = DatabaseFolder().string();
  c->DBName = "gate.db";
  c->BusyTimeoutMs = busy_timeout_ms;
  c->SetConnectionPool(&pool);
  return c;
}

}  // namespace

// Writers of one pool take turns at the write gate: a second transaction
// waits for the first to end instead of failing or polling, and gives up
// with SQLite's own SQLITE_BUSY when the turn does not come in time.
TEST(SQLiteWriteGate, TransactionsOfOnePoolTakeTurns) {
  TDBConnectionPool pool;
  auto connector = GateTestConnector(pool, 30000);
  connector->CreateConnection()
      ->CreateDBRecordset("CREATE TABLE IF NOT EXISTS gate (n INTEGER)")
      ->Execute();

  auto first = connector->CreateConnection();
  auto first_transaction = first->CreateDBTransaction();
  first_transaction->StartTransaction();
  first->CreateDBRecordset("INSERT INTO gate VALUES (1)")->Execute();

  std::atomic<bool> second_began{false};
  std::thread second_writer([&] {
    auto second = connector->CreateConnection();
    auto transaction = second->CreateDBTransaction();
    transaction->StartTransaction();
    second_began = true;
    second->CreateDBRecordset("INSERT INTO gate VALUES (2)")->Execute();
    transaction->Commit();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(second_began) << "the second writer began while the first held the gate";
  first_transaction->Commit();
  second_writer.join();
  EXPECT_TRUE(second_began);

  auto count = first->CreateDBRecordset("SELECT COUNT(*) AS N FROM gate");
  count->Open();
  EXPECT_EQ(count->FieldByName("N").AsInteger(), 2);

  // A turn that does not come within the busy timeout.
  auto impatient = GateTestConnector(pool, 50);
  auto holder = impatient->CreateConnection();
  auto held = holder->CreateDBTransaction();
  held->StartTransaction();
  std::thread waiter([&] {
    auto other = impatient->CreateConnection();
    try {
      other->CreateDBTransaction()->StartTransaction();
      ADD_FAILURE() << "no exception";
    } catch (const EDatabaseError& e) {
      EXPECT_EQ(e.ErrorCode, 5);  // SQLITE_BUSY
      EXPECT_EQ(e.Message, "database is locked");
    }
  });
  waiter.join();
  // A rolled-back transaction gives its turn back too.
  held->RollBack();
  auto next = impatient->CreateConnection();
  auto after = next->CreateDBTransaction();
  after->StartTransaction();
  after->Commit();
}

TDataEngine DataEngine() {
  TDataEngine e;
  e.Connector = [](TDBConnectionPool* pool) {
    auto c = std::make_unique<TSQLiteServiceConnector>();
    c->DBLocation = DatabaseFolder().string();
    c->DBName = "engine.db";
    c->SetConnectionPool(pool);
    return std::unique_ptr<TDatabaseServiceConnector>(std::move(c));
  };
  e.CreateTable =
      "CREATE TABLE %T (GUID VARCHAR(36) NOT NULL PRIMARY KEY, Name VARCHAR(100) NOT NULL "
      "UNIQUE, Counter INTEGER, Data TEXT, SentTime TEXT)";
  e.DropTable = "DROP TABLE IF EXISTS %T";
  e.DuplicateKeyCode = 19;  // SQLITE_CONSTRAINT
  return e;
}

}  // namespace qoro
