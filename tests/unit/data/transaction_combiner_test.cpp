// The write combiner against a real SQLite file: every body's work is
// committed before its Run returns, and a failing body keeps nothing and
// fails alone while the bodies it was grouped with keep theirs.
#include "data/transaction_combiner.h"

#include <gtest/gtest.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "data/db_connection.h"
#include "data/db_error.h"
#include "data/service_connector.h"

namespace qoro {
namespace {

namespace fs = std::filesystem;

class TransactionCombinerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir = fs::temp_directory_path() /
           ("qoro-combiner-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(FDir);
    fs::create_directories(FDir);
    FConnector.DBLocation = FDir.string();
    FConnector.DBName = "test.db";
    FConnector.SetConnectionPool(&FPool);
    FConnector.CreateConnection()
        ->CreateDBRecordset("CREATE TABLE item (name TEXT PRIMARY KEY)")
        ->Execute();
  }
  void TearDown() override {
    FPool.CloseIdle();
    fs::remove_all(FDir);
  }

  // A body that inserts `name`.
  static TTransactionCombiner::TBody Insert(const std::string& name) {
    return [name](TDatabaseServiceConnection& connection) {
      auto insert = connection.CreateDBRecordset("INSERT INTO item (name) VALUES (:name)");
      insert->Prepare();
      insert->ParamByName("name").SetAsString(name);
      insert->Execute();
    };
  }

  // Whether `name` is stored, seen from a connection of its own.
  bool Stored(const std::string& name) {
    auto connection = FConnector.CreateConnection();
    auto query = connection->CreateDBRecordset("SELECT COUNT(*) AS n FROM item WHERE name = :name");
    query->Prepare();
    query->ParamByName("name").SetAsString(name);
    query->Open();
    return query->FieldByName("n").AsInteger() == 1;
  }

  fs::path FDir;
  TDBConnectionPool FPool;
  TSQLiteServiceConnector FConnector;
  TTransactionCombiner FCombiner;
};

TEST_F(TransactionCombinerTest, EveryBodyIsCommittedWhenItsRunReturns) {
  constexpr int cThreads = 8;
  constexpr int cBodiesPerThread = 25;
  std::atomic<int> not_yet_visible{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < cThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < cBodiesPerThread; ++i) {
        const std::string name = std::to_string(t) + "-" + std::to_string(i);
        FCombiner.Run(FConnector, Insert(name));
        if (!Stored(name))
          ++not_yet_visible;
      }
    });
  }
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(not_yet_visible, 0);
  auto connection = FConnector.CreateConnection();
  auto count = connection->CreateDBRecordset("SELECT COUNT(*) AS n FROM item");
  count->Open();
  EXPECT_EQ(count->FieldByName("n").AsInteger(), cThreads * cBodiesPerThread);
}

TEST_F(TransactionCombinerTest, AFailingBodyKeepsNothingAndFailsAlone) {
  // The first body holds the combiner while the others arrive, so that they
  // wait together and form one group.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread first([&] {
    FCombiner.Run(FConnector, [&](TDatabaseServiceConnection& connection) {
      Insert("first")(connection);
      released.wait();
    });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  std::vector<std::string> outcomes(3);
  auto insert_before = [&](std::string& outcome) {
    try {
      FCombiner.Run(FConnector, Insert("before"));
      outcome = "ok";
    } catch (const std::exception&) {
      outcome = "refused";
    }
  };
  std::vector<std::thread> others;
  others.emplace_back([&] { insert_before(outcomes[0]); });
  others.emplace_back([&] {
    try {
      FCombiner.Run(FConnector, [](TDatabaseServiceConnection& connection) {
        Insert("failing")(connection);
        throw std::runtime_error("the body gave up");
      });
      outcomes[1] = "ok";
    } catch (const std::runtime_error& e) {
      outcomes[1] = e.what();
    }
  });
  // A duplicate of a row the same group stores: the database refuses one.
  others.emplace_back([&] { insert_before(outcomes[2]); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  release.set_value();
  first.join();
  for (std::thread& t : others)
    t.join();

  EXPECT_TRUE(Stored("first"));
  EXPECT_TRUE(Stored("before"));
  EXPECT_FALSE(Stored("failing"));
  EXPECT_EQ(outcomes[1], "the body gave up");
  // Of the two bodies storing "before", exactly one succeeded.
  EXPECT_EQ((outcomes[0] == "ok") + (outcomes[2] == "ok"), 1)
      << outcomes[0] << " / " << outcomes[2];
}

TEST_F(TransactionCombinerTest, EveryBodyFailsWhenTheTransactionCannotBegin) {
  FConnector.BusyTimeoutMs = 50;
  // Another connection of the pool holds the write turn.
  auto holder = FConnector.CreateConnection();
  auto held = holder->CreateDBTransaction();
  held->StartTransaction();
  std::vector<int> codes(3, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      try {
        FCombiner.Run(FConnector, Insert("busy-" + std::to_string(t)));
      } catch (const EDatabaseError& e) {
        codes[t] = e.ErrorCode;
      }
    });
  }
  for (std::thread& t : threads)
    t.join();
  held->RollBack();
  EXPECT_EQ(codes, (std::vector<int>{5, 5, 5}));  // SQLITE_BUSY for each
  for (int t = 0; t < 3; ++t)
    EXPECT_FALSE(Stored("busy-" + std::to_string(t)));
}

// SOCI does not export its backends' type information: keep this downcast
// out of the sanitizer's dynamic type check.
__attribute__((no_sanitize("vptr"))) sqlite_api::sqlite3* SQLiteHandle(
    TDatabaseServiceConnection& c) {
  return static_cast<soci::sqlite3_session_backend*>(c.DriverConnection().Session().get_backend())
      ->conn_;
}

// A connection that fails every commit, as a broken handle would: the
// combiner must not keep it for the next group, nor hand it back to the pool.
TEST_F(TransactionCombinerTest, AConnectionWhoseCommitFailedIsNotUsedAgain) {
  EXPECT_THROW(FCombiner.Run(FConnector,
                             [](TDatabaseServiceConnection& connection) {
                               sqlite_api::sqlite3_commit_hook(
                                   SQLiteHandle(connection), [](void*) { return 1; }, nullptr);
                               Insert("refused")(connection);
                             }),
               EDatabaseError);
  EXPECT_FALSE(Stored("refused"));
  FCombiner.Run(FConnector, Insert("next group"));
  EXPECT_TRUE(Stored("next group"));
  // Every connection the pool hands out commits.
  for (int i = 0; i < 3; ++i) {
    FConnector.CreateConnection()
        ->CreateDBRecordset("INSERT INTO item (name) VALUES ('pooled " + std::to_string(i) + "')")
        ->Execute();
  }
}

}  // namespace
}  // namespace qoro
