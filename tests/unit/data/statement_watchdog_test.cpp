// The statement watchdog: it cancels only what runs past its bound, once,
// and never after Disarm has returned.
#include "data/statement_watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qoro {
namespace {

using namespace std::chrono_literals;

TEST(StatementWatchdogTest, CancelsWhatRunsPastItsBoundOnce) {
  TStatementWatchdog watchdog(50ms);
  std::atomic<int> cancels{0};
  bool fired = false;
  {
    TWatchedStatement watch(
        &watchdog, [&] { ++cancels; }, fired);
    std::this_thread::sleep_for(400ms);
  }
  EXPECT_TRUE(fired);
  EXPECT_EQ(cancels.load(), 1);
}

TEST(StatementWatchdogTest, LeavesWhatEndsInTimeAndServesTheNextStatement) {
  TStatementWatchdog watchdog(200ms);
  std::atomic<int> cancels{0};
  for (int i = 0; i < 3; ++i) {
    bool fired = true;
    {
      TWatchedStatement watch(
          &watchdog, [&] { ++cancels; }, fired);
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(fired);
  }
  // Disarmed: the bound passing later cancels nothing.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(cancels.load(), 0);
  bool fired = false;
  {
    TWatchedStatement watch(
        &watchdog, [&] { ++cancels; }, fired);
    std::this_thread::sleep_for(600ms);
  }
  EXPECT_TRUE(fired);
  EXPECT_EQ(cancels.load(), 1);
}

TEST(StatementWatchdogTest, DisarmWaitsForACancelThatIsRunning) {
  TStatementWatchdog watchdog(20ms);
  std::atomic<bool> cancel_running{false};
  std::atomic<bool> cancel_done{false};
  bool fired = false;
  {
    TWatchedStatement watch(
        &watchdog,
        [&] {
          cancel_running = true;
          std::this_thread::sleep_for(300ms);
          cancel_done = true;
        },
        fired);
    while (!cancel_running)
      std::this_thread::sleep_for(1ms);
  }
  // What the cancel call uses may go once the scope has ended.
  EXPECT_TRUE(cancel_done.load());
  EXPECT_TRUE(fired);
}

TEST(StatementWatchdogTest, NoCancelCallArmsNothing) {
  TStatementWatchdog watchdog(10ms);
  bool fired = true;
  {
    TWatchedStatement watch(&watchdog, {}, fired);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(fired);
}

}  // namespace
}  // namespace qoro
