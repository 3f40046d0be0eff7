// The connector layer against real SQLite files: record sets, parameters,
// transactions, errors and the pool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "data/db_error.h"
#include "data/engines/sqlite_checkpointer.h"
#include "data/service_connector.h"
#include "host/catalog.h"
#include "runtime/exceptions.h"

namespace qoro {
namespace {

namespace fs = std::filesystem;

// Runs the connector layer against a SQLite file made fresh for each test in a directory of its
// own. Control goes from FConnector, which borrows a connection from FPool, to record sets and
// transactions made on that connection; destroying the connection object gives the connection back
// to the pool. Statements with parameters are prepared first, then given values, then run with
// Open for rows or Execute for changes. Exec and Count borrow their own connection, so beside a
// connection the test still holds they see only committed data.
class SQLiteConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep runs in parallel out of each other's files.
    FDir = fs::temp_directory_path() /
           ("qoro-sqlite-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a run that ended before TearDown may have left under the same process id.
    fs::remove_all(FDir);
    fs::create_directories(FDir);
    FConnector.DBLocation = FDir.string();
    FConnector.DBName = "test.db";
    // ConnectionIsDurableWalWithBusyTimeout reads this value back, and the two-writer test relies
    // on it to wait for the lock.
    FConnector.BusyTimeoutMs = 5000;
    FConnector.SetConnectionPool(&FPool);
    Exec(
        "CREATE TABLE tbl_Channel (GUID VARCHAR(36) PRIMARY KEY, Name VARCHAR(100) NOT NULL "
        "UNIQUE, Counter INTEGER, Created DATETIME, CreatedText TEXT)");
  }
  void TearDown() override {
    // Locals of the test body are gone by now, so their connections are idle in the pool; closing
    // them comes before deleting the files they have open.
    FPool.CloseIdle();
    fs::remove_all(FDir);
  }

  // The record set is declared after the connection and so is destroyed before it, while the
  // connection is still borrowed.
  void Exec(const std::string& sql) {
    auto c = FConnector.CreateConnection();
    auto rs = c->CreateDBRecordset(sql);
    rs->Execute();
  }
  // Works on the caller's connection, so the row belongs to whatever transaction is open there.
  // Counter, Created and CreatedText stay NULL.
  void Insert(TDatabaseServiceConnection& c, const std::string& guid, const std::string& name) {
    auto rs = c.CreateDBRecordset("INSERT INTO tbl_Channel (GUID, Name) VALUES (:GUID, :Name)");
    // Prepare builds the parameter list, so ParamByName has to come after it.
    rs->Prepare();
    rs->ParamByName("GUID").SetAsString(guid);
    rs->ParamByName("Name").SetAsString(name);
    rs->Execute();
  }
  int Count() {
    auto c = FConnector.CreateConnection();
    auto rs = c->CreateDBRecordset("SELECT COUNT(*) AS N FROM tbl_Channel");
    rs->Open();
    return rs->FieldByName("N").AsInteger();
  }

  fs::path FDir;
  // Declared before FConnector, which holds its address: members are destroyed in reverse order,
  // so the pool outlives the connector.
  TDBConnectionPool FPool;
  TSQLiteServiceConnector FConnector;
};

TEST_F(SQLiteConnectorTest, NamedParametersInsertAndSelect) {
  auto c = FConnector.CreateConnection();
  auto rs = c->CreateDBRecordset(
      "INSERT INTO tbl_Channel (GUID, Name, Counter, Created, CreatedText) VALUES (:GUID, :Name, "
      ":Counter, :Created, :Created)");
  rs->Prepare();
  // Five placeholders but four parameters, because :Created stands for two columns.
  ASSERT_EQ(rs->Params().size(), 4u);
  EXPECT_EQ(rs->Params()[0]->Name(), "GUID");
  // Parameter names compare without case.
  rs->ParamByName("guid").SetAsString("G1");
  rs->ParamByName("NAME").SetAsString("it's \"quoted\"");
  rs->ParamByName("Counter").SetAsInteger(7);
  TDateTime created = EncodeDateTime(2025, 1, 2, 3, 4, 5, 678);
  // One call fills both Created and CreatedText; the reads below show how the column type changes
  // what comes back.
  rs->ParamByName("Created").SetAsDateTime(created);
  rs->Execute();
  EXPECT_EQ(rs->RowsAffected(), 1);

  // A name used twice binds both places.
  auto q = c->CreateDBRecordset(
      "SELECT GUID, Name, Counter, Created, NULL AS Empty, CreatedText FROM tbl_Channel "
      "WHERE GUID = :Id OR Name = :id ORDER BY GUID");
  // G1 matches on GUID only, as the stored name is different text, so the OR still yields a single
  // row.
  q->Prepare();
  ASSERT_EQ(q->Params().size(), 1u);
  q->ParamByName("Id").SetAsString("G1");
  q->Open();
  ASSERT_FALSE(q->Eof());
  EXPECT_EQ(q->RecordCount(), 1);
  EXPECT_EQ(q->FieldCount(), 6);
  EXPECT_EQ(q->FieldByName("name").AsString(), "it's \"quoted\"");
  EXPECT_EQ(q->FieldByName("Counter").AsInteger(), 7);
  // A column declared as a date-time reads through the driver's date type,
  // to the second; a text column keeps the milliseconds.
  EXPECT_NEAR(q->FieldByName("Created").AsDateTime(), EncodeDateTime(2025, 1, 2, 3, 4, 5, 0),
              1.0 / cMSecsPerDay / 2);
  EXPECT_TRUE(q->FieldByName("Created").IsDateTime());
  // Date-times count in days, so the tolerance is half a millisecond: the .678 must survive here,
  // whereas Created was compared with .000.
  EXPECT_NEAR(q->FieldByName("CreatedText").AsDateTime(), created, 1.0 / cMSecsPerDay / 2);
  EXPECT_TRUE(q->FieldByName("Empty").IsNull());
  EXPECT_EQ(q->Field(0).AsString(), "G1");
  // Steps past the only row. Reading a field there gives NULL instead of throwing.
  q->Next();
  EXPECT_TRUE(q->Eof());
  EXPECT_TRUE(q->FieldByName("GUID").IsNull());  // no current row
}

TEST_F(SQLiteConnectorTest, UnsetParameterIsNullAndValuesSurviveRePrepare) {
  auto c = FConnector.CreateConnection();
  auto rs = c->CreateDBRecordset(
      "INSERT INTO tbl_Channel (GUID, Name, Counter) VALUES (:GUID, :Name, :Counter)");
  rs->Prepare();
  rs->ParamByName("GUID").SetAsString("G1");
  rs->ParamByName("Name").SetAsString("one");
  // Placeholders replaced in the text keep the values already set.
  rs->SetSQL(rs->SQL());
  // Prepared a second time without setting GUID and Name again; Counter has had no value at any
  // point and goes in as NULL.
  rs->Prepare();
  EXPECT_EQ(rs->ParamByName("Name").AsString(), "one");
  rs->Execute();
  auto q = c->CreateDBRecordset("SELECT Counter FROM tbl_Channel");
  q->Open();
  ASSERT_FALSE(q->Eof());
  EXPECT_TRUE(q->Field(0).IsNull());
  // NULL converts to 0, so only IsNull tells it from a stored zero.
  EXPECT_EQ(q->Field(0).AsInteger(), 0);
}

TEST_F(SQLiteConnectorTest, NotFoundMessagesAreExact) {
  auto c = FConnector.CreateConnection();
  auto rs = c->CreateDBRecordset("SELECT GUID FROM tbl_Channel WHERE Name = :Name");
  rs->Prepare();
  // FindParam and FindField report a missing name with a null pointer; ParamByName and FieldByName
  // throw instead.
  EXPECT_EQ(rs->FindParam("Other"), nullptr);
  try {
    rs->ParamByName("Other");
    // FAIL records the failure and returns from the test, so the catch below sees only what the
    // call itself throws.
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, "Param not found : \"Other\"");
  }
  // Name was left unset and so compares with NULL, which matches no row; the table is empty
  // besides.
  rs->Open();
  EXPECT_TRUE(rs->Eof());
  // The columns are known even though the result has no rows.
  EXPECT_NE(rs->FindField("guid"), nullptr);
  EXPECT_EQ(rs->FindField("Missing"), nullptr);
  try {
    rs->FieldByName("Missing");
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, "Field not found : \"Missing\"");
  }
}

TEST_F(SQLiteConnectorTest, TransactionsCommitAndRollBack) {
  {
    auto c = FConnector.CreateConnection();
    auto t = c->CreateDBTransaction();
    t->StartTransaction();
    Insert(*c, "G1", "one");
    Insert(*c, "G2", "two");
    t->RollBack();
  }
  EXPECT_EQ(Count(), 0);
  {
    auto c = FConnector.CreateConnection();
    auto t = c->CreateDBTransaction();
    t->StartTransaction();
    // The refused second start leaves the first transaction open: the insert and commit that
    // follow still store G1.
    EXPECT_THROW(t->StartTransaction(), ETNLException);
    Insert(*c, "G1", "one");
    t->Commit();
  }
  EXPECT_EQ(Count(), 1);
  {
    // A transaction freed without Commit is rolled back, and so is one left
    // open when its connection goes back to the pool.
    auto c = FConnector.CreateConnection();
    {
      // The inner scope ends this transaction while the connection stays borrowed, so t2 starts on
      // the same connection and would fail if the first were still open.
      auto t = c->CreateDBTransaction();
      t->StartTransaction();
      Insert(*c, "G2", "two");
    }
    auto t2 = c->CreateDBTransaction();
    t2->StartTransaction();
    Insert(*c, "G3", "three");
  }
  // Only G1 from the committed block remains; neither G2 nor G3 was kept.
  EXPECT_EQ(Count(), 1);
}

TEST_F(SQLiteConnectorTest, DuplicateKeyCarriesTheEngineNumber) {
  auto c = FConnector.CreateConnection();
  Insert(*c, "G1", "one");
  try {
    // The GUID is new but the name is taken, so it is the UNIQUE rule on Name that refuses the
    // row, not the primary key.
    Insert(*c, "G2", "one");
    FAIL() << "no exception";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.ErrorCode, 19);  // SQLITE_CONSTRAINT
    EXPECT_EQ(e.Dialect, dbSQLite);
    EXPECT_NE(e.Message.find("UNIQUE"), std::string::npos) << e.Message;
  }
  // The connection is still usable after the error.
  Insert(*c, "G2", "two");
  EXPECT_EQ(Count(), 2);
  // A syntax error is a database error as well (SQLITE_ERROR).
  auto bad = c->CreateDBRecordset("SELEC 1");
  // Creating the record set above stays outside the try: the bad SQL is expected to fail at Open,
  // not before.
  try {
    bad->Open();
    FAIL() << "no exception";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.ErrorCode, 1);
  }
}

TEST_F(SQLiteConnectorTest, ConnectionIsDurableWalWithBusyTimeout) {
  auto c = FConnector.CreateConnection();
  auto rs = c->CreateDBRecordset("PRAGMA journal_mode");
  rs->Open();
  EXPECT_EQ(rs->Field(0).AsString(), "wal");
  rs = c->CreateDBRecordset("PRAGMA synchronous");
  rs->Open();
  // SQLite keeps the journal mode in the database file, but synchronous and busy_timeout belong to
  // each connection, so the connector has to set them whenever it opens one.
  EXPECT_EQ(rs->Field(0).AsInteger(), 2);  // FULL
  rs = c->CreateDBRecordset("PRAGMA busy_timeout");
  rs->Open();
  EXPECT_EQ(rs->Field(0).AsInteger(), 5000);
}

// A commit that fills the log past cCheckpointPages leaves the checkpoint
// to the process's checkpointer thread, which copies the log into the
// database file.
TEST_F(SQLiteConnectorTest, TheLogIsCheckpointedByTheCheckpointerThread) {
  Exec("CREATE TABLE tbl_Big (Data BLOB)");
  // The count covers the whole process and earlier tests may have raised it, so only its growth
  // from here means anything.
  const long before = BackgroundCheckpointsRun();
  {
    auto c = FConnector.CreateConnection();
    auto t = c->CreateDBTransaction();
    // One transaction puts all 20 blobs of 1 MiB in a single commit: 20,971,520 bytes, or 5,120
    // pages of 4 KiB.
    t->StartTransaction();
    // About 5,000 pages of 4 KiB: more than cCheckpointPages.
    c->CreateDBRecordset(
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20) "
         "INSERT INTO tbl_Big SELECT zeroblob(1048576) FROM n")
        ->Execute();
    t->Commit();
  }
  const fs::path file = FDir / "test.db";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits until the count has risen and the file has grown as well, since either may be seen
  // first. The deadline turns a checkpoint that does not come into a failed check below instead of
  // a hang.
  while ((BackgroundCheckpointsRun() == before || fs::file_size(file) < 20u * 1048576u) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(BackgroundCheckpointsRun(), before);
  // In WAL mode committed pages stay in the log until a checkpoint, so this size shows that the
  // blobs were copied into the database file.
  EXPECT_GE(fs::file_size(file), 20u * 1048576u);
}

// The log's writes are gathered until the commit's flush: a transaction
// whose pages do not fit its connection's cache writes them to the log
// before it commits, reads them back and rewrites them in place, and
// another connection then sees every committed value.
TEST_F(SQLiteConnectorTest, SpilledLogPagesReadBackAndCommitWhole) {
  Exec("CREATE TABLE tbl_Wide (Id INTEGER PRIMARY KEY, Data TEXT)");
  {
    auto c = FConnector.CreateConnection();
    // Ten pages of cache against about 1 MB of rows (2,000 of 500 characters) force pages out to
    // the log before the commit.
    c->CreateDBRecordset("PRAGMA cache_size = 10")->Execute();
    auto t = c->CreateDBTransaction();
    t->StartTransaction();
    c->CreateDBRecordset(
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
         "INSERT INTO tbl_Wide SELECT i, printf('%.500c', 'a') FROM n")
        ->Execute();
    // Rounds 0, 1 and 2 write characters 98, 99 and 100, so even ids go through 'b' and 'c' to end
    // as 'd', while odd ids keep 'a'. Rewriting the same rows makes spilled pages be read back and
    // changed again.
    for (int round = 0; round < 3; ++round) {
      c->CreateDBRecordset("UPDATE tbl_Wide SET Data = printf('%.500c', char(98 + " +
                           std::to_string(round) + ")) WHERE Id % 2 = 0")
          ->Execute();
    }
    t->Commit();
  }
  auto other = FConnector.CreateConnection();
  // A comparison yields 1 or 0 in SQLite, so each sum counts the rows whose whole text matches; a
  // stale page would lower D or A.
  auto rs = other->CreateDBRecordset(
      "SELECT count(*) AS N, sum(Data = printf('%.500c', 'd')) AS D, sum(Data = printf('%.500c', "
      "'a')) AS A FROM tbl_Wide");
  rs->Open();
  EXPECT_EQ(rs->FieldByName("N").AsInteger(), 2000);
  EXPECT_EQ(rs->FieldByName("D").AsInteger(), 1000);
  EXPECT_EQ(rs->FieldByName("A").AsInteger(), 1000);
  auto check = other->CreateDBRecordset("PRAGMA integrity_check");
  check->Open();
  EXPECT_EQ(check->Field(0).AsString(), "ok");
}

TEST_F(SQLiteConnectorTest, WritersOnTwoConnectionsAreSerialised) {
  // Two threads each run many short write transactions; BEGIN IMMEDIATE and
  // the busy timeout make them wait for each other instead of failing.
  auto worker = [this](const std::string& prefix) {
    for (int i = 0; i < 50; ++i) {
      auto c = FConnector.CreateConnection();
      auto t = c->CreateDBTransaction();
      t->StartTransaction();
      // Reading before writing is deliberate: a transaction that began as a reader could be
      // refused with a busy error when it turned writer after the other thread's commit, without
      // any wait. Taking the write lock at the start avoids that.
      auto q = c->CreateDBRecordset("SELECT COUNT(*) FROM tbl_Channel");
      q->Open();
      Insert(*c, prefix + std::to_string(i), prefix + std::to_string(i));
      t->Commit();
    }
  };
  std::thread a(worker, "a"), b(worker, "b");
  a.join();
  b.join();
  // Two threads of 50 rows each; the prefixes keep the keys apart, so a lower count means a lost
  // write.
  EXPECT_EQ(Count(), 100);
}

// Statements kept prepared on a connection (the write statements always,
// queries that ask for it) give each later record set its own values, see
// what was written since, and survive a change of the schema.
TEST_F(SQLiteConnectorTest, KeptStatementsRunWithEachRecordSetsValues) {
  auto c = FConnector.CreateConnection();
  auto name_of = [&c](const std::string& guid) {
    auto rs = c->CreateDBRecordset("SELECT Name FROM tbl_Channel WHERE GUID = :GUID");
    // Queries are kept only on request. The record set ends with each call, while the prepared
    // statement stays on the connection for the next one.
    rs->SetKeepPrepared(true);
    rs->Prepare();
    rs->ParamByName("GUID").SetAsString(guid);
    rs->Open();
    return rs->Eof() ? std::string("(none)") : rs->FieldByName("Name").AsString();
  };
  Insert(*c, "G1", "one");
  Insert(*c, "G2", "two");
  EXPECT_EQ(name_of("G1"), "one");
  EXPECT_EQ(name_of("G2"), "two");
  // Asked before G3 exists, so that the same statement must find the row once it is inserted: an
  // empty result must not stick.
  EXPECT_EQ(name_of("G3"), "(none)");
  Insert(*c, "G3", "three");
  EXPECT_EQ(name_of("G3"), "three");
  EXPECT_EQ(name_of("G1"), "one");
  // c is still borrowed, so this update comes from another connection, and the kept query has to
  // see it.
  Exec("UPDATE tbl_Channel SET Name = 'uno' WHERE GUID = 'G1'");
  EXPECT_EQ(name_of("G1"), "uno");
  // Changes the table behind the statements kept on c; both the insert and the query below were
  // prepared against the old schema.
  Exec("ALTER TABLE tbl_Channel ADD COLUMN Extra TEXT");
  Insert(*c, "G4", "four");
  EXPECT_EQ(name_of("G4"), "four");
  EXPECT_EQ(Count(), 4);
}

TEST_F(SQLiteConnectorTest, NavigationOverRows) {
  auto c = FConnector.CreateConnection();
  for (int i = 1; i <= 3; ++i)
    Insert(*c, "G" + std::to_string(i), "n" + std::to_string(i));
  auto rs = c->CreateDBRecordset("SELECT GUID FROM tbl_Channel ORDER BY GUID");
  rs->Open();
  EXPECT_TRUE(rs->Active());
  EXPECT_TRUE(rs->Bof());
  EXPECT_EQ(rs->RecordNo(), 1);
  rs->Last();
  EXPECT_EQ(rs->Field(0).AsString(), "G3");
  rs->Prev();
  EXPECT_EQ(rs->Field(0).AsString(), "G2");
  // Five steps from the second of three rows goes beyond the end; the move stops at Eof, where the
  // record number is 0, as rows count from 1.
  rs->MoveBy(5);
  EXPECT_TRUE(rs->Eof());
  EXPECT_EQ(rs->RecordNo(), 0);
  // Moving back from Eof works without opening the query again.
  rs->First();
  EXPECT_EQ(rs->Field(0).AsString(), "G1");
  rs->Close();
  EXPECT_FALSE(rs->Active());
  EXPECT_TRUE(rs->Eof());
}

TEST_F(SQLiteConnectorTest, NamedQueriesResolveThroughTheCatalog) {
  auto c = FConnector.CreateConnection();
  Insert(*c, "G1", "one");
  Catalog().AddQuery("ChannelCount", "SELECT COUNT(*) FROM tbl_Channel");
  // Quoted either way, or bare, in any letter case: the stored SQL runs.
  for (const char* text : {"\"ChannelCount\"", "'ChannelCount'", "channelcount"}) {
    SCOPED_TRACE(text);
    auto named = c->CreateDBRecordset(text);
    // Checked before Open: the name is already replaced by its SQL when the record set is created.
    EXPECT_EQ(named->SQL(), "SELECT COUNT(*) FROM tbl_Channel");
    named->Open();
    EXPECT_EQ(named->Field(0).AsInteger(), 1);
  }
  // Any other text runs as given.
  auto plain = c->CreateDBRecordset("SELECT 'ChannelCount'");
  EXPECT_EQ(plain->SQL(), "SELECT 'ChannelCount'");
  plain->Open();
  EXPECT_EQ(plain->Field(0).AsString(), "ChannelCount");
}

TEST_F(SQLiteConnectorTest, EscapeStringDoublesQuotes) {
  auto c = FConnector.CreateConnection();
  // Only the inner quotes are doubled; the caller adds the enclosing ones, as the query below
  // does.
  EXPECT_EQ(c->EscapeString("O'Brien's"), "O''Brien''s");
  auto rs = c->CreateDBRecordset("SELECT '" + c->EscapeString("a'b") + "'");
  rs->Open();
  EXPECT_EQ(rs->Field(0).AsString(), "a'b");
}

TEST_F(SQLiteConnectorTest, PoolReusesConnections) {
  TDBConnectParams params = FConnector.ConnectParams();
  // SetUp left its connection idle in the pool; closing it makes the counts start from zero.
  FPool.CloseIdle();
  EXPECT_EQ(FPool.OpenCount(params), 0);
  // Kept only to compare addresses, to tell a reused connection from a new one.
  const TDBConnection* first;
  {
    auto c = FConnector.CreateConnection();
    first = &c->DriverConnection();
    EXPECT_EQ(FPool.OpenCount(params), 1);
    EXPECT_EQ(FPool.IdleCount(params), 0);
  }
  EXPECT_EQ(FPool.IdleCount(params), 1);
  {
    auto c = FConnector.CreateConnection();
    EXPECT_EQ(&c->DriverConnection(), first);
    // The first connection is still out, so the pool has to open a second.
    auto c2 = FConnector.CreateConnection();
    EXPECT_NE(&c2->DriverConnection(), first);
    EXPECT_EQ(FPool.OpenCount(params), 2);
  }
  EXPECT_EQ(FPool.IdleCount(params), 2);
}

TEST_F(SQLiteConnectorTest, ExhaustedPoolTimesOutWithCount) {
  FPool.SetLimits(
      {.MaxConnections = 2, .WaitMs = 50, .IdleCloseMs = 600000, .PingAfterIdleMs = 1000});
  // Takes the idle connection left by SetUp; together with b that makes the limit of two.
  auto a = FConnector.CreateConnection();
  auto b = FConnector.CreateConnection();
  try {
    auto c = FConnector.CreateConnection();
    FAIL() << "no exception";
  } catch (const ETNLException& e) {
    EXPECT_EQ(e.Message,
              "Timeout expired waiting for pooled connection. Total connections opened 2");
  }
  // A connection coming back within the wait is handed to the waiter.
  FPool.SetLimits(
      {.MaxConnections = 2, .WaitMs = 10000, .IdleCloseMs = 600000, .PingAfterIdleMs = 1000});
  // Frees b while the main thread is already waiting in CreateConnection, well within the 10
  // seconds. The join comes after that call, so the wait really happens.
  std::thread giver([&b] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    b.reset();
  });
  auto c = FConnector.CreateConnection();
  giver.join();
  EXPECT_TRUE(c->Connected());
  // Still two: the waiter received the returned connection and no third was opened.
  EXPECT_EQ(FPool.OpenCount(FConnector.ConnectParams()), 2);
}

TEST_F(SQLiteConnectorTest, IdleConnectionsAreClosed) {
  TDBConnectParams params = FConnector.ConnectParams();
  FPool.CloseIdle();
  FPool.SetLimits({.MaxConnections = 100, .WaitMs = 1000, .IdleCloseMs = 0, .PingAfterIdleMs = 0});
  { auto c = FConnector.CreateConnection(); }
  // Even with an idle limit of 0 the connection is still counted, because returning it does not
  // close it.
  EXPECT_EQ(FPool.IdleCount(params), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The next use of the pool sweeps the connection that idled too long and
  // opens a fresh one.
  auto c = FConnector.CreateConnection();
  // One and not two: the idle connection was closed before the new one was counted.
  EXPECT_EQ(FPool.OpenCount(params), 1);
  EXPECT_EQ(FPool.IdleCount(params), 0);
}

TEST_F(SQLiteConnectorTest, DifferentFilesUseDifferentConnections) {
  TSQLiteServiceConnector other;
  other.DBLocation = FDir.string();
  other.DBName = "other.db";
  // Both connectors share one pool, so only their connection parameters keep the two files apart.
  other.SetConnectionPool(&FPool);
  auto c = other.CreateConnection();
  auto rs = c->CreateDBRecordset("SELECT COUNT(*) FROM sqlite_master WHERE name = 'tbl_Channel'");
  rs->Open();
  // A connection to test.db handed out by mistake would find the table and give 1.
  EXPECT_EQ(rs->Field(0).AsInteger(), 0);
  EXPECT_TRUE(fs::exists(FDir / "other.db"));
}

}  // namespace
}  // namespace qoro
