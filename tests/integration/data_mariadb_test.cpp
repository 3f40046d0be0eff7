// The connector layer against the private MariaDB server (SOCI mysql).
#include <chrono>
#include <future>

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

// The server's id of the connection a connection object holds.
std::string ConnectionId(TDatabaseServiceConnection& c) {
  auto rs = c.CreateDBRecordset("SELECT CONNECTION_ID()");
  rs->Open();
  return rs->Field(0).AsString();
}

// Ends a connection on the server, as a restart of the server would, from a
// root session (through the socket) of a pool of its own.
void KillConnection(const std::string& id) {
  TDBConnectionPool other;
  auto root = MySQLConnector(&other);
  if (const char* socket = EnvOrNull("QORO_TEST_MYSQL_SOCKET")) {
    root->DBLocation = "";
    root->UnixSocket = socket;
    root->DBUserID = "root";
    root->DBPassword = "";
  }
  root->CreateConnection()->CreateDBRecordset("KILL CONNECTION " + id)->Execute();
}

// A pooled connection that the server ended while it was idle is weeded out
// by the ping before use: the caller gets a working one, not an error.
TEST_F(DataEngineTest, MySQLDeadIdleConnectionIsReplacedUnseen) {
  FPool.SetLimits(
      {.MaxConnections = 5, .WaitMs = 1000, .IdleCloseMs = 600000, .PingAfterIdleMs = 0});
  std::string first, second;
  {
    auto a = FConnector->CreateConnection();
    auto b = FConnector->CreateConnection();
    first = ConnectionId(*a);
    second = ConnectionId(*b);
  }
  KillConnection(first);
  KillConnection(second);
  auto c = FConnector->CreateConnection();
  const std::string id = ConnectionId(*c);
  EXPECT_NE(id, first);
  EXPECT_NE(id, second);
  EXPECT_EQ(FPool.OpenCount(FConnector->ConnectParams()), 1);
  EXPECT_NE(FLog.find("did not answer"), std::string::npos);
}

// A connection that the server ended while in use fails that use, and is
// not handed out again even when it would not be pinged (idle only
// briefly).
TEST_F(DataEngineTest, MySQLConnectionLostInUseIsNotPooledAgain) {
  FPool.SetLimits(
      {.MaxConnections = 5, .WaitMs = 1000, .IdleCloseMs = 600000, .PingAfterIdleMs = 600000});
  std::string id;
  {
    auto c = FConnector->CreateConnection();
    id = ConnectionId(*c);
    KillConnection(id);
    try {
      ConnectionId(*c);
      FAIL() << "no exception";
    } catch (const EDatabaseError& e) {
      EXPECT_TRUE(e.ConnectionLost) << e.Message;
    }
  }
  EXPECT_EQ(FPool.OpenCount(FConnector->ConnectParams()), 0);
  auto c = FConnector->CreateConnection();
  EXPECT_NE(ConnectionId(*c), id);
}

// The write combiner keeps its connection between groups; when the server
// ended it meanwhile, the next group runs on a new one instead of failing.
TEST_F(DataEngineTest, MySQLWriteCombinerReplacesALostConnection) {
  TTransactionCombiner combiner;
  std::string first;
  auto insert = [&](const std::string& name) {
    return [&, name](TDatabaseServiceConnection& c) {
      first = first.empty() ? ConnectionId(c) : first;
      c.CreateDBRecordset(
           Sql("INSERT INTO %T (GUID, Name) VALUES ('" + name + "', '" + name + "')"))
          ->Execute();
    };
  };
  combiner.Run(*FConnector, insert("before"));
  KillConnection(first);
  combiner.Run(*FConnector, insert("after"));
  EXPECT_NE(first, "");
  auto c = FConnector->CreateConnection();
  auto rs = c->CreateDBRecordset(Sql("SELECT COUNT(*) FROM %T"));
  rs->Open();
  EXPECT_EQ(rs->Field(0).AsInteger(), 2);
}

// With two lanes, a second group runs while the first is still open, on a
// connection of its own, and both commit. The first body waits for the
// second group to have written; with one lane it would wait in vain.
TEST_F(DataEngineTest, MySQLWriteCombinerRunsAGroupPerLaneAtOnce) {
  TTransactionCombiner combiner(2);
  std::promise<std::string> second_ran;
  std::future<std::string> second_connection = second_ran.get_future();
  std::string first_connection;
  bool saw_second = false;
  auto insert = [&](TDatabaseServiceConnection& c, const std::string& name) {
    c.CreateDBRecordset(Sql("INSERT INTO %T (GUID, Name) VALUES ('" + name + "', '" + name + "')"))
        ->Execute();
  };
  std::thread first([&] {
    combiner.Run(*FConnector, [&](TDatabaseServiceConnection& c) {
      first_connection = ConnectionId(c);
      insert(c, "first");
      saw_second =
          second_connection.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    });
  });
  combiner.Run(*FConnector, [&](TDatabaseServiceConnection& c) {
    insert(c, "second");
    second_ran.set_value(ConnectionId(c));
  });
  first.join();
  EXPECT_TRUE(saw_second);
  EXPECT_NE(second_connection.get(), first_connection);
  auto c = FConnector->CreateConnection();
  auto rs = c->CreateDBRecordset(Sql("SELECT COUNT(*) FROM %T"));
  rs->Open();
  EXPECT_EQ(rs->Field(0).AsInteger(), 2);
}

// Waiting on the server is bounded. A statement that waits for a table
// another session has locked fails with the lock wait timeout (1205) after
// LockWaitTimeoutSeconds; one whose reply does not come within
// ReadTimeoutSeconds fails as a lost connection. Both well before the
// server would have answered.
TEST_F(DataEngineTest, MySQLWaitsOnTheServerAreBounded) {
  auto bounded = MySQLConnector(&FPool);
  bounded->LockWaitTimeoutSeconds = 1;
  bounded->ReadTimeoutSeconds = 2;
  auto holder = FConnector->CreateConnection();
  holder->CreateDBRecordset(Sql("LOCK TABLES %T WRITE"))->Execute();
  auto waits = [&](const std::string& sql) {
    auto c = bounded->CreateConnection();
    const auto start = std::chrono::steady_clock::now();
    try {
      c->CreateDBRecordset(sql)->Open();
      ADD_FAILURE() << sql << ": no error";
    } catch (const EDatabaseError& e) {
      const auto waited = std::chrono::steady_clock::now() - start;
      EXPECT_LT(waited, std::chrono::seconds(8)) << sql;
      return e;
    }
    return EDatabaseError("none", 0, dbMySQL);
  };
  const EDatabaseError locked = waits(Sql("SELECT COUNT(*) FROM %T"));
  EXPECT_EQ(locked.ErrorCode, 1205) << locked.Message;  // ER_LOCK_WAIT_TIMEOUT
  holder->CreateDBRecordset("UNLOCK TABLES")->Execute();
  const EDatabaseError silent = waits("SELECT SLEEP(20)");
  EXPECT_TRUE(silent.ConnectionLost) << silent.ErrorCode << " " << silent.Message;
}

}  // namespace qoro
