// The background thread's loop: a pass that raises anything, a standard
// exception or not, is logged and the thread goes on with the next pass.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/log_appender.h"
#include "runtime/log_appender_manager.h"
#include "runtime/logger.h"
#include "service/background_worker.h"

namespace qoro {
namespace {

// Keeps the messages of error events.
class TErrorRecorder : public TLogAppender {
 public:
  TErrorRecorder() : TLogAppender("BackgroundWorkerTestRecorder", llError) {}
  void AppendEvent(const TLogEvent& event) override {
    std::lock_guard lock(FLock);
    FMessages.push_back(event.Message);
  }
  // Returns a copy made under the lock, so the caller can read it without holding the mutex.
  std::vector<std::string> Messages() {
    std::lock_guard lock(FLock);
    return FMessages;
  }

 private:
  std::mutex FLock;  // guards FMessages (the worker thread logs)
  std::vector<std::string> FMessages;
};

// Raises `Failure` on its first pass, then counts passes.
class TFailingOnceThread : public TBackgroundThread {
 public:
  enum TFailure { fStdException, fInteger, fString };
  explicit TFailingOnceThread(TFailure failure) : FFailure(failure) { WakeupInterval = 10; }
  // Stops the thread while FPasses and this DoWork still exist; the base destructor runs only
  // after both are gone.
  ~TFailingOnceThread() override { StopAndWait(); }
  std::string ClassName() const override { return "TFailingOnceThread"; }
  int Passes() const { return FPasses.load(); }

 protected:
  void DoWork() override {
    // fetch_add returns the old value: 0 on the first pass, which goes on to throw, and 1 or more
    // later. The failed pass is therefore counted too.
    if (FPasses.fetch_add(1) > 0) {
      return;
    }
    switch (FFailure) {
      case fStdException:
        throw std::runtime_error("first pass failed");
      case fInteger:
        // An int, like the string literal below, is no std::exception, so a handler for that type
        // alone would miss it.
        throw 42;
      case fString:
        throw "first pass failed";
    }
  }

 private:
  TFailure FFailure;
  std::atomic<int> FPasses{0};
};

class BackgroundThreadTest : public ::testing::TestWithParam<TFailingOnceThread::TFailure> {
 protected:
  void SetUp() override {
    auto recorder = std::make_unique<TErrorRecorder>();
    // Taken before the move empties the unique_ptr; the test and TearDown reach the recorder
    // through it.
    FRecorder = recorder.get();
    Logger().Appenders().RegisterAppender(std::move(recorder));
  }
  void TearDown() override { Logger().Appenders().UnRegisterAppender(FRecorder->Name()); }

  TErrorRecorder* FRecorder = nullptr;
};

TEST_P(BackgroundThreadTest, AFailedPassIsLoggedAndTheThreadGoesOn) {
  // Local to the test body, so the thread is gone before TearDown unregisters the recorder.
  TFailingOnceThread thread(GetParam());
  thread.Resume();
  // The limit only turns a dead thread into a failure; normally the loop ends at the third pass,
  // two after the failed one.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (thread.Passes() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(thread.Passes(), 3) << "the thread ended after the failed pass";
  // With the thread stopped, no more messages can come from it and the count below is final.
  thread.StopAndWait();
  std::vector<std::string> messages = FRecorder->Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind("Background thread TFailingOnceThread failed", 0), 0u) << messages[0];
}

INSTANTIATE_TEST_SUITE_P(EveryKindOfException, BackgroundThreadTest,
                         ::testing::Values(TFailingOnceThread::fStdException,
                                           TFailingOnceThread::fInteger,
                                           TFailingOnceThread::fString));

}  // namespace
}  // namespace qoro
