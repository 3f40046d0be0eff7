// The stand-in identity service's operations, driven with request texts
// built the way the identity proxy builds them, and answers read back into
// the wire records the proxy reads.
#include "identity_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <stdexcept>

#include "identity/ids_records.h"
#include "identity/remote_client.h"
#include "rpc/soap_document.h"
#include "rpc/xml_element.h"
#include "runtime/ini_file.h"

namespace qoro {
namespace {

constexpr std::uint32_t kIterations = 1000;  // keeps the tests quick

constexpr char kUsers[] = R"(
[User:demo]
UserId=U-DEMO
AccountId=ACC-1
Email=demo@example.com
FirstName=Demo
LastName=User
FullName=Demo User
Organisation=Example Org
Domain=localhost
PrimaryAdministrator=true
Password=demo
Groups=Admins
Parameter.Language=en

[User:ann]
UserId=U-ANN
AccountId=ACC-1
Email=ann@example.com
FullName=Ann Example
Password=ann-secret
Spaces=Private

[User:bob]
UserId=U-BOB
AccountId=ACC-2
Email=bob@example.org
FullName=Bob Other
Password=bob

[User:carl]
UserId=U-CARL
AccountId=ACC-1
Email=carl@example.com
FullName=Carl Example
Password=carl

[User:dora]
UserId=U-DORA
AccountId=ACC-1
Email=dora@example.com
FullName=Dora Example
Password=dora

[Group:Admins]
GroupId=G-1
Parameter.Level=high

[Account:Example]
AccountId=ACC-1
AccountName=Example Org
Site=http://example.com/
Groups=Admins

[Space:Main]
SpaceID=S-MAIN
Name=Main
IsPublic=true
Domain=Main.Example.com
Tools=Events

[Space:Private]
SpaceID=S-PRIV
Name=Private
Domain=private.example.com
AccountID=ACC-2

[Tool:Events]
ToolID=T-1
URL=/events
Order=3
)";

// A request as the identity proxy writes it: document-wrapped, header
// elements and wrapper in the service namespace.
class TRequest {
 public:
  TRequest(const std::string& operation, const std::string& session_id = "")
      : FDocument(New<TSoapDocument>(operation)) {
    FDocument->SoapBodyName = operation;
    FDocument->SoapStyle = ssDocumentWrapped;
    const std::string ns = std::string(" xmlns=\"") + cIdentityServiceNamespace + "\"";
    FDocument->SoapHeader()->WriteString("APIVersion" + ns, "3.0");
    if (!session_id.empty())
      FDocument->SoapHeader()->WriteString("SessionID" + ns, session_id);
    Body().SetAttribute("xmlns", cIdentityServiceNamespace);
  }
  TXMLElement& Body() { return *FDocument->SoapMessage(); }
  std::string Text() { return FDocument->Value(); }

 private:
  TOwned<TSoapDocument> FDocument;
};

// An answer parsed back.
struct TReply {
  int Status = 0;
  TOwned<TSoapDocument> Document;

  bool IsFault() const {
    const TXMLElement* body = Document->Children("Body");
    return body != nullptr && body->Children("Fault") != nullptr;
  }
  std::string ErrorCode() const { return Detail("ErrorCode"); }
  std::string FaultString() const {
    return Document->Children("Body")->Children("Fault")->ChildData("FaultString");
  }
  // The reply wrapper "<operation>Response"; fails the test when missing.
  TXMLElement& Wrapper(const std::string& operation) const {
    TXMLElement* wrapper = Document->Children("Body")->Children(operation + "Response");
    if (wrapper == nullptr)
      throw std::runtime_error("no " + operation + "Response in the reply");
    return *wrapper;
  }

 private:
  std::string Detail(const std::string& name) const {
    const TXMLElement* fault = Document->Children("Body")->Children("Fault");
    const TXMLElement* detail = fault == nullptr ? nullptr : fault->Children("FaultDetail");
    return detail == nullptr ? std::string() : detail->ChildData(name);
  }
};

class IdentityServiceTest : public ::testing::Test {
 protected:
  IdentityServiceTest()
      : Store(TIdentityStore::FromIni(TIniFile::FromString(kUsers), "test users", kIterations)),
        Sessions(std::chrono::minutes(30), [this] { return SteadyNow; }),
        Service(*Store, Sessions, {},
                [this](const std::string& line) { LogLines += line + "\n"; }) {}

  TReply Call(TRequest& request, const std::string& action = "") {
    TSoapAnswer answer = Service.Handle(action, request.Text());
    return Parse(answer);
  }
  TReply Parse(const TSoapAnswer& answer) {
    TReply reply;
    reply.Status = answer.Status;
    reply.Document = New<TSoapDocument>("");
    reply.Document->SetValue(answer.Body);
    return reply;
  }

  // Signs in and returns the login result read as the proxy reads it.
  TOwned<TIDS_LoginResult> Login(const std::string& user, const std::string& password,
                                 TReply* raw = nullptr) {
    TRequest request("Login");
    request.Body().WriteString("Username", user);
    request.Body().WriteString("Password", String_MD5Digest(password));
    request.Body().WriteBoolean("SecureLogin", 1);
    TReply reply = Call(request);
    TOwned<TIDS_LoginResult> result = New<TIDS_LoginResult>();
    if (!reply.IsFault())
      reply.Wrapper("Login").ReadObject("LoginResult", result.get());
    if (raw != nullptr)
      *raw = std::move(reply);
    return result;
  }

  TOwned<TIDS_QueryUsers> Query(const std::string& session, std::int32_t batch,
                                const std::string& locator, TIDS_UserFilter* filter = nullptr) {
    TRequest request("QueryUsersDetails", session);
    TOwned<TIDS_UserFilter> empty = New<TIDS_UserFilter>();
    request.Body().WriteObject("Filter", filter != nullptr ? filter : empty.get());
    request.Body().WriteInteger("BatchSize", batch);
    request.Body().WriteString("RecordLocator", locator);
    TReply reply = Call(request);
    EXPECT_FALSE(reply.IsFault()) << reply.FaultString();
    TOwned<TIDS_QueryUsers> result = New<TIDS_QueryUsers>();
    reply.Wrapper("QueryUsersDetails").ReadObject("QueryResult", result.get());
    return result;
  }

  std::chrono::steady_clock::time_point SteadyNow{};
  std::string LogLines;
  std::unique_ptr<TIdentityStore> Store;
  TSessionTable Sessions;
  TIdentityService Service;
};

TEST_F(IdentityServiceTest, LoginWithTheDigestOpensASessionForTheUser) {
  TReply raw;
  TOwned<TIDS_LoginResult> result = Login("demo", "demo", &raw);
  ASSERT_FALSE(raw.IsFault()) << raw.FaultString();
  EXPECT_EQ(raw.Status, 200);
  EXPECT_EQ(raw.Wrapper("Login").Attribute("xmlns"), cIdentityServiceNamespace);
  EXPECT_TRUE(
      std::regex_match(result->SessionId,
                       std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
      << result->SessionId;
  EXPECT_EQ(result->User->UserId, "U-DEMO");
  EXPECT_EQ(result->User->UserName, "demo");
  EXPECT_EQ(result->User->AccountId, "ACC-1");
  EXPECT_EQ(result->User->Email, "demo@example.com");
  EXPECT_EQ(result->User->FullName, "Demo User");
  EXPECT_EQ(result->User->PrimaryAdministrator, 1);
  EXPECT_GT(result->LastUseDate, 0);
  ASSERT_EQ(result->User->Parameters->Records->Count(), 1);
  EXPECT_EQ(result->User->Parameters->Records->GetItems(0)->Name, "Language");
  ASSERT_EQ(result->User->Groups->Records->Count(), 1);
  TIDS_ParameterList& group = *result->User->Groups->Records->GetItems(0)->Records;
  ASSERT_EQ(group.Count(), 3);
  EXPECT_EQ(group[0]->Name + "=" + group[0]->Value, "GroupId=G-1");
  EXPECT_EQ(group[1]->Name + "=" + group[1]->Value, "GroupName=Admins");
  EXPECT_EQ(group[2]->Name + "=" + group[2]->Value, "Level=high");

  // Two sign-ins give two different sessions; the e-mail works as a name.
  TOwned<TIDS_LoginResult> again = Login("DEMO@example.com", "demo");
  EXPECT_EQ(again->User->UserId, "U-DEMO");
  EXPECT_NE(again->SessionId, result->SessionId);
  EXPECT_EQ(Sessions.Count(), 2u);

  TRequest info("GetSessionInfo", result->SessionId);
  TReply reply = Call(info);
  ASSERT_FALSE(reply.IsFault()) << reply.FaultString();
  TOwned<TIDS_LoginResult> session = New<TIDS_LoginResult>();
  reply.Wrapper("GetSessionInfo").ReadObject("LoginResult", session.get());
  EXPECT_EQ(session->SessionId, result->SessionId);
  EXPECT_EQ(session->User->UserId, "U-DEMO");

  TRequest user_id("GetUserIDBySession", result->SessionId);
  reply = Call(user_id);
  EXPECT_EQ(reply.Wrapper("GetUserIDBySession").ChildData("UserGUID"), "U-DEMO");

  EXPECT_NE(LogLines.find("Login of user \"demo\""), std::string::npos);
  EXPECT_EQ(LogLines.find(result->SessionId), std::string::npos);
  EXPECT_EQ(LogLines.find(String_MD5Digest("demo")), std::string::npos);
}

TEST_F(IdentityServiceTest, BadSignInsAnswerFault401) {
  struct TCase {
    const char* User;
    std::string Password;  // sent as is
  } cases[] = {
      {"demo", String_MD5Digest("wrong")},
      {"demo", "demo"},  // the clear password instead of its digest
      {"demo", String_MD5Digest("demo").substr(0, 31)},
      {"demo", ""},
      {"nobody", String_MD5Digest("demo")},
      {"", String_MD5Digest("demo")},
  };
  for (const TCase& c : cases) {
    TRequest request("Login");
    request.Body().WriteString("Username", c.User);
    request.Body().WriteString("Password", c.Password);
    TReply reply = Call(request);
    SCOPED_TRACE(std::string(c.User) + " / " + c.Password);
    ASSERT_TRUE(reply.IsFault());
    EXPECT_EQ(reply.Status, 500);
    EXPECT_EQ(reply.ErrorCode(), "401");
    EXPECT_EQ(reply.FaultString(), "Invalid user name or password");
  }
  // The user names are logged, the digests never.
  EXPECT_NE(LogLines.find("Login refused for user \"nobody\""), std::string::npos);
  EXPECT_EQ(LogLines.find(String_MD5Digest("wrong")), std::string::npos);
  EXPECT_EQ(LogLines.find(String_MD5Digest("demo").substr(0, 31)), std::string::npos);
  EXPECT_EQ(Sessions.Count(), 0u);
}

TEST_F(IdentityServiceTest, UnknownOrExpiredSessionsAnswerFault402) {
  const std::string session = Login("demo", "demo")->SessionId;
  auto session_info = [&](const std::string& id) {
    TRequest request("GetSessionInfo", id);
    return Call(request);
  };

  for (const std::string& id : {std::string(), std::string("no-such-session"),
                                std::string("00000000-0000-0000-0000-000000000000")}) {
    TReply reply = session_info(id);
    ASSERT_TRUE(reply.IsFault()) << id;
    EXPECT_EQ(reply.ErrorCode(), "402");
    EXPECT_EQ(reply.FaultString(), "Session not found");
  }

  // Each use restarts the idle time.
  SteadyNow += std::chrono::minutes(29);
  EXPECT_FALSE(session_info(session).IsFault());
  SteadyNow += std::chrono::minutes(29);
  EXPECT_FALSE(session_info(session).IsFault());
  SteadyNow += std::chrono::minutes(30);
  TReply expired = session_info(session);
  ASSERT_TRUE(expired.IsFault());
  EXPECT_EQ(expired.ErrorCode(), "402");
  // Gone for good, also once the clock would no longer matter.
  EXPECT_EQ(session_info(session).ErrorCode(), "402");
}

TEST_F(IdentityServiceTest, LogoutEndsTheSession) {
  const std::string session = Login("demo", "demo")->SessionId;
  TRequest logout("Logout", session);
  TReply reply = Call(logout);
  ASSERT_FALSE(reply.IsFault()) << reply.FaultString();
  EXPECT_EQ(reply.Wrapper("Logout").ChildCount(), 0);
  TRequest info("GetSessionInfo", session);
  EXPECT_EQ(Call(info).ErrorCode(), "402");
  TRequest again("Logout", session);
  EXPECT_EQ(Call(again).ErrorCode(), "402");
}

TEST_F(IdentityServiceTest, QueryUsersDetailsPagesWithTheRecordLocator) {
  const std::string session = Login("demo", "demo")->SessionId;
  auto ids = [](const TIDS_QueryUsers& page) {
    std::string text;
    for (int i = 0; i < page.Records->Count(); ++i)
      text += page.Records->GetItems(i)->UserId + " ";
    return text;
  };

  TOwned<TIDS_QueryUsers> page = Query(session, 2, "");
  EXPECT_EQ(ids(*page), "U-DEMO U-ANN ");
  EXPECT_EQ(page->RecordLocator, "2");
  EXPECT_EQ(page->Done, 0);
  page = Query(session, 2, "2");
  EXPECT_EQ(ids(*page), "U-BOB U-CARL ");
  EXPECT_EQ(page->RecordLocator, "4");
  EXPECT_EQ(page->Done, 0);
  page = Query(session, 2, "4");
  EXPECT_EQ(ids(*page), "U-DORA ");
  EXPECT_EQ(page->RecordLocator, "5");
  EXPECT_EQ(page->Done, 1);
  page = Query(session, 2, "9");
  EXPECT_EQ(ids(*page), "");
  EXPECT_EQ(page->Done, 1);

  // Batch size 0: everything left at once.
  page = Query(session, 0, "1");
  EXPECT_EQ(ids(*page), "U-ANN U-BOB U-CARL U-DORA ");
  EXPECT_EQ(page->RecordLocator, "5");
  EXPECT_EQ(page->Done, 1);

  // Filters: user ids, e-mail part, account, exact names.
  TOwned<TIDS_UserFilter> filter = New<TIDS_UserFilter>();
  filter->UserIds->Add("U-BOB");
  filter->UserIds->Add("U-DORA");
  EXPECT_EQ(ids(*Query(session, 0, "", filter.get())), "U-BOB U-DORA ");
  filter = New<TIDS_UserFilter>();
  filter->EMail = "EXAMPLE.COM";
  filter->AccountId = "ACC-1";
  EXPECT_EQ(ids(*Query(session, 0, "", filter.get())), "U-DEMO U-ANN U-CARL U-DORA ");
  filter->EMail.clear();
  filter->FullName = "example";
  filter->Exact = 1;
  EXPECT_EQ(ids(*Query(session, 0, "", filter.get())), "");
  filter->FullName = "carl example";
  EXPECT_EQ(ids(*Query(session, 0, "", filter.get())), "U-CARL ");

  // A locator that is not a count is refused; so is a query without session.
  TRequest bad("QueryUsersDetails", session);
  bad.Body().WriteInteger("BatchSize", 2);
  bad.Body().WriteString("RecordLocator", "abc");
  EXPECT_EQ(Call(bad).ErrorCode(), "400");
  TRequest anonymous("QueryUsersDetails");
  EXPECT_EQ(Call(anonymous).ErrorCode(), "402");
}

TEST_F(IdentityServiceTest, UnknownOperationsAndMalformedRequestsAnswerFaults) {
  TRequest unknown("DeleteUser", "x");
  TReply reply = Call(unknown);
  ASSERT_TRUE(reply.IsFault());
  EXPECT_EQ(reply.ErrorCode(), "501");
  EXPECT_EQ(reply.FaultString(), "Unknown operation \"DeleteUser\"!");
  EXPECT_EQ(reply.Document->Children("Body")->Children("Fault")->ChildData("FaultCode"),
            "soap:Client");
  // The empty response wrapper follows the fault.
  EXPECT_EQ(reply.Wrapper("DeleteUser").ChildCount(), 0);

  TSoapAnswer malformed = Service.Handle("Login", "<Envelope><Body><Login>");
  EXPECT_EQ(malformed.Status, 500);
  EXPECT_EQ(Parse(malformed).ErrorCode(), "400");

  // Without a body element the SOAP action names the operation.
  TSoapAnswer by_action =
      Service.Handle("\"TestConnection\"", "<Envelope><Header/><Body></Body></Envelope>");
  EXPECT_EQ(by_action.Status, 200);
  TReply time = Parse(by_action);
  ASSERT_FALSE(time.IsFault()) << time.FaultString();
  TDateTime server_time = 0;
  time.Wrapper("TestConnection").ReadDateTime("ServerTime", server_time);
  EXPECT_NEAR(server_time, NowUTC(), 1.0 / 24);

  TSoapAnswer nothing = Service.Handle("", "<Envelope><Body/></Envelope>");
  EXPECT_EQ(Parse(nothing).ErrorCode(), "501");
}

TEST_F(IdentityServiceTest, OperationNamesMatchWithoutCaseAndAnyPrefix) {
  const std::string request =
      "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<soap:Body><ns1:login xmlns:ns1=\"urn:x\"><Username>demo</Username><Password>" +
      String_MD5Digest("demo") + "</Password></ns1:login></soap:Body></soap:Envelope>";
  TReply reply = Parse(Service.Handle("", request));
  ASSERT_FALSE(reply.IsFault()) << reply.FaultString();
  TOwned<TIDS_LoginResult> result = New<TIDS_LoginResult>();
  reply.Wrapper("Login").ReadObject("LoginResult", result.get());
  EXPECT_EQ(result->User->UserName, "demo");
}

TEST_F(IdentityServiceTest, StoredUsersHoldNoClearPasswordOrDigest) {
  for (const TStoredUser& user : Store->Users()) {
    SCOPED_TRACE(user.UserName);
    const std::string stored = user.Password.ToString();
    EXPECT_EQ(stored.rfind("pbkdf2-sha256$1000$", 0), 0u) << stored;
    EXPECT_EQ(user.Password.Iterations(), kIterations);
    for (const char* clear : {"demo", "ann-secret", "bob", "carl", "dora"}) {
      EXPECT_EQ(stored.find(String_MD5Digest(clear)), std::string::npos);
    }
  }
  const TStoredUser demo = *Store->FindUserByName("demo");
  EXPECT_TRUE(demo.Password.Verify(String_MD5Digest("demo")));
  EXPECT_FALSE(demo.Password.Verify("demo"));
  // Two users with the same password still get different salts.
  const TPasswordVerifier a = TPasswordVerifier::FromPassword("same", kIterations);
  const TPasswordVerifier b = TPasswordVerifier::FromPassword("same", kIterations);
  EXPECT_NE(a.ToString(), b.ToString());
}

TEST_F(IdentityServiceTest, UsersFileMayHoldTheHashInstead) {
  const std::string hash = TPasswordVerifier::FromPassword("s3cret", 2000).ToString();
  const std::string text = "[User:eve]\nUserId=U-EVE\nPasswordHash=" + hash + "\n";
  std::unique_ptr<TIdentityStore> store =
      TIdentityStore::FromIni(TIniFile::FromString(text), "hashed", kIterations);
  EXPECT_TRUE(store->CheckPassword("eve", String_MD5Digest("s3cret")).has_value());
  EXPECT_FALSE(store->CheckPassword("eve", String_MD5Digest("s3cret ")).has_value());
  EXPECT_EQ(store->FindUserById("U-EVE")->Password.ToString(), hash);
  // The service's digest is the client's digest.
  EXPECT_EQ(PasswordDigest("s3cret"), String_MD5Digest("s3cret"));
}

TEST(IdentityStoreTest, BadUsersFilesAreRefusedWithTheSection) {
  const struct {
    std::string Text;
    const char* Message;
  } cases[] = {
      {"[User:a]\nEmail=a@b\n", "give exactly one of Password and PasswordHash"},
      {"[User:a]\nPassword=x\nPasswordHash=pbkdf2-sha256$1$00$00\n", "exactly one"},
      {"[User:a]\nPasswordHash=md5$abc\n", "not of the form"},
      {"[User:a]\nPasswordHash=pbkdf2-sha256$100$zz$" + std::string(64, '0') + "\n", "bad salt"},
      {"[User:a]\nPassword=x\nGroups=Nope\n", "unknown group \"Nope\""},
      {"[User:a]\nPassword=x\nSpaces=Nope\n", "unknown space \"Nope\""},
      {"[User:a]\nPassword=x\n[User:b]\nUserName=A\nPassword=y\n", "taken twice"},
      {"[User:a]\nPassword=x\nPrimaryAdministrator=maybe\n", "true or false"},
      {"[Space:s]\nTools=t\n[User:a]\nPassword=x\n", "unknown tool \"t\""},
      {"[Account:x]\nSite=s\n[User:a]\nPassword=x\n", "AccountId is required"},
      {"; nobody\n", "no [User:...] section"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    try {
      TIdentityStore::FromIni(TIniFile::FromString(c.Text), "users.ini", kIterations);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind("users.ini", 0), 0u) << e.what();
    }
  }
  EXPECT_THROW(TIdentityStore::LoadFromFile("/nonexistent/users.ini", kIterations),
               std::runtime_error);
}

TEST_F(IdentityServiceTest, CreateNewUserUpdatePasswordAndResetPassword) {
  TRequest create("CreateNewUser");
  TOwned<TIDS_CreateUser> user = New<TIDS_CreateUser>();
  user->UserName = "frank";
  user->Email = "frank@example.com";
  user->AccountId = "ACC-1";
  user->Password = "first";
  create.Body().WriteObject("NewUser", user.get());
  TReply reply = Call(create);
  ASSERT_FALSE(reply.IsFault()) << reply.FaultString();
  const std::string new_id = reply.Wrapper("CreateNewUser").ChildData("NewGUID");
  EXPECT_EQ(new_id.size(), 36u);

  TOwned<TIDS_LoginResult> login = Login("frank", "first");
  ASSERT_EQ(login->User->UserId, new_id);
  EXPECT_EQ(login->User->Email, "frank@example.com");

  // The same name again is refused.
  TRequest twice("CreateNewUser");
  twice.Body().WriteObject("NewUser", user.get());
  EXPECT_EQ(Call(twice).ErrorCode(), "409");

  TRequest update("UpdatePassword", login->SessionId);
  update.Body().WriteString("NewPassword", "second");
  ASSERT_FALSE(Call(update).IsFault());
  TReply old_password;
  Login("frank", "first", &old_password);
  EXPECT_EQ(old_password.ErrorCode(), "401");
  EXPECT_EQ(Login("frank", "second")->User->UserId, new_id);

  TRequest reset("ResetPassword");
  reset.Body().WriteString("Username", "frank");
  EXPECT_EQ(Call(reset).Wrapper("ResetPassword").ChildData("Email"), "frank@example.com");
  TRequest reset_unknown("ResetPassword");
  reset_unknown.Body().WriteString("Username", "nobody");
  EXPECT_EQ(Call(reset_unknown).ErrorCode(), "404");
  EXPECT_EQ(LogLines.find("second"), std::string::npos);
  EXPECT_EQ(LogLines.find("first"), std::string::npos);
}

TEST_F(IdentityServiceTest, UserAccountAndSpaces) {
  const std::string demo = Login("demo", "demo")->SessionId;
  const std::string ann = Login("ann", "ann-secret")->SessionId;

  TRequest info("GetUserInfo", demo);
  TReply reply = Call(info);
  TOwned<TIDS_User> user = OwnedCast<TIDS_User>(
      reply.Wrapper("GetUserInfo").ReadPolyObject("UserDetails", &TIDS_User::StaticClass()));
  ASSERT_TRUE(user);
  EXPECT_EQ(user->UserId, "U-DEMO");
  EXPECT_GT(user->LastLoginDate, 0);

  TRequest account("GetAccountInfo", demo);
  reply = Call(account);
  TOwned<TIDS_Account> wire = New<TIDS_Account>();
  reply.Wrapper("GetAccountInfo").ReadObject("AccountDetails", wire.get());
  EXPECT_EQ(wire->AccountId, "ACC-1");
  EXPECT_EQ(wire->AccountName, "Example Org");
  EXPECT_EQ(wire->Site, "http://example.com/");
  EXPECT_EQ(wire->Groups->Records->Count(), 1);
  EXPECT_EQ(wire->Users->Records->Count(), 4);  // demo, ann, carl, dora

  auto spaces_of = [&](const std::string& session) {
    TRequest request("GetUserSpaces", session);
    TReply answer = Call(request);
    TOwned<TIDS_Spaces> spaces = New<TIDS_Spaces>();
    answer.Wrapper("GetUserSpaces").ReadObject("Spaces", spaces.get());
    std::string names;
    for (int i = 0; i < spaces->Records->Count(); ++i)
      names += spaces->Records->GetItems(i)->SpaceID + " ";
    return names;
  };
  EXPECT_EQ(spaces_of(demo), "S-MAIN ");  // public spaces and the account's
  EXPECT_EQ(spaces_of(ann), "S-PRIV ");   // the listed ones only

  TRequest by_domain("GetSpaceByDomain", demo);
  by_domain.Body().WriteString("Domain", "main.example.com");
  reply = Call(by_domain);
  TOwned<TIDS_Space> space = New<TIDS_Space>();
  reply.Wrapper("GetSpaceByDomain").ReadObject("Space", space.get());
  EXPECT_EQ(space->SpaceID, "S-MAIN");
  EXPECT_EQ(space->IsPublic, 1);
  ASSERT_EQ(space->Tools->Records->Count(), 1);
  EXPECT_EQ(space->Tools->Records->GetItems(0)->ToolID, "T-1");
  EXPECT_EQ(space->Tools->Records->GetItems(0)->Name, "Events");
  EXPECT_EQ(space->Tools->Records->GetItems(0)->Order, 3);
  EXPECT_EQ(space->Tools->Records->GetItems(0)->SpaceID, "S-MAIN");

  TRequest unknown_domain("GetSpaceByDomain", demo);
  unknown_domain.Body().WriteString("Domain", "elsewhere.org");
  EXPECT_EQ(Call(unknown_domain).ErrorCode(), "404");
}

}  // namespace
}  // namespace qoro
