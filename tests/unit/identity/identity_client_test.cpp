/*
 * Exercises TISClient with its remote calls replaced, to see when the session and user caches
 * spare a call and which answers are refused. The fake client hands out fake sub-clients, which
 * count their calls and take their answers from the fixture's TFakeService through a global
 * pointer. Caches and their switches are shared by the whole process, so the fixture empties the
 * caches around each test and restores the switches.
 */
#include "identity/identity_client.h"

#include <gtest/gtest.h>

#include "rpc/serializer.h"

#include "identity/identity_cache.h"
#include "identity/identity_settings.h"
#include "rpc/typed_list.h"
#include "runtime/exceptions.h"

namespace qoro {
namespace {

// A transport whose answers the test decides, counting the remote calls.
struct TFakeService {
  int session_calls = 0;
  int user_queries = 0;
  std::string answered_session;  // empty: echo the asked session
  StringList last_query_ids;
};

// The sub-client factories receive only the owning client, so the fakes reach the test's counters
// through this pointer. It is valid between SetUp and TearDown.
TFakeService* gvFake = nullptr;

class TFakeSessions : public TISUserSessionsClient {
 public:
  using TISUserSessionsClient::TISUserSessionsClient;
  // The user id is derived from the asked session, so "S-1" gives "U-S-1" and a test can tell
  // which session was asked for.
  void DoGetSessionInfo(TISUserAccount& account, bool) override {
    ++gvFake->session_calls;
    account.SessionID = gvFake->answered_session.empty() ? SessionId() : gvFake->answered_session;
    account.UserID = "U-" + SessionId();
  }
};

class TFakeAccounts : public TISUserAccountsClient {
 public:
  using TISUserAccountsClient::TISUserAccountsClient;
  // Answers every id it is given. The "@remote" suffix tells these accounts from the "@cache" ones
  // a test stores beforehand.
  TOwned<TISUserAccounts> DoQueryUsers(const StringList& ids) override {
    ++gvFake->user_queries;
    TOwned<TISUserAccounts> users = New<TISUserAccounts>();
    for (int i = 0; i < ids.Count(); ++i) {
      TOwned<TISUserAccount> user = NewUserAccount();
      user->UserID = ids.GetItems(i);
      user->Email = ids.GetItems(i) + "@remote";
      users->Add(std::move(user));
    }
    return users;
  }
};

// Overriding the two factories is enough: the inherited client code runs unchanged and only its
// transport differs.
class TFakeClient : public TISClient {
 public:
  TSubClientClass<TISUserSessionsClient> UserSessionsClass() override {
    return [](TISClient& owner) -> std::unique_ptr<TISUserSessionsClient> {
      return std::make_unique<TFakeSessions>(owner);
    };
  }
  TSubClientClass<TISUserAccountsClient> UserAccountsClass() override {
    return [](TISClient& owner) -> std::unique_ptr<TISUserAccountsClient> {
      return std::make_unique<TFakeAccounts>(owner);
    };
  }
};

class IdentityClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gvFake = &fake_;
    // Saved before the test body can change them; TearDown puts them back even after a failed
    // assertion.
    saved_session_switch_ = cSessionCacheEnabled;
    saved_user_switch_ = cUserCacheEnabled;
    SessionsCache().Clear();
    UserCache().Clear();
  }
  void TearDown() override {
    cSessionCacheEnabled = saved_session_switch_;
    cUserCacheEnabled = saved_user_switch_;
    SessionsCache().Clear();
    UserCache().Clear();
    gvFake = nullptr;
  }

  TFakeService fake_;
  TFakeClient client_;
  bool saved_session_switch_ = true;
  bool saved_user_switch_ = true;
};

// Empty, and absent (the serializer's NilString, what a JSON call without
// "SessionID" carries): refused by name, never sent to the service.
TEST_F(IdentityClientTest, BlankSessionIsRefusedBeforeAnyRemoteCall) {
  for (const std::string& session_id : {std::string(), NilString}) {
    TOwned<TISUserAccount> account = NewUserAccount();
    try {
      client_.ValidateSession(session_id, false, *account);
      FAIL() << "expected a client error";
    } catch (const ETNLClientException& e) {
      EXPECT_EQ(e.Message, "Access denied! Session ID cannot be blank.");
      // The error code and the debug log level are part of what callers see, so they are checked
      // along with the text.
      EXPECT_EQ(e.ErrorCode, -1);
      EXPECT_EQ(e.LogLevel, llDebug);
    }
  }
  EXPECT_EQ(fake_.session_calls, 0);
}

// Validates one session twice. Without the cache both calls reach the service; with it the second
// is answered locally. The user id is checked each time, so a cached answer must also carry the
// right content.
TEST_F(IdentityClientTest, SessionCacheDecidesWhetherTheServiceIsAskedAgain) {
  struct Case {
    bool cache_on;
    int expected_calls;
  };
  for (const Case& c : {Case{false, 2}, Case{true, 1}}) {
    cSessionCacheEnabled = c.cache_on;
    fake_.session_calls = 0;
    // Emptied for each case, so that an entry from an earlier case cannot lower the count.
    SessionsCache().Clear();
    for (int i = 0; i < 2; ++i) {
      TOwned<TISUserAccount> account = NewUserAccount();
      client_.ValidateSession("S-1", false, *account);
      EXPECT_EQ(account->UserID, "U-S-1");
    }
    EXPECT_EQ(fake_.session_calls, c.expected_calls) << "cache " << c.cache_on;
  }
}

TEST_F(IdentityClientTest, AnswerForAnotherSessionIsRefused) {
  // With the cache off, the second validation below has to ask the service again.
  cSessionCacheEnabled = false;
  fake_.answered_session = "S-2";
  TOwned<TISUserAccount> account = NewUserAccount();
  try {
    client_.ValidateSession("S-1", false, *account);
    FAIL() << "expected an error";
  } catch (const ETNLException& e) {
    // Both session ids are masked, so neither reaches the message.
    EXPECT_EQ(e.Message, "Bad Session ID! Expected ****, Got ****");
  }
  fake_.answered_session = "s-1";  // letter case does not matter
  EXPECT_NO_THROW(client_.ValidateSession("S-1", false, *account));
}

// A and B are cached and C is not. One missing id makes the client ask for the full list, which is
// why A comes back as "A@remote" and not "A@cache".
TEST_F(IdentityClientTest, QueryUsersAsksForAllWhenOneIsNotCached) {
  cUserCacheEnabled = true;
  for (const char* id : {"A", "B"}) {
    TOwned<TISUserAccount> cached = NewUserAccount();
    cached->UserID = id;
    cached->Email = std::string(id) + "@cache";
    UserCache().AddObject(id, "", cached.get());
  }
  TOwned<StringList> ids = New<StringList>();
  for (const char* id : {"A", "B", "C"})
    ids->Add(id);

  TOwned<TISUserAccounts> users = client_.UserAccounts().QueryUsers(*ids, false);

  EXPECT_EQ(fake_.user_queries, 1);
  ASSERT_EQ(users->Users->Count(), 3);
  EXPECT_EQ(users->Users->GetItems(0)->Email, "A@remote");
  // The answer is stored under the same ids: A and B are replaced and C is added, which makes
  // three entries and not five.
  EXPECT_EQ(UserCache().Count(), 3);
  TOwned<TISUserAccount> stored = NewUserAccount();
  ASSERT_TRUE(UserCache().GetObject("C", stored.get()));
  EXPECT_EQ(stored->Email, "C@remote");

  // All cached now: no further remote query.
  users = client_.UserAccounts().QueryUsers(*ids, false);
  EXPECT_EQ(fake_.user_queries, 1);
  EXPECT_EQ(users->Users->Count(), 3);
}

// Uses the plain client, so the base sub-clients answer. Login and session lookup throw, while
// GetSpace reports false.
TEST_F(IdentityClientTest, BaseTransportAnswersWithItsFixedErrors) {
  TISClient base;
  TOwned<TISUserAccount> account = NewUserAccount();
  // Gives the error below a session id to hide: the message shows asterisks in place of "S-9".
  base.SessionId = "S-9";
  EXPECT_THROW(base.UserSessions().DoLogin("u", "p", *account, false), ETNLException);
  try {
    base.UserSessions().DoGetSessionInfo(*account, false);
    FAIL();
  } catch (const ETNLException& e) {
    EXPECT_EQ(e.Message, "Failed to get session: ****");
  }
  TOwned<TISSpace> space = NewSpace();
  EXPECT_FALSE(base.UserSpaces().GetSpace("X", *space));
}

}  // namespace
}  // namespace qoro
