/*
 * Checks how long identity cache entries live, who can remove them and how many are kept. Most
 * tests use a fixture that moves a fake clock and calls Sweep by hand, so expiry is exact and
 * needs no waiting. The thread tests turn the validator thread on instead and synchronize with it
 * through the clock function they pass in. The size limit is a global that one test lowers and
 * puts back.
 */
#include "identity/identity_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "identity/identity_records.h"
#include "identity/identity_settings.h"
#include "runtime/exceptions.h"

namespace qoro {
namespace {

// Times are counted in days, so a minute is 1/1440 of a day.
constexpr double kMinute = 1.0 / (24 * 60);
constexpr double kSecond = kMinute / 60;

// A cache without a validator thread whose clock the test moves.
class IdentityCacheTest : public ::testing::Test {
 protected:
  // Declared before cache_, whose clock reads it through this; it therefore exists first and is
  // destroyed last. A change to now_ is seen at the next clock call.
  TDateTime now_ = 45000.0;
  TISObjectCache cache_{false, cSessionSweepInterval, [this] { return now_; }};

  // The id is the lookup key and user_data is what Invalidate matches. The account is released on
  // return, so later reads depend on what the cache holds itself.
  void AddUser(const std::string& id, const std::string& user_data, const std::string& name) {
    TOwned<TISUserAccount> account = NewUserAccount();
    account->UserID = id;
    account->Username = name;
    cache_.AddObject(id, user_data, account.get());
  }

  // This is a real read, so it also restarts the idle time of the entry.
  bool Has(const std::string& id) {
    TOwned<TISUserAccount> account = NewUserAccount();
    return cache_.GetObject(id, account.get());
  }
};

// Reads five minutes apart keep the idle limit from applying. The entry survives the sweep at 60
// minutes and goes one second later, although its last read is only a second old: total age
// decides.
TEST_F(IdentityCacheTest, EntryReadEveryFiveMinutesExpiresAfterAnHour) {
  AddUser("S1", "U1", "ann");
  for (int minutes = 5; minutes <= 60; minutes += 5) {
    now_ += 5 * kMinute;
    ASSERT_TRUE(Has("S1")) << minutes;
    cache_.Sweep();
  }
  now_ += kSecond;
  cache_.Sweep();
  EXPECT_EQ(cache_.Count(), 0);
}

// The idle limit is ten minutes: a sweep at 9:59 keeps the entry, one at 10:01 removes it.
TEST_F(IdentityCacheTest, UnreadEntryLivesUntilASweepPastTheIdleLimit) {
  AddUser("S1", "U1", "ann");
  now_ += 10 * kMinute - kSecond;
  cache_.Sweep();
  EXPECT_EQ(cache_.Count(), 1);
  now_ += 2 * kSecond;
  cache_.Sweep();
  EXPECT_EQ(cache_.Count(), 0);
}

// Thirty minutes is well past the idle limit, but GetObject does not check the age; removal is
// left to Sweep.
TEST_F(IdentityCacheTest, ExpiredEntryIsServedUntilTheNextSweep) {
  AddUser("S1", "U1", "ann");
  now_ += 30 * kMinute;
  EXPECT_TRUE(Has("S1"));
}

TEST_F(IdentityCacheTest, ReaderGetsItsOwnCopyOfTheLatestObject) {
  AddUser("S1", "U1", "ann");
  AddUser("s1", "U1", "bob");  // ids compare without case
  EXPECT_EQ(cache_.Count(), 1);
  TOwned<TISUserAccount> read = NewUserAccount();
  ASSERT_TRUE(cache_.GetObject("S1", read.get()));
  EXPECT_EQ(read->Username, "bob");
  EXPECT_FALSE(Has("S2"));
}

// User data is compared without case, so "U1" takes both S1 and S2. The entry with empty user data
// stays. KillObject goes by id, also without case.
TEST_F(IdentityCacheTest, InvalidateRemovesOnlyThatUsersEntries) {
  AddUser("S1", "U1", "ann");
  AddUser("S2", "u1", "ann");
  AddUser("S3", "U2", "bob");
  AddUser("X", "", "none");
  cache_.Invalidate("U1");
  EXPECT_FALSE(Has("S1"));
  EXPECT_FALSE(Has("S2"));
  EXPECT_TRUE(Has("S3"));
  EXPECT_TRUE(Has("X"));
  cache_.KillObject("s3");
  EXPECT_FALSE(Has("S3"));
}

TEST_F(IdentityCacheTest, BaseAddObjectsIsNotImplemented) {
  try {
    cache_.AddObjects(nullptr);
    FAIL() << "expected an error";
  } catch (const ETNLException& e) {
    EXPECT_EQ(e.UserMessage, "TISObjectCache.AddObjects Not implemented!");
  }
}

TEST(IdentityUserCacheTest, AddObjectsStoresEachAccountUnderItsUserID) {
  TISUserCache cache(false, cSessionSweepInterval);
  TOwned<TISUserAccounts> accounts = New<TISUserAccounts>();
  for (const char* id : {"U1", "U2"}) {
    TOwned<TISUserAccount> account = NewUserAccount();
    account->UserID = id;
    account->Email = std::string(id) + "@example.com";
    accounts->Add(std::move(account));
  }
  cache.AddObjects(accounts->Users.get());
  TOwned<TISUserAccount> read = NewUserAccount();
  ASSERT_TRUE(cache.GetObject("U2", read.get()));
  EXPECT_EQ(read->Email, "U2@example.com");
  EXPECT_EQ(cache.Count(), 2);
}

TEST(IdentityCacheThreadTest, ValidatorThreadSweepsExpiredEntries) {
  // Atomic because the validator thread reads it while the test writes. It is declared before the
  // cache, so it outlives the thread that reads it.
  std::atomic<double> now{45000.0};
  TISObjectCache cache(true, 5, [&] { return now.load(); });
  TOwned<TISUserAccount> account = NewUserAccount();
  cache.AddObject("S1", "U1", account.get());
  now = now + 2.0 / 24;  // two hours later
  // Polls for at least ten seconds in total before giving up, and stops as soon as the entry is
  // gone.
  for (int i = 0; i < 2000 && cache.Count() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(cache.Count(), 0);
}

// Full caches drop the entry added first, whatever was read since; adds
// under a stored id and the per-list adds keep to the bound as well.
TEST_F(IdentityCacheTest, FullCacheDropsTheOldestEntry) {
  const std::int32_t saved = cIdentityCacheMaxEntries;
  cIdentityCacheMaxEntries = 3;
  // The entries are added at 0, 1 and 2 seconds, which gives A a clear lead as the oldest; "b" and
  // "D" follow at 3 seconds.
  for (const char* id : {"A", "B", "C"}) {
    AddUser(id, "", id);
    now_ += kSecond;
  }
  ASSERT_TRUE(Has("A"));        // a read does not make an entry younger
  AddUser("b", "", "B again");  // same id (without case): nothing dropped
  EXPECT_EQ(cache_.Count(), 3);
  AddUser("D", "", "D");
  EXPECT_EQ(cache_.Count(), 3);
  EXPECT_FALSE(Has("A"));
  EXPECT_TRUE(Has("B") && Has("C") && Has("D"));

  TISUserCache users(false, cSessionSweepInterval);
  TOwned<TISUserAccounts> accounts = New<TISUserAccounts>();
  // Five accounts against a limit of three leave three, so a bulk add is bounded too.
  for (int i = 0; i < 5; ++i) {
    TOwned<TISUserAccount> account = NewUserAccount();
    account->UserID = "U" + std::to_string(i);
    accounts->Add(std::move(account));
  }
  users.AddObjects(accounts->Users.get());
  EXPECT_EQ(users.Count(), 3);
  cIdentityCacheMaxEntries = saved;
}

// A cache being destroyed waits for a sweep in progress, however long it
// takes: the validator thread never runs on a freed cache.
TEST(IdentityCacheThreadTest, DestructionWaitsForTheSweepInProgress) {
  std::mutex lock;
  std::condition_variable changed;
  bool sweeping = false;
  bool release = false;
  std::atomic<bool> sweep_done{false};
  auto clock = [&] {
    std::unique_lock<std::mutex> guard(lock);
    if (!sweeping) {  // the first call of the validator's sweep blocks
      sweeping = true;
      changed.notify_all();
      changed.wait(guard, [&] { return release; });
      sweep_done = true;
    }
    return 45000.0;
  };
  // The first clock call waits for release, which is set further down, so it must come from the
  // validator thread; a constructor that called the clock would hang here.
  auto cache = std::make_unique<TISObjectCache>(true, 1, clock);
  {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return sweeping; });
  }
  // Destruction runs on its own thread because it is expected to block until the test releases the
  // sweep.
  std::future<void> destroyed = std::async(std::launch::async, [&] { cache.reset(); });
  EXPECT_EQ(destroyed.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  {
    std::lock_guard<std::mutex> guard(lock);
    // Set under the lock, so the waiting clock cannot miss the change between its check and its
    // sleep.
    release = true;
  }
  changed.notify_all();
  destroyed.get();
  EXPECT_TRUE(sweep_done);
}

}  // namespace
}  // namespace qoro
