/*
 * Checks how the raising helpers fill an ETNLException and what becomes of an exception that is
 * wrapped, handled or carried to another thread. The usual path is a lambda that raises through
 * Catch, which hands back a copy whose fields are then compared. The context stack belongs to the
 * thread that initialized it, so the fixture sets it up around each test and a worker thread has
 * to do the same for itself.
 */
#include "runtime/exceptions.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "runtime/context_stack.h"

namespace qoro {
namespace {

// The name given to Initialize becomes the first line of the trail recorded on the test thread,
// which is why the wrapped std::out_of_range below has TestContext on top of its Context.
class Exceptions : public ::testing::Test {
 protected:
  void SetUp() override { ContextStack().Initialize("TestContext"); }
  void TearDown() override { ContextStack().Finalize(); }
};

// Returns a copy, so the fields can be checked after the handler has ended. An exception of a type
// other than E or its descendants passes straight through. If raise returns normally there is no E
// to give back, so the failure is recorded and a throw ends the test.
template <class E, class F>
E Catch(F raise) {
  try {
    raise();
  } catch (const E& e) {
    return e;
  }
  ADD_FAILURE() << "nothing raised";
  throw std::logic_error("nothing raised");
}

TEST_F(Exceptions, RaiseErrorFormsSetMessageUserMessageCodeAndLevel) {
  auto e1 = Catch<ETNLException>([] { RaiseError("plain", 5, llWarn); });
  EXPECT_EQ(e1.Message, "plain");
  EXPECT_EQ(e1.UserMessage, "");
  EXPECT_EQ(e1.ErrorCode, 5);
  EXPECT_EQ(e1.LogLevel, llWarn);

  auto e2 = Catch<ETNLException>([] {
    // The braced list fills the directives in order: %s takes "L1" and %d takes 3.
    RaiseError("Listener %s not found (%d)", {"L1", 3}, 7, llError);
  });
  EXPECT_EQ(e2.Message, "Listener L1 not found (3)");
  EXPECT_EQ(e2.ErrorCode, 7);

  // With two texts the first becomes the user message and the second, with its arguments, the
  // message.
  auto e3 = Catch<ETNLException>([] { RaiseError("Try again", "Lock %s", {"x"}, -1, llFatal); });
  EXPECT_EQ(e3.Message, "Lock x");
  EXPECT_EQ(e3.UserMessage, "Try again");
  EXPECT_EQ(e3.ErrorCode, -1);
  EXPECT_EQ(e3.LogLevel, llFatal);

  // With no message the user message stands in for it.
  auto e4 = Catch<ETNLException>([] { RaiseError("Only for users", "", 1, llInfo); });
  EXPECT_EQ(e4.Message, "Only for users");
  EXPECT_EQ(e4.UserMessage, "Only for users");
  EXPECT_STREQ(e4.what(), "Only for users");
}

TEST_F(Exceptions, CarriesTheTrailOfTheRaisingThread) {
  ContextStack().Push("main thread entry");
  std::exception_ptr raised;
  std::thread worker([&] {
    ContextStack().Initialize("Worker context");
    ContextStack().Push("TQoroWorker.Execute");
    try {
      RaiseError("boom", 1, llError);
    } catch (...) {
      // The exception_ptr keeps the exception alive past the end of the worker, so the main thread
      // can examine a trail that must have been captured before Finalize.
      raised = std::current_exception();
    }
    ContextStack().Finalize();
  });
  worker.join();
  try {
    std::rethrow_exception(raised);
  } catch (const ETNLException& e) {
    EXPECT_EQ(e.Context, "Worker context\r\n    |____TQoroWorker.Execute\r\n");
  }
}

TEST_F(Exceptions, WrappingConcatenatesUserMessagesAndKeepsTheMessage) {
  ETNLException inner("db failed", "inner user.", 3, llWarn);
  // Code 9 and llError come from the call and replace the 3 and llWarn of inner; only the texts
  // are taken over.
  auto wrapped = Catch<ETNLException>([&] { RaiseError("Outer: ", inner, 9, llError); });
  EXPECT_EQ(wrapped.Message, "db failed");
  EXPECT_EQ(wrapped.UserMessage, "Outer: inner user.");
  EXPECT_EQ(wrapped.ErrorCode, 9);
  EXPECT_EQ(wrapped.LogLevel, llError);
}

TEST_F(Exceptions, WrappingAForeignExceptionNamesItsClass) {
  std::runtime_error foreign("disk full");
  auto w1 = Catch<ETNLException>([&] { RaiseError(foreign, 0, llError); });
  EXPECT_EQ(w1.Message, "std::runtime_error - disk full");
  EXPECT_EQ(w1.UserMessage, "");

  EConvertError convert("'x' is not a valid integer value");
  auto w2 = Catch<ETNLException>([&] { RaiseError("u", convert, 2, llWarn); });
  EXPECT_EQ(w2.Message, "EConvertError - 'x' is not a valid integer value");
  EXPECT_EQ(w2.UserMessage, "u");
}

TEST_F(Exceptions, HandleContextExceptionPassesOursAndWrapsOthers) {
  // Our own exceptions come back as the same object.
  try {
    try {
      RaiseClientError("Blank session", 42, llInfo);
    } catch (...) {
      HandleContextException();
    }
  } catch (const ETNLClientException& e) {
    EXPECT_EQ(e.Message, "Blank session");
    EXPECT_EQ(e.ErrorCode, 42);
    EXPECT_EQ(e.LogLevel, llInfo);
  }
  const ETNLException* first = nullptr;
  try {
    try {
      RaiseError("original", 1, llWarn);
    } catch (const ETNLException& e) {
      // Only the address is kept; a match in the outer catch shows that no copy was made on the
      // way.
      first = &e;
      HandleContextException();
    }
  } catch (const ETNLException& e) {
    EXPECT_EQ(&e, first);
    EXPECT_EQ(e.LogLevel, llWarn);
  }
  // Anything else becomes an ETNLException at llError with code 0, carrying
  // the trail as it was when the error was handled.
  ContextStack().Push("TISRemoteUserSessionsClient.DoLogout");
  auto wrapped = Catch<ETNLException>([] {
    try {
      throw std::out_of_range("index 5");
    } catch (...) {
      HandleContextException();
    }
  });
  EXPECT_EQ(wrapped.Message, "std::out_of_range - index 5");
  EXPECT_EQ(wrapped.ErrorCode, 0);
  EXPECT_EQ(wrapped.LogLevel, llError);
  EXPECT_EQ(wrapped.Context, "TestContext\r\n    |____TISRemoteUserSessionsClient.DoLogout\r\n");
  ContextStack().Pop();
}

TEST_F(Exceptions, ClassNames) {
  EXPECT_EQ(ExceptionClassName(ETNLException("m", "", 0, llError)), "ETNLException");
  EXPECT_EQ(ExceptionClassName(ETNLClientException("m", 0, llError)), "ETNLClientException");
  EXPECT_EQ(ExceptionClassName(EInvalidCast("m")), "EInvalidCast");
  EXPECT_EQ(ExceptionClassName(Exception("m")), "Exception");
  EXPECT_EQ(ExceptionClassName(std::bad_alloc()), "std::bad_alloc");
}

}  // namespace
}  // namespace qoro
