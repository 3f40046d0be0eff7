// The connector layer's engine checks on SQLite (no server needed).
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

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

// Processes that open a new store at the same moment (the children of a
// hosting server) each switch it to WAL. The switch needs the file's
// exclusive lock, and SQLite fails it at once, without waiting, for a
// connection that holds a shared lock while another waits for the
// exclusive one; every opener must still get its connection. Each
// connector has a pool of its own, so no write gate orders them: they
// meet only at the file's locks, as processes do.
TEST(SQLiteOpen, ConnectionsOpeningANewFileAtOnceAllGetWAL) {
  constexpr int cFiles = 20;
  constexpr int cOpeners = 8;
  for (int file = 0; file < cFiles; ++file) {
    const std::string name = "fresh" + std::to_string(file) + ".db";
    std::atomic<int> ready{0};
    std::atomic<int> opened{0};
    std::vector<std::string> failures(cOpeners);
    std::vector<std::thread> openers;
    for (int i = 0; i < cOpeners; ++i) {
      openers.emplace_back([&, i] {
        TDBConnectionPool pool;
        TSQLiteServiceConnector connector;
        connector.DBLocation = DatabaseFolder().string();
        connector.DBName = name;
        connector.SetConnectionPool(&pool);
        ++ready;
        while (ready.load() < cOpeners) {
        }
        try {
          auto connection = connector.CreateConnection();
          auto mode = connection->CreateDBRecordset("PRAGMA journal_mode");
          mode->Open();
          if (mode->Fields().at(0)->AsString() == "wal")
            ++opened;
          else
            failures[i] = "journal mode " + mode->Fields().at(0)->AsString();
        } catch (const std::exception& e) {
          failures[i] = e.what();
        }
      });
    }
    for (std::thread& opener : openers)
      opener.join();
    for (const std::string& failure : failures)
      EXPECT_EQ(failure, "") << name;
    ASSERT_EQ(opened.load(), cOpeners) << name;
  }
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
