// Checks every database engine must pass through the connector layer. A
// test file defines DataEngine() for its engine and includes this header
// once; the tests skip when the engine's server is not set up (see
// scripts/lib/servers.sh).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "data/db_error.h"
#include "data/service_connector.h"
#include "runtime/exceptions.h"
#include "runtime/log_appender.h"
#include "runtime/log_appender_manager.h"
#include "runtime/logger.h"

namespace qoro {

struct TDataEngine {
  // Empty when the engine is not available: the tests skip with this note.
  std::string SkipReason;
  // A new connector for the engine, using `pool` for pooled connections.
  std::function<std::unique_ptr<TDatabaseServiceConnector>(TDBConnectionPool* pool)> Connector;
  // "%T" stands for the table name.
  std::string CreateTable;
  std::string DropTable;
  std::int32_t DuplicateKeyCode = 0;
  std::string DuplicateSQLState;
  // Whether connections come from the pool.
  bool Pooled = true;
  // Whether a transaction goes on after one of its statements failed;
  // PostgreSQL gives the whole transaction up at the first error.
  bool TransactionGoesOnAfterError = true;
};

// Defined by each test file.
TDataEngine DataEngine();

// A variable that is set but empty counts as missing. The pointer belongs to the environment and
// must not be freed.
inline const char* EnvOrNull(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// Each search starts again at the front of the text, so `with` must not contain `what`, or the
// loop never ends. "DROP TABLE %T" with "qoro_data_42" gives "DROP TABLE qoro_data_42".
inline std::string Replace(std::string text, const std::string& what, const std::string& with) {
  for (std::size_t at; (at = text.find(what)) != std::string::npos;)
    text.replace(at, what.size(), with);
  return text;
}

// Collects every logged line, to prove what never reaches a log.
// A loopback port that takes connections (the kernel completes them) and
// never answers: a database server that has stopped, as a black hole would.
class TSilentListener {
 public:
  TSilentListener() {
    FSocket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (FSocket < 0 || ::bind(FSocket, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(FSocket, 16) != 0 ||
        ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("no silent listener");
    FPort = ntohs(address.sin_port);
  }
  ~TSilentListener() { ::close(FSocket); }
  TSilentListener(const TSilentListener&) = delete;
  TSilentListener& operator=(const TSilentListener&) = delete;
  int Port() const { return FPort; }

 private:
  int FSocket = -1;
  int FPort = 0;
};

// The error text of `call`, or "" when it raised none; `seconds` gets how
// long it took.
inline std::string ErrorOf(const std::function<void()>& call, double& seconds) {
  const auto start = std::chrono::steady_clock::now();
  std::string error;
  try {
    call();
  } catch (const std::exception& e) {
    error = e.what();
  }
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return error;
}

// Collects every logged line, to prove what never reaches a log.
class TCapturingAppender : public TLogAppender {
 public:
  // The sink is borrowed and must outlive the registration. TearDown unregisters the appender by
  // the name given here, so the two must match.
  explicit TCapturingAppender(std::string* sink)
      : TLogAppender("DataTestCapture", llAll), FSink(sink) {}
  void AppendEvent(const TLogEvent& event) override {
    *FSink += event.Message + " " + event.Exception.ExceptionMessage + "\n";
  }

 private:
  std::string* FSink;
};

class DataEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FEngine = DataEngine();
    // The skip leaves SetUp at once, with no connector made. TearDown still runs, which is why it
    // tests SkipReason again before using FConnector.
    if (!FEngine.SkipReason.empty())
      GTEST_SKIP() << FEngine.SkipReason;
    // The process id keeps test programs running at the same time on one database apart. Tests
    // within one process share the name, so each needs the drop first.
    FTable = "qoro_data_" + std::to_string(getpid());
    FConnector = FEngine.Connector(&FPool);
    // Registered before the first statement, so that whatever connecting and creating the table
    // log is captured too.
    Logger().Appenders().RegisterAppender(std::make_unique<TCapturingAppender>(&FLog));
    Run(Replace(FEngine.DropTable, "%T", FTable), true);
    Run(Replace(FEngine.CreateTable, "%T", FTable), false);
  }
  void TearDown() override {
    if (!FEngine.SkipReason.empty())
      return;
    Run(Replace(FEngine.DropTable, "%T", FTable), true);
    // The appender writes into FLog, so it has to go before the fixture's members are destroyed.
    Logger().Appenders().UnRegisterAppender("DataTestCapture");
    FPool.CloseIdle();
    // An empty search text would be found at position 0 and fail the check, so without a password
    // a control character is looked for instead.
    EXPECT_EQ(FLog.find(FConnector->DBPassword.empty() ? "\x01" : FConnector->DBPassword),
              std::string::npos)
        << "the password reached the log";
  }

  // Uses a connection of its own for the one statement. Only EDatabaseError can be ignored; other
  // exceptions still reach the caller.
  void Run(const std::string& sql, bool ignore_errors) {
    try {
      auto c = FConnector->CreateConnection();
      c->CreateDBRecordset(sql)->Execute();
    } catch (const EDatabaseError&) {
      if (!ignore_errors)
        throw;
    }
  }
  std::string Sql(const std::string& text) { return Replace(text, "%T", FTable); }
  // Runs on the caller's connection and so inside its open transaction, if there is one. Data and
  // SentTime are not named and stay NULL, which some tests rely on.
  void Insert(TDatabaseServiceConnection& c, const std::string& guid, const std::string& name,
              std::int64_t counter = 0) {
    auto rs = c.CreateDBRecordset(
        Sql("INSERT INTO %T (GUID, Name, Counter) VALUES (:GUID, :Name, :Counter)"));
    rs->Prepare();
    rs->ParamByName("GUID").SetAsString(guid);
    rs->ParamByName("Name").SetAsString(name);
    rs->ParamByName("Counter").SetAsInteger(counter);
    rs->Execute();
  }
  // Counts through a separate connection, so rows another connection has not committed are left
  // out.
  int Count() {
    auto c = FConnector->CreateConnection();
    auto rs = c->CreateDBRecordset(Sql("SELECT COUNT(*) AS N FROM %T"));
    rs->Open();
    return rs->FieldByName("N").AsInteger();
  }

  TDataEngine FEngine;
  std::string FTable;
  // Declared before FConnector, which holds a pointer to it, so that the connector is destroyed
  // first.
  TDBConnectionPool FPool;
  std::unique_ptr<TDatabaseServiceConnector> FConnector;
  std::string FLog;
};

TEST_F(DataEngineTest, NamedParametersInsertAndSelect) {
  auto c = FConnector->CreateConnection();
  std::string data(100000, 'x');
  data += "\xC3\xA9t\xC3\xA9 'quoted' \"double\"";  // UTF-8 and quotes
  // A whole second, because an engine's SentTime column may keep no fractions.
  TDateTime sent = EncodeDateTime(2025, 6, 30, 23, 59, 58, 0);
  {
    auto rs =
        c->CreateDBRecordset(Sql("INSERT INTO %T (GUID, Name, Counter, Data, SentTime) "
                                 "VALUES (:GUID, :Name, :Counter, :Data, :SentTime)"));
    rs->Prepare();
    ASSERT_EQ(rs->Params().size(), 5u);
    // The statement says :GUID; lower case here checks that parameter names match without regard
    // to case.
    rs->ParamByName("guid").SetAsString("G1");
    rs->ParamByName("Name").SetAsString("first");
    rs->ParamByName("Counter").SetAsInteger(2147483647);
    rs->ParamByName("Data").SetAsBlobFromString(data);
    rs->ParamByName("SentTime").SetAsDateTime(sent);
    rs->Execute();
  }
  Insert(*c, "G2", "second", -5);

  auto q = c->CreateDBRecordset(
      Sql("SELECT GUID, Name, Counter, Data, SentTime FROM %T WHERE Name = :Name OR GUID = :name "
          "ORDER BY GUID"));
  q->Prepare();
  // :Name and :name are one parameter, so a single value fills both places.
  ASSERT_EQ(q->Params().size(), 1u);
  q->ParamByName("NAME").SetAsString("first");
  q->Open();
  ASSERT_FALSE(q->Eof());
  EXPECT_EQ(q->RecordCount(), 1);
  EXPECT_EQ(q->FieldCount(), 5);
  EXPECT_EQ(q->FieldByName("guid").AsString(), "G1");
  EXPECT_EQ(q->FieldByName("Counter").AsInteger(), 2147483647);
  EXPECT_EQ(q->FieldByName("Data").AsString(), data);
  // Date values count in days, so this allows a difference of one millisecond.
  EXPECT_NEAR(q->FieldByName("SentTime").AsDateTime(), sent, 1.0 / cMSecsPerDay);
  q->Next();
  EXPECT_TRUE(q->Eof());

  // Re-running the same record set with a new value.
  q->ParamByName("Name").SetAsString("second");
  // Opens again without a second Prepare. "second" matches only row G2, which Insert stored
  // without Data and SentTime.
  q->Open();
  ASSERT_FALSE(q->Eof());
  EXPECT_EQ(q->FieldByName("Counter").AsInteger(), -5);
  EXPECT_TRUE(q->FieldByName("Data").IsNull());
  EXPECT_TRUE(q->FieldByName("SentTime").IsNull());
}

TEST_F(DataEngineTest, NotFoundMessagesAreExact) {
  auto c = FConnector->CreateConnection();
  auto rs = c->CreateDBRecordset(Sql("SELECT GUID FROM %T WHERE Name = :Name"));
  rs->Prepare();
  try {
    rs->ParamByName("Nope");
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, "Param not found : \"Nope\"");
  }
  // The failed lookup must leave the record set usable. The table is empty, so the field lookup
  // below is made on a result without rows.
  rs->Open();
  EXPECT_TRUE(rs->Eof());
  try {
    rs->FieldByName("Nope");
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, "Field not found : \"Nope\"");
  }
}

TEST_F(DataEngineTest, TransactionsCommitAndRollBack) {
  {
    auto c = FConnector->CreateConnection();
    auto t = c->CreateDBTransaction();
    t->StartTransaction();
    Insert(*c, "G1", "one");
    Insert(*c, "G2", "two");
    // Not visible to another connection before the commit.
    EXPECT_EQ(Count(), 0);
    t->RollBack();
  }
  EXPECT_EQ(Count(), 0);
  {
    auto c = FConnector->CreateConnection();
    auto t = c->CreateDBTransaction();
    t->StartTransaction();
    Insert(*c, "G1", "one");
    t->Commit();
    // Outside a transaction every statement commits on its own.
    Insert(*c, "G2", "two");
  }
  // G1 came in by the commit and G2 by its own statement; the rolled back rows are not counted.
  EXPECT_EQ(Count(), 2);
  {
    // A transaction never committed is rolled back when its connection ends.
    auto c = FConnector->CreateConnection();
    auto t = c->CreateDBTransaction();
    t->StartTransaction();
    Insert(*c, "G3", "three");
  }
  EXPECT_EQ(Count(), 2);
}

TEST_F(DataEngineTest, DuplicateKeyCarriesTheEngineNumber) {
  auto c = FConnector->CreateConnection();
  Insert(*c, "G1", "one");
  auto t = c->CreateDBTransaction();
  t->StartTransaction();
  try {
    Insert(*c, "G2", "one");
    FAIL() << "no exception";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.ErrorCode, FEngine.DuplicateKeyCode) << e.Message;
    EXPECT_EQ(e.SQLState, FEngine.DuplicateSQLState) << e.Message;
    EXPECT_FALSE(e.Message.empty());
  }
  if (!FEngine.TransactionGoesOnAfterError) {
    // The transaction refuses every further statement and rolls back; the
    // connection goes on.
    EXPECT_THROW(Insert(*c, "G3", "three"), EDatabaseError);
    t->RollBack();
    Insert(*c, "G4", "four");
    EXPECT_EQ(Count(), 2);
    return;
  }
  // The transaction and the connection go on after the error.
  Insert(*c, "G3", "three");
  t->Commit();
  EXPECT_EQ(Count(), 2);
}

// What a caller (and so a client) sees of a database error is short and
// holds neither the statement nor the bound values; those go to the log.
TEST_F(DataEngineTest, ErrorTextsAreShortAndLeaveTheStatementToTheLog) {
  auto c = FConnector->CreateConnection();
  Insert(*c, "G1", "one");
  const std::string payload = "payload-" + std::string(20000, 'x');
  auto rs = c->CreateDBRecordset(
      Sql("INSERT INTO %T (GUID, Name, Counter, Data) VALUES (:GUID, :Name, :Counter, :Data)"));
  rs->Prepare();
  // This time the GUID is the duplicate, so the primary key rejects the row while the long payload
  // is bound.
  rs->ParamByName("GUID").SetAsString("G1");
  rs->ParamByName("Name").SetAsString("another");
  rs->ParamByName("Counter").SetAsInteger(7);
  rs->ParamByName("Data").SetAsString(payload);
  try {
    rs->Execute();
    FAIL() << "no exception";
  } catch (const EDatabaseError& e) {
    const std::string head = "Database error " + std::to_string(e.ErrorCode);
    // Searching backwards from position 0 can match only there, so this tests that the message
    // starts with the head.
    EXPECT_EQ(e.Message.rfind(head, 0), 0u) << e.Message;
    EXPECT_LE(e.Message.size(), head.size() + 10 + cMaxDatabaseErrorText + 3) << e.Message;
    EXPECT_EQ(e.Message.find("INSERT"), std::string::npos) << e.Message;
    EXPECT_EQ(e.Message.find("payload-"), std::string::npos) << e.Message;
    EXPECT_EQ(e.Message.find('\n'), std::string::npos) << e.Message;
  }
  EXPECT_NE(FLog.find("INSERT INTO " + FTable), std::string::npos) << FLog;
}

// One record set executed many times: the statement is parsed once and
// runs again with each new set of values, also when a value turns NULL and
// back, and after a run that failed.
TEST_F(DataEngineTest, OneStatementRunsAgainWithNewValues) {
  struct TRow {
    const char* GUID;
    const char* Name;
    TDBValue Counter;
    bool Fails;  // the name is taken
  };
  // std::monostate stands for NULL. G2 turns Counter to NULL between two numbers, and G4 is the
  // first run after the failure of G3.
  const std::vector<TRow> rows = {
      {"G1", "one", std::int64_t{1}, false},  {"G2", "two", std::monostate{}, false},
      {"G3", "one", std::int64_t{3}, true},   {"G4", "four", std::int64_t{4}, false},
      {"G5", "five", std::int64_t{5}, false}, {"G6", "six", std::int64_t{6}, false},
  };
  auto c = FConnector->CreateConnection();
  auto insert = c->CreateDBRecordset(
      Sql("INSERT INTO %T (GUID, Name, Counter) VALUES (:GUID, :Name, :Counter)"));
  insert->Prepare();
  for (const TRow& row : rows) {
    insert->ParamByName("GUID").SetAsString(row.GUID);
    insert->ParamByName("Name").SetAsString(row.Name);
    insert->ParamByName("Counter").SetValue(row.Counter);
    if (row.Fails) {
      EXPECT_THROW(insert->Execute(), EDatabaseError) << row.GUID;
    } else {
      insert->Execute();
    }
  }
  auto q = c->CreateDBRecordset(Sql("SELECT GUID, Name, Counter FROM %T ORDER BY GUID"));
  q->Open();
  std::vector<std::string> stored;
  for (; !q->Eof(); q->Next()) {
    stored.push_back(
        q->FieldByName("GUID").AsString() + " " + q->FieldByName("Name").AsString() + " " +
        (q->FieldByName("Counter").IsNull() ? "NULL" : q->FieldByName("Counter").AsString()));
  }
  EXPECT_EQ(stored, (std::vector<std::string>{"G1 one 1", "G2 two NULL", "G4 four 4", "G5 five 5",
                                              "G6 six 6"}));
}

TEST_F(DataEngineTest, PoolReusesConnectionsAndTimesOut) {
  if (!FEngine.Pooled)
    GTEST_SKIP() << "connections of this connector are not pooled";
  // SetUp may have left an idle connection here; closing it lets the counts below start from zero.
  FPool.CloseIdle();
  FPool.SetLimits(
      {.MaxConnections = 2, .WaitMs = 100, .IdleCloseMs = 600000, .PingAfterIdleMs = 0});
  const TDBConnection* first;
  {
    auto c = FConnector->CreateConnection();
    first = &c->DriverConnection();
  }
  {
    // Pinged (idle longer than 0 ms) and handed out again.
    auto a = FConnector->CreateConnection();
    EXPECT_EQ(&a->DriverConnection(), first);
    auto b = FConnector->CreateConnection();
    // Called for its effect: a connector that connects on first use takes its pooled connection
    // only now.
    b->DriverConnection();
    EXPECT_EQ(FPool.OpenCount(FConnector->ConnectParams()), 2);
    try {
      // Both permitted connections are held by a and b, so this one waits 100 ms and fails.
      auto c = FConnector->CreateConnection();
      c->DriverConnection();
      FAIL() << "no exception";
    } catch (const ETNLException& e) {
      EXPECT_EQ(e.Message,
                "Timeout expired waiting for pooled connection. Total connections opened 2");
    }
  }
  EXPECT_EQ(FPool.IdleCount(FConnector->ConnectParams()), 2);
}

TEST_F(DataEngineTest, ConnectionsMadeOnManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int n = 0; n < 4; ++n) {
    // n is copied because the loop changes it while the threads run; the rest is shared by
    // reference and outlives the join.
    threads.emplace_back([&, n] {
      try {
        for (int i = 0; i < 10; ++i) {
          auto c = FConnector->CreateConnection();
          auto t = c->CreateDBTransaction();
          t->StartTransaction();
          // Thread and round make both unique columns distinct, such as T2-7 and N2-7, so 4
          // threads of 10 rounds give 40 rows.
          Insert(*c, "T" + std::to_string(n) + "-" + std::to_string(i),
                 "N" + std::to_string(n) + "-" + std::to_string(i));
          t->Commit();
        }
      } catch (const std::exception& e) {
        // An exception that left the thread function would end the whole program, so it is
        // recorded as a failure here.
        ADD_FAILURE() << e.what();
        ++failures;
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(Count(), 40);
}

}  // namespace qoro
