// The connector layer against the private MariaDB server (SOCI mysql).
#include "data_engine_checks.h"

namespace qoro {
namespace {

std::unique_ptr<TZeosMySQLServiceConnector> MySQLConnector(TDBConnectionPool* pool) {
  auto c = std::make_unique<TZeosMySQLServiceConnector>();
  c->DBDriverID = "mysql";
  c->DBCharSet = "UTF8";
  c->DBLocation =
      std::string(EnvOrNull("QORO_TEST_MYSQL_HOST")) + ":" + EnvOrNull("QORO_TEST_MYSQL_PORT");
  c->DBName = EnvOrNull("QORO_TEST_MYSQL_DATABASE");
  c->DBUserID = EnvOrNull("QORO_TEST_MYSQL_USER");
  c->DBPassword = EnvOrNull("QORO_TEST_MYSQL_PASSWORD");
  c->SetConnectionPool(pool);
  return c;
}

bool HaveMySQL() {
  for (const char* v : {"QORO_TEST_MYSQL_HOST", "QORO_TEST_MYSQL_PORT", "QORO_TEST_MYSQL_USER",
                        "QORO_TEST_MYSQL_PASSWORD", "QORO_TEST_MYSQL_DATABASE"})
    if (!EnvOrNull(v))
      return false;
  return true;
}

}  // namespace

TDataEngine DataEngine() {
  TDataEngine e;
  if (!HaveMySQL())
    e.SkipReason = "no MariaDB server (QORO_TEST_MYSQL_* not set)";
  e.Connector = [](TDBConnectionPool* pool) {
    return std::unique_ptr<TDatabaseServiceConnector>(MySQLConnector(pool));
  };
  e.CreateTable =
      "CREATE TABLE %T (GUID VARCHAR(36) NOT NULL PRIMARY KEY, Name VARCHAR(100) NOT NULL, "
      "Counter INTEGER, Data LONGTEXT, SentTime DATETIME(3), UNIQUE KEY uk_Name (Name)) "
      "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
  e.DropTable = "DROP TABLE IF EXISTS %T";
  e.DuplicateKeyCode = 1062;  // ER_DUP_ENTRY
  return e;
}

TEST_F(DataEngineTest, MySQLSessionIsReadCommitted) {
  auto c = FConnector->CreateConnection();
  auto rs = c->CreateDBRecordset("SELECT @@SESSION.tx_isolation");
  rs->Open();
  EXPECT_EQ(rs->Field(0).AsString(), "READ-COMMITTED");
  // The client library escapes quotes and backslashes.
  std::string tricky = "a'b\\c";
  rs = c->CreateDBRecordset("SELECT '" + c->EscapeString(tricky) + "'");
  rs->Open();
  EXPECT_EQ(rs->Field(0).AsString(), tricky);
}

TEST_F(DataEngineTest, MySQLThroughTheUnixSocket) {
  const char* socket = EnvOrNull("QORO_TEST_MYSQL_SOCKET");
  if (!socket)
    GTEST_SKIP() << "no socket";
  auto connector = MySQLConnector(&FPool);
  connector->DBLocation = "localhost";
  connector->UnixSocket = socket;
  auto c = connector->CreateConnection();
  auto rs = c->CreateDBRecordset("SELECT CURRENT_USER()");
  rs->Open();
  EXPECT_EQ(rs->Field(0).AsString().rfind("qoro@localhost", 0), 0u) << rs->Field(0).AsString();
}

TEST_F(DataEngineTest, MySQLWrongPasswordFailsWithoutShowingIt) {
  auto connector = MySQLConnector(&FPool);
  connector->DBPassword = "Wr0ng-Passw0rd";
  try {
    connector->CreateConnection();
    FAIL() << "no exception";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.ErrorCode, 1045) << e.Message;  // ER_ACCESS_DENIED_ERROR
    EXPECT_EQ(e.Message.find("Wr0ng-Passw0rd"), std::string::npos);
  }
  EXPECT_EQ(FPool.OpenCount(connector->ConnectParams()), 0);
  EXPECT_EQ(FLog.find("Wr0ng-Passw0rd"), std::string::npos);
}

TEST_F(DataEngineTest, MySQLDeadPooledConnectionFailsPing) {
  FPool.SetLimits(
      {.MaxConnections = 5, .WaitMs = 1000, .IdleCloseMs = 600000, .PingAfterIdleMs = 0});
  std::string id;
  {
    auto c = FConnector->CreateConnection();
    auto rs = c->CreateDBRecordset("SELECT CONNECTION_ID()");
    rs->Open();
    id = rs->Field(0).AsString();
  }
  {
    // Kill the idle pooled connection from a connection of another pool.
    TDBConnectionPool other;
    auto killer = MySQLConnector(&other);
    killer->CreateConnection()->CreateDBRecordset("KILL " + id)->Execute();
  }
  try {
    auto c = FConnector->CreateConnection();
    FAIL() << "no exception";
  } catch (const ETNLException& e) {
    EXPECT_EQ(e.Message, "Failed ping server");
  }
  // The dead connection is gone; the next one is fresh.
  auto c = FConnector->CreateConnection();
  auto rs = c->CreateDBRecordset("SELECT CONNECTION_ID()");
  rs->Open();
  EXPECT_NE(rs->Field(0).AsString(), id);
  EXPECT_EQ(FPool.OpenCount(FConnector->ConnectParams()), 1);
}

}  // namespace qoro
