/*
 * Checks the per-thread trail of context entries that is printed as an indented text. Initialize
 * sets a description and makes the trail usable, Push and Pop change its entries, AsString renders
 * them, and Finalize undoes one Initialize. Each test does this on a thread of its own and
 * balances its Initialize calls with as many Finalize calls.
 */
#include "runtime/context_stack.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace qoro {
namespace {

// Each test runs on a fresh thread so that no state of an earlier test (or
// of gtest's main thread) leaks in: the context is per thread.
template <class F>
void OnFreshThread(F body) {
  std::thread t(body);
  // Joining makes the body finish, with its failures recorded, before the test returns. Destroying
  // a std::thread that is still joinable would end the process.
  t.join();
}

TEST(ContextStack, AsStringIndentsEachEntryByItsDepth) {
  OnFreshThread([] {
    ContextStack().Initialize("PostEvents");
    ContextStack().Push("WebMethod PostEvents.Execute");
    ContextStack().Push("PostEvents");
    // The first entry is indented by four blanks and each later one by four more.
    EXPECT_EQ(ContextStack().AsString(""),
              "PostEvents\r\n"
              "    |____WebMethod PostEvents.Execute\r\n"
              "        |____PostEvents\r\n");
    // The extra text takes the indent of the last entry, here eight blanks, and gets no line break
    // after it.
    EXPECT_EQ(ContextStack().AsString("extra"),
              "PostEvents\r\n"
              "    |____WebMethod PostEvents.Execute\r\n"
              "        |____PostEvents\r\n"
              "        |____extra");
    ContextStack().Finalize();
  });
}

TEST(ContextStack, ExtraTextOnAnEmptyTrailGetsTheZeroIndent) {
  OnFreshThread([] {
    ContextStack().Initialize("HttpServer TJSONServer context");
    // With no entry to line up with, the extra text gets four blanks and no "|____" marker.
    EXPECT_EQ(ContextStack().AsString("x"), "HttpServer TJSONServer context\r\n    x");
    ContextStack().Finalize();
  });
}

TEST(ContextStack, PushBeforeInitializeHasNoEffect) {
  OnFreshThread([] {
    EXPECT_FALSE(ContextStack().IsInitialized());
    ContextStack().Push("ignored");
    ContextStack().Push("%s %d", {"ignored", 1});
    ContextStack().Pop();
    EXPECT_EQ(ContextStack().AsString(""), "\r\n");
    // Without Initialize even the extra text is dropped, leaving a bare line break.
    EXPECT_EQ(ContextStack().AsString("extra"), "\r\n");
    ContextStack().Initialize("D");
    // Entries pushed too early are discarded, not held back for the later Initialize.
    EXPECT_EQ(ContextStack().AsString(""), "D\r\n");
    ContextStack().Finalize();
  });
}

TEST(ContextStack, NestedInitializeNeedsTwoFinalizeAndKeepsTheLastDescription) {
  OnFreshThread([] {
    ContextStack().Initialize("outer");
    ContextStack().Push("a");
    // A second Initialize replaces the description but keeps "a" in the trail, so "b" lands below
    // it.
    ContextStack().Initialize("inner");
    ContextStack().Push("b");
    EXPECT_EQ(ContextStack().AsString(""), "inner\r\n    |____a\r\n        |____b\r\n");
    ContextStack().Finalize();
    // The inner Finalize neither frees the trail nor restores "outer".
    EXPECT_TRUE(ContextStack().IsInitialized());
    EXPECT_EQ(ContextStack().AsString(""), "inner\r\n    |____a\r\n        |____b\r\n");
    ContextStack().Finalize();
    EXPECT_FALSE(ContextStack().IsInitialized());
    EXPECT_EQ(ContextStack().AsString(""), "\r\n");
    // A fresh start has an empty trail.
    ContextStack().Initialize("again");
    EXPECT_EQ(ContextStack().AsString(""), "again\r\n");
    ContextStack().Finalize();
  });
}

TEST(ContextStack, PopRemovesTheLastEntryAndToleratesAnEmptyTrail) {
  OnFreshThread([] {
    ContextStack().Initialize("D");
    ContextStack().Push("WebMethod %s.Execute", {"ReadEvents"});
    ContextStack().Push("second");
    ContextStack().Pop();
    EXPECT_EQ(ContextStack().AsString(""), "D\r\n    |____WebMethod ReadEvents.Execute\r\n");
    ContextStack().Pop();
    // One Pop more than there are entries; it must leave the description intact.
    ContextStack().Pop();
    EXPECT_EQ(ContextStack().AsString(""), "D\r\n");
    {
      // The guard pushes its entry on construction and pops it when the block ends.
      TContextGuard guard("guarded");
      EXPECT_EQ(ContextStack().AsString(""), "D\r\n    |____guarded\r\n");
    }
    EXPECT_EQ(ContextStack().AsString(""), "D\r\n");
    ContextStack().Finalize();
  });
}

TEST(ContextStack, ThreadsDoNotSeeEachOthersTrail) {
  OnFreshThread([] {
    ContextStack().Initialize("main");
    ContextStack().Push("main entry");
    std::string other_text;
    // The other thread runs its full cycle while this trail holds an entry, so shared state would
    // show up in either text. other_text is read only after the join.
    std::thread other([&] {
      ContextStack().Initialize("other");
      other_text = ContextStack().AsString("");
      ContextStack().Finalize();
    });
    other.join();
    EXPECT_EQ(other_text, "other\r\n");
    EXPECT_EQ(ContextStack().AsString(""), "main\r\n    |____main entry\r\n");
    ContextStack().Finalize();
  });
}

}  // namespace
}  // namespace qoro
