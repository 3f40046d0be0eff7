// The identity client's own SOAP proxy against the stand-in service over
// real HTTP on loopback: the two sides must agree on the wire format.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "beast_server.h"
#include "identity/identity_proxy.h"
#include "identity/identity_settings.h"
#include "identity/remote_client.h"
#include "identity_service.h"
#include "rpc/typed_list.h"
#include "runtime/exceptions.h"
#include "runtime/ini_file.h"

namespace qoro {
namespace {

// Three users share ACC-1, which the paging test needs. Only demo is an administrator and only
// demo has an Email; the tests rely on both. No reputation points are set, and there is one group
// and one space.
constexpr char kUsers[] = R"(
[User:demo]
UserId=U-DEMO
AccountId=ACC-1
Email=demo@example.com
FullName=Demo User
PrimaryAdministrator=true
Password=demo
[User:ann]
UserId=U-ANN
AccountId=ACC-1
Password=ann
[User:bob]
UserId=U-BOB
AccountId=ACC-1
Password=bob
[Group:Staff]
GroupId=G-STAFF
[Account:Example]
AccountId=ACC-1
Groups=Staff
[Space:Main]
SpaceID=S-MAIN
IsPublic=true
Domain=main.example
Parameters=CookieBase=m
)";

// Each test gets its own store, session table, service and server, so what one test changes in
// them is not seen by the next.
class IdentityProxyInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 1000 iterations instead of the default 100000 keep the setup and the sign-ins quick.
    Store = TIdentityStore::FromIni(TIniFile::FromString(kUsers), "interop users", 1000);
    Sessions = std::make_unique<TSessionTable>(std::chrono::minutes(30));
    TIdentityServiceOptions service_options;
    service_options.AllowSignUp = true;
    Service =
        std::make_unique<TIdentityService>(*Store, *Sessions, nullptr, nullptr, service_options);
    TBeastServerOptions options;
    // Port 0 lets the system choose a free port, so test runs on one machine do not collide. Start
    // returns the chosen one for Url.
    options.Port = 0;
    options.WorkerThreads = 2;
    options.IoThreads = 1;
    Server = std::make_unique<TBeastServer>(
        options, [this](const TBeastRequest& request, TBeastResponse& response) {
          TSoapAnswer answer = Service->Handle(request.Header("SOAPAction"), request.Body);
          response.Status = answer.Status;
          response.Headers.emplace_back("Content-Type", answer.ContentType);
          response.Body = std::move(answer.Body);
        });
    Url = "http://127.0.0.1:" + std::to_string(Server->Start()) + "/?cls=soap";
  }
  // Stops the server while the service that its handler calls through this fixture still exists.
  void TearDown() override { Server->Stop(); }

  // The tests make a new proxy for each call, so ErrorCode and FaultString belong to that call
  // alone. With an empty session the call is made as a client that has not signed in.
  std::unique_ptr<TIdentityManagerServiceSoapIntf> Proxy(const std::string& session = "") {
    auto proxy = std::make_unique<TIdentityManagerServiceSoapIntf>();
    proxy->URL = Url;
    proxy->APIVersion = "3.0";
    proxy->SessionID = session;
    return proxy;
  }

  // The order of these members matters: they are destroyed from the last to the first, so the
  // server goes before the service, and the service before the sessions and the store it was built
  // on.
  std::unique_ptr<TIdentityStore> Store;
  std::unique_ptr<TSessionTable> Sessions;
  std::unique_ptr<TIdentityService> Service;
  std::unique_ptr<TBeastServer> Server;
  std::string Url;
};

TEST_F(IdentityProxyInteropTest, LoginSessionAndFaultsThroughTheProxy) {
  auto login = Proxy();
  // The proxy takes the MD5 digest, whereas the users file holds the clear password. The sign-in
  // succeeds only if both sides derive the same digest text.
  TIDS_LoginResult* result = login->Login("demo", String_MD5Digest("demo"), true);
  ASSERT_TRUE(login->FaultString.empty()) << login->FaultString;
  ASSERT_FALSE(result->SessionId.empty());
  EXPECT_EQ(result->User->UserId, "U-DEMO");
  EXPECT_EQ(result->User->FullName, "Demo User");

  auto info = Proxy(result->SessionId);
  TIDS_LoginResult* session = info->GetSessionInfo();
  ASSERT_TRUE(info->FaultString.empty()) << info->FaultString;
  EXPECT_EQ(session->SessionId, result->SessionId);
  EXPECT_EQ(session->User->Email, "demo@example.com");

  auto user = Proxy(result->SessionId);
  EXPECT_EQ(user->GetUserInfo()->UserId, "U-DEMO");

  auto wrong = Proxy();
  // A refused sign-in comes back in the fields of the proxy and not as an exception.
  wrong->Login("demo", String_MD5Digest("nope"), true);
  EXPECT_EQ(wrong->ErrorCode, "401");
  EXPECT_EQ(wrong->FaultString, "Invalid user name or password");

  // An identifier that was not opened here gives 402, which lets a client tell a lost session from
  // the 401 of a wrong password.
  auto stale = Proxy("00000000-0000-0000-0000-000000000000");
  stale->GetSessionInfo();
  EXPECT_EQ(stale->ErrorCode, "402");
  EXPECT_EQ(stale->FaultString, "Session not found");
}

// Reads the three users of ACC-1 in two pages. The locator "2" returned with the first page is
// handed back to get the rest, and Done turns from 0 to 1 when nothing is left.
TEST_F(IdentityProxyInteropTest, PagedUserQueryThroughTheProxy) {
  auto login = Proxy();
  const std::string session = login->Login("demo", String_MD5Digest("demo"), true)->SessionId;
  TOwned<TIDS_UserFilter> filter = New<TIDS_UserFilter>();
  filter->AccountId = "ACC-1";

  auto first = Proxy(session);
  TIDS_QueryUsers* page = first->QueryUsersDetails(filter.get(), 2, "");
  ASSERT_TRUE(first->FaultString.empty()) << first->FaultString;
  ASSERT_EQ(page->Records->Count(), 2);
  EXPECT_EQ(page->RecordLocator, "2");
  EXPECT_EQ(page->Done, 0);

  auto second = Proxy(session);
  // A page size of 0 does not ask for an empty page: the one remaining record still comes back.
  page = second->QueryUsersDetails(filter.get(), 0, "2");
  ASSERT_EQ(page->Records->Count(), 1);
  EXPECT_EQ(page->Records->GetItems(0)->UserId, "U-BOB");
  EXPECT_EQ(page->Done, 1);
}

// The identity client's transport against the service: every operation
// the remote sub-clients send is answered (none with "Unknown operation"),
// and what one operation changes the next one reads.
TEST_F(IdentityProxyInteropTest, EveryOperationOfTheTransportIsAnswered) {
  // With the caches off, a read that follows a change has to be answered by the service and not
  // from a copy the client kept.
  for (auto* setting :
       {&cSessionCacheEnabled, &cUserCacheEnabled, &cOrgCacheEnabled, &cSpaceCacheEnabled}) {
    *setting = false;
  }
  SetIdentityServiceURL(Url);
  TISRemoteClient client;
  TOwned<TISUserAccount> account = NewUserAccount();
  // Unlike the proxy, this Login is given the clear password. It fills in account, whose SessionID
  // the next call validates.
  client.UserSessions().Login("demo", "demo", *account, false);
  client.ValidateSession(account->SessionID, true, *account);
  EXPECT_EQ(account->UserID, "U-DEMO");
  EXPECT_EQ(client.UserSessions().GetUserIDBySession(true), "U-DEMO");
  client.UserSessions().DoAddISEvent("PageView");
  client.CheckConnection();
  TISUserAccountsClient& accounts = client.UserAccounts();

  // Users
  TOwned<TISUserAccount> user = NewUserAccount();
  user->Username = "cleo";
  user->Password = "cleo-pw";
  std::string cleo;
  accounts.CreateUserAccount(*user, cleo);
  TOwned<TISUserAccount> dan = NewUserAccount();
  dan->Username = "dan";
  std::string dan_id;
  // dan is created without a password and gets one only through the activation below. The later
  // calls all need the dan_id returned here.
  ASSERT_TRUE(accounts.AddUserAccount(*dan, dan_id));
  accounts.ActivateUserAccount(dan_id, "dan-pw", "welcome", "");
  dan->FullName = "Dan Example";
  accounts.UpdateUserAccount(*dan);
  // Read into a separate object, so the new name can only have come from the service and not from
  // the dan object changed above.
  TOwned<TISUserAccount> details = NewUserAccount();
  accounts.QueryFullUserDetails(dan_id, *details, false);
  EXPECT_EQ(details->FullName, "Dan Example");
  StringList ids;
  ids.Add("U-ANN");
  ids.Add(dan_id);
  // One user comes from the users file and one was just created, so the query has to cover both.
  EXPECT_EQ(accounts.QueryUsers(ids, true)->Users->Count(), 2);
  // The test sets no account on dan, yet dan is found under ACC-1, the account of the signed-in
  // demo.
  EXPECT_EQ(accounts.QueryUsers("UserName=dan", "ACC-1", 0, true)->Users->Count(), 1);
  accounts.LogoutUserAccount(dan_id);
  accounts.DeactivateUserAccount(dan_id);
  // Deletion comes last because signing out and deactivating need a user that exists. The query
  // after it must then fail.
  accounts.DeleteUserAccount(dan_id);
  EXPECT_THROW(accounts.QueryFullUserDetails(dan_id, *details, false), ETNLException);
  // Starts with a text so that the empty result proves the call wrote to it; ann has no Email in
  // kUsers.
  std::string email = "untouched";
  accounts.ResetPassword("ann", email);
  EXPECT_EQ(email, "");
  accounts.GetUserAccount(*details, true);
  EXPECT_EQ(details->UserID, "U-DEMO");

  // Organisation and reputation
  TOwned<TISOrgAccount> organisation = NewOrgAccount();
  accounts.GetOrgAccount(*organisation, true);
  EXPECT_EQ(organisation->AccountID, "ACC-1");
  organisation->AccountName = "Renamed";
  accounts.UpdateOrgAccount(*organisation);
  StringList account_ids;
  account_ids.Add("ACC-1");
  TOwned<TISOrgAccounts> organisations = accounts.QueryOrganisations(account_ids);
  ASSERT_EQ(organisations->Records->Count(), 1);
  EXPECT_EQ(organisations->Records->GetItems(0)->AccountName, "Renamed");
  // Each call returns the new balance: 0 + 4 = 4, then 4 - 1 = 3 for the account. The points of a
  // user are counted apart from those: 0 + 2 = 2, then 2 - 2 = 0.
  EXPECT_EQ(accounts.GainReputationPoints("ACC-1", 4), 4);
  EXPECT_EQ(accounts.SpendReputationPoints("ACC-1", 1), 3);
  EXPECT_EQ(accounts.GainReputationPointsForUser("U-ANN", 2), 2);
  EXPECT_EQ(accounts.SpendReputationPointsForUser("U-ANN", 2), 0);

  // Groups
  std::string group;
  ASSERT_TRUE(accounts.CreateGroup("Writers", group));
  std::string other;
  ASSERT_TRUE(accounts.CreateGroupInAccount("ACC-1", "Readers", other));
  EXPECT_TRUE(accounts.UpdateGroup(group, "Authors"));
  EXPECT_TRUE(accounts.AddUsersToGroup(group, "U-ANN,U-BOB"));
  EXPECT_TRUE(accounts.RemoveUsersFromGroup(group, "U-BOB"));
  EXPECT_TRUE(accounts.AddUserToGroups("U-BOB", other));
  EXPECT_TRUE(accounts.RemoveUserFromGroups("U-BOB", other));
  // Staff from the users file plus the two groups created above; the renaming of one does not add
  // to the count. The std::string selects the query by account, the StringList below the one by
  // group id.
  EXPECT_EQ(accounts.QueryGroups(std::string("ACC-1"))->Records->Count(), 3);
  StringList group_ids;
  group_ids.Add(group);
  EXPECT_EQ(accounts.QueryGroups(group_ids)->Records->Count(), 1);
  EXPECT_TRUE(accounts.DeleteGroup(other));

  // Spaces, also for a client without a session (a page before sign-in)
  TOwned<TISSpaces> spaces = New<TISSpaces>();
  EXPECT_TRUE(client.UserSpaces().GetUserSpaces(*spaces));
  EXPECT_EQ(spaces->Spaces->Count(), 1);
  TOwned<TISSpace> space = NewSpace();
  EXPECT_TRUE(client.UserSpaces().GetSpace("S-MAIN", *space));
  // This client does not sign in, so what it is answered must be open to a caller without a
  // session.
  TISRemoteClient anonymous;
  TOwned<TISSpace> by_domain = NewSpace();
  // The users file has the domain in lower case, so this also checks that case is ignored.
  EXPECT_TRUE(anonymous.UserSpaces().GetSpaceByDomain("MAIN.example", *by_domain));
  // The value contains an equals sign itself, so the line in the users file must be split at the
  // first one only.
  EXPECT_EQ(by_domain->Parameters, "CookieBase=m");

  // Application instances
  TISApplicationsClient& applications = client.Applications();
  applications.RegisterApplicationInstance("APP-1", "Qoro", "p=1", "events", "http://q/");
  TOwned<AppInstances> instances = applications.QueryApplicationInstances(0);
  ASSERT_EQ(instances->Records->Count(), 1);
  EXPECT_EQ(instances->Records->GetItems(0)->Description, "events");
  // The instance belongs to the account of the user who registered it, and a client without a
  // session may ask for it.
  EXPECT_EQ(anonymous.Applications().QueryOwnerAccountId("APP-1"), "ACC-1");
  applications.UnregisterApplicationInstance("APP-1");

  // The password is changed while the session is still live, since the call is made on behalf of
  // its user. After the logout the old session must be refused, and signing in with the new
  // password shows that the change was stored.
  accounts.ChangePassword("demo-2");
  client.UserSessions().Logout();
  EXPECT_THROW(client.ValidateSession(account->SessionID, true, *account), ETNLClientException);
  TOwned<TISUserAccount> again = NewUserAccount();
  client.UserSessions().Login("demo", "demo-2", *again, false);
  EXPECT_EQ(again->UserID, "U-DEMO");
}

}  // namespace
}  // namespace qoro
