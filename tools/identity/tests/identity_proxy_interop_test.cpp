// The identity client's own SOAP proxy against the stand-in service over
// real HTTP on loopback: the two sides must agree on the wire format.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "beast_server.h"
#include "identity/identity_proxy.h"
#include "identity/remote_client.h"
#include "identity_service.h"
#include "runtime/ini_file.h"

namespace qoro {
namespace {

constexpr char kUsers[] = R"(
[User:demo]
UserId=U-DEMO
AccountId=ACC-1
Email=demo@example.com
FullName=Demo User
Password=demo
[User:ann]
UserId=U-ANN
AccountId=ACC-1
Password=ann
[User:bob]
UserId=U-BOB
AccountId=ACC-1
Password=bob
)";

class IdentityProxyInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Store = TIdentityStore::FromIni(TIniFile::FromString(kUsers), "interop users", 1000);
    Sessions = std::make_unique<TSessionTable>(std::chrono::minutes(30));
    Service = std::make_unique<TIdentityService>(*Store, *Sessions);
    TBeastServerOptions options;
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
  void TearDown() override { Server->Stop(); }

  std::unique_ptr<TIdentityManagerServiceSoapIntf> Proxy(const std::string& session = "") {
    auto proxy = std::make_unique<TIdentityManagerServiceSoapIntf>();
    proxy->URL = Url;
    proxy->APIVersion = "3.0";
    proxy->SessionID = session;
    return proxy;
  }

  std::unique_ptr<TIdentityStore> Store;
  std::unique_ptr<TSessionTable> Sessions;
  std::unique_ptr<TIdentityService> Service;
  std::unique_ptr<TBeastServer> Server;
  std::string Url;
};

TEST_F(IdentityProxyInteropTest, LoginSessionAndFaultsThroughTheProxy) {
  auto login = Proxy();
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
  wrong->Login("demo", String_MD5Digest("nope"), true);
  EXPECT_EQ(wrong->ErrorCode, "401");
  EXPECT_EQ(wrong->FaultString, "Invalid user name or password");

  auto stale = Proxy("00000000-0000-0000-0000-000000000000");
  stale->GetSessionInfo();
  EXPECT_EQ(stale->ErrorCode, "402");
  EXPECT_EQ(stale->FaultString, "Session not found");
}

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
  page = second->QueryUsersDetails(filter.get(), 0, "2");
  ASSERT_EQ(page->Records->Count(), 1);
  EXPECT_EQ(page->Records->GetItems(0)->UserId, "U-BOB");
  EXPECT_EQ(page->Done, 1);
}

}  // namespace
}  // namespace qoro
