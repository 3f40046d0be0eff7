// The ODBC code path (the SQL Server and Oracle connectors) against the
// private MariaDB server through MariaDB's ODBC driver.
#include <soci/soci.h>

#include <chrono>

#include "data/db_connection.h"
#include "data/db_engine.h"
#include "data_engine_checks.h"
#include "service/account_isolation.h"
#include "service/dialects/oracle_manager.h"
#include "service/event_store_schema.h"
#include "service/sql_statements.h"

namespace qoro {
namespace {

bool HaveODBC() {
  for (const char* v :
       {"QORO_TEST_ODBC_DRIVER", "QORO_TEST_MYSQL_HOST", "QORO_TEST_MYSQL_PORT",
        "QORO_TEST_MYSQL_USER", "QORO_TEST_MYSQL_PASSWORD", "QORO_TEST_MYSQL_DATABASE"})
    if (!EnvOrNull(v))
      return false;
  return true;
}

std::string Server() {
  return std::string(EnvOrNull("QORO_TEST_MYSQL_HOST")) + ":" + EnvOrNull("QORO_TEST_MYSQL_PORT");
}

std::unique_ptr<TZeosMSSQLServiceConnector> MSSQLConnector() {
  auto c = std::make_unique<TZeosMSSQLServiceConnector>();
  c->DBCharSet = "UTF8";
  c->ODBCDriver = EnvOrNull("QORO_TEST_ODBC_DRIVER");
  c->DBLocation = Server();
  c->DBName = EnvOrNull("QORO_TEST_MYSQL_DATABASE");
  c->DBUserID = EnvOrNull("QORO_TEST_MYSQL_USER");
  c->DBPassword = EnvOrNull("QORO_TEST_MYSQL_PASSWORD");
  return c;
}

std::string ConnectionId(TDatabaseServiceConnection& c) {
  auto rs = c.CreateDBRecordset("SELECT CONNECTION_ID()");
  rs->Open();
  return rs->Field(0).AsString();
}

}  // namespace

// The engine checks run on the SQL Server connector: a new driver connection
// for every connection object.
TDataEngine DataEngine() {
  TDataEngine e;
  if (!HaveODBC())
    e.SkipReason = "no ODBC driver or MariaDB server";
  e.Connector = [](TDBConnectionPool*) {
    return std::unique_ptr<TDatabaseServiceConnector>(MSSQLConnector());
  };
  e.CreateTable =
      "CREATE TABLE %T (GUID VARCHAR(36) NOT NULL PRIMARY KEY, Name VARCHAR(100) NOT NULL, "
      "Counter INTEGER, Data MEDIUMTEXT, SentTime DATETIME, UNIQUE KEY uk_Name (Name)) "
      "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
  e.DropTable = "DROP TABLE IF EXISTS %T";
  e.DuplicateKeyCode = 1062;
  e.DuplicateSQLState = "23000";
  e.Pooled = false;
  return e;
}

TEST_F(DataEngineTest, ODBCSQLServerConnectionsAreNotPooled) {
  std::string first;
  {
    auto c = FConnector->CreateConnection();
    first = ConnectionId(*c);
  }
  auto c = FConnector->CreateConnection();
  EXPECT_NE(ConnectionId(*c), first);
  // The freed connection is closed on the server.
  auto rs =
      c->CreateDBRecordset("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = :Id");
  rs->Prepare();
  rs->ParamByName("Id").SetAsString(first);
  rs->Open();
  EXPECT_EQ(rs->Field(0).AsInteger(), 0);
}

TEST_F(DataEngineTest, ODBCOracleConnectionsArePooled) {
  TZeosOracleServiceConnector oracle;
  // The Oracle form of the string names no server; MariaDB's driver needs
  // one, so this test gives the whole string as DBConnectionString.
  oracle.DBConnectionString = BuildODBCConnectionString(
      EnvOrNull("QORO_TEST_ODBC_DRIVER"), Server(), EnvOrNull("QORO_TEST_MYSQL_DATABASE"),
      EnvOrNull("QORO_TEST_MYSQL_USER"), EnvOrNull("QORO_TEST_MYSQL_PASSWORD"));
  oracle.SetConnectionPool(&FPool);
  std::string first;
  {
    auto c = oracle.CreateConnection();
    first = ConnectionId(*c);
  }
  auto c = oracle.CreateConnection();
  EXPECT_EQ(ConnectionId(*c), first);
  auto rs = c->CreateDBRecordset("SELECT @@SESSION.tx_isolation");
  rs->Open();
  EXPECT_EQ(rs->Field(0).AsString(), "READ-COMMITTED");
}

// The Oracle dialect's payload through the ODBC path: the event table of
// schema/oracle.sql (Data a CLOB) made by MariaDB in its Oracle mode, the
// Oracle text of statement 7 and the column list of statement 12, and the
// payload set as the queue manager sets it for Oracle. Every text comes
// back as it was posted, not as hex.
TEST_F(DataEngineTest, ODBCOraclePayloadsKeepTheirText) {
  TZeosOracleServiceConnector oracle;
  oracle.DBConnectionString = BuildODBCConnectionString(
      EnvOrNull("QORO_TEST_ODBC_DRIVER"), Server(), EnvOrNull("QORO_TEST_MYSQL_DATABASE"),
      EnvOrNull("QORO_TEST_MYSQL_USER"), EnvOrNull("QORO_TEST_MYSQL_PASSWORD"));
  TDBConnectionPool pool;
  oracle.SetConnectionPool(&pool);
  auto c = oracle.CreateConnection();
  c->CreateDBRecordset("SET SESSION sql_mode = 'ORACLE'")->Execute();
  const std::string table = FTable + "_e";
  auto named = [&table](std::string sql) { return Replace(sql, "tbl_Event", table); };

  std::string ddl;
  for (const std::string& statement : EventStoreSchemaStatements("oracle"))
    if (statement.rfind("CREATE TABLE tbl_Event", 0) == 0)
      ddl = statement;
  ASSERT_NE(ddl.find("Data CLOB"), std::string::npos) << ddl;
  c->CreateDBRecordset("DROP TABLE IF EXISTS " + table)->Execute();
  c->CreateDBRecordset(named(ddl))->Execute();

  TQoroManagerOracle dialect;
  const std::vector<std::string> payloads = {"plain", "{\"json\": [1, 2]}",
                                             "\xC3\xBC"
                                             "n\xC3\xAF"
                                             "c\xC3\xB6"
                                             "d\xC3\xA9 'quote' \\ back",
                                             "0123456789ABCDEF",
                                             std::string(100000, 'y') + "\xE2\x9C\x93"};
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    auto insert = c->CreateDBRecordset(named(dialect.GetSql(cSqlPostEvent)));
    insert->Prepare();
    insert->ParamByName("GUID").SetAsString("G" + std::to_string(i));
    insert->ParamByName("ChannelGUID").SetAsString("C");
    insert->ParamByName("ListenerGUID").SetAsString("L");
    insert->ParamByName("DelayInterval").SetAsInteger(0);
    insert->ParamByName("Data").SetAsBlobFromString(payloads[i]);
    insert->Execute();
  }
  auto read = c->CreateDBRecordset(
      named("SELECT E.GUID, E.CHANNELGUID, E.LISTENERGUID, E.SENTTIME, E.DELAYINTERVAL, "
            "E.PROCESSED, E.LOCKTIME, E.LOCKBY, E.DATA FROM tbl_Event E ORDER BY E.GUID"));
  read->Open();
  for (std::size_t i = 0; i < payloads.size(); ++i, read->Next()) {
    ASSERT_FALSE(read->Eof());
    EXPECT_EQ(read->FieldByName("Data").AsString(), payloads[i]) << i;
    EXPECT_EQ(read->FieldByName("Processed").AsInteger(), 0);
  }
  c->CreateDBRecordset("DROP TABLE " + table)->Execute();
}

// The statements of account isolation through the ODBC path (the SQL Server
// connector): bound names and GUIDs, and the NULL owner of a LEFT JOIN, on
// the event store of the MariaDB server.
TEST_F(DataEngineTest, ODBCAccountIsolationKeepsAccountsApart) {
  std::shared_ptr<TDatabaseServiceConnector> connector = MSSQLConnector();
  CreateEventStoreSchema(*connector, "mysql");
  EnsureEventStoreTable(*connector, "mysql", cOwnerTableName);
  {
    auto c = connector->CreateConnection();
    for (const char* table :
         {"tbl_Event", "tbl_Subscription", "tbl_Listener", "tbl_Channel", "tbl_Owner"})
      c->CreateDBRecordset(std::string("DELETE FROM ") + table)->Execute();
    c->CreateDBRecordset(
         "INSERT INTO tbl_Listener(GUID, Name) VALUES ('L-OLD', 'old'), ('L-SYS', "
         "'SystemListener')")
        ->Execute();
  }
  TAccountIsolation a(connector, "ACC-A", "");
  TAccountIsolation b(connector, "ACC-B", "");
  a.RegisterChannel("orders");
  a.RegisterListener("billing");
  a.RegisterListener("billing");
  EXPECT_TRUE(a.HasChannel("orders"));
  EXPECT_FALSE(b.HasChannel("orders"));
  EXPECT_FALSE(a.HasListener("old"));  // no owner, no ownerless account
  EXPECT_TRUE(TAccountIsolation(connector, "ACC-B", "ACC-B").HasListener("old"));
  EXPECT_FALSE(TAccountIsolation(connector, "ACC-B", "ACC-B").HasListener("SystemListener"));
  try {
    b.RegisterListener("billing");
    ADD_FAILURE() << "no exception";
  } catch (const ETNLException& e) {
    EXPECT_EQ(e.Message, "Unknown listener 'billing'");
  }
  {
    auto c = connector->CreateConnection();
    c->CreateDBRecordset(
         "INSERT INTO tbl_Event(GUID, ChannelGUID, ListenerGUID, SentTime, Processed, Data) "
         "SELECT 'E-1', C.GUID, L.GUID, UTC_TIMESTAMP(), 0, 'x' FROM tbl_Channel C, tbl_Listener "
         "L WHERE C.Name = 'orders' AND L.Name = 'billing'")
        ->Execute();
  }
  EXPECT_EQ(a.EventsOfAccount({"E-1", "e-1", "E-2"}), (std::vector<std::string>{"E-1", "e-1"}));
  EXPECT_TRUE(b.EventsOfAccount({"E-1"}).empty());
  auto c = connector->CreateConnection();
  auto owners = c->CreateDBRecordset("SELECT COUNT(*) FROM tbl_Owner WHERE AccountID = 'ACC-A'");
  owners->Open();
  EXPECT_EQ(owners->Field(0).AsInteger(), 2);
}

TEST_F(DataEngineTest, ODBCWrongPasswordFailsWithoutShowingIt) {
  auto connector = MSSQLConnector();
  connector->DBPassword = "Wr0ng-Passw0rd";
  try {
    connector->CreateConnection();
    FAIL() << "no exception";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.ErrorCode, 1045) << e.Message;
    EXPECT_EQ(e.Message.find("Wr0ng-Passw0rd"), std::string::npos);
  }
  EXPECT_EQ(FLog.find("Wr0ng-Passw0rd"), std::string::npos);
}

}  // namespace qoro

namespace qoro {

// Which statement bounds the lock waits of a session, by the server the
// driver names.
TEST(ODBCLockWaitTest, EachServerGetsItsOwnSetting) {
  EXPECT_EQ(ODBCLockWaitStatement("Microsoft SQL Server", 60), "SET LOCK_TIMEOUT 60000");
  EXPECT_EQ(ODBCLockWaitStatement("MariaDB", 60), "SET SESSION lock_wait_timeout = 60");
  EXPECT_EQ(ODBCLockWaitStatement("MySQL", 5), "SET SESSION lock_wait_timeout = 5");
  EXPECT_EQ(ODBCLockWaitStatement("Oracle", 60), "");
  EXPECT_EQ(ODBCLockWaitStatement("mariadb", 0), "SET SESSION lock_wait_timeout = 1");
}

// A statement that waits for a table another session holds (a stalled
// one, whose holder never lets go) fails with the lock wait timeout after
// LockWaitTimeoutSeconds, not after the server's default of a year.
TEST_F(DataEngineTest, ODBCLockWaitsAreBounded) {
  auto bounded = MSSQLConnector();
  bounded->LockWaitTimeoutSeconds = 1;
  auto waiter = bounded->CreateConnection();
  auto holder = FConnector->CreateConnection();
  holder->CreateDBRecordset(Sql("LOCK TABLES %T WRITE"))->Execute();
  const auto start = std::chrono::steady_clock::now();
  std::int32_t code = 0;
  try {
    waiter->CreateDBRecordset(Sql("SELECT COUNT(*) FROM %T"))->Open();
  } catch (const EDatabaseError& e) {
    code = e.ErrorCode;
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  holder->CreateDBRecordset("UNLOCK TABLES")->Execute();
  EXPECT_EQ(code, 1205);  // ER_LOCK_WAIT_TIMEOUT
  EXPECT_LT(waited, std::chrono::seconds(10));
}

// A statement behind a row lock that another session's stalled transaction
// holds waits for the server's row-lock bound (50 s), which MariaDB's driver
// does not cut short for the query time-out: the watchdog cancels it at the
// read time-out with a clear error.
TEST_F(DataEngineTest, ODBCStatementsPastTheReadTimeOutAreCancelled) {
  auto bounded = MSSQLConnector();
  bounded->ReadTimeoutSeconds = 1;
  auto holder = FConnector->CreateConnection();
  Insert(*holder, "g1", "n1");
  auto stalled = holder->CreateDBTransaction();
  stalled->StartTransaction();
  holder->CreateDBRecordset(Sql("UPDATE %T SET Counter = 1 WHERE GUID = 'g1'"))->Execute();
  auto waiter = bounded->CreateConnection();
  double seconds = 0;
  const std::string error = ErrorOf(
      [&] {
        waiter->CreateDBRecordset(Sql("UPDATE %T SET Counter = 2 WHERE GUID = 'g1'"))->Execute();
      },
      seconds);
  stalled->RollBack();
  EXPECT_NE(error.find("ran longer than the read time-out of 1 s"), std::string::npos) << error;
  EXPECT_LT(seconds, 10);
  // The connection serves the next statement.
  auto rs = waiter->CreateDBRecordset(Sql("SELECT Counter FROM %T WHERE GUID = 'g1'"));
  rs->Open();
  EXPECT_EQ(rs->Field(0).AsInteger(), 0);
}

// The watchdog's SQLCancel may reach a statement just after it ended (it then
// closes the statement's cursor): the statement's count of changed rows
// still reads, and the connection serves the next statement.
TEST_F(DataEngineTest, ODBCACancelThatComesTooLateFailsNothing) {
  auto connection = FConnector->CreateConnection();
  Insert(*connection, "g1", "n1");
  TDBConnection& db = connection->DriverConnection();
  soci::statement update = (db.Session().prepare << Sql("UPDATE %T SET Counter = 3"));
  update.execute(true);
  db.Engine().StatementCanceller(db.Session(), update, 1)();
  EXPECT_EQ(update.get_affected_rows(), 1);
  auto rs = connection->CreateDBRecordset(Sql("SELECT Counter FROM %T WHERE GUID = 'g1'"));
  rs->Open();
  EXPECT_EQ(rs->Field(0).AsInteger(), 3);
}

// A server that takes the connection and never answers: connecting gives up
// after the connect time-out.
TEST_F(DataEngineTest, ODBCConnectingToASilentServerGivesUp) {
  TSilentListener silent;
  auto connector = MSSQLConnector();
  connector->DBLocation = "127.0.0.1:" + std::to_string(silent.Port());
  connector->ConnectTimeoutSeconds = 1;
  double seconds = 0;
  const std::string error = ErrorOf(
      [&] { connector->CreateConnection()->CreateDBRecordset("SELECT 1")->Open(); }, seconds);
  EXPECT_NE(error.find("took longer than the connect time-out of 1 s"), std::string::npos) << error;
  EXPECT_LT(seconds, 10);
}

}  // namespace qoro
