// The connector layer's engine checks on SQLite (no server needed).
#include <filesystem>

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

}  // namespace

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
