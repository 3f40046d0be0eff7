// The waiting room of long-polling reads: the cap, notices, and a stop that
// ends every wait.
#include "service/read_waiters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qoro {
namespace {

using TClock = TReadWaiters::TClock;

// No SetCapacity() call may be dropped here: the first and last parts rest on caps of exactly 2
// and 0.
TEST(ReadWaiters, GrantsPlacesUpToTheCapAndFreesThemWithTheSlot) {
  TReadWaiters waiters;
  waiters.SetCapacity(2);
  {
    // The slots live until the closing brace. The first two take both places; the third is refused
    // and not counted, so Waiting() gives 2, not 3.
    TReadWaiters::TSlot a = waiters.Enter();
    TReadWaiters::TSlot b = waiters.Enter();
    TReadWaiters::TSlot c = waiters.Enter();
    EXPECT_TRUE(a.Granted());
    EXPECT_TRUE(b.Granted());
    EXPECT_FALSE(c.Granted());
    EXPECT_EQ(waiters.Waiting(), 2);
  }
  EXPECT_EQ(waiters.Waiting(), 0);
  // This slot is a temporary that ends with the statement, so its place is free again before the
  // cap changes.
  EXPECT_TRUE(waiters.Enter().Granted());
  waiters.SetCapacity(0);
  EXPECT_FALSE(waiters.Enter().Granted());
  waiters.SetCapacity(cMaxWaitingReadsLimit + 5);
  EXPECT_EQ(waiters.Capacity(), cMaxWaitingReadsLimit);
}

TEST(ReadWaiters, ANoticeEndsAWaitAndAnOldOneDoesNot) {
  TReadWaiters waiters;
  // Take the count before the notice. WaitUntil() compares it with the current one, so a notice
  // between the two calls still ends the wait.
  const std::uint64_t seen = waiters.Generation();
  waiters.NotifyAll();
  // The notice came after `seen` was taken: no sleep at all.
  const auto start = TClock::now();
  EXPECT_TRUE(waiters.WaitUntil(seen, start + std::chrono::seconds(30)));
  EXPECT_LT(TClock::now() - start, std::chrono::seconds(5));
  // With the current count the wait runs to its time.
  const auto until = TClock::now() + std::chrono::milliseconds(50);
  // Running out of time also returns true; false is what a stop gives.
  EXPECT_TRUE(waiters.WaitUntil(waiters.Generation(), until));
  EXPECT_GE(TClock::now(), until);
}

TEST(ReadWaiters, StopEndsEveryWaitAndRefusesNewOnesUntilAllowed) {
  TReadWaiters waiters;
  std::atomic<int> ended{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      TReadWaiters::TSlot slot = waiters.Enter();
      // Counts a thread only if it got a place and its wait was ended by the stop, not by the 60
      // seconds.
      if (slot.Granted() &&
          !waiters.WaitUntil(waiters.Generation(), TClock::now() + std::chrono::seconds(60)))
        ++ended;
    });
  }
  // All three must hold a slot before StopAll(), since Enter() refuses places after it.
  const auto deadline = TClock::now() + std::chrono::seconds(30);
  while (waiters.Waiting() < 3 && TClock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(waiters.Waiting(), 3);
  waiters.StopAll();
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(ended.load(), 3);
  EXPECT_FALSE(waiters.Enter().Granted());
  // A wait begun after the stop returns false as well.
  EXPECT_FALSE(waiters.WaitUntil(waiters.Generation(), TClock::now() + std::chrono::seconds(30)));
  waiters.Allow();
  EXPECT_TRUE(waiters.Enter().Granted());
}

}  // namespace
}  // namespace qoro
