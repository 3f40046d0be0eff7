// The event store's behaviour through the queue manager, against a real
// database engine. A test file includes this header once and instantiates
// EventStoreTest with the engines it covers (INSTANTIATE_TEST_SUITE_P); an
// engine whose server is not set up (scripts/lib/servers.sh) skips.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "data/connection_pool.h"
#include "data/db_recordset.h"
#include "data/service_connector.h"
#include "rpc/serializer.h"
#include "runtime/exceptions.h"
#include "runtime/strings.h"
#include "service/account_isolation.h"
#include "service/background_worker.h"
#include "service/console_queries.h"
#include "service/dialects/firebird_manager.h"
#include "service/dialects/mysql_manager.h"
#include "service/dialects/postgresql_manager.h"
#include "service/dialects/sqlite_manager.h"
#include "service/event_store_schema.h"
#include "service/listener_stats.h"
#include "service/queue_manager.h"
#include "service/queue_message.h"
#include "service/read_waiters.h"
#include "service/service_config.h"
#include "service/service_startup.h"

namespace qoro {
namespace service_test {

inline const char* EnvOrNull(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// One engine: how to bring the service up on it.
struct TEngine {
  std::string Name;
  // Brings the service up (gvConnector, gvQoroManagerClass) on a database
  // holding the event store schema. Returns a note when the engine is not
  // available (the test then skips), else "".
  std::function<std::string(const std::filesystem::path& scratch)> Start;
  // Whether the engine's clock has sub-second precision (ordering checks of
  // events stored within one second).
  bool SubSecondClock = true;
};

inline void PrintTo(const TEngine& engine, std::ostream* os) {
  *os << engine.Name;
}

// The event store on a SQLite file, brought up through the configuration
// file and InitializeQoro as the service does it.
inline TEngine SQLiteEngine() {
  TEngine engine;
  engine.Name = "sqlite";
  engine.Start = [](const std::filesystem::path& scratch) -> std::string {
    const std::filesystem::path root = scratch / "root";
    std::filesystem::create_directories(root);
    const std::string ini = (scratch / "LocalKeepra.ini").string();
    FILE* f = std::fopen(ini.c_str(), "w");
    std::fputs(
        "[AccessControl]\nAccessControlType=IDSClient\n[DataSource]\nDataSourceType=sqlite\n"
        "DatabaseFile=data/qoro.db\n[General]\nDataPath=\n[Services]\nIdentityServiceURL=\n",
        f);
    std::fclose(f);
    std::filesystem::create_directories(root / "data");
    TAppsServerConfig config(ini);
    config.ReloadProps();
    InitializeQoro(config, root.string(), {"QoroTest", "node-1", "test-host"});
    return "";
  };
  return engine;
}

inline void PublishConnector(std::shared_ptr<TDatabaseServiceConnector> connector,
                             const TQoroManagerClass* cls, const std::string& dialect) {
  CreateEventStoreSchema(*connector, dialect);
  ResetQoroSystemData();
  SetQoroSystemClient({"QoroTest", "node-1", "test-host"});
  gvConnector.store(std::move(connector));
  gvQoroManagerClass.store(cls);
}

// The private MariaDB server of the test script.
inline TEngine MariaDBEngine() {
  TEngine engine;
  engine.Name = "mariadb";
  engine.Start = [](const std::filesystem::path&) -> std::string {
    const char* database = EnvOrNull("QORO_TEST_MYSQL_DATABASE");
    if (database == nullptr)
      return "QORO_TEST_MYSQL_DATABASE is not set (no MariaDB server)";
    auto connector = std::make_shared<TZeosMySQLServiceConnector>();
    connector->DBDriverID = "mysql";
    connector->DBCharSet = "UTF8";
    std::string location =
        EnvOrNull("QORO_TEST_MYSQL_HOST") ? EnvOrNull("QORO_TEST_MYSQL_HOST") : "127.0.0.1";
    if (const char* port = EnvOrNull("QORO_TEST_MYSQL_PORT"))
      location += std::string(":") + port;
    connector->DBLocation = location;
    if (const char* socket = EnvOrNull("QORO_TEST_MYSQL_SOCKET"))
      connector->UnixSocket = socket;
    connector->DBName = database;
    if (const char* user = EnvOrNull("QORO_TEST_MYSQL_USER"))
      connector->DBUserID = user;
    if (const char* password = EnvOrNull("QORO_TEST_MYSQL_PASSWORD")) {
      connector->DBPassword = password;
    }
    PublishConnector(connector, QoroManagerClassOf<TQoroManagerMySql>(), "mysql");
    return "";
  };
  return engine;
}

// The private PostgreSQL server of the test script (its primary).
inline TEngine PostgreSQLEngine() {
  TEngine engine;
  engine.Name = "postgresql";
  engine.Start = [](const std::filesystem::path&) -> std::string {
    const char* database = EnvOrNull("QORO_TEST_PG_DATABASE");
    if (database == nullptr)
      return "QORO_TEST_PG_DATABASE is not set (no PostgreSQL server)";
    auto connector = std::make_shared<TPostgreSQLServiceConnector>();
    connector->DBDriverID = "postgresql";
    connector->DBLocation =
        std::string(EnvOrNull("QORO_TEST_PG_HOST")) + ":" + EnvOrNull("QORO_TEST_PG_PORT");
    connector->DBName = database;
    connector->DBUserID = EnvOrNull("QORO_TEST_PG_USER");
    connector->DBPassword = EnvOrNull("QORO_TEST_PG_PASSWORD");
    PublishConnector(connector, QoroManagerClassOf<TQoroManagerPostgreSQL>(), "postgresql");
    return "";
  };
  return engine;
}

// The Firebird database file of the test script, opened by the embedded
// engine.
inline TEngine FirebirdEngine() {
  TEngine engine;
  engine.Name = "firebird";
  engine.Start = [](const std::filesystem::path&) -> std::string {
    const char* file = EnvOrNull("QORO_TEST_FIREBIRD_FILE");
    if (file == nullptr)
      return "QORO_TEST_FIREBIRD_FILE is not set (no Firebird database)";
    auto connector = std::make_shared<TIBOServiceConnector>();
    connector->DBDriverID = "IBO-Firebird";
    connector->DBCharSet = "UTF8";
    const std::filesystem::path path(file);
    connector->DBLocation = path.parent_path().string();
    connector->DBName = path.filename().string();
    connector->DBUserID =
        EnvOrNull("QORO_TEST_FIREBIRD_USER") ? EnvOrNull("QORO_TEST_FIREBIRD_USER") : "SYSDBA";
    if (const char* password = EnvOrNull("QORO_TEST_FIREBIRD_PASSWORD")) {
      connector->DBPassword = password;
    }
    PublishConnector(connector, QoroManagerClassOf<TQoroManagerFirebird>(), "firebird");
    return "";
  };
  return engine;
}

// The test script's Firebird server, reached over TCP
// ("host/port:path"), as several processes share a store.
inline TEngine FirebirdServerEngine() {
  TEngine engine;
  engine.Name = "fbserver";
  engine.Start = [](const std::filesystem::path&) -> std::string {
    const char* database = EnvOrNull("QORO_TEST_FBSERVER_DATABASE");
    if (database == nullptr)
      return "QORO_TEST_FBSERVER_DATABASE is not set (no Firebird server)";
    auto connector = std::make_shared<TIBOServiceConnector>();
    connector->DBDriverID = "IBO-Firebird";
    connector->DBCharSet = "UTF8";
    connector->DBConnectionString = database;
    connector->DBUserID =
        EnvOrNull("QORO_TEST_FBSERVER_USER") ? EnvOrNull("QORO_TEST_FBSERVER_USER") : "SYSDBA";
    if (const char* password = EnvOrNull("QORO_TEST_FBSERVER_PASSWORD"))
      connector->DBPassword = password;
    PublishConnector(connector, QoroManagerClassOf<TQoroManagerFirebird>(), "firebird");
    return "";
  };
  return engine;
}

// A row of a query, by upper-case column name.
using TRow = std::map<std::string, TDBValue>;

// A point where one thread stops until the test lets it go on.
class TGate {
 public:
  // Called by the stopping thread: tells the test it got here and waits
  // until Open.
  void Arrive() {
    std::unique_lock<std::mutex> lock(FLock);
    FArrived = true;
    FChanged.notify_all();
    FChanged.wait(lock, [&] { return FOpen; });
  }
  // Whether a thread arrived within `timeout`.
  bool WaitArrived(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(FLock);
    return FChanged.wait_for(lock, timeout, [&] { return FArrived; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(FLock);
    FOpen = true;
    FChanged.notify_all();
  }

 private:
  std::mutex FLock;  // guards FArrived and FOpen
  std::condition_variable FChanged;
  bool FArrived = false;
  bool FOpen = false;
};

// A manager of the engine's dialect that calls OnStatement with the number
// of each statement it is about to run (when it takes the statement's text),
// so that a test can hold it between two statements of one operation.
struct TStatementHook {
  virtual ~TStatementHook() = default;
  std::function<void(int)> OnStatement;
};

template <class TDialect>
class TSteppedManager : public TDialect, public TStatementHook {
 public:
  std::string GetSql(int ASqlIndex) override {
    if (OnStatement)
      OnStatement(ASqlIndex);
    return TDialect::GetSql(ASqlIndex);
  }
};

template <class TDialect>
std::unique_ptr<TQoroManagerAbstract> NewSteppedManager(std::function<void(int)> on_statement) {
  static const TQoroManagerClass cls{TDialect::cClassName,
                                     []() -> std::unique_ptr<TQoroManagerAbstract> {
                                       return std::make_unique<TSteppedManager<TDialect>>();
                                     }};
  std::unique_ptr<TQoroManagerAbstract> manager = CreateQoroManager(cls);
  dynamic_cast<TStatementHook&>(*manager).OnStatement = std::move(on_statement);
  return manager;
}

// A stepped manager of the dialect the service was started with.
inline std::unique_ptr<TQoroManagerAbstract> SteppedManager(std::function<void(int)> on_statement) {
  const std::string chosen = gvQoroManagerClass.load()->ClassName;
  if (chosen == TQoroManagerSQLite::cClassName)
    return NewSteppedManager<TQoroManagerSQLite>(std::move(on_statement));
  if (chosen == TQoroManagerFirebird::cClassName)
    return NewSteppedManager<TQoroManagerFirebird>(std::move(on_statement));
  if (chosen == TQoroManagerMySql::cClassName)
    return NewSteppedManager<TQoroManagerMySql>(std::move(on_statement));
  if (chosen == TQoroManagerPostgreSQL::cClassName)
    return NewSteppedManager<TQoroManagerPostgreSQL>(std::move(on_statement));
  throw std::runtime_error("no stepped manager for " + chosen);
}

// Runs `f` on a thread of its own and keeps what it raised.
class TBackground {
 public:
  explicit TBackground(std::function<void()> f)
      : FThread([this, f = std::move(f)] {
          try {
            f();
          } catch (const std::exception& e) {
            FError = e.what();
          }
        }) {}
  ~TBackground() {
    if (FThread.joinable())
      FThread.join();
  }
  // Waits for the thread; returns what it raised, or "".
  std::string Join() {
    FThread.join();
    return FError;
  }

 private:
  std::string FError;
  std::thread FThread;
};

class EventStoreTest : public ::testing::TestWithParam<TEngine> {
 protected:
  void SetUp() override {
    scratch_ = std::filesystem::temp_directory_path() /
               ("qoro-service-" + GetParam().Name + "-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(scratch_);
    std::filesystem::create_directories(scratch_);
    const std::string skip = GetParam().Start(scratch_);
    if (!skip.empty())
      GTEST_SKIP() << skip;
    // A store made before the owner table existed gets it here.
    EnsureAccountIsolationSchema(*gvConnector.load(), SchemaDialectOf(*gvQoroManagerClass.load()),
                                 true);
    // Every test starts from an empty store.
    for (const char* table : {"tbl_Event", "tbl_Subscription", "tbl_Client", "tbl_Listener",
                              "tbl_Channel", "tbl_Owner", "tbl_DeadLetter"}) {
      Execute(std::string("DELETE FROM ") + table);
    }
    ResetQoroSystemData();
    manager_ = CreateQoroManager();
  }

  void TearDown() override {
    manager_.reset();
    FinalizeBackgroundWorker();
    FinalizeQoro();
    // No idle connection of this test serves the next one: a test that ends
    // sessions from outside would hand its dead connections on.
    GlobalConnectionPool().CloseIdle();
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
  }

  TQoroManagerAbstract& Manager() { return *manager_; }
  TQoroManagerSql& SqlManager() { return dynamic_cast<TQoroManagerSql&>(*manager_); }

  static void Execute(const std::string& sql) {
    auto connection = gvConnector.load()->CreateConnection();
    connection->CreateDBRecordset(sql)->Execute();
  }

  static std::vector<TRow> Query(const std::string& sql) {
    auto connection = gvConnector.load()->CreateConnection();
    auto recordset = connection->CreateDBRecordset(sql);
    recordset->Open();
    std::vector<TRow> rows;
    for (; !recordset->Eof(); recordset->Next()) {
      TRow row;
      for (int i = 0; i < recordset->FieldCount(); ++i) {
        row[UpperCase(recordset->Field(i).Name())] = recordset->Field(i).Value();
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  static std::int64_t Count(const std::string& from_where) {
    return DBValueToInt64(Query("SELECT COUNT(*) AS N FROM " + from_where).at(0).at("N"));
  }

  // How many of the events are still pending (processed ones are marked,
  // or on SQLite deleted: no call can tell the two apart).
  static std::int64_t Pending(const std::vector<std::string>& guids) {
    std::string list;
    for (const std::string& guid : guids)
      list += (list.empty() ? "'" : ", '") + guid + "'";
    return Count("tbl_Event WHERE Processed = 0 AND GUID IN (" + list + ")");
  }

  static std::string Text(const TRow& row, const char* column) {
    return DBValueToString(row.at(column));
  }

  static std::string ListenerGUID(const std::string& name) {
    auto rows = Query("SELECT GUID FROM tbl_Listener WHERE Name = '" + name + "'");
    return rows.empty() ? "" : Text(rows[0], "GUID");
  }

  // Reads as client (app, "id", "host") and returns the messages (owned by
  // the returned list).
  TOwned<TQueueMessageList> Read(const std::string& listener, const std::string& app,
                                 int count = 100) {
    TOwned<TQueueMessageList> list = New<TQueueMessageList>(&TQueueMessage::StaticClass(), true);
    Manager().ReadEvents(listener, "id", app, "host", count, *list);
    return list;
  }

  static std::vector<std::string> Contents(const TQueueMessageList& list) {
    std::vector<std::string> contents;
    for (int i = 0; i < list.Count(); ++i)
      contents.push_back(list[i]->Content);
    return contents;
  }

  template <class F>
  static std::string MessageOf(F&& f) {
    try {
      f();
    } catch (const ETNLException& e) {
      return e.Message;
    }
    return "(no exception)";
  }

  // Where the dialect's posts wait for the relay (RelaysWithThePost false),
  // relays everything due, so that what follows sees what a post without
  // delay leaves on the others.
  void RelayUnlessPostsDo() {
    if (!SqlManager().RelaysWithThePost()) {
      while (Manager().RelayEventsToSubscribers() > 0) {
      }
    }
  }

  // Stores `events` as posted rows that wait for the relay, due now: what a
  // post that a relay must copy leaves (a post without delay is relayed in
  // its own transaction, so only delayed posts, and stores of earlier
  // versions, leave such rows). Posted with a delay, then made due.
  void PostForRelay(const std::string& channel, const std::vector<std::string>& events) {
    Manager().PostEvents(channel, events, 3600);
    Execute("UPDATE tbl_Event SET DelayInterval = 0 WHERE Processed = 0 AND ListenerGUID = '" +
            gvSystemListenerGUID + "'");
  }

  // Two subscribers, events "a" and "b" posted and relayed, and both read
  // (held) by client "reader" of "billing": their GUIDs, in order. Empty
  // (with a test failure) when they could not be read.
  std::vector<std::string> TwoEventsHeldByReader() {
    TwoSubscribers();
    Manager().PostEvents("orders", {"a", "b"}, 0);
    Manager().RelayEventsToSubscribers();
    auto held = Read("billing", "reader", 2);
    if (held->Count() != 2) {
      ADD_FAILURE() << "read " << held->Count() << " events instead of 2";
      return {};
    }
    return {(*held)[0]->ID, (*held)[1]->ID};
  }

  // Posts and relays three events and checks the GUIDs of every event row
  // (three posted, six copies): distinct, version 7 with the RFC variant,
  // and stamped with a millisecond of the time they were made in.
  void ExpectTimeOrderedEventGUIDs() {
    const auto now_ms = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
    TwoSubscribers();
    // The database's clock may run a little apart from ours.
    const std::int64_t before = now_ms() - 1000;
    Manager().PostEvents("orders", {"a", "b", "c"}, 0);
    Manager().RelayEventsToSubscribers();
    const std::int64_t after = now_ms() + 1000;
    std::set<std::string> guids;
    for (const TRow& row : Query("SELECT GUID FROM tbl_Event"))
      guids.insert(Text(row, "GUID"));
    ASSERT_EQ(guids.size(), 9u);
    for (const std::string& guid : guids) {
      ASSERT_EQ(guid.size(), 36u) << guid;
      EXPECT_EQ(guid.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << guid;
      EXPECT_EQ(guid[14], '7') << guid;
      EXPECT_NE(std::string("89AB").find(guid[19]), std::string::npos) << guid;
      const std::int64_t stamped = std::stoll(guid.substr(0, 8) + guid.substr(9, 4), nullptr, 16);
      EXPECT_GE(stamped, before) << guid;
      EXPECT_LE(stamped, after) << guid;
    }
  }

  // The usual set-up: channel "orders" with listeners "billing" and
  // "shipping" subscribed.
  void TwoSubscribers() {
    Manager().RegisterEventChannel("orders");
    Manager().RegisterEventListener("billing", {"orders"});
    Manager().RegisterEventListener("shipping", {"orders"});
  }

  // TwoSubscribers, and billing with a limit of AMax deliveries and the
  // dead-letter listener "billing-dlq".
  void LimitedBilling(int AMax) {
    TwoSubscribers();
    Manager().SetDeliveryLimit("billing", AMax, std::string("billing-dlq"));
  }

  std::filesystem::path scratch_;
  std::unique_ptr<TQoroManagerAbstract> manager_;
};

// The life of one event, checked row by row: posted (and relayed in the
// post's transaction) to two listeners, locked and read (twice) by one
// client, processed, purged. The relay later finds nothing to do.
TEST_P(EventStoreTest, LifeOfOneEvent) {
  TwoSubscribers();
  Manager().PostEvents("orders", {"payload-1"}, 0);
  RelayUnlessPostsDo();

  auto posted =
      Query("SELECT * FROM tbl_Event WHERE ListenerGUID = '" + gvSystemListenerGUID + "'");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(Text(posted[0], "DATA"), "payload-1");
  EXPECT_EQ(DBValueToInt64(posted[0]["DELAYINTERVAL"]), 0);
  // As a relay pass leaves it: locked to the system client and processed.
  EXPECT_EQ(DBValueToInt64(posted[0]["PROCESSED"]), 1);
  EXPECT_EQ(Text(posted[0], "LOCKBY"), gvSystemClientGUID);
  EXPECT_FALSE(DBValueIsNull(posted[0]["LOCKTIME"]));
  const std::string posted_guid = Text(posted[0], "GUID");
  EXPECT_EQ(posted_guid.size(), 36u);

  EXPECT_EQ(Manager().RelayEventsToSubscribers(), 0);
  auto copies = Query("SELECT * FROM tbl_Event WHERE ListenerGUID <> '" + gvSystemListenerGUID +
                      "' ORDER BY ListenerGUID");
  ASSERT_EQ(copies.size(), 2u);
  std::set<std::string> copy_listeners;
  for (const TRow& copy : copies) {
    copy_listeners.insert(Text(copy, "LISTENERGUID"));
    EXPECT_NE(Text(copy, "GUID"), posted_guid);
    EXPECT_EQ(Text(copy, "GUID").size(), 36u);
    EXPECT_EQ(Text(copy, "GUID"), UpperCase(Text(copy, "GUID")));
    EXPECT_EQ(Text(copy, "CHANNELGUID"), Text(posted[0], "CHANNELGUID"));
    EXPECT_EQ(Text(copy, "DATA"), "payload-1");
    EXPECT_EQ(DBValueToInt64(copy.at("PROCESSED")), 0);
    EXPECT_EQ(DBValueToInt64(copy.at("DELAYINTERVAL")), 0);
    EXPECT_TRUE(DBValueIsNull(copy.at("LOCKBY")));
    EXPECT_TRUE(DBValueIsNull(copy.at("LOCKTIME")));
  }
  EXPECT_EQ(copy_listeners,
            (std::set<std::string>{ListenerGUID("billing"), ListenerGUID("shipping")}));

  auto first = Read("billing", "AppA");
  ASSERT_EQ(first->Count(), 1);
  const TQueueMessage& message = *(*first)[0];
  EXPECT_EQ(message.Content, "payload-1");
  EXPECT_EQ(message.Channel, "orders");
  EXPECT_EQ(message.QueueID, ListenerGUID("billing"));
  EXPECT_EQ(message.ChannelID, Text(posted[0], "CHANNELGUID"));
  EXPECT_EQ(message.DelayTime, 0);
  EXPECT_GT(message.SentTime, 40000.0);  // a real date, not 0
  const std::string client_guid =
      Text(Query("SELECT GUID FROM tbl_Client WHERE AppName = 'AppA'").at(0), "GUID");
  auto locked = Query("SELECT * FROM tbl_Event WHERE GUID = '" + message.ID + "'");
  EXPECT_EQ(Text(locked.at(0), "LOCKBY"), client_guid);
  EXPECT_FALSE(DBValueIsNull(locked.at(0).at("LOCKTIME")));

  // The same client gets it again; another client of the listener does not.
  auto again = Read("billing", "AppA");
  ASSERT_EQ(again->Count(), 1);
  EXPECT_EQ((*again)[0]->ID, message.ID);
  EXPECT_EQ(Read("billing", "AppB")->Count(), 0);

  Manager().ProcessEvents({message.ID});
  EXPECT_EQ(Pending({message.ID}), 0);
  EXPECT_EQ(Read("billing", "AppA")->Count(), 0);

  // A negative age makes every processed row old enough: the posted row and
  // the processed copy go, the pending copy of "shipping" stays.
  Manager().RemoveOldEvents(-1);
  auto left = Query("SELECT * FROM tbl_Event");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(Text(left[0], "LISTENERGUID"), ListenerGUID("shipping"));
}

// A posted row that waits for the relay (a delayed post once due, or a row
// of an earlier version) ends as a post without delay does: the relay
// locks it to the system client and marks it, and copies it once to each
// subscriber.
TEST_P(EventStoreTest, TheRelayLeavesRowsAsAPostWithoutDelayDoes) {
  TwoSubscribers();
  PostForRelay("orders", {"late"});
  const auto system_rows = [] {
    return Query("SELECT * FROM tbl_Event WHERE ListenerGUID = '" + gvSystemListenerGUID + "'");
  };
  ASSERT_EQ(system_rows().size(), 1u);
  EXPECT_EQ(DBValueToInt64(system_rows()[0]["PROCESSED"]), 0);
  EXPECT_TRUE(DBValueIsNull(system_rows()[0]["LOCKBY"]));

  EXPECT_EQ(Manager().RelayEventsToSubscribers(), 1);
  const TRow relayed = system_rows().at(0);
  EXPECT_EQ(DBValueToInt64(relayed.at("PROCESSED")), 1);
  EXPECT_EQ(Text(relayed, "LOCKBY"), gvSystemClientGUID);
  EXPECT_FALSE(DBValueIsNull(relayed.at("LOCKTIME")));
  for (const char* listener : {"billing", "shipping"}) {
    auto copies =
        Query("SELECT * FROM tbl_Event WHERE ListenerGUID = '" + ListenerGUID(listener) + "'");
    ASSERT_EQ(copies.size(), 1u) << listener;
    EXPECT_EQ(Text(copies[0], "DATA"), "late");
    EXPECT_EQ(DBValueToInt64(copies[0].at("PROCESSED")), 0);
    EXPECT_EQ(DBValueToInt64(copies[0].at("DELAYINTERVAL")), 0);
    EXPECT_TRUE(DBValueIsNull(copies[0].at("LOCKBY")));
  }
  EXPECT_EQ(Manager().RelayEventsToSubscribers(), 0);
  EXPECT_EQ(Count("tbl_Event"), 3);
}

TEST_P(EventStoreTest, UnknownChannelsStoreNothing) {
  Manager().RegisterEventChannel("a");
  Manager().RegisterEventChannel("b");
  EXPECT_EQ(MessageOf([&] {
              Manager().PostEvents("nochannel", {"x", "y"}, 0);
            }),
            "Unknown channel 'nochannel'");
  EXPECT_EQ(Count("tbl_Event"), 0);

  EXPECT_EQ(MessageOf([&] {
              Manager().RegisterEventListener("L", {"a", "missing", "b"});
            }),
            "Unknown channel 'missing'");
  EXPECT_EQ(Count("tbl_Listener WHERE Name = 'L'"), 0);
  EXPECT_EQ(Count("tbl_Subscription"), 0);

  // An empty post to an existing channel is no error and stores nothing.
  Manager().PostEvents("a", {}, 0);
  EXPECT_EQ(Count("tbl_Event"), 0);
}

// A registration takes one pooled connection, however many channels it
// names: with every connection of the pool but one taken by other calls,
// each call still goes through instead of waiting for a second one that
// calls like it hold.
TEST_P(EventStoreTest, ARegistrationOfManyChannelsTakesOneConnection) {
  Manager().RegisterEventChannel("a");
  Manager().RegisterEventChannel("b");
  TDBPoolLimits limits;
  limits.MaxConnections = 1;
  limits.WaitMs = 3000;
  TDBConnectionPool pool(limits);
  TDatabaseServiceConnector& connector = *gvConnector.load();
  connector.SetConnectionPool(&pool);
  const std::string error = MessageOf([&] { Manager().RegisterEventListener("L", {"a", "b"}); });
  connector.SetConnectionPool(nullptr);
  EXPECT_EQ(error, "(no exception)");
  EXPECT_EQ(Count("tbl_Subscription"), 2);
}

TEST_P(EventStoreTest, UnknownListenersAreRefused) {
  for (const std::string name : {"SystemListener", "systemlistener", "SYSTEMLISTENER", "nobody"}) {
    EXPECT_EQ(MessageOf([&] { Read(name, "AppA"); }), "Unknown listener '" + name + "'");
  }
  // Nothing was registered for the refused readers.
  EXPECT_EQ(Count("tbl_Client WHERE AppName = 'AppA'"), 0);
}

TEST_P(EventStoreTest, ReadEventsReturnsAtMost500) {
  Manager().RegisterEventChannel("bulk");
  Manager().RegisterEventListener("reader", {"bulk"});
  std::vector<std::string> events;
  for (int i = 0; i < 600; ++i)
    events.push_back("event-" + std::to_string(i));
  PostForRelay("bulk", events);
  EXPECT_EQ(Manager().RelayEventsToSubscribers(), 500);
  EXPECT_EQ(Manager().RelayEventsToSubscribers(), 100);
  EXPECT_EQ(Manager().RelayEventsToSubscribers(), 0);
  EXPECT_EQ(Read("reader", "AppA", 1000)->Count(), 500);
  EXPECT_EQ(Count("tbl_Event WHERE Processed = 0 AND LockBy IS NULL"), 100);
}

// The texts of one post come back as they were sent, whatever SQL, quoting
// or parameter syntax they hold, and however the engine splits the list
// into statements (two large texts and many small ones).
TEST_P(EventStoreTest, PostedTextsComeBackByteForByte) {
  Manager().RegisterEventChannel("texts");
  Manager().RegisterEventListener("reader", {"texts"});
  std::vector<std::string> events = {"it's",
                                     "back\\slash\\",
                                     "x' :Data, '",
                                     "%GUIDS%",
                                     "\"quoted\"",
                                     "--",
                                     "\xC3\xBC \xE2\x9C\x93",
                                     "",
                                     std::string(700 * 1024, 'a'),
                                     std::string(700 * 1024, 'b')};
  for (int i = 0; i < 480; ++i)
    events.push_back("small-" + std::to_string(i));
  Manager().PostEvents("texts", events, 0);
  while (Manager().RelayEventsToSubscribers() > 0) {
  }
  std::vector<std::string> read = Contents(*Read("reader", "AppA", 500));
  std::sort(read.begin(), read.end());
  std::sort(events.begin(), events.end());
  ASSERT_EQ(read.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i)
    EXPECT_TRUE(read[i] == events[i]) << "text " << i << " of " << events[i].size() << " bytes";
}

TEST_P(EventStoreTest, DelayedEventWaitsAndItsCopiesCarryNoDelay) {
  TwoSubscribers();
  Manager().PostEvents("orders", {"later"}, 3600);
  EXPECT_EQ(Manager().RelayEventsToSubscribers(), 0);
  EXPECT_EQ(Count("tbl_Event"), 1);
  auto posted = Query("SELECT GUID, DelayInterval FROM tbl_Event");
  EXPECT_EQ(DBValueToInt64(posted.at(0).at("DELAYINTERVAL")), 3600);

  // Restarting the delay with 0 makes it due at once.
  Manager().DelayEvent(Text(posted.at(0), "GUID"), 0);
  EXPECT_EQ(Manager().RelayEventsToSubscribers(), 1);
  auto read = Read("shipping", "AppA");
  ASSERT_EQ(read->Count(), 1);
  EXPECT_EQ((*read)[0]->Content, "later");
  EXPECT_EQ((*read)[0]->DelayTime, 0);
}

// A call without "DelayTime" passes the absent-integer marker; neither it
// nor a negative delay may be stored (SQL Server's statement 10 overflows
// on the marker and every relay would fail).
TEST_P(EventStoreTest, AbsentAndNegativeDelaysAreStoredAsNone) {
  TwoSubscribers();
  Manager().PostEvents("orders", {"absent"}, NilInteger);
  Manager().PostEvents("orders", {"negative"}, -5);
  for (const TRow& row : Query("SELECT DelayInterval FROM tbl_Event"))
    EXPECT_EQ(DBValueToInt64(row.at("DELAYINTERVAL")), 0);
  // No delay: both relayed with their post.
  RelayUnlessPostsDo();
  EXPECT_EQ(Manager().RelayEventsToSubscribers(), 0);
  auto read = Read("billing", "AppA");
  ASSERT_EQ(read->Count(), 2);
  Manager().DelayEvent((*read)[0]->ID, NilInteger);
  Manager().DelayEvent((*read)[1]->ID, -1);
  auto again = Read("billing", "AppA");
  ASSERT_EQ(again->Count(), 2);
  EXPECT_EQ((*again)[0]->DelayTime, 0);
  EXPECT_EQ((*again)[1]->DelayTime, 0);
}

TEST_P(EventStoreTest, DuplicateRegistrationsAreAbsorbed) {
  Manager().RegisterEventChannel("orders");
  Manager().RegisterEventChannel("orders");
  // Straight through the statement, as a concurrent creation would meet it.
  SqlManager().ExecuteSql(
      cSqlRegisterChannel, {"GUID", "Name"},
      {std::string("00000000-0000-0000-0000-000000000001"), std::string("orders")});
  EXPECT_EQ(Count("tbl_Channel"), 1);

  Manager().RegisterEventListener("billing", {"orders"});
  Manager().RegisterEventListener("billing", {"orders"});
  EXPECT_EQ(Count("tbl_Listener WHERE Name = 'billing'"), 1);
  EXPECT_EQ(Count("tbl_Subscription"), 1);

  Read("billing", "AppA");
  Read("billing", "AppA");
  EXPECT_EQ(Count("tbl_Client WHERE AppName = 'AppA'"), 1);
  // The system listener and client were registered once.
  EXPECT_EQ(Count("tbl_Listener WHERE Name = 'SystemListener'"), 1);
  EXPECT_EQ(Count("tbl_Client WHERE AppName = 'QoroTest'"), 1);
}

TEST_P(EventStoreTest, HeldEventsComeBackFirstAndSurviveADelay) {
  TwoSubscribers();
  Manager().PostEvents("orders", {"first"}, 0);
  Manager().RelayEventsToSubscribers();
  auto held = Read("billing", "AppA", 1);
  ASSERT_EQ(held->Count(), 1);
  // A delay restarted on a held event does not hide it from its holder.
  Manager().DelayEvent((*held)[0]->ID, 3600);
  if (!GetParam().SubSecondClock)
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Manager().PostEvents("orders", {"second"}, 0);
  Manager().RelayEventsToSubscribers();
  auto both = Read("billing", "AppA", 10);
  ASSERT_EQ(both->Count(), 2);
  EXPECT_EQ((*both)[0]->ID, (*held)[0]->ID);
  EXPECT_EQ(Contents(*both), (std::vector<std::string>{"first", "second"}));
}

TEST_P(EventStoreTest, StaleLocksAreReleasedToOtherClients) {
  TwoSubscribers();
  Manager().PostEvents("orders", {"one"}, 0);
  Manager().RelayEventsToSubscribers();
  ASSERT_EQ(Read("billing", "AppA")->Count(), 1);
  ASSERT_EQ(Read("billing", "AppB")->Count(), 0);
  Manager().ReleaseLockedEventsOnTimeOut(3600);  // not stale yet
  ASSERT_EQ(Read("billing", "AppB")->Count(), 0);
  Manager().ReleaseLockedEventsOnTimeOut(-1);  // every lock is stale
  auto taken = Read("billing", "AppB");
  ASSERT_EQ(taken->Count(), 1);
  EXPECT_EQ((*taken)[0]->Content, "one");
  Manager().ProcessEvents({"no-such-event", (*taken)[0]->ID});
  EXPECT_EQ(Read("billing", "AppB")->Count(), 0);
}

// Four clients read one listener while two threads post and one relays: no
// event reaches two clients, and every event reaches each subscriber
// exactly once.
TEST_P(EventStoreTest, ConcurrentReadersNeverShareAnEvent) {
  Manager().RegisterEventChannel("load");
  Manager().RegisterEventListener("shared", {"load"});
  Manager().RegisterEventListener("audit", {"load"});
  constexpr int kPosters = 2;
  constexpr int kPerPoster = 150;
  constexpr int kTotal = kPosters * kPerPoster;
  std::atomic<bool> posting_done{false};
  std::atomic<int> received{0};
  std::mutex seen_lock;  // guards seen
  std::vector<std::string> seen;
  std::atomic<bool> failed{false};
  std::string failure;
  auto fail = [&](const std::exception& e) {
    std::lock_guard<std::mutex> lock(seen_lock);
    failed = true;
    failure = e.what();
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  auto in_time = [&] { return !failed && std::chrono::steady_clock::now() < deadline; };

  std::vector<std::thread> threads;
  for (int p = 0; p < kPosters; ++p) {
    threads.emplace_back([&, p] {
      try {
        auto manager = CreateQoroManager();
        for (int i = 0; i < kPerPoster && in_time(); i += 10) {
          std::vector<std::string> batch;
          for (int j = i; j < i + 10; ++j) {
            batch.push_back("p" + std::to_string(p) + "-" + std::to_string(j));
          }
          manager->PostEvents("load", batch, 0);
        }
      } catch (const std::exception& e) {
        fail(e);
      }
    });
  }
  threads.emplace_back([&] {
    try {
      auto manager = CreateQoroManager();
      while (in_time() && !(posting_done && received == kTotal)) {
        manager->RelayEventsToSubscribers();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } catch (const std::exception& e) {
      fail(e);
    }
  });
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&, r] {
      try {
        auto manager = CreateQoroManager();
        while (in_time() && received < kTotal) {
          TOwned<TQueueMessageList> list =
              New<TQueueMessageList>(&TQueueMessage::StaticClass(), true);
          manager->ReadEvents("shared", "id", "Reader" + std::to_string(r), "host", 25, *list);
          std::vector<std::string> ids;
          for (int i = 0; i < list->Count(); ++i)
            ids.push_back((*list)[i]->ID);
          {
            std::lock_guard<std::mutex> lock(seen_lock);
            for (int i = 0; i < list->Count(); ++i)
              seen.push_back((*list)[i]->Content);
          }
          manager->ProcessEvents(ids);
          received += list->Count();
        }
      } catch (const std::exception& e) {
        fail(e);
      }
    });
  }
  for (int p = 0; p < kPosters; ++p)
    threads[p].join();
  posting_done = true;
  for (std::size_t t = kPosters; t < threads.size(); ++t)
    threads[t].join();

  ASSERT_FALSE(failed) << failure;
  std::set<std::string> distinct(seen.begin(), seen.end());
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kTotal));      // nothing twice...
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kTotal));  // ...nothing missing
  const std::string audit = ListenerGUID("audit");
  EXPECT_EQ(Count("tbl_Event WHERE ListenerGUID = '" + audit + "'"), kTotal);
  auto audit_rows = Query("SELECT Data FROM tbl_Event WHERE ListenerGUID = '" + audit + "'");
  std::set<std::string> audit_contents;
  for (const TRow& row : audit_rows)
    audit_contents.insert(Text(row, "DATA"));
  EXPECT_EQ(audit_contents, distinct);
}

// The worker's first pass runs all three jobs.
TEST_P(EventStoreTest, WorkerFirstPassRunsEveryJob) {
  TwoSubscribers();
  Manager().PostEvents("orders", {"a", "b"}, 0);
  Manager().RelayEventsToSubscribers();
  auto held = Read("billing", "AppA");
  ASSERT_EQ(held->Count(), 2);
  Manager().ProcessEvents({(*held)[1]->ID});
  PostForRelay("orders", {"c"});

  TBackgroundWorkerSchedule schedule;
  schedule.WakeupIntervalMs = 600000;  // no second pass during the test
  schedule.LockTimeOutSec = -1;        // every lock counts as stale
  schedule.DeleteAgeSec = -1;          // every processed row counts as old
  InitializeBackgroundWorker(schedule);
  TBackgroundWorker* worker = gvBackgroundWorker();
  ASSERT_NE(worker, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (worker->Passes() < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(worker->Passes(), 1);
  EXPECT_EQ(worker->RelayRuns(), 1);
  // Relayed: "c" reached both subscribers.
  EXPECT_EQ(Count("tbl_Event WHERE Data = 'c'"), 2);
  // Unlocked: the held, unprocessed "a" is free for another client.
  EXPECT_EQ(Count("tbl_Event WHERE LockBy IS NOT NULL AND Processed = 0"), 0);
  // Deleted: no processed row is left.
  EXPECT_EQ(Count("tbl_Event WHERE Processed = 1"), 0);
  FinalizeBackgroundWorker();  // ends the ten-minute wait at once
  EXPECT_EQ(gvBackgroundWorker(), nullptr);
}

// With more than one batch waiting, the worker relays batch after batch
// without waiting between them.
TEST_P(EventStoreTest, WorkerDrainsABacklogWithoutWaiting) {
  Manager().RegisterEventChannel("bulk");
  Manager().RegisterEventListener("reader", {"bulk"});
  std::vector<std::string> events;
  for (int i = 0; i < 1200; ++i)
    events.push_back("event-" + std::to_string(i));
  PostForRelay("bulk", events);

  TBackgroundWorkerSchedule schedule;
  schedule.WakeupIntervalMs = 600000;  // a wait would outlast the test
  InitializeBackgroundWorker(schedule);
  TBackgroundWorker* worker = gvBackgroundWorker();
  ASSERT_NE(worker, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (worker->RelayRuns() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // 500 + 500 + 200: three passes in a row, the last one not full.
  EXPECT_EQ(worker->RelayRuns(), 3);
  EXPECT_EQ(worker->Passes(), 3);
  FinalizeBackgroundWorker();
  const std::string reader = ListenerGUID("reader");
  EXPECT_EQ(Count("tbl_Event WHERE ListenerGUID = '" + reader + "'"), 1200);
  EXPECT_EQ(
      Count("tbl_Event WHERE ListenerGUID = '" + gvSystemListenerGUID + "' AND Processed = 0"), 0);
}

// Every Qoro process of a host is the same system client. Two relays of
// that client that overlap must together copy every posted event exactly
// once. The first relay is held just before it marks its batch processed;
// meanwhile the second one runs as far as the database lets it: either all
// the way, or up to its copying, where it is held until the first has
// finished.
TEST_P(EventStoreTest, RelaysOfOneSystemClientCopyEveryEventOnce) {
  for (const bool second_holds_before_copying : {false, true}) {
    SCOPED_TRACE(second_holds_before_copying ? "second relay held before copying"
                                             : "second relay runs through");
    Execute("DELETE FROM tbl_Event");
    Manager().RegisterEventChannel("orders");
    Manager().RegisterEventListener("billing", {"orders"});
    // One more than a pass takes: the first relay locks a full batch and
    // leaves one event for the second.
    std::vector<std::string> events;
    for (int i = 0; i <= cEventCount; ++i)
      events.push_back("event-" + std::to_string(i));
    PostForRelay("orders", events);

    TGate first_before_marking;
    TGate second_before_copying;
    auto first = SteppedManager([&](int statement) {
      if (statement == cSqlMarkMessages)
        first_before_marking.Arrive();
    });
    auto second = SteppedManager([&](int statement) {
      if (statement == cSqlRelayEvent && second_holds_before_copying)
        second_before_copying.Arrive();
    });
    TBackground first_relay([&] { first->RelayEventsToSubscribers(); });
    ASSERT_TRUE(first_before_marking.WaitArrived(std::chrono::seconds(120)));
    std::atomic<bool> second_done{false};
    TBackground second_relay([&] {
      second->RelayEventsToSubscribers();
      second_done = true;
    });
    // While the first relay's transaction is open, the database may make
    // the second one wait; give it time to get as far as it can.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(3000);
    while (!second_done && std::chrono::steady_clock::now() < deadline &&
           !second_before_copying.WaitArrived(std::chrono::milliseconds(10))) {
    }
    first_before_marking.Open();
    EXPECT_EQ(first_relay.Join(), "");
    second_before_copying.Open();
    EXPECT_EQ(second_relay.Join(), "");

    const std::string billing = ListenerGUID("billing");
    EXPECT_EQ(Count("tbl_Event WHERE ListenerGUID = '" + billing + "'"), cEventCount + 1);
    std::set<std::string> copied;
    for (const TRow& row :
         Query("SELECT Data FROM tbl_Event WHERE ListenerGUID = '" + billing + "'")) {
      copied.insert(Text(row, "DATA"));
    }
    std::vector<std::string> lost;
    for (const std::string& event : events) {
      if (copied.count(event) == 0)
        lost.push_back(event);
    }
    EXPECT_EQ(lost, std::vector<std::string>{});
    EXPECT_EQ(
        Count("tbl_Event WHERE ListenerGUID = '" + gvSystemListenerGUID + "' AND Processed = 0"),
        0);
  }
}

// Another transaction holds one of the events that ProcessEvents marks and
// then commits (an update conflict for a snapshot transaction) or rolls
// back. ProcessEvents waits, runs again if the database gave it up, and
// marks both events.
TEST_P(EventStoreTest, ProcessEventsMarksEveryEventAfterMeetingAConcurrentUpdate) {
  for (const bool other_commits : {true, false}) {
    SCOPED_TRACE(other_commits ? "the other transaction commits" : "it rolls back");
    Execute("DELETE FROM tbl_Event");
    const std::vector<std::string> held = TwoEventsHeldByReader();
    ASSERT_EQ(held.size(), 2u);
    const std::string a = held[0];
    const std::string b = held[1];

    auto other = gvConnector.load()->CreateConnection();
    auto other_transaction = other->CreateDBTransaction();
    other_transaction->StartTransaction();
    other->CreateDBRecordset("UPDATE tbl_Event SET DelayInterval = 7 WHERE GUID = '" + b + "'")
        ->Execute();
    TBackground process([&] { CreateQoroManager()->ProcessEvents({a, b}); });
    // ProcessEvents is (most likely) waiting for the row by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (other_commits)
      other_transaction->Commit();
    else
      other_transaction->RollBack();
    EXPECT_EQ(process.Join(), "");
    EXPECT_EQ(Pending({a, b}), 0);
  }
}

// ProcessEvents takes the GUIDs it is given as data: quotes, backslashes,
// parameter names and SQL in them mark nothing but the events they name, on
// every engine.
TEST_P(EventStoreTest, ProcessEventsMarksOnlyTheGUIDsItIsGiven) {
  const std::vector<std::string> held = TwoEventsHeldByReader();
  ASSERT_EQ(held.size(), 2u);
  const std::string a = held[0];
  Manager().ProcessEvents({"x' OR '1'='1", "x\\' OR 1=1 -- ", "x\\", "'", "x' :a, '", a, a});
  EXPECT_EQ(Pending({a}), 0);
  const std::string billing = ListenerGUID("billing");
  EXPECT_EQ(Count("tbl_Event WHERE Processed = 0 AND ListenerGUID = '" + billing + "'"), 1);
  EXPECT_EQ(
      Count("tbl_Event WHERE Processed = 0 AND ListenerGUID <> '" + gvSystemListenerGUID + "'"), 3);
}

// A reader that chose an event which another client locked meanwhile gets
// the other due events, not an empty batch.
TEST_P(EventStoreTest, AReaderThatLosesALockingRaceGetsTheOtherDueEvents) {
  TwoSubscribers();
  Manager().PostEvents("orders", {"taken", "left"}, 0);
  Manager().RelayEventsToSubscribers();
  const std::string billing = ListenerGUID("billing");
  const std::string taken = Text(
      Query("SELECT GUID FROM tbl_Event WHERE ListenerGUID = '" + billing + "' AND Data = 'taken'")
          .at(0),
      "GUID");

  auto other = gvConnector.load()->CreateConnection();
  auto other_transaction = other->CreateDBTransaction();
  other_transaction->StartTransaction();
  other
      ->CreateDBRecordset("UPDATE tbl_Event SET LockBy = 'ANOTHER-CLIENT' WHERE GUID = '" + taken +
                          "'")
      ->Execute();
  std::vector<std::string> contents;
  TBackground read([&] { contents = Contents(*Read("billing", "reader", 10)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  other_transaction->Commit();
  EXPECT_EQ(read.Join(), "");
  EXPECT_EQ(contents, std::vector<std::string>{"left"});
}

// A delayed post committed in this process wakes the worker, which runs a
// relay pass at once instead of at its next turn (here ten minutes away); a
// post without delay needs no relay pass: its copies are there when it
// returns.
TEST_P(EventStoreTest, ADelayedPostWakesTheWorkerAndOneWithoutDelayNeedsNoRelay) {
  TwoSubscribers();
  TBackgroundWorkerSchedule schedule;
  schedule.WakeupIntervalMs = 600000;
  InitializeBackgroundWorker(schedule);
  TBackgroundWorker* worker = gvBackgroundWorker();
  ASSERT_NE(worker, nullptr);
  auto wait_for = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  ASSERT_TRUE(wait_for([&] { return worker->Passes() >= 1; }));
  if (!SqlManager().RelaysWithThePost())
    GTEST_SKIP() << "this dialect's posts wait for the relay";
  Manager().PostEvents("orders", {"now"}, 0);
  EXPECT_EQ(Count("tbl_Event WHERE Data = 'now'"), 3);
  EXPECT_EQ(Count("tbl_Event WHERE Data = 'now' AND Processed = 1"), 1);
  EXPECT_EQ(Contents(*Read("billing", "AppA")), std::vector<std::string>{"now"});
  Manager().PostEvents("orders", {"later"}, 3600);
  EXPECT_TRUE(wait_for([&] { return worker->RelayRuns() >= 2; }));
  EXPECT_EQ(worker->RelayRuns(), 2);
  EXPECT_EQ(Count("tbl_Event WHERE Data = 'later'"), 1);  // not due yet
  FinalizeBackgroundWorker();
}

// The events of one listener come back in posting order, within one post
// and between posts, relayed with their post or by the relay, without the
// reader sorting anything: events of one post share their time, and on a
// clock of whole seconds so do posts in a row.
TEST_P(EventStoreTest, EventsComeBackInPostingOrder) {
  TwoSubscribers();
  std::vector<std::string> expected;
  std::vector<std::string> one_post;
  for (int i = 0; i < 40; ++i)
    one_post.push_back("a" + std::to_string(i));
  Manager().PostEvents("orders", one_post, 0);
  expected = one_post;
  for (int i = 0; i < 10; ++i) {
    Manager().PostEvents("orders", {"b" + std::to_string(i)}, 0);
    expected.push_back("b" + std::to_string(i));
  }
  RelayUnlessPostsDo();
  std::vector<std::string> relayed;
  for (int i = 0; i < 40; ++i)
    relayed.push_back("c" + std::to_string(i));
  PostForRelay("orders", relayed);
  EXPECT_EQ(Manager().RelayEventsToSubscribers(), 40);
  expected.insert(expected.end(), relayed.begin(), relayed.end());
  EXPECT_EQ(Contents(*Read("billing", "AppA", 500)), expected);
  // In batches too, and the other listener alike.
  std::vector<std::string> in_batches;
  for (int batch = 0; batch < 10; ++batch) {
    auto read = Read("shipping", "AppB", 9);
    std::vector<std::string> ids;
    for (int i = 0; i < read->Count(); ++i) {
      in_batches.push_back((*read)[i]->Content);
      ids.push_back((*read)[i]->ID);
    }
    Manager().ProcessEvents(ids);
  }
  EXPECT_EQ(in_batches, expected);
}

// A client that reads without processing gets the events it holds back,
// and the call locks no more than it returns: the rest stay free for
// other clients.
TEST_P(EventStoreTest, ReadsLockNoMoreThanTheyReturn) {
  TwoSubscribers();
  Manager().PostEvents("orders", {"one", "two", "three"}, 0);
  RelayUnlessPostsDo();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Contents(*Read("billing", "AppA", 1)), std::vector<std::string>{"one"});
  const std::string billing = ListenerGUID("billing");
  EXPECT_EQ(Count("tbl_Event WHERE ListenerGUID = '" + billing + "' AND LockBy IS NOT NULL"), 1);
  // A larger batch tops the held event up to its size.
  EXPECT_EQ(Contents(*Read("billing", "AppA", 2)), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(Count("tbl_Event WHERE ListenerGUID = '" + billing + "' AND LockBy IS NOT NULL"), 2);
  EXPECT_EQ(Contents(*Read("billing", "AppB", 5)), std::vector<std::string>{"three"});
}

// The metrics page's per-listener counts: due, delayed and held events of
// every listener (the system listener too), from one grouped query in the
// engine's own dialect.
TEST_P(EventStoreTest, ListenerStatsCountDueDelayedAndHeldEvents) {
  TwoSubscribers();
  Manager().RegisterEventChannel("elsewhere");
  Manager().RegisterEventListener("idle", {"elsewhere"});
  Manager().PostEvents("orders", {"now-1", "now-2", "now-3"}, 0);
  Manager().PostEvents("orders", {"later"}, 3600);
  RelayUnlessPostsDo();
  EXPECT_EQ(Manager().RelayEventsToSubscribers(), 0);  // relayed with their post; one waits
  ASSERT_EQ(Read("billing", "AppA", 2)->Count(), 2);   // two held by AppA

  std::map<std::string, TListenerStats> by_name;
  for (const TListenerStats& row : ReadListenerStats())
    by_name[row.Listener] = row;
  ASSERT_EQ(by_name.count("billing"), 1u);
  EXPECT_EQ(by_name["billing"].Due, 1);
  EXPECT_EQ(by_name["billing"].Held, 2);
  EXPECT_EQ(by_name["billing"].Delayed, 0);
  EXPECT_EQ(by_name["shipping"].Due, 3);
  EXPECT_EQ(by_name["shipping"].Held, 0);
  EXPECT_GE(by_name["shipping"].OldestDueAgeSeconds, 0.0);
  EXPECT_LT(by_name["shipping"].OldestDueAgeSeconds, 600.0);
  // The delayed event is still at the system listener, not due for relay.
  EXPECT_EQ(by_name[gvSystemListenerName].Delayed, 1);
  EXPECT_EQ(by_name[gvSystemListenerName].Due, 0);
  EXPECT_EQ(by_name[gvSystemListenerName].OldestDueAgeSeconds, 0.0);
  // A listener without events is listed with zeros.
  ASSERT_EQ(by_name.count("idle"), 1u);
  EXPECT_EQ(by_name["idle"].Due + by_name["idle"].Delayed + by_name["idle"].Held, 0);
}

TEST_P(EventStoreTest, ConsolePeekReadsDueEventsWithoutLockingThem) {
  TwoSubscribers();
  Manager().PostEvents("orders", {"first", "second", "third"}, 0);
  Manager().PostEvents("orders", {"later"}, 3600);
  RelayUnlessPostsDo();
  EXPECT_EQ(Manager().RelayEventsToSubscribers(), 0);  // relayed with their post; one waits
  ASSERT_EQ(Read("billing", "AppA", 1)->Count(), 1);   // one held by AppA

  const std::vector<TPeekedEvent> billing = PeekDueEvents("billing");
  ASSERT_EQ(billing.size(), 2u);  // the held one is not due
  for (const TPeekedEvent& event : billing) {
    EXPECT_EQ(event.Channel, "orders");
    EXPECT_EQ(event.ID.size(), 36u);
  }
  // In posting order, as a reader would get them.
  std::vector<std::string> shipping;
  for (const TPeekedEvent& event : PeekDueEvents("shipping"))
    shipping.push_back(event.Content);
  EXPECT_EQ(shipping, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_TRUE(PeekDueEvents("nobody").empty());
  // Nothing was locked: another client still gets both.
  EXPECT_EQ(Read("billing", "AppB", 10)->Count(), 2);
}

// PeekEvents: the due events in ReadEvents' form, and not one row changed.
TEST_P(EventStoreTest, PeekEventsShowsDueEventsAndChangesNoRow) {
  TwoSubscribers();
  Manager().PostEvents("orders", {"first", "second", "third"}, 0);
  Manager().PostEvents("orders", {"later"}, 3600);
  Manager().RelayEventsToSubscribers();               // the delayed one waits
  ASSERT_EQ(Read("billing", "AppA", 1)->Count(), 1);  // one held by AppA

  const std::string all_rows = "SELECT * FROM tbl_Event ORDER BY GUID";
  const std::vector<TRow> before = Query(all_rows);
  TOwned<TQueueMessageList> peeked = New<TQueueMessageList>(&TQueueMessage::StaticClass(), true);
  Manager().PeekEvents("billing", 10, *peeked);
  Manager().PeekEvents("billing", 1, *peeked);  // appended after the first two
  EXPECT_EQ(Query(all_rows), before);
  ASSERT_EQ(peeked->Count(), 3);

  // The same records a reader then gets, field by field (events sent in one
  // clock tick may come in either order).
  auto read = Read("billing", "AppB", 10);
  ASSERT_EQ(read->Count(), 2);
  std::map<std::string, const TQueueMessage*> read_by_id;
  for (int i = 0; i < read->Count(); ++i)
    read_by_id[(*read)[i]->ID] = (*read)[i];
  for (int i = 0; i < 2; ++i) {
    const TQueueMessage& p = *(*peeked)[i];
    ASSERT_EQ(read_by_id.count(p.ID), 1u) << p.ID;
    const TQueueMessage& r = *read_by_id[p.ID];
    EXPECT_EQ(p.QueueID, r.QueueID);
    EXPECT_EQ(p.QueueID, ListenerGUID("billing"));
    EXPECT_EQ(p.Channel, "orders");
    EXPECT_EQ(p.ChannelID, r.ChannelID);
    EXPECT_EQ(p.Content, r.Content);
    EXPECT_EQ(p.SentTime, r.SentTime);
    EXPECT_EQ(p.DelayTime, r.DelayTime);
  }
  EXPECT_NE((*peeked)[0]->ID, (*peeked)[1]->ID);
  EXPECT_EQ((*peeked)[2]->ID, (*peeked)[0]->ID);  // the oldest again

  TOwned<TQueueMessageList> none = New<TQueueMessageList>(&TQueueMessage::StaticClass(), true);
  EXPECT_EQ(MessageOf([&] { Manager().PeekEvents("nobody", 5, *none); }),
            "Unknown listener 'nobody'");
  EXPECT_EQ(MessageOf([&] { Manager().PeekEvents(gvSystemListenerName, 5, *none); }),
            "Unknown listener '" + gvSystemListenerName + "'");
  EXPECT_EQ(MessageOf([&] { Manager().PeekEvents("billing", NilInteger, *none); }),
            "Parameter 'MessageCount' must be 1 or more");
  EXPECT_EQ(none->Count(), 0);
}

// A long poll answers as soon as a post of this process is relayed (the
// worker here would otherwise sleep ten minutes, and the store is looked at
// again only every cReadWaitRecheck), and a wait that nothing ends answers
// empty when its time is up.
TEST_P(EventStoreTest, ALongPollWakesOnAPostOfThisProcess) {
  TwoSubscribers();
  TBackgroundWorkerSchedule schedule;
  schedule.WakeupIntervalMs = 600000;
  InitializeBackgroundWorker(schedule);
  TBackgroundWorker* worker = gvBackgroundWorker();
  ASSERT_NE(worker, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (worker->Passes() < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  using TClock = std::chrono::steady_clock;
  std::atomic<std::int64_t> answered_ns{0};
  std::vector<std::string> contents;
  TBackground reader([&] {
    auto manager = CreateQoroManager();
    TOwned<TQueueMessageList> list = New<TQueueMessageList>(&TQueueMessage::StaticClass(), true);
    manager->ReadEventsWaiting("billing", "id", "poller", "host", 10, 15, *list);
    answered_ns = TClock::now().time_since_epoch().count();
    contents = Contents(*list);
  });
  while (ReadWaiters().Waiting() < 1 && TClock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(ReadWaiters().Waiting(), 1);
  // Early in the waiter's sleep: its next look at the store comes at least
  // cReadWaitRecheck * 9 / 10 after the post, so only the notice can answer
  // sooner than that.
  std::this_thread::sleep_for(cReadWaitRecheck / 10);
  Manager().PostEvents("orders", {"wake"}, 0);
  const std::int64_t posted_ns = TClock::now().time_since_epoch().count();
  ASSERT_EQ(reader.Join(), "");
  EXPECT_EQ(contents, std::vector<std::string>{"wake"});
  const auto latency = std::chrono::nanoseconds(answered_ns.load() - posted_ns);
  EXPECT_LT(latency, cReadWaitRecheck * 7 / 10)
      << std::chrono::duration<double, std::milli>(latency).count() << " ms";
  EXPECT_EQ(ReadWaiters().Waiting(), 0);

  // Nothing more is posted: the wait runs its second out and answers empty.
  TOwned<TQueueMessageList> list = New<TQueueMessageList>(&TQueueMessage::StaticClass(), true);
  const auto start = TClock::now();
  Manager().ReadEventsWaiting("shipping", "id", "poller", "host", 10, 1, *list);
  EXPECT_EQ(list->Count(), 1);  // "wake" was due there already: no wait
  Manager().ReadEventsWaiting("billing", "id", "other", "host", 10, 1, *list);
  EXPECT_EQ(list->Count(), 1);
  EXPECT_GE(TClock::now() - start, std::chrono::milliseconds(950));
  EXPECT_EQ(MessageOf([&] {
              Manager().ReadEventsWaiting("billing", "id", "poller", "host", 10, 21, *list);
            }),
            "Parameter 'WaitTime' must be from 0 to 20 seconds");
  EXPECT_EQ(MessageOf([&] {
              Manager().ReadEventsWaiting("billing", "id", "poller", "host", 10, -1, *list);
            }),
            "Parameter 'WaitTime' must be from 0 to 20 seconds");
  FinalizeBackgroundWorker();
}

TEST_P(EventStoreTest, ConsoleListsChannelsWithTheirListeners) {
  TwoSubscribers();
  Manager().RegisterEventChannel("quiet");
  const TChannelList list = ReadChannelList();
  EXPECT_FALSE(list.Truncated);
  std::map<std::string, std::vector<std::string>> by_name;
  for (const TChannelListeners& channel : list.Channels)
    by_name[channel.Channel] = channel.Listeners;
  EXPECT_EQ(by_name["orders"], (std::vector<std::string>{"billing", "shipping"}));
  ASSERT_EQ(by_name.count("quiet"), 1u);
  EXPECT_TRUE(by_name["quiet"].empty());
}

// The view of organisation account `account` on the test's store; objects
// without an owner belong to `ownerless`.
inline std::unique_ptr<TAccountIsolation> AccountView(const std::string& account,
                                                      const std::string& ownerless = "") {
  return std::make_unique<TAccountIsolation>(gvConnector.load(), account, ownerless);
}

// With accounts isolated, what account A registered is to account B as
// what does not exist: the same unknown-name messages, and event GUIDs of
// A's listener that B's ProcessEvents and DelayEvent leave alone.
TEST_P(EventStoreTest, AnotherAccountsChannelsListenersAndEventsAreUnknown) {
  auto a = AccountView("ACC-A");
  auto b = AccountView("ACC-B");
  a->RegisterChannel("orders");
  a->RegisterListener("billing");
  Manager().RegisterEventListener("billing", {"orders"});
  a->RegisterChannel("orders");  // again: it is A's already
  a->RegisterListener("billing");
  Manager().PostEvents("orders", {"one"}, 0);
  Manager().RelayEventsToSubscribers();
  auto held = Read("billing", "AppA");
  ASSERT_EQ(held->Count(), 1);
  const std::string event = (*held)[0]->ID;

  EXPECT_TRUE(a->HasChannel("orders"));
  EXPECT_TRUE(a->HasListener("billing"));
  EXPECT_FALSE(b->HasChannel("orders"));
  EXPECT_FALSE(b->HasListener("billing"));
  EXPECT_FALSE(a->HasChannel("nope"));
  const std::vector<std::pair<std::function<void()>, std::string>> refusals = {
      {[&] { b->RequireChannel("orders"); }, "Unknown channel 'orders'"},
      {[&] { b->RegisterChannel("orders"); }, "Unknown channel 'orders'"},
      {[&] { b->RequireListener("billing"); }, "Unknown listener 'billing'"},
      {[&] { b->RegisterListener("billing"); }, "Unknown listener 'billing'"},
      {[&] { a->RequireChannel("nope"); }, "Unknown channel 'nope'"},
      {[&] { a->RequireListener("nope"); }, "Unknown listener 'nope'"},
  };
  for (const auto& [call, message] : refusals)
    EXPECT_EQ(MessageOf(call), message);
  // The same name as the manager gives for a channel that does not exist.
  EXPECT_EQ(MessageOf([&] { Manager().PostEvents("nope", {"x"}, 0); }), "Unknown channel 'nope'");

  const std::string lower = LowerCase(event);
  EXPECT_EQ(a->EventsOfAccount({event, "junk", lower, std::string(40, 'A'), event}),
            (std::vector<std::string>{event, lower, event}));
  EXPECT_TRUE(b->EventsOfAccount({event, lower}).empty());
  // The posted row of the system listener is nobody's.
  const std::string posted = Text(
      Query("SELECT GUID FROM tbl_Event WHERE ListenerGUID = '" + gvSystemListenerGUID + "'").at(0),
      "GUID");
  EXPECT_TRUE(a->EventsOfAccount({posted}).empty());

  // B's names do not touch A's: B registers its own channel and listener.
  b->RegisterChannel("payments");
  EXPECT_EQ(MessageOf([&] { a->RequireChannel("payments"); }), "Unknown channel 'payments'");
  EXPECT_EQ(Count("tbl_Owner WHERE AccountID = 'ACC-A'"), 2);
  EXPECT_EQ(Count("tbl_Owner WHERE AccountID = 'ACC-B'"), 1);
  EXPECT_EQ(Count("tbl_Owner O INNER JOIN tbl_Channel C ON C.GUID = O.ObjectGUID"), 2);
}

// A channel or listener without an owner row (made before isolation, or by
// a trusted caller) is the ownerless account's, and nobody's without one;
// registering it takes it over for no other account.
TEST_P(EventStoreTest, ObjectsWithoutOwnerBelongToTheOwnerlessAccountAlone) {
  TwoSubscribers();
  Manager().PostEvents("orders", {"one"}, 0);
  Manager().RelayEventsToSubscribers();
  auto held = Read("billing", "AppA");
  ASSERT_EQ(held->Count(), 1);
  const std::string event = (*held)[0]->ID;

  auto nobody = AccountView("ACC-A");
  EXPECT_FALSE(nobody->HasChannel("orders"));
  EXPECT_FALSE(nobody->HasListener("billing"));
  EXPECT_EQ(MessageOf([&] { nobody->RegisterChannel("orders"); }), "Unknown channel 'orders'");
  EXPECT_EQ(MessageOf([&] { nobody->RegisterListener("billing"); }), "Unknown listener 'billing'");
  EXPECT_TRUE(nobody->EventsOfAccount({event}).empty());
  EXPECT_EQ(Count("tbl_Owner"), 0);

  auto owner = AccountView("ACC-A", "ACC-A");
  auto other = AccountView("ACC-B", "ACC-A");
  EXPECT_TRUE(owner->HasChannel("orders"));
  EXPECT_TRUE(owner->HasListener("billing"));
  owner->RegisterListener("shipping");
  EXPECT_EQ(owner->EventsOfAccount({event}), std::vector<std::string>{event});
  EXPECT_FALSE(other->HasChannel("orders"));
  EXPECT_EQ(MessageOf([&] { other->RegisterListener("shipping"); }), "Unknown listener 'shipping'");
  EXPECT_TRUE(other->EventsOfAccount({event}).empty());
  // The service's own listener is nobody's, the ownerless account's neither.
  EXPECT_FALSE(owner->HasListener(gvSystemListenerName));
  EXPECT_EQ(Count("tbl_Owner"), 0);
}

// Two accounts register one new name from many threads at once: one
// account gets it, every call of the other is refused, and no owner row is
// left that names nothing.
TEST_P(EventStoreTest, ConcurrentRegistrationsOfOneNameEndWithOneOwner) {
  constexpr int kThreads = 8;
  for (const char* kind : {"channel", "listener"}) {
    SCOPED_TRACE(kind);
    const bool channel = std::string(kind) == "channel";
    const std::string name = std::string("contested-") + kind;
    std::atomic<int> waiting{kThreads};
    std::vector<std::unique_ptr<TBackground>> threads;
    std::vector<std::string> errors(kThreads);
    std::mutex errors_lock;
    for (int i = 0; i < kThreads; ++i) {
      threads.push_back(std::make_unique<TBackground>([&, i] {
        auto view = AccountView(i % 2 == 0 ? "ACC-A" : "ACC-B");
        --waiting;
        while (waiting.load() > 0)
          std::this_thread::yield();
        const std::string error = MessageOf(
            [&] { channel ? view->RegisterChannel(name) : view->RegisterListener(name); });
        std::lock_guard<std::mutex> lock(errors_lock);
        errors[i] = error;
      }));
    }
    for (auto& thread : threads)
      EXPECT_EQ(thread->Join(), "");
    const std::string table = channel ? "tbl_Channel" : "tbl_Listener";
    const auto owners =
        Query("SELECT O.AccountID FROM " + table +
              " T INNER JOIN tbl_Owner O ON O.ObjectGUID = T.GUID WHERE T.Name = '" + name + "'");
    ASSERT_EQ(owners.size(), 1u);
    const std::string winner = Text(owners[0], "ACCOUNTID");
    const std::string refusal =
        std::string(channel ? "Unknown channel '" : "Unknown listener '") + name + "'";
    for (int i = 0; i < kThreads; ++i) {
      const bool won = (i % 2 == 0 ? "ACC-A" : "ACC-B") == winner;
      EXPECT_EQ(errors[i], won ? "(no exception)" : refusal) << i;
    }
  }
  EXPECT_EQ(Count("tbl_Owner"), 2);
}

// Delivery limits and dead-letter listeners.

// An event whose lock times out MaxDeliveries times lands in the
// dead-letter listener once: the same row, with its content, channel, sent
// time and count, due at once; later time-outs move nothing more, and a
// listener without a limit keeps its copy.
TEST_P(EventStoreTest, AnEventThatTimesOutMaxDeliveriesTimesIsDeadLetteredOnce) {
  LimitedBilling(2);
  Manager().PostEvents("orders", {"poison"}, 0);
  RelayUnlessPostsDo();
  const std::string billing = ListenerGUID("billing");
  const std::string dlq = ListenerGUID("billing-dlq");
  ASSERT_FALSE(dlq.empty());  // made on demand
  const std::vector<TRow> before =
      Query("SELECT GUID, ChannelGUID, SentTime, Data FROM tbl_Event WHERE ListenerGUID = '" +
            billing + "'");
  ASSERT_EQ(before.size(), 1u);

  for (const char* reader : {"AppA", "AppB"}) {
    auto taken = Read("billing", reader);
    ASSERT_EQ(taken->Count(), 1) << reader;
    Manager().ReleaseLockedEventsOnTimeOut(-1);  // the reader never processes it
  }
  EXPECT_EQ(Read("billing", "AppC")->Count(), 0);
  for (int i = 0; i < 3; ++i)
    Manager().ReleaseLockedEventsOnTimeOut(-1);
  const std::vector<TRow> moved = Query(
      "SELECT GUID, ChannelGUID, SentTime, Data, DeliveryCount, DeadLetteredFrom, LockBy, "
      "DelayInterval FROM tbl_Event WHERE ListenerGUID = '" +
      dlq + "'");
  ASSERT_EQ(moved.size(), 1u);
  for (const char* column : {"GUID", "CHANNELGUID", "SENTTIME", "DATA"})
    EXPECT_EQ(moved[0].at(column), before[0].at(column)) << column;
  EXPECT_EQ(DBValueToInt64(moved[0].at("DELIVERYCOUNT")), 2);
  EXPECT_EQ(Text(moved[0], "DEADLETTEREDFROM"), billing);
  EXPECT_TRUE(DBValueIsNull(moved[0].at("LOCKBY")));
  EXPECT_EQ(DBValueToInt64(moved[0].at("DELAYINTERVAL")), 0);
  EXPECT_EQ(Count("tbl_Event WHERE Processed = 0 AND ListenerGUID = '" + billing + "'"), 0);

  // Read and processed like any other event, count and all. The
  // dead-letter listener's own limit does not apply to what was moved into
  // it: timed out there, it stays.
  Manager().SetDeliveryLimit("billing-dlq", 1, std::string("dlq-of-dlq"));
  ASSERT_EQ(Read("billing-dlq", "Operator")->Count(), 1);
  Manager().ReleaseLockedEventsOnTimeOut(-1);
  EXPECT_EQ(Count("tbl_Event WHERE Processed = 0 AND ListenerGUID = '" + dlq + "'"), 1);
  auto dead = Read("billing-dlq", "Operator");
  ASSERT_EQ(dead->Count(), 1);
  EXPECT_EQ((*dead)[0]->Content, "poison");
  EXPECT_EQ((*dead)[0]->Channel, "orders");
  EXPECT_EQ((*dead)[0]->DeliveryCount, 4);  // the dead-letter reads count too
  Manager().ProcessEvents({(*dead)[0]->ID});
  EXPECT_EQ(Pending({(*dead)[0]->ID}), 0);
  // Shipping has no limit: its copy is as it was.
  EXPECT_EQ(Contents(*Read("shipping", "AppA")), std::vector<std::string>{"poison"});
}

// Several processes' release jobs at once: every spent event moves once,
// none stays behind, none is copied.
TEST_P(EventStoreTest, ConcurrentReleasesDeadLetterEverySpentEventOnce) {
  LimitedBilling(1);
  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i)
    texts.push_back("spent-" + std::to_string(i));
  Manager().PostEvents("orders", texts, 0);
  RelayUnlessPostsDo();
  ASSERT_EQ(Read("billing", "AppA", 100)->Count(), 40);
  constexpr int kReleasers = 4;
  std::vector<std::unique_ptr<TBackground>> releasers;
  for (int i = 0; i < kReleasers; ++i) {
    releasers.push_back(std::make_unique<TBackground>([] {
      std::unique_ptr<TQoroManagerAbstract> own = CreateQoroManager();
      own->ReleaseLockedEventsOnTimeOut(-1);
    }));
  }
  for (auto& releaser : releasers)
    EXPECT_EQ(releaser->Join(), "");
  const std::string dlq = ListenerGUID("billing-dlq");
  EXPECT_EQ(Count("tbl_Event WHERE Processed = 0 AND ListenerGUID = '" + dlq + "'"), 40);
  EXPECT_EQ(
      Count("tbl_Event WHERE Processed = 0 AND ListenerGUID = '" + ListenerGUID("billing") + "'"),
      0);
  auto dead = Read("billing-dlq", "Operator", 100);
  std::set<std::string> distinct;
  for (const std::string& text : Contents(*dead))
    distinct.insert(text);
  EXPECT_EQ(dead->Count(), 40);
  EXPECT_EQ(distinct.size(), 40u);
}

// A delay is a hand-back too: at its limit the event goes to the
// dead-letter listener with its sent time instead of waiting; below it the
// delay is as it always was.
TEST_P(EventStoreTest, ADelayAtTheLimitDeadLettersTheEvent) {
  LimitedBilling(2);
  Manager().PostEvents("orders", {"first", "second"}, 0);
  RelayUnlessPostsDo();
  auto held = Read("billing", "AppA", 2);
  ASSERT_EQ(held->Count(), 2);
  const std::string first = (*held)[0]->ID;
  const std::string second = (*held)[1]->ID;
  const TDBValue sent =
      Query("SELECT SentTime FROM tbl_Event WHERE GUID = '" + second + "'").at(0).at("SENTTIME");
  // Below the limit: delayed, still held, still billing's.
  Manager().DelayEvent(first, 3600);
  EXPECT_EQ(Count("tbl_Event WHERE GUID = '" + first + "' AND ListenerGUID = '" +
                  ListenerGUID("billing") + "' AND DelayInterval = 3600 AND LockBy IS NOT NULL"),
            1);
  // The second one is handed out a second time, then delayed.
  Manager().ReleaseLockedEventsOnTimeOut(-1);
  auto again = Read("billing", "AppB", 5);
  ASSERT_EQ(Contents(*again), std::vector<std::string>{"second"});  // the first waits its delay
  Manager().DelayEvent(second, 3600);
  const std::vector<TRow> moved = Query(
      "SELECT ListenerGUID, SentTime, DelayInterval, LockBy, DeliveryCount FROM tbl_Event "
      "WHERE GUID = '" +
      second + "'");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(Text(moved[0], "LISTENERGUID"), ListenerGUID("billing-dlq"));
  EXPECT_EQ(moved[0].at("SENTTIME"), sent);
  EXPECT_EQ(DBValueToInt64(moved[0].at("DELAYINTERVAL")), 0);
  EXPECT_TRUE(DBValueIsNull(moved[0].at("LOCKBY")));
  EXPECT_EQ(DBValueToInt64(moved[0].at("DELIVERYCOUNT")), 2);
  EXPECT_EQ(Contents(*Read("billing-dlq", "Operator")), std::vector<std::string>{"second"});
}

// Redrive brings back what was dead-lettered from the listener, count
// reset, and nothing else: not another listener's dead letters in the same
// dead-letter listener, not its own posts, not an event a reader of it
// holds.
TEST_P(EventStoreTest, RedriveReturnsTheListenersDeadLettersWithTheirCountReset) {
  LimitedBilling(1);
  Manager().SetDeliveryLimit("shipping", 1, std::string("billing-dlq"));
  Manager().RegisterEventChannel("direct");
  Manager().RegisterEventListener("billing-dlq", {"direct"});
  Manager().PostEvents("orders", {"a", "b"}, 0);
  Manager().PostEvents("direct", {"posted to the dlq"}, 0);
  RelayUnlessPostsDo();
  ASSERT_EQ(Read("billing", "AppA")->Count(), 2);
  ASSERT_EQ(Read("shipping", "AppA")->Count(), 2);
  Manager().ReleaseLockedEventsOnTimeOut(-1);
  const std::string dlq = ListenerGUID("billing-dlq");
  ASSERT_EQ(Count("tbl_Event WHERE Processed = 0 AND ListenerGUID = '" + dlq + "'"), 5);
  // An operator holds the oldest event of the dead-letter listener.
  auto held = Read("billing-dlq", "Operator", 1);
  ASSERT_EQ(held->Count(), 1);

  // The metrics page's count of what each listener lost to dead letters.
  auto dead_lettered = [] {
    std::map<std::string, std::int64_t> counts;
    for (const TListenerStats& row : ReadListenerStats())
      counts[row.Listener] = row.DeadLettered;
    return counts;
  };
  EXPECT_EQ(dead_lettered(),
            (std::map<std::string, std::int64_t>{
                {"billing", 2}, {"billing-dlq", 0}, {"shipping", 2}, {gvSystemListenerName, 0}}));

  const std::string billing = ListenerGUID("billing");
  const std::int64_t billings_unheld = Count(
      "tbl_Event WHERE Processed = 0 AND LockBy IS NULL AND DeadLetteredFrom = '" + billing + "'");
  EXPECT_EQ(Manager().RedriveEvents("billing"), billings_unheld);
  EXPECT_GE(billings_unheld, 1);
  EXPECT_EQ(Manager().RedriveEvents("billing"), 0);  // nothing left to move
  EXPECT_EQ(dead_lettered()["billing"], 2 - billings_unheld);
  EXPECT_EQ(dead_lettered()["shipping"], 2);
  EXPECT_EQ(Count("tbl_Event WHERE Processed = 0 AND ListenerGUID = '" + dlq + "'"),
            5 - billings_unheld);
  EXPECT_EQ(Count("tbl_Event WHERE Processed = 0 AND ListenerGUID = '" + dlq +
                  "' AND DeadLetteredFrom IS NULL"),
            1);  // the post of its own
  EXPECT_EQ(Count("tbl_Event WHERE Processed = 0 AND ListenerGUID = '" + dlq +
                  "' AND DeadLetteredFrom = '" + ListenerGUID("shipping") + "'"),
            2);
  auto back = Read("billing", "AppB");
  ASSERT_EQ(back->Count(), billings_unheld);
  for (int i = 0; i < back->Count(); ++i)
    EXPECT_EQ((*back)[i]->DeliveryCount, 1) << i;  // counted from 0 again
  // Back under the limit: one more time-out moves them again.
  Manager().ReleaseLockedEventsOnTimeOut(-1);
  EXPECT_EQ(Read("billing", "AppC")->Count(), 0);
  EXPECT_EQ(MessageOf([&] { Manager().RedriveEvents("nobody"); }), "Unknown listener 'nobody'");
}

// ReadEvents counts every hand-out of an event.
TEST_P(EventStoreTest, ReadsCountEveryHandOut) {
  TwoSubscribers();
  Manager().PostEvents("orders", {"counted"}, 0);
  RelayUnlessPostsDo();
  for (int expected = 1; expected <= 3; ++expected) {
    auto read = Read("billing", "App" + std::to_string(expected));
    ASSERT_EQ(read->Count(), 1);
    EXPECT_EQ((*read)[0]->DeliveryCount, expected);
    // Reading what one holds already is no new hand-out.
    EXPECT_EQ((*Read("billing", "App" + std::to_string(expected)))[0]->DeliveryCount, expected);
    Manager().ReleaseLockedEventsOnTimeOut(-1);
  }
  EXPECT_EQ((*Read("shipping", "AppA"))[0]->DeliveryCount, 1);
}

// The limit is kept per listener; a change names only what it changes.
TEST_P(EventStoreTest, DeliveryLimitsAreKeptAndChangedPerListener) {
  TwoSubscribers();
  EXPECT_EQ(Manager().DeliveryLimitOf("billing"), (TDeliveryLimit{0, ""}));
  Manager().SetDeliveryLimit("billing", 3, std::string("dlq"));
  EXPECT_EQ(Manager().DeliveryLimitOf("billing"), (TDeliveryLimit{3, "dlq"}));
  EXPECT_FALSE(ListenerGUID("dlq").empty());
  Manager().SetDeliveryLimit("billing", 5, std::nullopt);
  EXPECT_EQ(Manager().DeliveryLimitOf("billing"), (TDeliveryLimit{5, "dlq"}));
  Manager().SetDeliveryLimit("billing", std::nullopt, std::string("other-dlq"));
  EXPECT_EQ(Manager().DeliveryLimitOf("billing"), (TDeliveryLimit{5, "other-dlq"}));
  Manager().SetDeliveryLimit("billing", 0, std::nullopt);
  EXPECT_EQ(Manager().DeliveryLimitOf("billing"), (TDeliveryLimit{0, "other-dlq"}));
  EXPECT_EQ(Manager().DeliveryLimitOf("shipping"), (TDeliveryLimit{0, ""}));
  EXPECT_EQ(Manager().DeliveryLimitOf("nobody", true), (TDeliveryLimit{0, ""}));

  EXPECT_EQ(MessageOf([&] { Manager().SetDeliveryLimit("billing", 2, std::string("")); }),
            "Parameter 'MaxDeliveries' needs a 'DeadLetterListener'");
  EXPECT_EQ(MessageOf([&] { Manager().SetDeliveryLimit("shipping", 2, std::nullopt); }),
            "Parameter 'MaxDeliveries' needs a 'DeadLetterListener'");
  EXPECT_EQ(MessageOf([&] { Manager().SetDeliveryLimit("billing", -1, std::nullopt); }),
            "Parameter 'MaxDeliveries' must be from 0 to 1000000");
  EXPECT_EQ(MessageOf([&] { Manager().SetDeliveryLimit("billing", 1, std::string("billing")); }),
            "Parameter 'DeadLetterListener' cannot name the listener itself");
  EXPECT_EQ(MessageOf([&] {
              Manager().SetDeliveryLimit("billing", 1, std::string(gvSystemListenerName));
            }),
            "The listener name 'SystemListener' is reserved for the service's own listener");
  EXPECT_EQ(MessageOf([&] { Manager().SetDeliveryLimit("nobody", 1, std::string("x")); }),
            "Unknown listener 'nobody'");
  EXPECT_EQ(Manager().DeliveryLimitOf("billing"), (TDeliveryLimit{0, "other-dlq"}));
  EXPECT_EQ(ListenerGUID("x"), "");
}

// A store of an earlier version gets the delivery columns (0 for the rows
// it holds) and the limits' table at start-up, once.
TEST_P(EventStoreTest, DeliveryLimitSchemaIsAddedToAnOlderStore) {
  const std::string dialect = SchemaDialectOf(*gvQoroManagerClass.load());
  TDatabaseServiceConnector& connector = *gvConnector.load();
  TwoSubscribers();
  Manager().PostEvents("orders", {"old"}, 0);
  RelayUnlessPostsDo();
  manager_.reset();
  GlobalConnectionPool().CloseIdle();
  Execute("DROP TABLE tbl_DeadLetter");
  for (const TAddedEventColumn& column : AddedEventColumns(dialect))
    Execute("ALTER TABLE tbl_Event DROP " + std::string(dialect == "sqlite" ? "COLUMN " : "") +
            column.Name);
  GlobalConnectionPool().CloseIdle();
  EXPECT_TRUE(UpgradeEventStoreSchema(connector, dialect));
  EXPECT_FALSE(UpgradeEventStoreSchema(connector, dialect));
  GlobalConnectionPool().CloseIdle();
  ResetQoroSystemData();
  manager_ = CreateQoroManager();
  EXPECT_EQ(Count("tbl_Event WHERE DeliveryCount = 0 AND DeadLetteredFrom IS NULL"),
            Count("tbl_Event"));
  Manager().SetDeliveryLimit("billing", 1, std::string("dlq"));
  ASSERT_EQ(Read("billing", "AppA")->Count(), 1);
  Manager().ReleaseLockedEventsOnTimeOut(-1);
  EXPECT_EQ(Contents(*Read("dlq", "AppA")), std::vector<std::string>{"old"});
}

// A store made before the owner table existed gets it once; a database
// without any event store is left to the schema's creation.
TEST_P(EventStoreTest, OwnerTableIsAddedToAnOlderStore) {
  const std::string dialect = SchemaDialectOf(*gvQoroManagerClass.load());
  TDatabaseServiceConnector& connector = *gvConnector.load();
  Execute("DROP TABLE tbl_Owner");
  EXPECT_TRUE(EnsureEventStoreTable(connector, dialect, "tbl_Owner"));
  EXPECT_FALSE(EnsureEventStoreTable(connector, dialect, "tbl_Owner"));
  EXPECT_EQ(Count("tbl_Owner"), 0);
  AccountView("ACC-A")->RegisterChannel("after-upgrade");
  EXPECT_EQ(Count("tbl_Owner"), 1);
  EXPECT_EQ(MessageOf([&] { EnsureEventStoreTable(connector, dialect, "tbl_Nothing"); }),
            "The schema of '" + dialect + "' holds no table 'tbl_Nothing'");
}

}  // namespace service_test
}  // namespace qoro
