// The connector layer against the private MariaDB server (SOCI mysql).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>

#include "runtime/guid.h"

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

// A TCP proxy on a loopback port in front of the MariaDB server that relays
// every connection both ways, reading the client's side packet by packet
// (the MySQL protocol frames each packet with a three-byte length and a
// sequence byte). Once armed, it forwards a "COMMIT" query to the
// server, waits until the server's reply has arrived, drops it and closes
// both ends: the server has committed, the client sees its connection lost.
class TCommitCuttingProxy {
 public:
  explicit TCommitCuttingProxy(int AServerPort) : FServerPort(AServerPort) {
    FListener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(FListener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(FListener, 16) != 0)
      throw std::runtime_error("proxy: no listening socket");
    socklen_t length = sizeof(address);
    getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length);
    FPort = ntohs(address.sin_port);
    FAcceptor = std::thread([this] { AcceptLoop(); });
  }
  ~TCommitCuttingProxy() {
    FStopping = true;
    shutdown(FListener, SHUT_RDWR);
    close(FListener);
    FAcceptor.join();
    for (std::thread& relay : FRelays)
      relay.join();
  }
  int Port() const { return FPort; }
  // Cuts the connection after the COMMIT that comes after the next
  // AToPass ones.
  void ArmCommitCut(int AToPass) {
    FToPass = AToPass;
    FArmed = true;
  }
  int CommitsCut() const { return FCut; }

 private:
  void AcceptLoop() {
    for (;;) {
      const int client = accept(FListener, nullptr, nullptr);
      if (client < 0)
        return;
      const int server = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<std::uint16_t>(FServerPort));
      if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(client);
        close(server);
        continue;
      }
      FRelays.emplace_back([this, client, server] { Relay(client, server); });
    }
  }

  static bool SendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
      if (sent <= 0)
        return false;
      data += sent;
      size -= static_cast<std::size_t>(sent);
    }
    return true;
  }

  static bool IsCommit(const std::string& packet) {
    if (packet.size() != 4 + 7 || packet[4] != 0x03)  // COM_QUERY
      return false;
    std::string query = packet.substr(5);
    for (char& c : query)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return query == "COMMIT";
  }

  void Relay(int client, int server) {
    std::string pending;  // the client's bytes not yet forwarded
    char buffer[65536];
    bool open = true;
    while (open && !FStopping) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll(fds, 2, 200) <= 0)
        continue;
      if (fds[1].revents != 0) {
        const ssize_t got = recv(server, buffer, sizeof(buffer), 0);
        open = got > 0 && SendAll(client, buffer, static_cast<std::size_t>(got));
      }
      if (open && fds[0].revents != 0) {
        const ssize_t got = recv(client, buffer, sizeof(buffer), 0);
        if (got <= 0)
          break;
        pending.append(buffer, static_cast<std::size_t>(got));
        open = ForwardPackets(pending, server);
      }
    }
    close(client);
    close(server);
  }

  // Forwards every whole packet of APending; false once the connection was
  // cut after a COMMIT.
  bool ForwardPackets(std::string& APending, int server) {
    while (APending.size() >= 4) {
      const std::size_t length = static_cast<unsigned char>(APending[0]) |
                                 static_cast<unsigned char>(APending[1]) << 8 |
                                 static_cast<unsigned char>(APending[2]) << 16;
      if (APending.size() < 4 + length)
        return true;
      const std::string packet = APending.substr(0, 4 + length);
      APending.erase(0, 4 + length);
      if (!SendAll(server, packet.data(), packet.size()))
        return false;
      if (IsCommit(packet) && FArmed && FToPass-- == 0) {
        FArmed = false;
        // The server's reply to the COMMIT, read and dropped.
        pollfd reply = {server, POLLIN, 0};
        char ok[256];
        if (poll(&reply, 1, 10000) > 0)
          (void)!recv(server, ok, sizeof(ok), 0);
        ++FCut;
        return false;
      }
    }
    return true;
  }

  int FServerPort;
  int FListener = -1;
  int FPort = 0;
  std::atomic<bool> FStopping{false};
  std::atomic<bool> FArmed{false};
  std::atomic<int> FToPass{0};
  std::atomic<int> FCut{0};
  std::thread FAcceptor;
  std::vector<std::thread> FRelays;  // used by the acceptor thread, joined after it
};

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
  std::promise<void> first_running;
  std::thread first([&] {
    combiner.Run(*FConnector, [&](TDatabaseServiceConnection& c) {
      first_connection = ConnectionId(c);
      insert(c, "first");
      first_running.set_value();
      saw_second =
          second_connection.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    });
  });
  // The second group starts only while the first is open (else it could
  // run first, alone, and give its lane to the first).
  first_running.get_future().wait();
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

namespace qoro {

// A group whose COMMIT reached the server but whose reply was lost has an
// unknown outcome: here the server did commit it. No body of the group runs
// again (each would be stored a second time and reported a success); every
// Run raises ECommitOutcomeUnknown, and each row is stored once.
TEST_F(DataEngineTest, MySQLWriteCombinerNeverRunsAGroupAgainWhoseCommitWasLost) {
  TCommitCuttingProxy proxy(std::atoi(EnvOrNull("QORO_TEST_MYSQL_PORT")));
  auto through_proxy = MySQLConnector(&FPool);
  through_proxy->DBLocation = "127.0.0.1:" + std::to_string(proxy.Port());
  TTransactionCombiner combiner(1);
  auto insert = [&](int body) {
    return [&, body](TDatabaseServiceConnection& c) { Insert(c, NewGUID(), NewGUID(), body); };
  };
  // The first group holds the one lane until the next two bodies wait
  // behind it: those two then run as one group.
  std::promise<void> first_running, others_waiting;
  std::shared_future<void> go = others_waiting.get_future().share();
  std::thread first([&] {
    combiner.Run(*through_proxy, [&](TDatabaseServiceConnection& c) {
      insert(0)(c);
      first_running.set_value();
      go.wait();
    });
  });
  first_running.get_future().wait();
  std::string errors[2];
  std::vector<std::thread> grouped;
  for (int body = 1; body <= 2; ++body) {
    grouped.emplace_back([&, body] {
      try {
        combiner.Run(*through_proxy, insert(body));
      } catch (const ECommitOutcomeUnknown& e) {
        errors[body - 1] = e.Message;
      } catch (const std::exception& e) {
        errors[body - 1] = std::string("another error: ") + e.what();
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  proxy.ArmCommitCut(1);  // first's COMMIT passes, the group's is cut
  others_waiting.set_value();
  first.join();
  for (std::thread& t : grouped)
    t.join();
  ASSERT_EQ(proxy.CommitsCut(), 1);
  auto c = FConnector->CreateConnection();
  auto rows = c->CreateDBRecordset(Sql("SELECT Counter, COUNT(*) AS N FROM %T GROUP BY Counter"));
  rows->Open();
  std::map<std::int64_t, std::int64_t> stored;
  for (; !rows->Eof(); rows->Next())
    stored[rows->Field(0).AsInteger()] = rows->Field(1).AsInteger();
  EXPECT_EQ(stored, (std::map<std::int64_t, std::int64_t>{{0, 1}, {1, 1}, {2, 1}}));
  for (const std::string& error : errors) {
    EXPECT_NE(error.find("may or may not have been stored"), std::string::npos) << error;
  }
}

}  // namespace qoro
