// The connector layer against the private PostgreSQL server (SOCI
// postgresql): the common checks, then what is particular to PostgreSQL:
// locations, session settings, bounded waits and how a lost connection is
// reported inside and outside a transaction.
#include <chrono>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "data/engines/postgresql_engine.h"
#include "data/engines/postgresql_listener.h"
#include "data_engine_checks.h"

namespace qoro {
namespace {

bool HavePostgreSQL() {
  for (const char* v : {"QORO_TEST_PG_HOST", "QORO_TEST_PG_PORT", "QORO_TEST_PG_USER",
                        "QORO_TEST_PG_PASSWORD", "QORO_TEST_PG_DATABASE"})
    if (!EnvOrNull(v))
      return false;
  return true;
}

std::unique_ptr<TPostgreSQLServiceConnector> PostgreSQLConnector(TDBConnectionPool* pool) {
  auto c = std::make_unique<TPostgreSQLServiceConnector>();
  c->DBDriverID = "postgresql";
  c->DBLocation =
      std::string(EnvOrNull("QORO_TEST_PG_HOST")) + ":" + EnvOrNull("QORO_TEST_PG_PORT");
  c->DBName = EnvOrNull("QORO_TEST_PG_DATABASE");
  c->DBUserID = EnvOrNull("QORO_TEST_PG_USER");
  c->DBPassword = EnvOrNull("QORO_TEST_PG_PASSWORD");
  c->SetConnectionPool(pool);
  return c;
}

std::string Scalar(TDatabaseServiceConnection& c, const std::string& sql) {
  auto rs = c.CreateDBRecordset(sql);
  rs->Open();
  return rs->Field(0).AsString();
}

// Ends the server session of `c` from a connection of another pool, as a
// server restart or a network fault would.
void TerminateSession(TDatabaseServiceConnection& c) {
  const std::string pid = Scalar(c, "SELECT pg_backend_pid()");
  TDBConnectionPool other;
  auto connector = PostgreSQLConnector(&other);
  auto admin = connector->CreateConnection();
  EXPECT_EQ(
      Scalar(*admin, "SELECT CASE WHEN pg_terminate_backend(" + pid + ", 5000) THEN 1 ELSE 0 END"),
      "1");
}

}  // namespace

TDataEngine DataEngine() {
  TDataEngine e;
  if (!HavePostgreSQL())
    e.SkipReason = "no PostgreSQL server (QORO_TEST_PG_* not set)";
  e.Connector = [](TDBConnectionPool* pool) {
    return std::unique_ptr<TDatabaseServiceConnector>(PostgreSQLConnector(pool));
  };
  e.CreateTable =
      "CREATE TABLE %T (GUID VARCHAR(36) NOT NULL PRIMARY KEY, Name VARCHAR(100) NOT NULL, "
      "Counter INTEGER, Data TEXT, SentTime TIMESTAMP(3), CONSTRAINT uk_%T_Name UNIQUE (Name))";
  e.DropTable = "DROP TABLE IF EXISTS %T";
  e.DuplicateSQLState = "23505";  // unique_violation
  e.TransactionGoesOnAfterError = false;
  return e;
}

// DBLocation as libpq's host and port lists.
TEST(PostgreSQLLocations, SplitIntoHostAndPortLists) {
  struct TCase {
    const char* Location;
    const char* Hosts;
    const char* Ports;
  };
  const TCase cases[] = {
      {"", "", ""},
      {"db1", "db1", ""},
      {"db1:5433", "db1", "5433"},
      {"/run/postgresql", "/run/postgresql", ""},
      {"/tmp/pg sock:6000", "/tmp/pg sock", "6000"},
      {"[::1]:5433", "::1", "5433"},
      {"::1", "::1", ""},
      {"db1:5433, db2", "db1,db2", "5433,"},
      {"db1,db2:5434,[fe80::1]:5435", "db1,db2,fe80::1", ",5434,5435"},
  };
  for (const TCase& c : cases) {
    std::string hosts, ports;
    SplitPostgreSQLLocations(c.Location, hosts, ports);
    EXPECT_EQ(hosts, c.Hosts) << c.Location;
    EXPECT_EQ(ports, c.Ports) << c.Location;
  }
}

// Sessions run at read-committed isolation in UTC with standard strings,
// and escaping keeps quotes and backslashes as they are.
TEST_F(DataEngineTest, PostgreSQLSessionSettings) {
  auto c = FConnector->CreateConnection();
  EXPECT_EQ(Scalar(*c, "SELECT current_setting('transaction_isolation')"), "read committed");
  EXPECT_EQ(Scalar(*c, "SELECT current_setting('TimeZone')"), "UTC");
  EXPECT_EQ(Scalar(*c, "SELECT current_setting('statement_timeout')"), "2min");
  EXPECT_EQ(Scalar(*c, "SELECT current_setting('lock_timeout')"), "1min");
  const std::string tricky = "a'b\\c";
  EXPECT_EQ(Scalar(*c, "SELECT '" + c->EscapeString(tricky) + "'"), tricky);
}

// Several locations: a new connection goes to the one that takes writes,
// whichever comes first (here the replica, which refuses them); Options
// win over the engine's own settings; a socket folder is a location.
TEST_F(DataEngineTest, PostgreSQLLocationsAndOptions) {
  const char* replica = EnvOrNull("QORO_TEST_PG_REPLICA_PORT");
  const char* socket = EnvOrNull("QORO_TEST_PG_SOCKET_DIR");
  if (!replica || !socket)
    GTEST_SKIP() << "no replica or socket folder";
  auto both = PostgreSQLConnector(&FPool);
  both->DBLocation = std::string("127.0.0.1:") + replica + "," + FConnector->DBLocation;
  auto c = both->CreateConnection();
  EXPECT_EQ(Scalar(*c, "SELECT CASE WHEN pg_is_in_recovery() THEN 1 ELSE 0 END"), "0");

  auto through_socket = PostgreSQLConnector(&FPool);
  through_socket->DBLocation = std::string(socket) + ":" + EnvOrNull("QORO_TEST_PG_PORT");
  through_socket->Options = "application_name='qoro options'";
  auto s = through_socket->CreateConnection();
  EXPECT_EQ(Scalar(*s, "SELECT current_setting('application_name')"), "qoro options");
  EXPECT_EQ(Scalar(*s, "SELECT COALESCE(CAST(inet_client_addr() AS TEXT), 'socket')"), "socket");
}

TEST_F(DataEngineTest, PostgreSQLWrongPasswordFailsWithoutShowingIt) {
  auto connector = PostgreSQLConnector(&FPool);
  connector->DBPassword = "Wr0ng-Passw0rd";
  try {
    connector->CreateConnection();
    FAIL() << "no exception";
  } catch (const EDatabaseError& e) {
    // libpq gives no state for a failed connection: it is 08001.
    EXPECT_EQ(e.SQLState, "08001") << e.Message;
    EXPECT_NE(e.Message.find("password authentication failed"), std::string::npos) << e.Message;
    EXPECT_EQ(e.Message.find("Wr0ng-Passw0rd"), std::string::npos);
  }
  EXPECT_EQ(FPool.OpenCount(connector->ConnectParams()), 0);
  EXPECT_EQ(FLog.find("Wr0ng-Passw0rd"), std::string::npos);
}

// A row lock not had within LockWaitTimeoutSeconds fails with 55P03, which
// callers run again once; a statement running longer than
// ReadTimeoutSeconds is cancelled by the server.
TEST_F(DataEngineTest, PostgreSQLWaitsOnTheServerAreBounded) {
  auto bounded = PostgreSQLConnector(&FPool);
  bounded->LockWaitTimeoutSeconds = 1;
  bounded->ReadTimeoutSeconds = 2;
  auto holder = FConnector->CreateConnection();
  Insert(*holder, "G1", "one");
  auto hold = holder->CreateDBTransaction();
  hold->StartTransaction();
  holder->CreateDBRecordset(Sql("UPDATE %T SET Counter = 1 WHERE GUID = 'G1'"))->Execute();
  auto waits = [&](const std::string& sql) {
    auto c = bounded->CreateConnection();
    const auto start = std::chrono::steady_clock::now();
    try {
      c->CreateDBRecordset(sql)->Execute();
      ADD_FAILURE() << sql << ": no error";
    } catch (const EDatabaseError& e) {
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8)) << sql;
      return e;
    }
    return EDatabaseError("none", 0, dbPostgreSQL);
  };
  const EDatabaseError locked = waits(Sql("UPDATE %T SET Counter = 2 WHERE GUID = 'G1'"));
  EXPECT_EQ(locked.SQLState, "55P03") << locked.Message;
  EXPECT_EQ(TransientErrorOf(locked, dsPostgreSQL), teLockWaitTimeout);
  hold->RollBack();
  const EDatabaseError slow = waits("SELECT pg_sleep(20)");
  EXPECT_EQ(slow.SQLState, "57014") << slow.Message;  // query_canceled
}

// A connection lost inside a transaction before its commit was sent: the
// server rolled the transaction back, so it is safe to run again (a
// conflict). Lost while committing, the outcome is unknown: not transient.
// Lost outside a transaction: not transient either. The connection is not
// pooled again.
TEST_F(DataEngineTest, PostgreSQLLostConnectionsSayWhetherTheWorkMayRunAgain) {
  const auto failure = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const EDatabaseError& e) {
      return e;
    }
    ADD_FAILURE() << "no exception";
    return EDatabaseError("none", 0, dbPostgreSQL);
  };
  {
    auto c = FConnector->CreateConnection();
    auto t = c->CreateDBTransaction();
    t->StartTransaction();
    Insert(*c, "G1", "one");
    TerminateSession(*c);
    const EDatabaseError e = failure([&] { Insert(*c, "G2", "two"); });
    EXPECT_TRUE(e.ConnectionLost) << e.Message;
    EXPECT_TRUE(e.LostBeforeCommit) << e.Message;
    EXPECT_EQ(TransientErrorOf(e, dsPostgreSQL), teConflict);
  }
  {
    auto c = FConnector->CreateConnection();
    auto t = c->CreateDBTransaction();
    t->StartTransaction();
    Insert(*c, "G3", "three");
    TerminateSession(*c);
    const EDatabaseError e = failure([&] { t->Commit(); });
    EXPECT_TRUE(e.ConnectionLost) << e.Message;
    EXPECT_FALSE(e.LostBeforeCommit) << e.Message;
    EXPECT_EQ(TransientErrorOf(e, dsPostgreSQL), teNone);
  }
  {
    auto c = FConnector->CreateConnection();
    TerminateSession(*c);
    const EDatabaseError e = failure([&] { Insert(*c, "G4", "four"); });
    EXPECT_TRUE(e.ConnectionLost) << e.Message;
    EXPECT_FALSE(e.LostBeforeCommit) << e.Message;
    EXPECT_EQ(TransientErrorOf(e, dsPostgreSQL), teNone);
  }
  EXPECT_EQ(FPool.OpenCount(FConnector->ConnectParams()), 0);
  EXPECT_EQ(Count(), 0);
}

}  // namespace qoro

// ---------------------------------------------------------------------------
// The listening connection (TPostgreSQLListener): notices between two
// listeners on one server, the sender's own left out, Announce folded but
// never lost, and a connection ended from outside made again.
namespace qoro {
namespace {

class PostgreSQLListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HavePostgreSQL())
      GTEST_SKIP() << "no PostgreSQL server (QORO_TEST_PG_* not set)";
  }

  struct TCounted {
    std::atomic<int> Calls{0};
    std::unique_ptr<TPostgreSQLListener> Listener;
  };

  void Start(TCounted& counted, const std::string& payload) {
    TDBConnectionPool pool;
    const TDBConnectParams params = PostgreSQLConnector(&pool)->ConnectParams();
    counted.Listener = std::make_unique<TPostgreSQLListener>(
        TPostgreSQLEngine().ConnectString(params), "qoro_listener_test", payload,
        std::chrono::seconds(10), [&counted] { counted.Calls.fetch_add(1); });
  }

  static bool WaitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
};

TEST_F(PostgreSQLListenerTest, AnnouncesReachTheOtherListenerNotTheSender) {
  TCounted sender, hearer;
  Start(sender, "SENDER");
  Start(hearer, "HEARER");
  ASSERT_TRUE(WaitFor([&] { return sender.Listener->Listens() == 1; }));
  ASSERT_TRUE(WaitFor([&] { return hearer.Listener->Listens() == 1; }));
  const int sender_calls = sender.Calls.load();  // the one after LISTEN
  // Many at once from several threads: folded, but the last one always
  // leads to a notice sent after it.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        sender.Listener->Announce();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  ASSERT_TRUE(WaitFor([&] {
    return hearer.Listener->Notices() == sender.Listener->Announced() &&
           sender.Listener->Announced() > 0;
  })) << hearer.Listener->Notices()
      << " heard of " << sender.Listener->Announced();
  const std::uint64_t sent = sender.Listener->Announced();
  EXPECT_LE(sent, 800u);
  // Sequential Announces, each waited for: every one is sent and heard
  // (the last notice of the burst may still come in the first round).
  for (int i = 0; i < 5; ++i) {
    const std::uint64_t heard = hearer.Listener->Notices();
    sender.Listener->Announce();
    ASSERT_TRUE(WaitFor([&] { return hearer.Listener->Notices() > heard; }))
        << "round " << i << " from " << heard << ": sent " << sender.Listener->Announced()
        << ", heard " << hearer.Listener->Notices() << ", listens " << sender.Listener->Listens()
        << " and " << hearer.Listener->Listens();
  }
  EXPECT_GE(sender.Listener->Announced(), sent + 5);
  EXPECT_TRUE(WaitFor([&] { return hearer.Listener->Notices() == sender.Listener->Announced(); }));
  EXPECT_EQ(sender.Listener->Notices(), 0u);
  EXPECT_EQ(sender.Calls.load(), sender_calls);
  EXPECT_GE(hearer.Calls.load(), 1 + 5);
}

TEST_F(PostgreSQLListenerTest, AConnectionEndedFromOutsideListensAgain) {
  TCounted sender, hearer;
  Start(sender, "SENDER");
  Start(hearer, "HEARER");
  ASSERT_TRUE(WaitFor([&] { return hearer.Listener->Listens() == 1; }));
  ASSERT_TRUE(WaitFor([&] { return sender.Listener->Listens() == 1; }));
  TDBConnectionPool pool;
  auto connector = PostgreSQLConnector(&pool);
  auto admin = connector->CreateConnection();
  EXPECT_EQ(Scalar(*admin,
                   "SELECT count(pg_terminate_backend(pid, 5000)) FROM pg_stat_activity WHERE "
                   "query = 'LISTEN qoro_listener_test' AND pid <> pg_backend_pid()"),
            "2");
  ASSERT_TRUE(WaitFor([&] { return hearer.Listener->Listens() == 2; }));
  ASSERT_TRUE(WaitFor([&] { return sender.Listener->Listens() == 2; }));
  const int calls = hearer.Calls.load();
  EXPECT_GE(calls, 2);  // once after each LISTEN
  sender.Listener->Announce();
  ASSERT_TRUE(WaitFor([&] { return hearer.Listener->Notices() == 1; }));
  EXPECT_EQ(hearer.Calls.load(), calls + 1);
}

}  // namespace
}  // namespace qoro
