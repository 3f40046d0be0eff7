// The connector layer against a Firebird database file through the
// embedded engine (SOCI firebird).
#include <filesystem>

#include "data_engine_checks.h"

namespace qoro {

// Describes a Firebird database file to the shared checks and adds two tests of its own. The file
// comes from an environment variable; without it the tests skip. The added tests cover when a
// connection is really opened and which codes an error carries.
TDataEngine DataEngine() {
  TDataEngine e;
  const char* file = EnvOrNull("QORO_TEST_FIREBIRD_FILE");
  if (!file)
    e.SkipReason = "no Firebird database (QORO_TEST_FIREBIRD_FILE not set)";
  e.Connector = [](TDBConnectionPool* pool) {
    // Runs only after SetUp has seen no SkipReason, so the variable is known to be set.
    std::filesystem::path path(EnvOrNull("QORO_TEST_FIREBIRD_FILE"));
    auto c = std::make_unique<TIBOServiceConnector>();
    c->DBDriverID = "IBO-Firebird";
    c->DBCharSet = "UTF8";
    c->DBLocation = path.parent_path().string();
    c->DBName = path.filename().string();
    const char* user = EnvOrNull("QORO_TEST_FIREBIRD_USER");
    const char* password = EnvOrNull("QORO_TEST_FIREBIRD_PASSWORD");
    c->DBUserID = user ? user : "SYSDBA";
    c->DBPassword = password ? password : "masterkey";
    c->SetConnectionPool(pool);
    return std::unique_ptr<TDatabaseServiceConnector>(std::move(c));
  };
  e.CreateTable =
      "CREATE TABLE %T (GUID VARCHAR(36) NOT NULL PRIMARY KEY, Name VARCHAR(100) NOT NULL "
      "UNIQUE, Counter INTEGER, Data BLOB SUB_TYPE TEXT, SentTime TIMESTAMP)";
  // Fails when the table does not exist; the fixture ignores that.
  e.DropTable = "DROP TABLE %T";
  e.DuplicateKeyCode = -803;  // unique-key violation
  return e;
}

TEST_F(DataEngineTest, FirebirdConnectsOnFirstUse) {
  auto c = FConnector->CreateConnection();
  // Creating the object opens nothing yet; the Open below does.
  EXPECT_FALSE(c->Connected());
  auto rs = c->CreateDBRecordset("SELECT 1 AS One FROM RDB$DATABASE");
  rs->Open();
  EXPECT_TRUE(c->Connected());
  EXPECT_EQ(rs->FieldByName("one").AsInteger(), 1);
  c->SetConnected(false);
  EXPECT_FALSE(c->Connected());
}

TEST_F(DataEngineTest, FirebirdErrorsCarryTheGDSCode) {
  auto c = FConnector->CreateConnection();
  try {
    // The table exists but the column does not, so the error comes from the statement itself.
    c->CreateDBRecordset(Sql("SELECT NoSuchColumn FROM %T"))->Open();
    FAIL() << "no exception";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.ErrorCode, -206) << e.Message;  // column unknown
    EXPECT_NE(e.EngineCode, 0);
  }
}

}  // namespace qoro
