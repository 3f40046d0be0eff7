// The connector layer against a Firebird database file through the
// embedded engine (SOCI firebird).
#include <filesystem>

#include <soci/soci.h>

#include "data/connection_pool.h"
#include "data/db_connection.h"
#include "data/db_engine.h"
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

// The bounds on waiting, against the test script's Firebird server (in its
// server form: a connection over TCP).
class FirebirdServerBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!EnvOrNull("QORO_TEST_FBSERVER_DATABASE"))
      GTEST_SKIP() << "no Firebird server (QORO_TEST_FBSERVER_DATABASE not set)";
    FTable = "QORO_WD_" + std::to_string(getpid());
    Run("CREATE TABLE " + FTable + " (ID INTEGER NOT NULL PRIMARY KEY, N INTEGER)");
    Run("INSERT INTO " + FTable + " (ID, N) VALUES (1, 0)");
  }
  void TearDown() override {
    if (!FTable.empty())
      Run("DROP TABLE " + FTable);
  }
  std::unique_ptr<TIBOServiceConnector> Connector() {
    auto c = std::make_unique<TIBOServiceConnector>();
    c->DBDriverID = "IBO-Firebird";
    c->DBCharSet = "UTF8";
    c->DBConnectionString = EnvOrNull("QORO_TEST_FBSERVER_DATABASE");
    c->DBUserID = EnvOrNull("QORO_TEST_FBSERVER_USER");
    c->DBPassword = EnvOrNull("QORO_TEST_FBSERVER_PASSWORD");
    c->SetConnectionPool(&FPool);
    return c;
  }
  void Run(const std::string& sql) {
    Connector()->CreateConnection()->CreateDBRecordset(sql)->Execute();
  }

  TDBConnectionPool FPool;
  std::string FTable;
};

// A reader behind another connection's stalled transaction, with a lock
// wait longer than its read time-out: the watchdog cancels the statement at
// the read time-out, with a clear error, and the connection goes on serving.
TEST_F(FirebirdServerBoundsTest, AStatementPastTheReadTimeOutIsCancelled) {
  auto holder_connector = Connector();
  auto holder = holder_connector->CreateConnection();
  auto stalled = holder->CreateDBTransaction();
  stalled->StartTransaction();
  holder->CreateDBRecordset("UPDATE " + FTable + " SET N = 1 WHERE ID = 1")->Execute();
  auto bounded = Connector();
  bounded->LockWaitTimeoutSeconds = 60;
  bounded->ReadTimeoutSeconds = 1;
  auto reader = bounded->CreateConnection();
  double seconds = 0;
  const std::string error = ErrorOf(
      [&] { reader->CreateDBRecordset("UPDATE " + FTable + " SET N = 2 WHERE ID = 1")->Execute(); },
      seconds);
  stalled->RollBack();
  EXPECT_NE(error.find("ran longer than the read time-out of 1 s"), std::string::npos) << error;
  EXPECT_LT(seconds, 10);
  auto rs = reader->CreateDBRecordset("SELECT N FROM " + FTable + " WHERE ID = 1");
  rs->Open();
  EXPECT_EQ(rs->Field(0).AsInteger(), 0);
}

// The watchdog's cancel may reach the attachment just after its statement
// ended: it must leave nothing pending that would fail the next call (the
// statement's commit).
TEST_F(FirebirdServerBoundsTest, ACancelThatComesTooLateFailsNothing) {
  auto connector = Connector();
  auto connection = connector->CreateConnection();
  auto select = [&] { connection->CreateDBRecordset("SELECT 1 FROM RDB$DATABASE")->Open(); };
  select();
  TDBConnection& db = connection->DriverConnection();
  soci::statement idle(db.Session());
  db.Engine().StatementCanceller(db.Session(), idle, 1)();
  double seconds = 0;
  EXPECT_EQ(ErrorOf(select, seconds), "");
  auto write = connection->CreateDBRecordset("UPDATE " + FTable + " SET N = 5 WHERE ID = 1");
  db.Engine().StatementCanceller(db.Session(), idle, 1)();
  EXPECT_EQ(ErrorOf([&] { write->Execute(); }, seconds), "");
  EXPECT_EQ(write->RowsAffected(), 1);
}

// A server that takes the connection and never answers: connecting gives up
// after the connect time-out.
TEST_F(FirebirdServerBoundsTest, ConnectingToASilentServerGivesUp) {
  TSilentListener silent;
  auto connector = Connector();
  connector->DBConnectionString = "127.0.0.1/" + std::to_string(silent.Port()) + ":/none.fdb";
  connector->ConnectTimeoutSeconds = 1;
  double seconds = 0;
  const std::string error = ErrorOf(
      [&] {
        connector->CreateConnection()->CreateDBRecordset("SELECT 1 FROM RDB$DATABASE")->Open();
      },
      seconds);
  EXPECT_NE(error.find("took longer than the connect time-out of 1 s"), std::string::npos) << error;
  EXPECT_LT(seconds, 10);
}

}  // namespace qoro
