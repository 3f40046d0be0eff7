// The stand-in identity service's operations, driven with request texts
// built the way the identity proxy builds them, and answers read back into
// the wire records the proxy reads.
#include "identity_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <stdexcept>

#include "identity/ids_records.h"
#include "identity/remote_client.h"
#include "rpc/soap_document.h"
#include "rpc/xml_element.h"
#include "runtime/ini_file.h"

namespace qoro {
namespace {

// Runs the identity service in process, with no network between. A test builds a SOAP request
// text, hands it to Service.Handle and parses the answer text back into a reply whose fault code
// or result record it checks. The fixture gives each test a fresh store filled from one users
// text, a session table on a clock the test moves by hand, and a string that collects the log.
// Apart from the operations that need no session, a test signs in first and carries the session id
// in the header of later requests. Refusals arrive as SOAP faults, with the code that matters in
// the fault detail and not in the HTTP status.
constexpr std::uint32_t kIterations = 1000;  // keeps the tests quick

// The tests depend on the order and the accounts here. ACC-1 holds demo, ann, carl and dora, and
// ACC-2 holds bob, who serves as the user from another account. Only demo is an administrator, and
// only ann has a Spaces list of her own. No user has a UserName line, so the name comes from the
// section title. A user added here changes the paging results and the member counts of 4.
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
  // An empty session_id leaves the SessionID element out altogether, so a request without a
  // session differs from one with an unknown id.
  TRequest(const std::string& operation, const std::string& session_id = "")
      : FDocument(New<TSoapDocument>(operation)) {
    FDocument->SoapBodyName = operation;
    FDocument->SoapStyle = ssDocumentWrapped;
    // The namespace declaration travels as part of the element name given to WriteString, so it
    // ends up in the start tag, as in APIVersion xmlns="...".
    const std::string ns = std::string(" xmlns=\"") + cIdentityServiceNamespace + "\"";
    FDocument->SoapHeader()->WriteString("APIVersion" + ns, "3.0");
    if (!session_id.empty())
      FDocument->SoapHeader()->WriteString("SessionID" + ns, session_id);
    Body().SetAttribute("xmlns", cIdentityServiceNamespace);
  }
  // The element belongs to the document this request owns, so the reference must not be kept
  // longer than the request.
  TXMLElement& Body() { return *FDocument->SoapMessage(); }
  // Writes out the document as it stands at this moment. Body elements therefore have to be added
  // before the request is passed to Call.
  std::string Text() { return FDocument->Value(); }

 private:
  TOwned<TSoapDocument> FDocument;
};

// An answer parsed back.
struct TReply {
  // The HTTP status of the answer, 500 for faults. Document is null until Parse fills it, and the
  // methods below follow it unchecked.
  int Status = 0;
  TOwned<TSoapDocument> Document;

  // Judges by the Fault element, not by Status. A document without a Body counts as no fault.
  bool IsFault() const {
    const TXMLElement* body = Document->Children("Body");
    return body != nullptr && body->Children("Fault") != nullptr;
  }
  // Empty when the reply has no fault, so comparing it with an expected code on a successful reply
  // fails the check instead of crashing.
  std::string ErrorCode() const { return Detail("ErrorCode"); }
  // Needs a reply that has a fault, because Fault is followed without a null check. Streaming it
  // behind ASSERT_FALSE(IsFault()) is fine: gtest evaluates the streamed part only when the
  // assertion fails, which is when a Fault exists.
  std::string FaultString() const {
    return Document->Children("Body")->Children("Fault")->ChildData("FaultString");
  }
  // The reply wrapper "<operation>Response"; fails the test when missing.
  TXMLElement& Wrapper(const std::string& operation) const {
    TXMLElement* wrapper = Document->Children("Body")->Children(operation + "Response");
    // An ASSERT macro cannot be used in a function that returns a value, so the missing wrapper is
    // thrown. GoogleTest reports an exception that leaves a test body as a failure of that test.
    if (wrapper == nullptr)
      throw std::runtime_error("no " + operation + "Response in the reply");
    return *wrapper;
  }

 private:
  // Looks in FaultDetail and answers an empty string when the fault or its detail is missing,
  // which is what lets ErrorCode be called on successful replies.
  std::string Detail(const std::string& name) const {
    const TXMLElement* fault = Document->Children("Body")->Children("Fault");
    const TXMLElement* detail = fault == nullptr ? nullptr : fault->Children("FaultDetail");
    return detail == nullptr ? std::string() : detail->ChildData(name);
  }
};

// Shared setup of the service tests. GoogleTest creates a new object for each test, so users,
// sessions and log lines changed by one test are not seen by the next.
class IdentityServiceTest : public ::testing::Test {
 protected:
  // Sessions expire after 30 idle minutes measured on SteadyNow instead of the real clock, so a
  // test can let them run out without waiting. The last argument of Service receives the log lines
  // and gathers them in LogLines, where tests search for text that must or must not appear.
  IdentityServiceTest()
      : Store(TIdentityStore::FromIni(TIniFile::FromString(kUsers), "test users", kIterations)),
        Sessions(std::chrono::minutes(30), [this] { return SteadyNow; }),
        Service(*Store, Sessions, {},
                [this](const std::string& line) { LogLines += line + "\n"; }) {}

  // With the default empty action, the service has to take the operation from the first element in
  // the SOAP body.
  TReply Call(TRequest& request, const std::string& action = "") {
    TSoapAnswer answer = Service.Handle(action, request.Text());
    return Parse(answer);
  }
  // Separate from Call so that tests which hand raw text to Service.Handle can read the answer in
  // the same way.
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
    // Sends the MD5 digest of the password, as the service expects, so the callers below pass
    // clear passwords. After a refusal the result comes back unfilled, with an empty SessionId,
    // and raw is the way to see the fault.
    TRequest request("Login");
    request.Body().WriteString("Username", user);
    request.Body().WriteString("Password", String_MD5Digest(password));
    request.Body().WriteBoolean("SecureLogin", 1);
    TReply reply = Call(request);
    TOwned<TIDS_LoginResult> result = New<TIDS_LoginResult>();
    if (!reply.IsFault())
      reply.Wrapper("Login").ReadObject("LoginResult", result.get());
    // Has to come last, since the move takes the document out of reply and the lines above still
    // read it.
    if (raw != nullptr)
      *raw = std::move(reply);
    return result;
  }

  TOwned<TIDS_QueryUsers> Query(const std::string& session, std::int32_t batch,
                                const std::string& locator, TIDS_UserFilter* filter = nullptr) {
    // A call without a filter still sends a Filter element, just an empty one, which matches the
    // users of both accounts. The batch size is the page length, with 0 for no limit, and the
    // locator is the one returned by the previous page.
    TRequest request("QueryUsersDetails", session);
    TOwned<TIDS_UserFilter> empty = New<TIDS_UserFilter>();
    request.Body().WriteObject("Filter", filter != nullptr ? filter : empty.get());
    request.Body().WriteInteger("BatchSize", batch);
    request.Body().WriteString("RecordLocator", locator);
    TReply reply = Call(request);
    // Meant for queries that succeed. Tests that expect a refusal build the request themselves and
    // use Call.
    EXPECT_FALSE(reply.IsFault()) << reply.FaultString();
    TOwned<TIDS_QueryUsers> result = New<TIDS_QueryUsers>();
    reply.Wrapper("QueryUsersDetails").ReadObject("QueryResult", result.get());
    return result;
  }

  // Starts at the clock's zero point and moves only when a test adds to it. Members are
  // initialised in the order declared here, so this and LogLines come before the objects whose
  // callbacks use them, and Store comes before Service, whose initialiser dereferences it.
  std::chrono::steady_clock::time_point SteadyNow{};
  std::string LogLines;
  std::unique_ptr<TIdentityStore> Store;
  TSessionTable Sessions;
  TIdentityService Service;
};

// Follows one sign-in through the whole result: session id, user fields, parameters and groups. It
// then uses the session in two further operations and checks what the log reveals of it.
TEST_F(IdentityServiceTest, LoginWithTheDigestOpensASessionForTheUser) {
  TReply raw;
  TOwned<TIDS_LoginResult> result = Login("demo", "demo", &raw);
  ASSERT_FALSE(raw.IsFault()) << raw.FaultString();
  EXPECT_EQ(raw.Status, 200);
  EXPECT_EQ(raw.Wrapper("Login").Attribute("xmlns"), cIdentityServiceNamespace);
  // regex_match has to cover the whole id: 32 upper-case hex digits and 4 dashes, 36 characters in
  // all.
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
  // The users text has one line Parameter.Language=en for demo. The prefix is dropped, so the
  // record is named just Language.
  ASSERT_EQ(result->User->Parameters->Records->Count(), 1);
  EXPECT_EQ(result->User->Parameters->Records->GetItems(0)->Name, "Language");
  ASSERT_EQ(result->User->Groups->Records->Count(), 1);
  // On the wire a group is a list of name and value pairs. Its id and name come first, followed by
  // its Parameter lines, so G-1 gives three entries in this order.
  TIDS_ParameterList& group = *result->User->Groups->Records->GetItems(0)->Records;
  ASSERT_EQ(group.Count(), 3);
  EXPECT_EQ(group[0]->Name + "=" + group[0]->Value, "GroupId=G-1");
  EXPECT_EQ(group[1]->Name + "=" + group[1]->Value, "GroupName=Admins");
  EXPECT_EQ(group[2]->Name + "=" + group[2]->Value, "Level=high");

  // Two sign-ins give two different sessions; the e-mail works as a name.
  TOwned<TIDS_LoginResult> again = Login("DEMO@example.com", "demo");
  // The address was sent partly in upper case, so this also shows that the e-mail is compared
  // without regard to case.
  EXPECT_EQ(again->User->UserId, "U-DEMO");
  EXPECT_NE(again->SessionId, result->SessionId);
  // The second sign-in adds a session and leaves the first one usable, which the calls below rely
  // on.
  EXPECT_EQ(Sessions.Count(), 2u);

  TRequest info("GetSessionInfo", result->SessionId);
  TReply reply = Call(info);
  ASSERT_FALSE(reply.IsFault()) << reply.FaultString();
  TOwned<TIDS_LoginResult> session = New<TIDS_LoginResult>();
  // GetSessionInfo answers with the same record type as Login, so the proxy can read both in one
  // way.
  reply.Wrapper("GetSessionInfo").ReadObject("LoginResult", session.get());
  EXPECT_EQ(session->SessionId, result->SessionId);
  EXPECT_EQ(session->User->UserId, "U-DEMO");

  TRequest user_id("GetUserIDBySession", result->SessionId);
  reply = Call(user_id);
  EXPECT_EQ(reply.Wrapper("GetUserIDBySession").ChildData("UserGUID"), "U-DEMO");

  // A sign-in is logged by user id. The session id and the password digest, either of which would
  // let a reader of the log act as the user, must stay out.
  EXPECT_NE(LogLines.find("Login of user U-DEMO"), std::string::npos);
  EXPECT_EQ(LogLines.find(result->SessionId), std::string::npos);
  EXPECT_EQ(LogLines.find(String_MD5Digest("demo")), std::string::npos);
}

// An unknown name, an empty name and a wrong password get the same code and the same text, so the
// answer does not tell which user names exist.
TEST_F(IdentityServiceTest, BadSignInsAnswerFault401) {
  // Password goes out unchanged here, unlike in Login, which would turn it into a digest. That
  // makes it possible to send a clear password, an empty one or a digest cut from 32 to 31
  // characters.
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
    // SOAP over HTTP reports a fault with status 500 whatever the cause, so the 401 is found only
    // in the fault detail.
    EXPECT_EQ(reply.Status, 500);
    EXPECT_EQ(reply.ErrorCode(), "401");
    EXPECT_EQ(reply.FaultString(), "Invalid user name or password");
  }
  // Refusals are logged without the names or digests sent.
  EXPECT_NE(LogLines.find("Login refused (401)"), std::string::npos);
  EXPECT_EQ(LogLines.find("nobody"), std::string::npos);
  EXPECT_EQ(LogLines.find(String_MD5Digest("wrong")), std::string::npos);
  EXPECT_EQ(LogLines.find(String_MD5Digest("demo").substr(0, 31)), std::string::npos);
  // A refused sign-in must not leave a session behind.
  EXPECT_EQ(Sessions.Count(), 0u);
}

// A missing id, a made-up id and an expired one are answered alike with 402.
TEST_F(IdentityServiceTest, UnknownOrExpiredSessionsAnswerFault402) {
  // The id is copied out of a temporary login result that is freed at the end of this statement.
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
  // Now at minute 58 after the sign-in, well past 30. The session is still alive only because the
  // call at minute 29 restarted its idle time.
  SteadyNow += std::chrono::minutes(29);
  EXPECT_FALSE(session_info(session).IsFault());
  // The last use was at minute 58, so minute 88 is exactly 30 idle minutes. The session is refused
  // at that point, which means that reaching the limit already counts as expired.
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
  // A successful Logout answers with an empty wrapper, since there is nothing to return.
  EXPECT_EQ(reply.Wrapper("Logout").ChildCount(), 0);
  TRequest info("GetSessionInfo", session);
  EXPECT_EQ(Call(info).ErrorCode(), "402");
  // The id is unknown after the first Logout, so repeating it is a fault and not a silent success.
  TRequest again("Logout", session);
  EXPECT_EQ(Call(again).ErrorCode(), "402");
}

// The record locator is the number of users passed so far, written as text. The caller sends it
// back to get the next page and stops when Done is 1. Users come in the order of the users text
// and from both accounts.
TEST_F(IdentityServiceTest, QueryUsersDetailsPagesWithTheRecordLocator) {
  const std::string session = Login("demo", "demo")->SessionId;
  // Joins the user ids of a page, each followed by a space, so that one comparison checks both
  // content and order.
  auto ids = [](const TIDS_QueryUsers& page) {
    std::string text;
    for (int i = 0; i < page.Records->Count(); ++i)
      text += page.Records->GetItems(i)->UserId + " ";
    return text;
  };

  // An empty locator starts at the first user. Two of the five are returned, so the next locator
  // is 0 + 2 = 2 and Done stays 0.
  TOwned<TIDS_QueryUsers> page = Query(session, 2, "");
  EXPECT_EQ(ids(*page), "U-DEMO U-ANN ");
  EXPECT_EQ(page->RecordLocator, "2");
  EXPECT_EQ(page->Done, 0);
  page = Query(session, 2, "2");
  EXPECT_EQ(ids(*page), "U-BOB U-CARL ");
  EXPECT_EQ(page->RecordLocator, "4");
  EXPECT_EQ(page->Done, 0);
  // Four users are passed and one is left, so a batch of 2 returns one record. The locator becomes
  // 4 + 1 = 5 and Done is set.
  page = Query(session, 2, "4");
  EXPECT_EQ(ids(*page), "U-DORA ");
  EXPECT_EQ(page->RecordLocator, "5");
  EXPECT_EQ(page->Done, 1);
  // A locator beyond the end is no error. It gives an empty page that is marked as done.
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
  // Several ids widen the filter: a user matches when its id is one of them.
  filter->UserIds->Add("U-BOB");
  filter->UserIds->Add("U-DORA");
  EXPECT_EQ(ids(*Query(session, 0, "", filter.get())), "U-BOB U-DORA ");
  filter = New<TIDS_UserFilter>();
  // The e-mail filter matches a part of the address, and case does not matter. It leaves out bob,
  // whose address ends in example.org, and the account filter set beside it leaves him out too.
  filter->EMail = "EXAMPLE.COM";
  filter->AccountId = "ACC-1";
  EXPECT_EQ(ids(*Query(session, 0, "", filter.get())), "U-DEMO U-ANN U-CARL U-DORA ");
  filter->EMail.clear();
  // The account filter from above is still set. Ann, Carl and Dora all have Example in their full
  // names, but Exact asks for the whole name, so none of them matches.
  filter->FullName = "example";
  filter->Exact = 1;
  EXPECT_EQ(ids(*Query(session, 0, "", filter.get())), "");
  // Exact compares the whole name but still without regard to case, so this finds Carl Example.
  filter->FullName = "carl example";
  EXPECT_EQ(ids(*Query(session, 0, "", filter.get())), "U-CARL ");

  // A locator that is not a count is refused; so is a query without session.
  TRequest bad("QueryUsersDetails", session);
  // No Filter element is written in this request, and the answer is still about the locator.
  bad.Body().WriteInteger("BatchSize", 2);
  bad.Body().WriteString("RecordLocator", "abc");
  EXPECT_EQ(Call(bad).ErrorCode(), "400");
  TRequest anonymous("QueryUsersDetails");
  EXPECT_EQ(Call(anonymous).ErrorCode(), "402");
}

TEST_F(IdentityServiceTest, UnknownOperationsAndMalformedRequestsAnswerFaults) {
  TRequest unknown("FrobnicateUser", "x");
  TReply reply = Call(unknown);
  ASSERT_TRUE(reply.IsFault());
  EXPECT_EQ(reply.ErrorCode(), "501");
  EXPECT_EQ(reply.FaultString(), "Unknown operation \"FrobnicateUser\"!");
  EXPECT_EQ(reply.Document->Children("Body")->Children("Fault")->ChildData("FaultCode"),
            "soap:Client");
  // The empty response wrapper follows the fault; the log names no request
  // text.
  EXPECT_EQ(reply.Wrapper("FrobnicateUser").ChildCount(), 0);
  EXPECT_EQ(LogLines.find("Frobnicate"), std::string::npos);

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

  // A fault string cut at 255 bytes ends at a character boundary: the
  // e-acute after "Unknown operation \"" and 235 letters is left out whole.
  TRequest long_name(std::string(235, 'x') + "\xC3\xA9tail", "x");
  EXPECT_EQ(Call(long_name).FaultString(), "Unknown operation \"" + std::string(235, 'x'));
}

TEST_F(IdentityServiceTest, OperationNamesMatchWithoutCaseAndAnyPrefix) {
  // Uses a lower-case name, a prefix bound to a foreign namespace, no header and no SecureLogin
  // element. The sign-in must work all the same, so none of these may become required.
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
    // Tests that the text starts with this prefix. The 1000 in it is kIterations written out, so
    // changing that constant means changing this string too.
    EXPECT_EQ(stored.rfind("pbkdf2-sha256$1000$", 0), 0u) << stored;
    EXPECT_EQ(user.Password.Iterations(), kIterations);
    for (const char* clear : {"demo", "ann-secret", "bob", "carl", "dora"}) {
      EXPECT_EQ(stored.find(String_MD5Digest(clear)), std::string::npos);
    }
  }
  const TStoredUser demo = *Store->FindUserByName("demo");
  // The hash is made from the MD5 digest and not from the clear password, because the digest is
  // what clients send. Verify therefore accepts the digest and refuses "demo" itself.
  EXPECT_TRUE(demo.Password.Verify(String_MD5Digest("demo")));
  EXPECT_FALSE(demo.Password.Verify("demo"));
  // Two users with the same password still get different salts.
  const TPasswordVerifier a = TPasswordVerifier::FromPassword("same", kIterations);
  const TPasswordVerifier b = TPasswordVerifier::FromPassword("same", kIterations);
  EXPECT_NE(a.ToString(), b.ToString());
}

TEST_F(IdentityServiceTest, UsersFileMayHoldTheHashInstead) {
  // The hash is made with 2000 iterations while the store is loaded with 1000. The count written
  // in the hash must win, or the password would no longer match.
  const std::string hash = TPasswordVerifier::FromPassword("s3cret", 2000).ToString();
  const std::string text = "[User:eve]\nUserId=U-EVE\nPasswordHash=" + hash + "\n";
  std::unique_ptr<TIdentityStore> store =
      TIdentityStore::FromIni(TIniFile::FromString(text), "hashed", kIterations);
  EXPECT_TRUE(store->CheckPassword("eve", String_MD5Digest("s3cret")).has_value());
  // One space at the end gives a different digest, so passwords are not trimmed.
  EXPECT_FALSE(store->CheckPassword("eve", String_MD5Digest("s3cret ")).has_value());
  // Loading keeps a given hash exactly as it was written, without hashing it again with the
  // store's own iteration count.
  EXPECT_EQ(store->FindUserById("U-EVE")->Password.ToString(), hash);
  // The service's digest is the client's digest.
  EXPECT_EQ(PasswordDigest("s3cret"), String_MD5Digest("s3cret"));
}

TEST(IdentityStoreTest, BadUsersFilesAreRefusedWithTheSection) {
  // Message is a fragment that must occur in the error text. The cases about a space or an account
  // also hold a valid user, so the error about missing users cannot take the place of the expected
  // one. In the bad salt case the last field is 64 well-formed hex digits, which leaves the salt
  // "zz" as the thing to complain about.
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
      // Reached only when FromIni did not throw. ADD_FAILURE records the failure and lets the
      // remaining cases run.
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << e.what();
      // The error has to begin with the source name given to FromIni, so that whoever edits the
      // file knows which one is meant.
      EXPECT_EQ(std::string(e.what()).rfind("users.ini", 0), 0u) << e.what();
    }
  }
  EXPECT_THROW(TIdentityStore::LoadFromFile("/nonexistent/users.ini", kIterations),
               std::runtime_error);
}

TEST_F(IdentityServiceTest, CreateNewUserNeedsAnAdministratorWhileSignUpIsClosed) {
  // The record asks for another account and for administrator rights. Both wishes have to be
  // ignored without a fault, as the checks after the successful call show.
  TOwned<TIDS_CreateUser> user = New<TIDS_CreateUser>();
  user->UserName = "frank";
  user->Email = "frank@example.com";
  user->AccountId = "ACC-2";       // not the caller's to choose
  user->PrimaryAdministrator = 1;  // nor this
  user->Password = "first";
  // Sends the same record each time, so the outcomes differ only through the session used and, at
  // the end, through the name being taken.
  auto create = [&](const std::string& session) {
    TRequest request("CreateNewUser", session);
    request.Body().WriteObject("NewUser", user.get());
    return Call(request);
  };

  // Without a session, by a plain user, with a dead session: refused.
  EXPECT_EQ(create("").ErrorCode(), "403");
  EXPECT_EQ(create(Login("ann", "ann-secret")->SessionId).ErrorCode(), "403");
  EXPECT_EQ(create("00000000-0000-0000-0000-000000000000").ErrorCode(), "402");
  EXPECT_FALSE(Store->FindUserByName("frank"));

  // An administrator's new user joins the administrator's account.
  TReply reply = create(Login("demo", "demo")->SessionId);
  ASSERT_FALSE(reply.IsFault()) << reply.FaultString();
  const std::string new_id = reply.Wrapper("CreateNewUser").ChildData("NewGUID");
  // The new user's id is a generated one of 36 characters, the same length as a session id.
  EXPECT_EQ(new_id.size(), 36u);
  // The password was sent in clear in the record, yet the sign-in with its digest works, so the
  // service made the digest itself.
  TOwned<TIDS_LoginResult> login = Login("frank", "first");
  ASSERT_EQ(login->User->UserId, new_id);
  EXPECT_EQ(login->User->AccountId, "ACC-1");
  EXPECT_EQ(login->User->PrimaryAdministrator, 0);
  // The user name exists by now, so the same request that succeeded above is a conflict.
  EXPECT_EQ(create(Login("demo", "demo")->SessionId).ErrorCode(), "409");

  TRequest update("UpdatePassword", login->SessionId);
  // UpdatePassword takes the new password in clear and acts on the user of the session.
  update.Body().WriteString("NewPassword", "second");
  ASSERT_FALSE(Call(update).IsFault());
  TReply old_password;
  Login("frank", "first", &old_password);
  // The old password must stop working as soon as the new one is set.
  EXPECT_EQ(old_password.ErrorCode(), "401");
  EXPECT_EQ(Login("frank", "second")->User->UserId, new_id);
  EXPECT_EQ(LogLines.find("second"), std::string::npos);
  EXPECT_EQ(LogLines.find("first"), std::string::npos);
  EXPECT_EQ(LogLines.find("frank"), std::string::npos);
}

// Builds its own service, because the sign-up option is passed at construction and the fixture
// leaves it at its default.
TEST(IdentitySignUpTest, OpenSignUpGivesTheNewUserAnAccountOfItsOwn) {
  auto store = TIdentityStore::FromIni(TIniFile::FromString(kUsers), "test users", kIterations);
  TSessionTable sessions(std::chrono::minutes(30));
  TIdentityServiceOptions options;
  // With this set, the request below succeeds without a session, where the fixture's service
  // answers 403.
  options.AllowSignUp = true;
  TIdentityService service(*store, sessions, {}, {}, options);
  TRequest request("CreateNewUser");
  TOwned<TIDS_CreateUser> user = New<TIDS_CreateUser>();
  user->UserName = "gina";
  user->AccountId = "ACC-1";
  user->PrimaryAdministrator = 1;
  user->Password = "pw";
  request.Body().WriteObject("NewUser", user.get());
  const TSoapAnswer answer = service.Handle("", request.Text());
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  const std::optional<TStoredUser> stored = store->FindUserByName("gina");
  ASSERT_TRUE(stored);
  // The request asked for ACC-1. Joining an existing account by naming it would let a stranger in
  // among its users, so the new user gets a newly generated account id instead.
  EXPECT_NE(stored->AccountId, "ACC-1");
  EXPECT_EQ(stored->AccountId.size(), 36u);
  EXPECT_FALSE(stored->PrimaryAdministrator);
  EXPECT_TRUE(store->CheckPassword("gina", String_MD5Digest("pw")));
}

TEST_F(IdentityServiceTest, ResetPasswordTellsNothing) {
  // Returns the raw answer and not a parsed reply, so that the two bodies can be compared
  // character by character.
  auto reset = [&](const std::string& name) {
    TRequest request("ResetPassword");
    request.Body().WriteString("Username", name);
    return Service.Handle("", request.Text());
  };
  const TSoapAnswer known = reset("demo");
  const TSoapAnswer unknown = reset("nobody");
  EXPECT_EQ(known.Status, 200);
  // Equal bodies mean that a caller cannot find out from the answer whether a user name exists.
  EXPECT_EQ(known.Body, unknown.Body);
  EXPECT_EQ(known.Body.find("demo@example.com"), std::string::npos);
  EXPECT_EQ(Parse(known).Wrapper("ResetPassword").ChildData("Email"), "");
  // Asking for a reset without a session must leave the current password working.
  EXPECT_TRUE(Store->CheckPassword("demo", String_MD5Digest("demo")));
}

// Reads one user, one account and the spaces. It needs two users, because spaces are chosen
// differently for a user with a Spaces list and one without.
TEST_F(IdentityServiceTest, UserAccountAndSpaces) {
  const std::string demo = Login("demo", "demo")->SessionId;
  const std::string ann = Login("ann", "ann-secret")->SessionId;

  TRequest info("GetUserInfo", demo);
  TReply reply = Call(info);
  // ReadPolyObject creates the object itself and returns it through a more general type, so it is
  // cast back and checked for null before use.
  TOwned<TIDS_User> user = OwnedCast<TIDS_User>(
      reply.Wrapper("GetUserInfo").ReadPolyObject("UserDetails", &TIDS_User::StaticClass()));
  ASSERT_TRUE(user);
  EXPECT_EQ(user->UserId, "U-DEMO");
  // The users text gives no last login date, so this value comes from the sign-in at the top of
  // the test.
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

  // Lists the space ids visible to a session, in the order returned and each followed by a space.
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
  // Demo has no Spaces line, so the public space Main counts, while Private belongs to ACC-2 and
  // is left out. For ann the list replaces that rule: she sees Private although it belongs to
  // another account, and does not see Main although it is public.
  EXPECT_EQ(spaces_of(demo), "S-MAIN ");  // public spaces and the account's
  EXPECT_EQ(spaces_of(ann), "S-PRIV ");   // the listed ones only

  TRequest by_domain("GetSpaceByDomain", demo);
  // The users text spells this domain Main.Example.com, so the lookup ignores case.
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
  // The Tool section names no space. This id is filled in from the space in which the tool is
  // listed.
  EXPECT_EQ(space->Tools->Records->GetItems(0)->SpaceID, "S-MAIN");

  TRequest unknown_domain("GetSpaceByDomain", demo);
  unknown_domain.Body().WriteString("Domain", "elsewhere.org");
  EXPECT_EQ(Call(unknown_domain).ErrorCode(), "404");
}

// A request with string body elements, in order.
TRequest Strings(const std::string& operation, const std::string& session,
                 std::initializer_list<std::pair<const char*, std::string>> elements) {
  // An empty list gives a request with just the operation element, which is enough for operations
  // without arguments.
  TRequest request(operation, session);
  for (const auto& [name, value] : elements)
    request.Body().WriteString(name, value);
  return request;
}

TRequest WithUser(const std::string& operation, const std::string& session, TIDS_User& user) {
  TRequest request(operation, session);
  // The user is written in polymorphic form, the counterpart of the ReadPolyObject used for
  // UserDetails.
  request.Body().WritePolyObject("User", &user);
  return request;
}

// Each change needs an administrator of the target's account: a plain user
// gets 403, an administrator reaching into another account 404, a dead
// session 402.
TEST_F(IdentityServiceTest, ChangesNeedAnAdministratorOfTheTargetsAccount) {
  const std::string admin = Login("demo", "demo")->SessionId;
  const std::string plain = Login("ann", "ann-secret")->SessionId;
  const std::string dead = "00000000-0000-0000-0000-000000000000";
  TOwned<TIDS_User> bob = New<TIDS_User>();
  bob->UserId = "U-BOB";
  bob->UserName = "bob";
  TOwned<TIDS_User> newbie = New<TIDS_User>();
  newbie->UserName = "newbie";
  TOwned<TIDS_Account> other = New<TIDS_Account>();
  other->AccountId = "ACC-2";
  // Make builds a new request for each session, since the session id is fixed in the header when a
  // TRequest is created. A null AsAdministrator means that the administrator's call must succeed,
  // as for adding a user or a group to the own account.
  struct TCase {
    std::function<TRequest(const std::string& session)> Make;
    const char* AsPlainUser;
    const char* AsAdministrator;
  };
  const TCase cases[] = {
      {[&](auto s) { return WithUser("AddUser", s, *newbie); }, "403", nullptr},
      {[&](auto s) { return WithUser("UpdateUser", s, *bob); }, "403", "404"},
      {[&](auto s) {
         return Strings("ActivateUser", s, {{"UserID", "U-BOB"}});
       },
       "403", "404"},
      {[&](auto s) {
         return Strings("DeactivateUser", s, {{"UserID", "U-BOB"}});
       },
       "403", "404"},
      {[&](auto s) {
         return Strings("DeleteUser", s, {{"UserID", "U-BOB"}});
       },
       "403", "404"},
      {[&](auto s) {
         return Strings("LogoutUser", s, {{"UserID", "U-BOB"}});
       },
       "403", "404"},
      {[&](auto s) {
         // An id that does not exist gets the same answers as bob's: 403 for the plain user and
         // 404 for the administrator. Neither can learn from the code whether an id exists in
         // another account.
         return Strings("DeleteUser", s, {{"UserID", "U-NONE"}});
       },
       "403", "404"},
      {[&](auto s) {
         TRequest r("UpdateAccount", s);
         r.Body().WriteObject("Account", other.get());
         return r;
       },
       "403", "404"},
      {[&](auto s) {
         return Strings("CreateGroup", s, {{"GroupName", "New"}});
       },
       "403", nullptr},
      {[&](auto s) {
         return Strings("CreateGroupInAccount", s,
                        {{"OrganisationGUID", "ACC-2"}, {"GroupName", "New2"}});
       },
       "403", "404"},
      {[&](auto s) {
         return Strings("DeleteGroup", s, {{"GroupId", "G-NONE"}});
       },
       "403", "404"},
      {[&](auto s) {
         return Strings("UpdateGroup", s, {{"GroupId", "G-NONE"}});
       },
       "403", "404"},
      {[&](auto s) {
         // One of the two users belongs to the other account, and that refuses the whole call. Ann
         // must not be added either, which the last check of this test confirms.
         return Strings("AddUsersToGroup", s, {{"GroupId", "G-1"}, {"UserIds", "U-ANN,U-BOB"}});
       },
       "403", "404"},
      {[&](auto s) {
         return Strings("RemoveUsersFromGroup", s, {{"GroupId", "G-1"}, {"UserIds", "U-BOB"}});
       },
       "403", "404"},
      {[&](auto s) {
         return Strings("AddUserToGroups", s, {{"UserId", "U-BOB"}, {"GroupIds", "G-1"}});
       },
       "403", "404"},
      {[&](auto s) {
         // Here the user is in the administrator's account and the group id is the unknown part,
         // so both ends of the change are checked.
         return Strings("RemoveUserFromGroups", s, {{"UserId", "U-ANN"}, {"GroupIds", "G-X"}});
       },
       "403", "404"},
  };
  for (const TCase& c : cases) {
    TRequest as_dead = c.Make(dead);
    TRequest as_plain = c.Make(plain);
    TRequest as_admin = c.Make(admin);
    // The dead session goes first and the administrator last. A refused call that took effect
    // after all would show up in the calls after it, for example as a taken name.
    const TReply dead_reply = Call(as_dead);
    // The cases have no names of their own, so the trace shows the text of the first reply to tell
    // which one failed.
    SCOPED_TRACE(dead_reply.Document->Value());
    EXPECT_EQ(dead_reply.ErrorCode(), "402");
    EXPECT_EQ(Call(as_plain).ErrorCode(), c.AsPlainUser);
    const TReply admin_reply = Call(as_admin);
    if (c.AsAdministrator != nullptr)
      EXPECT_EQ(admin_reply.ErrorCode(), c.AsAdministrator);
    else
      EXPECT_FALSE(admin_reply.IsFault()) << admin_reply.FaultString();
  }
  // Nothing in the other account changed; ann is in no new group.
  EXPECT_TRUE(Store->FindUserById("U-BOB")->Active);
  // GroupIds would hold G-1 if the refused AddUsersToGroup call had been carried out for ann
  // before it reached bob.
  EXPECT_TRUE(Store->FindUserById("U-ANN")->GroupIds.empty());
}

// An administrator's user from AddUser to DeleteUser.
TEST_F(IdentityServiceTest, UserLifecycleThroughTheAdministratorOperations) {
  const std::string admin = Login("demo", "demo")->SessionId;
  TOwned<TIDS_User> wire = New<TIDS_User>();
  wire->UserName = "hal";
  wire->Email = "hal@example.com";
  // Asks for the other account again. AddUser ignores it and uses the administrator's, as
  // CreateNewUser does.
  wire->AccountId = "ACC-2";
  TRequest add = WithUser("AddUser", admin, *wire);
  TReply reply = Call(add);
  ASSERT_FALSE(reply.IsFault()) << reply.FaultString();
  const std::string id = reply.Wrapper("AddUser").ChildData("AddUserGUID");
  EXPECT_EQ(Store->FindUserById(id)->AccountId, "ACC-1");
  TReply refused;
  // Tries the digest of an empty string, so a user without a password must not be treated as one
  // whose password is empty.
  Login("hal", "", &refused);
  EXPECT_EQ(refused.ErrorCode(), "401");  // no password yet

  // ActivateUser can set a password in the same call, which is how a user made by AddUser gets a
  // first one.
  TRequest activate = Strings("ActivateUser", admin, {{"UserID", id}, {"NewPassword", "hal-pw"}});
  ASSERT_FALSE(Call(activate).IsFault());
  const std::string hal = Login("hal", "hal-pw")->SessionId;
  ASSERT_FALSE(hal.empty());

  // A user may change itself but not become an administrator.
  wire->UserId = id;
  wire->FullName = "Hal Nine";
  wire->PrimaryAdministrator = 1;
  TRequest update = WithUser("UpdateUser", hal, *wire);
  ASSERT_FALSE(Call(update).IsFault());
  EXPECT_EQ(Store->FindUserById(id)->FullName, "Hal Nine");
  // The wish for administrator rights is dropped without a fault while the new full name in the
  // same record is stored.
  EXPECT_FALSE(Store->FindUserById(id)->PrimaryAdministrator);
  wire->UserName = "demo";
  TRequest clash = WithUser("UpdateUser", hal, *wire);
  // Renaming is held to the same rule as creating: a name that is in use gives 409.
  EXPECT_EQ(Call(clash).ErrorCode(), "409");

  TRequest query = Strings("QueryFullUserDetails", admin, {{"UserID", id}});
  reply = Call(query);
  ASSERT_FALSE(reply.IsFault()) << reply.FaultString();
  TOwned<TIDS_User> details =
      OwnedCast<TIDS_User>(reply.Wrapper("QueryFullUserDetails")
                               .ReadPolyObject("UserDetails", &TIDS_User::StaticClass()));
  EXPECT_EQ(details->FullName, "Hal Nine");

  // Deactivation ends the sessions and the sign-in.
  TRequest deactivate = Strings("DeactivateUser", admin, {{"UserID", id}});
  ASSERT_FALSE(Call(deactivate).IsFault());
  TRequest info("GetSessionInfo", hal);
  // The session was opened before the deactivation and the clock has not moved, so it was ended by
  // the operation and not by idle time.
  EXPECT_EQ(Call(info).ErrorCode(), "402");
  Login("hal", "hal-pw", &refused);
  EXPECT_EQ(refused.ErrorCode(), "401");

  TRequest remove = Strings("DeleteUser", admin, {{"UserID", id}});
  ASSERT_FALSE(Call(remove).IsFault());
  TRequest gone = Strings("QueryFullUserDetails", admin, {{"UserID", id}});
  EXPECT_EQ(Call(gone).ErrorCode(), "404");
  // Deleting twice is a 404, so a caller must not count on the operation being repeatable.
  TRequest again = Strings("DeleteUser", admin, {{"UserID", id}});
  EXPECT_EQ(Call(again).ErrorCode(), "404");

  // LogoutUser: a user may sign itself out everywhere.
  const std::string carl1 = Login("carl", "carl")->SessionId;
  const std::string carl2 = Login("carl", "carl")->SessionId;
  // Carl is no administrator but names himself as the target. The call is made with the first
  // session and must end the second one as well.
  TRequest logout_user = Strings("LogoutUser", carl1, {{"UserID", "U-CARL"}});
  ASSERT_FALSE(Call(logout_user).IsFault());
  TRequest carl_info("GetSessionInfo", carl2);
  EXPECT_EQ(Call(carl_info).ErrorCode(), "402");
}

TEST_F(IdentityServiceTest, GroupsAndTheirMembers) {
  const std::string admin = Login("demo", "demo")->SessionId;
  TRequest create = Strings("CreateGroup", admin, {{"GroupName", "Editors"}});
  TReply reply = Call(create);
  ASSERT_FALSE(reply.IsFault()) << reply.FaultString();
  const std::string group = reply.Wrapper("CreateGroup").ChildData("NewGUID");
  // Group names are compared without regard to case, so "editors" clashes with "Editors".
  TRequest twice = Strings("CreateGroup", admin, {{"GroupName", "editors"}});
  EXPECT_EQ(Call(twice).ErrorCode(), "409");
  // A name made of blanks counts as empty.
  TRequest empty = Strings("CreateGroup", admin, {{"GroupName", " "}});
  EXPECT_EQ(Call(empty).ErrorCode(), "400");

  TRequest add =
      Strings("AddUsersToGroup", admin, {{"GroupId", group}, {"UserIds", "U-ANN, U-CARL"}});
  ASSERT_FALSE(Call(add).IsFault());
  TRequest to_groups =
      Strings("AddUserToGroups", admin, {{"UserId", "U-DORA"}, {"GroupIds", group + ",G-1"}});
  ASSERT_FALSE(Call(to_groups).IsFault());
  EXPECT_EQ(Store->FindUserById("U-ANN")->GroupIds, std::vector<std::string>{group});
  // The groups appear in the order they were sent. The extra parentheses keep the comma inside the
  // braces from splitting the arguments of the macro.
  EXPECT_EQ(Store->FindUserById("U-DORA")->GroupIds, (std::vector<std::string>{group, "G-1"}));

  TRequest rename = Strings("UpdateGroup", admin, {{"GroupId", group}, {"GroupName", "Writers"}});
  ASSERT_FALSE(Call(rename).IsFault());
  // Reading the groups of one's own account takes no administrator, so ann's session is enough.
  TRequest query("QueryGroupDetails", Login("ann", "ann-secret")->SessionId);
  TOwned<TIDS_GroupFilter> filter = New<TIDS_GroupFilter>();
  filter->OrganisationGUID = "ACC-1";
  query.Body().WriteObject("Filter", filter.get());
  query.Body().WriteInteger("BatchSize", 0);
  reply = Call(query);
  ASSERT_FALSE(reply.IsFault()) << reply.FaultString();
  TOwned<TIDS_QueryGroups> groups = New<TIDS_QueryGroups>();
  reply.Wrapper("QueryGroupDetails").ReadObject("QueryResult", groups.get());
  ASSERT_EQ(groups->Groups->Records->Count(), 2);  // Admins, Writers
  // The second group is the one created here, after Admins. Entry 0 of its list is the id and
  // entry 1 the name, which shows the new name after the rename.
  EXPECT_EQ((*groups->Groups->Records->GetItems(1)->Records)[1]->Value, "Writers");
  EXPECT_EQ(groups->Done, 1);

  TRequest remove =
      Strings("RemoveUsersFromGroup", admin, {{"GroupId", group}, {"UserIds", "U-ANN"}});
  ASSERT_FALSE(Call(remove).IsFault());
  EXPECT_TRUE(Store->FindUserById("U-ANN")->GroupIds.empty());
  TRequest drop = Strings("DeleteGroup", admin, {{"GroupId", group}});
  ASSERT_FALSE(Call(drop).IsFault());
  // Deleting a group also takes it out of its members' lists. Dora had two groups and keeps G-1.
  EXPECT_EQ(Store->FindUserById("U-DORA")->GroupIds, std::vector<std::string>{"G-1"});
  EXPECT_EQ(Store->GroupIdsOfAccount("ACC-1"), std::vector<std::string>{"G-1"});
}

TEST_F(IdentityServiceTest, AccountsPointsAndApplicationInstances) {
  const std::string admin = Login("demo", "demo")->SessionId;
  const std::string ann = Login("ann", "ann-secret")->SessionId;
  TOwned<TIDS_Account> account = New<TIDS_Account>();
  account->AccountId = "ACC-1";
  account->AccountName = "Renamed Org";
  account->Site = "http://renamed.example/";
  TRequest update("UpdateAccount", admin);
  // An administrator may change the account's name and site. The queries below are made by ann and
  // must already show the new values.
  update.Body().WriteObject("Account", account.get());
  ASSERT_FALSE(Call(update).IsFault());
  EXPECT_EQ(Store->FindAccount("ACC-1")->AccountName, "Renamed Org");

  TRequest query("QueryAccountDetails", ann);
  TOwned<TIDS_AccountFilter> filter = New<TIDS_AccountFilter>();
  filter->AccountIds->Add("ACC-1");
  query.Body().WriteObject("Filter", filter.get());
  TReply reply = Call(query);
  TOwned<TIDS_QueryAccounts> accounts = New<TIDS_QueryAccounts>();
  reply.Wrapper("QueryAccountDetails").ReadObject("QueryResult", accounts.get());
  ASSERT_EQ(accounts->Records->Count(), 1);
  EXPECT_EQ(accounts->Records->GetItems(0)->Site, "http://renamed.example/");
  EXPECT_EQ(accounts->Records->GetItems(0)->Users->Records->Count(), 4);

  // Calls as ann, who is no administrator, so changing points in one's own account needs just a
  // session. The name of the id element differs between the account and the user operations and is
  // therefore passed in.
  auto points = [&](const char* operation, const char* id_name, const std::string& id, int n) {
    TRequest request = Strings(operation, ann, {{id_name, id}});
    request.Body().WriteInteger("Points", n);
    return Call(request);
  };
  reply = points("GainReputationPoints", "AccountID", "ACC-1", 5);
  EXPECT_EQ(reply.Wrapper("GainReputationPoints").ChildData("CurrentPoints"), "5");
  reply = points("SpendReputationPoints", "AccountID", "ACC-1", 3);
  EXPECT_EQ(reply.Wrapper("SpendReputationPoints").ChildData("CurrentPoints"), "2");
  // The account has 5 - 3 = 2 points left, so spending another 3 is refused and the balance does
  // not go below zero.
  EXPECT_EQ(points("SpendReputationPoints", "AccountID", "ACC-1", 3).ErrorCode(), "409");
  EXPECT_EQ(points("GainReputationPoints", "AccountID", "ACC-2", 1).ErrorCode(), "404");
  reply = points("GainReputationPointsForUser", "UserID", "U-CARL", 7);
  EXPECT_EQ(reply.Wrapper("GainReputationPointsForUser").ChildData("CurrentPoints"), "7");
  EXPECT_EQ(points("SpendReputationPointsForUser", "UserID", "U-BOB", 1).ErrorCode(), "404");
  // A negative amount is a bad request, otherwise gaining -1 would be a way of spending.
  EXPECT_EQ(points("GainReputationPointsForUser", "UserID", "U-CARL", -1).ErrorCode(), "400");

  TRequest registration = Strings("RegisterApplicationInstance", ann,
                                  {{"AppInstanceID", "APP-1"},
                                   {"AppName", "Qoro"},
                                   {"URL", "http://q/"},
                                   {"Description", "d"},
                                   {"Parameters", "p"}});
  ASSERT_FALSE(Call(registration).IsFault());
  // Bob is in the other account, so an instance id is unique across accounts and not just within
  // one.
  TRequest taken = Strings("RegisterApplicationInstance", Login("bob", "bob")->SessionId,
                           {{"AppInstanceID", "APP-1"}});
  EXPECT_EQ(Call(taken).ErrorCode(), "409");
  // Asks without a session. The instance is owned by the account of the user who registered it,
  // not by that user.
  TRequest owner("QueryApplicationInstanceOwnerAccountID");
  owner.Body().WriteString("AppInstanceID", "APP-1");
  EXPECT_EQ(
      Call(owner).Wrapper("QueryApplicationInstanceOwnerAccountID").ChildData("OwnerAccountId"),
      "ACC-1");
  TRequest list("QueryApplicationInstances", admin);
  list.Body().WriteInteger("BatchSize", 0);
  reply = Call(list);
  TOwned<TIDS_QueryAppInstances> instances = New<TIDS_QueryAppInstances>();
  reply.Wrapper("QueryApplicationInstances").ReadObject("QueryResult", instances.get());
  ASSERT_EQ(instances->Records->Count(), 1);
  // The text was sent in an element called Description and is read back from a field called
  // Descriptions.
  EXPECT_EQ(instances->Records->GetItems(0)->Descriptions, "d");
  // Registered by ann and removed by demo, which works because both belong to the owning account.
  TRequest unregister =
      Strings("UnregisterApplicationInstance", admin, {{"AppInstanceID", "APP-1"}});
  ASSERT_FALSE(Call(unregister).IsFault());
  TRequest unknown = Strings("UnregisterApplicationInstance", admin, {{"AppInstanceID", "APP-1"}});
  EXPECT_EQ(Call(unknown).ErrorCode(), "404");
}

// Pages ask for their space before anyone signs in.
TEST_F(IdentityServiceTest, SpacesAreAnsweredWithoutASession) {
  TRequest by_domain = Strings("GetSpaceByDomain", "", {{"Domain", "main.example.com"}});
  TReply reply = Call(by_domain);
  ASSERT_FALSE(reply.IsFault()) << reply.FaultString();
  TOwned<TIDS_Space> space = New<TIDS_Space>();
  reply.Wrapper("GetSpaceByDomain").ReadObject("Space", space.get());
  EXPECT_EQ(space->SpaceID, "S-MAIN");

  // This space is not public, and GetSpace still answers without a session.
  TRequest by_id = Strings("GetSpace", "", {{"SpaceID", "S-PRIV"}});
  reply = Call(by_id);
  space = New<TIDS_Space>();
  reply.Wrapper("GetSpace").ReadObject("Space", space.get());
  EXPECT_EQ(space->Domain, "private.example.com");
  TRequest unknown = Strings("GetSpace", "", {{"SpaceID", "S-NONE"}});
  EXPECT_EQ(Call(unknown).ErrorCode(), "404");

  // Recording an event does need a session, unlike the space lookups above. A plain user's is
  // enough.
  TRequest event = Strings("AddIDSEvent", "", {{"EventKind", "PageView"}});
  EXPECT_EQ(Call(event).ErrorCode(), "402");
  TRequest signed_in =
      Strings("AddIDSEvent", Login("ann", "ann-secret")->SessionId, {{"EventKind", "PageView"}});
  EXPECT_FALSE(Call(signed_in).IsFault());
}

// Whatever a request carries - names, passwords, digests, session ids,
// operation names - none of it reaches the log, whether the request
// succeeds or is refused.
TEST_F(IdentityServiceTest, NoRequestTextReachesTheLog) {
  // Has to be a text that occurs neither in the users text nor in the service's own log lines, or
  // the search at the end would find it for the wrong reason.
  const std::string mark = "Zq7Mark";
  const std::string admin = Login("demo", "demo")->SessionId;
  // First an unknown user and then a known one with a wrong password, as the two may be logged in
  // different ways.
  Login("demo" + mark, mark);
  Login("demo", mark);
  TOwned<TIDS_CreateUser> user = New<TIDS_CreateUser>();
  user->UserName = "u" + mark;
  user->Password = "p" + mark;
  TRequest create("CreateNewUser", admin);
  create.Body().WriteObject("NewUser", user.get());
  // This call must succeed, so that the log line for a created user is covered as well as those
  // for refusals.
  ASSERT_FALSE(Call(create).IsFault());
  Login("u" + mark, "p" + mark);
  TRequest twice("CreateNewUser", admin);
  twice.Body().WriteObject("NewUser", user.get());
  EXPECT_EQ(Call(twice).ErrorCode(), "409");
  // Places the mark in a session id, an operation name, a password, names, ids and a locator. The
  // outcomes are mixed and not checked, since only the log matters here.
  TRequest requests[] = {Strings("GetSessionInfo", "S-" + mark, {}),
                         Strings("X" + mark, admin, {}),
                         Strings("ResetPassword", "", {{"Username", mark}}),
                         Strings("UpdatePassword", admin, {{"NewPassword", "n" + mark}}),
                         Strings("CreateGroup", admin, {{"GroupName", "g" + mark}}),
                         Strings("DeleteUser", admin, {{"UserID", "id" + mark}}),
                         Strings("QueryUsersDetails", admin, {{"RecordLocator", mark}})};
  for (TRequest& request : requests)
    Call(request);
  // Makes sure that the log was really collected. With an empty log the two searches below would
  // pass without proving anything.
  EXPECT_NE(LogLines.find("refused"), std::string::npos);
  EXPECT_EQ(LogLines.find(mark), std::string::npos) << LogLines;
  EXPECT_EQ(LogLines.find(admin), std::string::npos) << LogLines;
}

}  // namespace
}  // namespace qoro

namespace qoro {
namespace {

// Failed sign-ins through the service: past the user's limit every sign-in
// of that user (by name or e-mail) is refused without a password check,
// and the refusal names the wait; the count ends with the window, the
// lock-out with its time, a good sign-in clears the user's count.
TEST_F(IdentityServiceTest, FailedSignInsAreThrottledPerUserAndAddress) {
  TIdentityServiceOptions options;
  options.SignInLimits.Failures = 3;
  options.SignInLimits.AddressFailures = 5;
  options.SignInLimits.Window = std::chrono::seconds(60);
  options.SignInLimits.LockOut = std::chrono::seconds(30);
  options.SignInClock = [this] { return SteadyNow; };
  TIdentityService service(*Store, Sessions, {}, {}, options);
  const auto login = [&](const std::string& user, const std::string& password,
                         const std::string& address) {
    TRequest request("Login");
    request.Body().WriteString("Username", user);
    request.Body().WriteString("Password", String_MD5Digest(password));
    TReply reply = Parse(service.Handle("", request.Text(), address));
    return reply.IsFault() ? reply.ErrorCode() + " " + reply.FaultString() : std::string("ok");
  };
  const std::string bad = "401 Invalid user name or password";

  // Two failures, a good sign-in, two more: the good one cleared the count.
  EXPECT_EQ(login("demo", "x", "10.0.0.1"), bad);
  EXPECT_EQ(login("demo", "x", "10.0.0.1"), bad);
  EXPECT_EQ(login("demo", "demo", "10.0.0.1"), "ok");
  EXPECT_EQ(login("demo", "x", "10.0.0.2"), bad);
  EXPECT_EQ(login("demo@example.com", "x", "10.0.0.3"), bad);
  // The third failure of the user, from a third address, locks the user.
  EXPECT_EQ(login("DEMO", "x", "10.0.0.4"), bad);
  EXPECT_EQ(login("demo", "demo", "10.0.0.5"),
            "429 Too many failed sign-ins: try again in 30 seconds");
  SteadyNow += std::chrono::milliseconds(20500);
  EXPECT_EQ(login("demo@example.com", "demo", "10.0.0.5"),
            "429 Too many failed sign-ins: try again in 10 seconds");
  EXPECT_EQ(login("ann", "ann-secret", "10.0.0.5"), "ok");  // others go on
  SteadyNow += std::chrono::seconds(10);
  EXPECT_EQ(login("demo", "demo", "10.0.0.5"), "ok");

  // Five failures from one address, for names known and unknown, lock the
  // address for every name; another address is not held up.
  for (const char* name : {"nobody", "ann", "somebody", "carl", "dora"})
    EXPECT_EQ(login(name, "x", "192.0.2.7"), bad) << name;
  EXPECT_EQ(login("bob", "bob", "192.0.2.7"),
            "429 Too many failed sign-ins: try again in 30 seconds");
  EXPECT_EQ(login("bob", "bob", "192.0.2.8"), "ok");
  SteadyNow += std::chrono::seconds(30);
  EXPECT_EQ(login("bob", "bob", "192.0.2.7"), "ok");

  // Failures spread wider than the window never add up to a lock-out.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(login("carl", "x", "198.51.100.1"), bad) << i;
    SteadyNow += std::chrono::seconds(31);
  }
  EXPECT_EQ(login("carl", "carl", "198.51.100.1"), "ok");
}

// The counts take bounded memory whatever the names sent: a flood of
// failures for new names and addresses keeps at most MaxTracked of each,
// and a running lock-out outlives the counts that are not locked.
TEST(SignInThrottleTest, CountsStayBoundedAndKeepRunningLockOuts) {
  std::chrono::steady_clock::time_point now{};
  TSignInLimits limits;
  limits.Failures = 2;
  limits.AddressFailures = 1000000;
  limits.MaxTracked = 50;
  TSignInThrottle throttle(limits, [&] { return now; });
  throttle.RecordFailure("user:victim", "203.0.113.1");
  throttle.RecordFailure("user:victim", "203.0.113.1");
  ASSERT_EQ(throttle.RefusedFor("user:victim", "203.0.113.9"), limits.LockOut);
  for (int i = 0; i < 5000; ++i) {
    now += std::chrono::milliseconds(1);
    throttle.RecordFailure("name:" + std::string(1000, 'a') + std::to_string(i),
                           "198.18." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  }
  EXPECT_LE(throttle.TrackedUsers(), 50u);
  EXPECT_LE(throttle.TrackedAddresses(), 50u);
  EXPECT_GT(throttle.RefusedFor("user:victim", "203.0.113.9").count(), 0);
  // Once the lock-out and the window are over, the count goes first when
  // room is needed, and the user is let in.
  now += limits.LockOut + limits.Window;
  EXPECT_EQ(throttle.RefusedFor("user:victim", "203.0.113.9").count(), 0);
  throttle.RecordFailure("name:late", "203.0.113.2");
  EXPECT_LE(throttle.TrackedUsers(), 50u);
}

}  // namespace
}  // namespace qoro
