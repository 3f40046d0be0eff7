/*
 * Runs the remote identity client against an HTTP server on the loopback interface and checks both
 * directions: the SOAP envelopes it sends, and how replies, faults and broken answers turn into
 * objects or exceptions. A typical test queues replies under a SOAP action, calls one of the
 * client's parts, then parses the recorded requests. Replies must be queued before the call,
 * because an action with nothing queued gets an empty but valid response. The service address and
 * the cache switches are shared by the whole process, so the fixture sets them anew before each of
 * its tests. The tests outside the fixture check helpers, conversions and set-up without sending a
 * request.
 */
#include "identity/remote_client.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>

#include "../rpc/loopback_http_server.h"
#include "host/catalog.h"
#include "identity/identity_cache.h"
#include "identity/identity_settings.h"
#include "rpc/typed_list.h"
#include "rpc/xml_element.h"
#include "runtime/exceptions.h"

namespace qoro {
namespace {

using test::TCannedResponse;
using test::TLoopbackHttpServer;
using test::TRecordedRequest;

// Used both to build the replies and to check the requests, where the operation element and the
// header entries must carry it.
const std::string kNs = cIdentityServiceNamespace;

// The body is inserted as it stands, without escaping, so callers must pass well-formed XML.
std::string Envelope(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
         "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<SOAP-ENV:Body>" +
         body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// Wraps the content in an element named after the operation: "Login" gives LoginResponse in the
// service namespace. The client checks that name, so a reply built for another operation is
// refused.
TCannedResponse Reply(const std::string& operation, const std::string& content) {
  TCannedResponse response;
  response.Headers.emplace_back("Content-Type", "text/xml; charset=utf-8");
  response.Body = Envelope("<" + operation + "Response xmlns=\"" + kNs + "\">" + content + "</" +
                           operation + "Response>");
  return response;
}

// The text ends up in the exception's message, while the error code decides which kind of
// exception is raised. An empty code still writes an empty ErrorCode element.
TCannedResponse Fault(const std::string& text, const std::string& error_code) {
  TCannedResponse response;
  response.Status = 500;
  response.Reason = "Internal Server Error";
  response.Headers.emplace_back("Content-Type", "text/xml; charset=utf-8");
  response.Body = Envelope("<SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode><faultstring>" +
                           text + "</faultstring><faultdetail><ErrorCode>" + error_code +
                           "</ErrorCode></faultdetail></SOAP-ENV:Fault>");
  return response;
}

// Leaves out the UserName element when the name is empty, which is how the fall-back to the e-mail
// address is reached. The other elements are written even when empty, and the account is A1 for
// each user.
std::string WireUser(const std::string& id, const std::string& user_name, const std::string& email,
                     const std::string& first, const std::string& last) {
  std::string xml = "<UserId>" + id + "</UserId><AccountId>A1</AccountId>";
  if (!user_name.empty())
    xml += "<UserName>" + user_name + "</UserName>";
  return xml + "<Email>" + email + "</Email><FirstName>" + first + "</FirstName><LastName>" + last +
         "</LastName>";
}

// Numbers the users from first: first 5 and count 2 give U5 and U6, and count 0 gives an empty
// Records element. The locator is passed in rather than computed, so a test can send one that does
// not move on.
std::string UsersPage(bool done, const std::string& locator, int first, int count) {
  std::string xml = std::string("<QueryResult><Done>") + (done ? "true" : "false") +
                    "</Done><RecordLocator>" + locator + "</RecordLocator><Records>";
  for (int i = first; i < first + count; ++i) {
    const std::string id = "U" + std::to_string(i);
    xml += "<item>" + WireUser(id, id, id + "@x", "F", "L") + "</item>";
  }
  return xml + "</Records></QueryResult>";
}

// A stand-in for the identity service: answers each SOAP action with the
// replies queued for it, each used once, then with an empty reply.
class RemoteClientTest : public ::testing::Test {
 protected:
  // With the caches off, each read has to reach the server; a cached answer would hide the request
  // a test wants to inspect.
  void SetUp() override {
    cSessionCacheEnabled = false;
    cUserCacheEnabled = false;
    cOrgCacheEnabled = false;
    cSpaceCacheEnabled = false;
    FServer = std::make_unique<TLoopbackHttpServer>(
        [this](const TRecordedRequest& request) { return Answer(request); });
    SetIdentityServiceURL(FServer->Url("/?cls=soap"));
    FClient.SessionId = "S-1";
  }

  // Replies for one action are used in the order they were queued. The lock is needed because
  // Answer takes them out from within the server's handler.
  void Queue(const std::string& action, TCannedResponse response) {
    std::lock_guard<std::mutex> lock(FRepliesLock);
    FReplies[action].push_back(std::move(response));
  }

  // Returns a copy, so a list fetched earlier does not grow with later calls.
  std::vector<TRecordedRequest> Requests() const { return FServer->Requests(); }

  // The parsed envelope of the index-th request.
  static TOwned<TXMLElement> Parsed(const TRecordedRequest& request) {
    TOwned<TXMLElement> envelope = New<TXMLElement>();
    envelope->SetValue(request.Body);
    return envelope;
  }
  // Gives null when the body or the operation is missing, so tests can report the request text
  // instead of crashing. The element belongs to the envelope, which must outlive it.
  static TXMLElement* Wrapper(TXMLElement& envelope, const std::string& operation) {
    TXMLElement* body = envelope.Children("Body");
    return body == nullptr ? nullptr : body->Children(operation);
  }

  TISRemoteClient FClient;

 private:
  // When nothing is left in the queue, the reply still has the right wrapper element. The client
  // accepts it as a success without data, and several tests rely on that instead of queuing a
  // reply.
  TCannedResponse Answer(const TRecordedRequest& request) {
    std::string action;
    request.Header("SOAPAction", action);
    std::lock_guard<std::mutex> lock(FRepliesLock);
    auto found = FReplies.find(action);
    if (found == FReplies.end() || found->second.empty())
      return Reply(action, "");
    // Copied out before pop_front, which destroys the element that front refers to.
    TCannedResponse response = found->second.front();
    found->second.pop_front();
    return response;
  }

  std::unique_ptr<TLoopbackHttpServer> FServer;
  std::mutex FRepliesLock;  // guards FReplies
  std::map<std::string, std::deque<TCannedResponse>> FReplies;
};

// Also fixes the form of the digest: 32 lower-case hex digits, and a full digest for empty input
// rather than an empty string.
TEST(StringMD5DigestTest, RFC1321Vectors) {
  EXPECT_EQ(String_MD5Digest(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(String_MD5Digest("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(String_MD5Digest("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
}

TEST_F(RemoteClientTest, RequestEnvelopeIsDocumentWrappedInTheServiceNamespace) {
  TISUserAccount account;
  Queue("Login", Reply("Login", "<LoginResult><SessionId>S-9</SessionId></LoginResult>"));
  TOwned<TISUserAccount> target = NewUserAccount();
  // The last argument marks the password as already encoded, so it is sent unchanged.
  FClient.UserSessions().DoLogin("ann", "secret", *target, true);
  TOwned<TISUserAccount> session = NewUserAccount();
  FClient.UserSessions().DoGetSessionInfo(*session, true);

  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  // Login: no session header.
  {
    const TRecordedRequest& login = requests[0];
    EXPECT_EQ(login.Method, "POST");
    EXPECT_EQ(login.Target, "/?cls=soap");
    std::string action;
    ASSERT_TRUE(login.Header("SOAPAction", action));
    EXPECT_EQ(action, "Login");
    // The parameters go out as plain document elements, without the type attributes of the RPC
    // encoding.
    EXPECT_EQ(login.Body.find("xsi:type"), std::string::npos) << login.Body;
    TOwned<TXMLElement> envelope = Parsed(login);
    TXMLElement* wrapper = Wrapper(*envelope, "Login");
    ASSERT_NE(wrapper, nullptr) << login.Body;
    EXPECT_EQ(wrapper->Attribute("xmlns"), kNs);
    // The children are read by index below, so their order is part of the check and not just their
    // names.
    ASSERT_EQ(wrapper->ChildCount(), 3);
    EXPECT_EQ(wrapper->ChildrenByIndex(0)->ElementName, "Username");
    EXPECT_EQ(wrapper->ChildrenByIndex(0)->ElementData(), "ann");
    EXPECT_EQ(wrapper->ChildrenByIndex(1)->ElementName, "Password");
    EXPECT_EQ(wrapper->ChildrenByIndex(2)->ElementName, "SecureLogin");
    EXPECT_EQ(wrapper->ChildrenByIndex(2)->ElementData(), "true");
    // The parameters take the namespace from the wrapper and must not declare anything of their
    // own.
    for (int i = 0; i < wrapper->ChildCount(); ++i)
      EXPECT_EQ(wrapper->ChildrenByIndex(i)->AttributesCount(), 0);
    TXMLElement* header = envelope->Children("Header");
    ASSERT_NE(header, nullptr);
    TXMLElement* version = header->Children("APIVersion");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->ElementData(), "3.0");
    EXPECT_EQ(version->Attribute("xmlns"), kNs);
    // The client already has the session "S-1" from SetUp, yet a login must not send it.
    EXPECT_EQ(header->Children("SessionID"), nullptr);
  }
  // GetSessionInfo acts for the session: the header carries it.
  {
    const TRecordedRequest& info = requests[1];
    std::string action;
    info.Header("SOAPAction", action);
    EXPECT_EQ(action, "GetSessionInfo");
    TOwned<TXMLElement> envelope = Parsed(info);
    TXMLElement* wrapper = Wrapper(*envelope, "GetSessionInfo");
    ASSERT_NE(wrapper, nullptr);
    EXPECT_EQ(wrapper->Attribute("xmlns"), kNs);
    // The operation has no parameters; the session travels in the header alone.
    EXPECT_EQ(wrapper->ChildCount(), 0);
    TXMLElement* session_id = envelope->Children("Header")->Children("SessionID");
    ASSERT_NE(session_id, nullptr);
    EXPECT_EQ(session_id->ElementData(), "S-1");
    EXPECT_EQ(session_id->Attribute("xmlns"), kNs);
  }
}

TEST_F(RemoteClientTest, LoginSendsTheDigestUnlessThePasswordIsEncoded) {
  struct TCase {
    bool encoded;
    std::string password;
    std::string sent;
  };
  // The first case is hashed because the flag is off. The other two go out unchanged: the flag
  // alone decides, and "plain text" shows that the value is not examined to see whether it looks
  // like a digest.
  const TCase cases[] = {
      {false, "secret", "5eb65d433a752f20d1da4eb86c784c8a"},
      {true, "5eb65d433a752f20d1da4eb86c784c8a", "5eb65d433a752f20d1da4eb86c784c8a"},
      {true, "plain text", "plain text"},
  };
  for (const TCase& c : cases) {
    TOwned<TISUserAccount> account = NewUserAccount();
    FClient.UserSessions().DoLogin("ann", c.password, *account, c.encoded);
    // The temporary list lives until the end of this statement, long enough for Parsed to read the
    // request from it.
    TOwned<TXMLElement> envelope = Parsed(Requests().back());
    TXMLElement* wrapper = Wrapper(*envelope, "Login");
    ASSERT_NE(wrapper, nullptr);
    EXPECT_EQ(wrapper->ChildData("Password"), c.sent) << c.password;
  }
}

TEST_F(RemoteClientTest, LoginFaultsRaiseClientErrorsOnlyForRejectedSignIns) {
  struct TCase {
    std::string code;
    bool client_error;
  };
  // Codes 401 and 404 count as the caller's mistake and are logged at trace level. Any other code
  // here, the empty one included, is a service error at error level.
  const TCase cases[] = {{"401", true}, {"404", true}, {"500", false}, {"", false}};
  for (const TCase& c : cases) {
    Queue("Login", Fault("Invalid user name or password", c.code));
    TOwned<TISUserAccount> account = NewUserAccount();
    try {
      FClient.UserSessions().DoLogin("ann", "bad", *account, false);
      ADD_FAILURE() << "no error for code " << c.code;
    } catch (const ETNLClientException& e) {
      // The handler for client errors stands before the general one, so the two kinds are told
      // apart by which block runs.
      EXPECT_TRUE(c.client_error) << c.code;
      EXPECT_EQ(e.Message, "Invalid user name or password");
      // The service's code is used to choose the exception but is not passed on: a fault with 401
      // still gives -1.
      EXPECT_EQ(e.ErrorCode, -1);
      EXPECT_EQ(e.LogLevel, llTrace);
    } catch (const ETNLException& e) {
      EXPECT_FALSE(c.client_error) << c.code;
      EXPECT_EQ(e.Message, "Invalid user name or password");
      EXPECT_EQ(e.LogLevel, llError);
    }
  }
}

TEST_F(RemoteClientTest, SessionFault402IsAClientErrorOthersAreErrors) {
  // For a session the client error is 402, not the 401 and 404 of a login, and it is logged at
  // debug level.
  Queue("GetSessionInfo", Fault("Session expired", "402"));
  TOwned<TISUserAccount> account = NewUserAccount();
  try {
    FClient.UserSessions().DoGetSessionInfo(*account, true);
    ADD_FAILURE() << "no error";
  } catch (const ETNLClientException& e) {
    EXPECT_EQ(e.Message, "Failed to get session: Session expired");
    EXPECT_EQ(e.ErrorCode, -1);
    EXPECT_EQ(e.LogLevel, llDebug);
  }

  // A fresh client with its own session keeps the second call independent of the failure before
  // it.
  TISRemoteClient other;
  other.SessionId = "S-2";
  Queue("GetSessionInfo", Fault("Database down", "503"));
  try {
    other.UserSessions().DoGetSessionInfo(*account, true);
    ADD_FAILURE() << "no error";
  } catch (const ETNLClientException&) {
    ADD_FAILURE() << "a service failure is not the caller's fault";
  } catch (const ETNLException& e) {
    EXPECT_EQ(e.Message, "Failed to get session: Database down");
    EXPECT_EQ(e.LogLevel, llError);
  }
}

// A hung identity service holds a call for the identity time-out at most,
// and a redirect may not carry the session elsewhere.
TEST_F(RemoteClientTest, CallsAreBoundedByTheOutboundSettings) {
  // The catalog is shared by the whole process, so its settings are saved here and put back at the
  // end of the test.
  const TOutboundSettings saved = Catalog().Outbound;
  Catalog().Outbound.ConnectTimeout = 2;
  Catalog().Outbound.IdentityTimeout = 1;
  Catalog().Outbound.MaxReplySize = 5000;
  Catalog().Outbound.MaxDecodedReplySize = 6000;
  const auto intf = FClient.CreateRemoteIntf();
  // The catalog holds the times in seconds and the call options in milliseconds: 2 becomes 2000
  // and 1 becomes 1000. The sizes are passed on unchanged.
  EXPECT_EQ(intf->CallOptions.ConnectTimeoutMs, 2000);
  EXPECT_EQ(intf->CallOptions.TimeoutMs, 1000);
  EXPECT_EQ(intf->CallOptions.MaxReplySize, 5000);
  EXPECT_EQ(intf->CallOptions.MaxDecodedSize, 6000);
  EXPECT_FALSE(intf->CallOptions.CheckRedirect);  // the same origin only

  // This port never answers, so the call ends only through the time-out of one second set above.
  // The error then reads like a failed connection.
  test::TSilentLoopbackPort hung;
  SetIdentityServiceURL(hung.Url("/?cls=soap"));
  TOwned<TISUserAccount> account = NewUserAccount();
  try {
    FClient.UserSessions().DoGetSessionInfo(*account, true);
    ADD_FAILURE() << "no error";
  } catch (const ETNLException& e) {
    EXPECT_NE(e.Message.find("unable to connect to server"), std::string::npos) << e.Message;
  }

  // Declared before the redirecting server, whose handler refers to it. Its different port makes
  // it another origin.
  TLoopbackHttpServer elsewhere([](const TRecordedRequest&) { return TCannedResponse(); });
  TLoopbackHttpServer redirecting([&](const TRecordedRequest&) {
    TCannedResponse r;
    // A 307 asks for the same method and body to be sent again, so following it would hand the
    // session header to the other server.
    r.Status = 307;
    r.Reason = "Temporary Redirect";
    r.Headers.emplace_back("Location", elsewhere.Url("/?cls=soap"));
    return r;
  });
  SetIdentityServiceURL(redirecting.Url("/?cls=soap"));
  EXPECT_THROW(FClient.UserSessions().DoGetSessionInfo(*account, true), ETNLException);
  EXPECT_TRUE(elsewhere.Requests().empty());
  Catalog().Outbound = saved;
}

// The service's PasswordExpired is ignored and the last use becomes the
// last login; a user without a user name is known by e-mail, and a missing
// full name is built from the names without a trailing blank.
TEST_F(RemoteClientTest, SessionIsConvertedFromTheLoginResult) {
  // The session reply has the same LoginResult element as a login, so both go through one form of
  // data. Here the user has neither a user name nor a last name, which brings both fall-backs into
  // play.
  Queue("GetSessionInfo",
        Reply("GetSessionInfo",
              "<LoginResult><SessionId>S-1</SessionId><User>" +
                  WireUser("U1", "", "ann@example.org", "Ann", "") +
                  "<Parameters><Records><item><Name>Lang</Name><Value>en</Value></item>"
                  "</Records></Parameters><Groups><Records><item><Records><item><Name>Id</Name>"
                  "<Value>G1</Value></item></Records></item></Records></Groups></User>"
                  "<LastUseDate>2024-05-06T07:08:09.000Z</LastUseDate>"
                  "<PasswordExpired>true</PasswordExpired></LoginResult>"));
  TOwned<TISUserAccount> account = NewUserAccount();
  // Preset to 1 while the reply also says true: the 0 expected below shows that the conversion
  // clears the field rather than leaving it alone.
  account->PasswordExpired = 1;
  FClient.UserSessions().DoGetSessionInfo(*account, true);
  EXPECT_EQ(account->SessionID, "S-1");
  EXPECT_EQ(account->UserID, "U1");
  EXPECT_EQ(account->AccountID, "A1");
  EXPECT_EQ(account->PasswordExpired, 0);
  // The date is a floating-point number, so it is compared with a small tolerance.
  EXPECT_NEAR(account->LastLoginDate, EncodeDateTime(2024, 5, 6, 7, 8, 9, 0), 1e-8);
  EXPECT_EQ(account->Username, "ann@example.org");
  EXPECT_EQ(account->FullName, "Ann");
  ASSERT_EQ(account->Parameters->Records->Count(), 1);
  EXPECT_EQ(account->Parameters->Records->GetItems(0)->Value, "en");
  // Groups are nested one level deeper than parameters: each group is itself a list of name and
  // value pairs, so the id is item 0 of group 0.
  ASSERT_EQ(account->Groups->Records->Count(), 1);
  EXPECT_EQ(account->Groups->Records->GetItems(0)->Records->GetItems(0)->Value, "G1");
}

TEST_F(RemoteClientTest, OrganisationUsersBecomeUserAccounts) {
  // The users inside the organisation go through the same conversion as a session's user, which is
  // why "Bo" and "Li" come out as the full name "Bo Li".
  Queue("GetAccountInfo",
        Reply("GetAccountInfo",
              "<AccountDetails><AccountId>A1</AccountId><AccountName>Acme</AccountName>"
              "<Site>acme.example</Site><Users><Records><item>" +
                  WireUser("U5", "bo", "bo@x", "Bo", "Li") +
                  "</item></Records></Users></AccountDetails>"));
  TOwned<TISOrgAccount> organisation = NewOrgAccount();
  FClient.UserAccounts().DoGetOrgAccount(*organisation, true);
  EXPECT_EQ(organisation->AccountID, "A1");
  EXPECT_EQ(organisation->AccountName, "Acme");
  EXPECT_EQ(organisation->Site, "acme.example");
  ASSERT_EQ(organisation->UserAccounts->Users->Count(), 1);
  const TISUserAccount* user = organisation->UserAccounts->Users->GetItems(0);
  EXPECT_EQ(user->UserID, "U5");
  EXPECT_EQ(user->Username, "bo");
  EXPECT_EQ(user->FullName, "Bo Li");
}

// The record locator counts what the service delivered; the next page asks
// for the rest of the batch.
TEST_F(RemoteClientTest, PagedUserQueryAsksForTheRestOfTheBatch) {
  Queue("QueryUsersDetails", Reply("QueryUsersDetails", UsersPage(false, "4", 1, 4)));
  Queue("QueryUsersDetails", Reply("QueryUsersDetails", UsersPage(true, "6", 5, 2)));
  // The first page delivers 4 of the 10 records wanted, so the second request asks for 10 - 4 = 6
  // and returns the locator "4". The second page says Done, which ends the query at 6 records
  // although the batch is not full.
  TOwned<TISUserAccounts> users = FClient.UserAccounts().QueryUsers("Email=x@y", "", 10, false);
  ASSERT_NE(users, nullptr);
  ASSERT_EQ(users->Users->Count(), 6);
  // The pages are joined in the order they arrived, U1 to U4 and then U5 and U6.
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(users->Users->GetItems(i)->UserID, "U" + std::to_string(i + 1));

  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  TOwned<TXMLElement> first = Parsed(requests[0]);
  TOwned<TXMLElement> second = Parsed(requests[1]);
  EXPECT_EQ(Wrapper(*first, "QueryUsersDetails")->ChildData("BatchSize"), "10");
  EXPECT_EQ(Wrapper(*first, "QueryUsersDetails")->ChildData("RecordLocator"), "");
  EXPECT_EQ(Wrapper(*second, "QueryUsersDetails")->ChildData("BatchSize"), "6");
  EXPECT_EQ(Wrapper(*second, "QueryUsersDetails")->ChildData("RecordLocator"), "4");
}

// A full batch ends the query: asking for the 0 records left would mean
// "all the rest" to the service.
TEST_F(RemoteClientTest, PagedUserQueryStopsWhenTheBatchIsComplete) {
  // The page says that more is to come, so only the count of 10 out of 10 can end this query.
  Queue("QueryUsersDetails", Reply("QueryUsersDetails", UsersPage(false, "10", 1, 10)));
  TOwned<TISUserAccounts> users = FClient.UserAccounts().QueryUsers("Email=x@y", "", 10, false);
  ASSERT_NE(users, nullptr);
  EXPECT_EQ(users->Users->Count(), 10);
  // A further request would have been answered with an empty reply and left the user count at 10,
  // so the number of requests is what proves the stop.
  EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(RemoteClientTest, PagedQueryStopsOnAnEmptyPageAndIdQueriesUseBatchZero) {
  Queue("QueryUsersDetails", Reply("QueryUsersDetails", UsersPage(false, "2", 1, 2)));
  // Not marked as done, but without records: a page that brings nothing ends the query, or the
  // client would keep asking.
  Queue("QueryUsersDetails", Reply("QueryUsersDetails", UsersPage(false, "2", 3, 0)));
  StringList ids;
  ids.Add("U1");
  ids.Add("U2");
  TOwned<TISUserAccounts> users = FClient.UserAccounts().DoQueryUsers(ids);
  ASSERT_EQ(users->Users->Count(), 2);
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  TOwned<TXMLElement> second = Parsed(requests[1]);
  TXMLElement* wrapper = Wrapper(*second, "QueryUsersDetails");
  // With no limit there is nothing to subtract, so the batch size stays 0 on later pages instead
  // of becoming 0 - 2.
  EXPECT_EQ(wrapper->ChildData("BatchSize"), "0");
  TXMLElement* sent_ids = wrapper->Children("Filter")->Children("UserIds");
  ASSERT_NE(sent_ids, nullptr);
  ASSERT_EQ(sent_ids->ChildCount(), 2);
  EXPECT_EQ(sent_ids->ChildrenByIndex(1)->ElementData(), "U2");

  // An empty id list gives an empty result without a request. Sent to the service, it would be a
  // filter that names no user.
  StringList none;
  EXPECT_EQ(FClient.UserAccounts().DoQueryUsers(none)->Users->Count(), 0);
  EXPECT_EQ(Requests().size(), 2u);
}

// A service that never says Done (and never sends an empty page) is
// followed for a bounded number of pages, then the query fails plainly.
TEST_F(RemoteClientTest, APagedQueryThatNeverEndsIsGivenUp) {
  // Queues one page more than the limit, each with one record and an empty locator, so neither an
  // empty page nor Done can end the query early.
  for (int i = 0; i <= cMaxIdentityQueryPages; ++i)
    Queue("QueryUsersDetails", Reply("QueryUsersDetails", UsersPage(false, "", i, 1)));
  StringList ids;
  ids.Add("U1");
  try {
    FClient.UserAccounts().DoQueryUsers(ids);
    FAIL() << "no exception";
  } catch (const ETNLException& e) {
    EXPECT_EQ(e.Message, "The identity service's QueryUsersDetails did not end within " +
                             std::to_string(cMaxIdentityQueryPages) + " pages");
  }
  // The page is counted after it has arrived, so one request beyond the limit is made before the
  // query fails. With a limit of 3 that would be 4 requests.
  EXPECT_EQ(Requests().size(), static_cast<std::size_t>(cMaxIdentityQueryPages) + 1);
}

TEST(PagedQueryBound, BoundsPagesAndRecords) {
  TPagedQueryBound pages("Q");
  for (int i = 0; i < cMaxIdentityQueryPages; ++i)
    pages.CountPage(1);
  // The page limit holds on its own: one page more than allowed fails even though it brings no
  // records.
  EXPECT_THROW(pages.CountPage(0), ETNLException);
  TPagedQueryBound records("QueryGroupDetails");
  // Exactly the allowed number of records passes; the next single record fails. A second object
  // keeps the page count of the first out of this check.
  records.CountPage(cMaxIdentityQueryRecords);
  try {
    records.CountPage(1);
    FAIL() << "no exception";
  } catch (const ETNLException& e) {
    EXPECT_EQ(e.Message, "The identity service's QueryGroupDetails sent more than " +
                             std::to_string(cMaxIdentityQueryRecords) + " records");
  }
}

TEST_F(RemoteClientTest, UserQueryTextFillsOnlyTheNamedCriteria) {
  struct TCase {
    std::string query;
    bool sent;
    std::string user_name, full_name, email, organisation;
    std::vector<std::string> user_ids;
  };
  // Criteria are separated by "|", ids by commas, and quotes keep the blank in "U 2". A star asks
  // for everyone, with all criteria empty. An unknown name, a name without a value or an empty
  // text sends nothing, so a mistyped query cannot turn into a request for all users.
  const TCase cases[] = {
      {"Email=ann@x", true, "", "", "ann@x", "", {}},
      {"*", true, "", "", "", "", {}},
      {"UserName=ann|Organisation=Acme", true, "ann", "", "", "Acme", {}},
      {"UserIds=U1,\"U 2\"", true, "", "", "", "", {"U1", "U 2"}},
      {"Colour=blue", false, "", "", "", "", {}},
      {"Email=", false, "", "", "", "", {}},
      {"", false, "", "", "", "", {}},
  };
  for (const TCase& c : cases) {
    // The server keeps the requests of the earlier cases, so each case is measured against the
    // count before its own call.
    const std::size_t before = Requests().size();
    // The server has no reply queued, so a query that is sent also finds nobody. Sent or not, the
    // result must be an empty list and not null.
    TOwned<TISUserAccounts> users = FClient.UserAccounts().QueryUsers(c.query, "", 0, true);
    ASSERT_NE(users, nullptr) << c.query;
    EXPECT_EQ(users->Users->Count(), 0) << c.query;
    const auto requests = Requests();
    if (!c.sent) {
      EXPECT_EQ(requests.size(), before) << c.query;
      continue;
    }
    ASSERT_EQ(requests.size(), before + 1) << c.query;
    TOwned<TXMLElement> envelope = Parsed(requests.back());
    TXMLElement* filter = Wrapper(*envelope, "QueryUsersDetails")->Children("Filter");
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(filter->ChildData("UserName"), c.user_name) << c.query;
    EXPECT_EQ(filter->ChildData("FullName"), c.full_name) << c.query;
    EXPECT_EQ(filter->ChildData("EMail"), c.email) << c.query;
    EXPECT_EQ(filter->ChildData("Organisation"), c.organisation) << c.query;
    EXPECT_EQ(filter->ChildData("Exact"), "true");
    TXMLElement* ids = filter->Children("UserIds");
    // A missing UserIds element and an empty one are both accepted as no ids.
    const int id_count = ids == nullptr ? 0 : ids->ChildCount();
    ASSERT_EQ(id_count, static_cast<int>(c.user_ids.size())) << c.query;
    for (int i = 0; i < id_count; ++i)
      EXPECT_EQ(ids->ChildrenByIndex(i)->ElementData(), c.user_ids[i]);
  }
}

TEST_F(RemoteClientTest, SpaceFaultAnswersFalseWithoutRaising) {
  Queue("GetSpace", Fault("No such space", "500"));
  TOwned<TISSpace> space = NewSpace();
  // Starts as true, so the false checked below must come from the call. Unlike the other
  // operations, a failed space lookup is reported by its result alone.
  bool found = true;
  EXPECT_NO_THROW(found = FClient.UserSpaces().DoGetSpace("SP1", *space));
  EXPECT_FALSE(found);
}

TEST_F(RemoteClientTest, SpaceAndToolsAreCopied) {
  Queue("GetSpace",
        Reply("GetSpace",
              "<Space><SpaceID>SP1</SpaceID><Name>Main</Name><IsPublic>true</IsPublic>"
              "<Domain>main.example</Domain><Parameters>CookieBase=m</Parameters><Tools><Records>"
              "<item><ToolID>T1</ToolID><Name>Mail</Name><Order>3</Order>"
              "<IsFooterItem>true</IsFooterItem></item>"
              "<item><ToolID>T2</ToolID></item></Records></Tools></Space>"));
  TOwned<TISSpace> space = NewSpace();
  ASSERT_TRUE(FClient.UserSpaces().DoGetSpace("SP1", *space));
  EXPECT_EQ(space->SpaceID, "SP1");
  EXPECT_EQ(space->Domain, "main.example");
  EXPECT_EQ(space->Parameters, "CookieBase=m");
  ASSERT_EQ(space->Tools->Tools->Count(), 2);
  // The first tool has its number and flag converted from text, "3" to 3 and "true" to 1. The
  // second has just an id, which shows that missing elements do not stop the copy.
  EXPECT_EQ(space->Tools->Tools->GetItems(0)->Name, "Mail");
  EXPECT_EQ(space->Tools->Tools->GetItems(0)->Order, 3);
  EXPECT_EQ(space->Tools->Tools->GetItems(0)->IsFooterItem, 1);
  EXPECT_EQ(space->Tools->Tools->GetItems(1)->ToolID, "T2");
  // GetSpace does not act for a session.
  TOwned<TXMLElement> envelope = Parsed(Requests().back());
  EXPECT_EQ(envelope->Children("Header")->Children("SessionID"), nullptr);
  EXPECT_EQ(Wrapper(*envelope, "GetSpace")->ChildData("SpaceID"), "SP1");
}

TEST_F(RemoteClientTest, FaultsRaiseTheOperationsMessages) {
  struct TCase {
    std::string action;
    std::function<void(TISRemoteClient&)> call;
    std::string message;
    bool user_message;
  };
  // Most messages are a fixed prefix plus the fault text. AddIDSEvent names the event instead of
  // the fault, and CreateGroup passes the fault text on without a prefix. The last field marks the
  // one case whose text must also be set as the message for the user.
  const TCase cases[] = {
      {"UpdatePassword", [](TISRemoteClient& c) { c.UserAccounts().ChangePassword("n"); },
       "Failed to change password: boom", false},
      {"GetUserIDBySession",
       [](TISRemoteClient& c) { c.UserSessions().DoGetUserIDBySession(true); },
       "Failed to get user Id: boom", false},
      {"AddIDSEvent", [](TISRemoteClient& c) { c.UserSessions().DoAddISEvent("Visit"); },
       "Failed to register event: Visit", false},
      {"CreateGroup",
       [](TISRemoteClient& c) {
         std::string id;
         c.UserAccounts().CreateGroup("g", id);
       },
       "boom", false},
      {"QueryApplicationInstanceOwnerAccountID",
       [](TISRemoteClient& c) { c.Applications().QueryOwnerAccountId("app"); },
       "Failed to query application owner account ID: boom", true},
      {"TestConnection", [](TISRemoteClient& c) { c.CheckConnection(); },
       "Failed to check connection: boom", false},
  };
  for (const TCase& c : cases) {
    Queue(c.action, Fault("boom", "500"));
    try {
      c.call(FClient);
      ADD_FAILURE() << c.action << ": no error";
    } catch (const ETNLException& e) {
      EXPECT_EQ(e.Message, c.message) << c.action;
      // For the other cases nothing is claimed about the user message.
      if (c.user_message) {
        EXPECT_EQ(e.UserMessage, c.message) << c.action;
      }
      EXPECT_EQ(e.LogLevel, llError);
    }
  }
}

TEST_F(RemoteClientTest, LogoutIgnoresAFaultAndAddUserSetsTheNewId) {
  // The same code raises a client error when session data is read; on logout it is dropped, since
  // a session the service does not know needs no ending.
  Queue("Logout", Fault("unknown session", "402"));
  EXPECT_NO_THROW(FClient.UserSessions().DoLogout());

  Queue("AddUser", Reply("AddUser", "<AddUserGUID>U-NEW</AddUserGUID>"));
  TOwned<TISUserAccount> account = NewUserAccount();
  account->Username = "cy";
  // Filled in to show that the request leaves this field out: the check at the end finds no value
  // for it.
  account->Organisation = "not sent";
  std::string id;
  EXPECT_TRUE(FClient.UserAccounts().AddUserAccount(*account, id));
  // The new id is returned twice, through the argument and in the account itself.
  EXPECT_EQ(id, "U-NEW");
  EXPECT_EQ(account->UserID, "U-NEW");
  TOwned<TXMLElement> envelope = Parsed(Requests().back());
  TXMLElement* user = Wrapper(*envelope, "AddUser")->Children("User");
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->ChildData("UserName"), "cy");
  EXPECT_EQ(user->ChildData("Organisation"), "");
}

// A reply that is not the SOAP response of the operation asked is an error,
// never an empty success: an HTML page, an empty body, XML that is no
// envelope, an envelope without a body or with another operation's answer.
TEST_F(RemoteClientTest, ReplyThatIsNotTheOperationsSoapResponseIsAnError) {
  // Builds a reply from raw text, because Reply would add the very envelope that these cases must
  // lack.
  auto canned = [](const std::string& content_type, const std::string& body) {
    TCannedResponse response;
    response.Headers.emplace_back("Content-Type", content_type);
    response.Body = body;
    return response;
  };
  // The last case is the subtle one: a well-formed answer with a complete LoginResult, but inside
  // GetSessionInfoResponse. The client has to compare the wrapper's name before it reads what is
  // inside.
  const TCannedResponse cases[] = {
      canned("text/html", "<html><body>It works!</body></html>"),
      canned("text/plain", ""),
      canned("text/xml", "<?xml version=\"1.0\"?><html><body/></html>"),
      canned("text/xml",
             "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap."
             "org/soap/envelope/\"></SOAP-ENV:Envelope>"),
      Reply("GetSessionInfo",
            "<LoginResult><SessionId>S-9</SessionId><User><UserId>U</UserId></User>"
            "</LoginResult>"),
  };
  for (const TCannedResponse& reply : cases) {
    SCOPED_TRACE(reply.Body);
    // Queued under Login whatever the content, because the server picks a reply by the action of
    // the request.
    Queue("Login", reply);
    TOwned<TISUserAccount> account = NewUserAccount();
    try {
      FClient.UserSessions().Login("ann", "secret", *account, false);
      ADD_FAILURE() << "the sign-in succeeded";
    } catch (const ETNLClientException&) {
      ADD_FAILURE() << "not the caller's fault";
    } catch (const ETNLException& e) {
      EXPECT_EQ(e.Message,
                "The identity service did not answer Login with a SOAP \"LoginResponse\" message");
      EXPECT_EQ(e.LogLevel, llError);
    }
    // In the last case the reply offers the session "S-9"; a refused answer must not leave it in
    // the account.
    EXPECT_EQ(account->SessionID, "");
  }
}

// Updates never put the caller's record into a cache: not when the service
// refuses it, and not when it accepts it (the record holds fields the update
// does not send); a cached copy is dropped so the next read asks the
// service.
TEST_F(RemoteClientTest, UpdatesCacheNothingTheServiceDidNotReturn) {
  // SetUp turned the caches off, so this test turns on the two it needs. They are shared by the
  // process and are emptied first, so that no entry from elsewhere can affect the result.
  cUserCacheEnabled = true;
  cOrgCacheEnabled = true;
  UserCache().Clear();
  OrgCache().Clear();
  TOwned<TISUserAccount> stored = NewUserAccount();
  stored->UserID = "U-1";
  stored->FullName = "From the service";
  UserCache().AddObject("U-1", "", stored.get());

  TOwned<TISUserAccount> account = NewUserAccount();
  account->UserID = "U-1";
  account->FullName = "Claimed";
  account->PrimaryAdministrator = 1;
  TOwned<TISOrgAccount> organisation = NewOrgAccount();
  organisation->AccountID = "A-1";
  organisation->AccountName = "Claimed";
  // The refused round comes first and finds the stored user, so it also shows that a failed update
  // drops the cached copy. The accepted round queues nothing and gets the default empty reply,
  // which counts as success.
  for (const bool accepted : {false, true}) {
    SCOPED_TRACE(accepted);
    if (!accepted) {
      Queue("UpdateUser", Fault("Permission denied", "403"));
      Queue("UpdateAccount", Fault("Permission denied", "403"));
    }
    if (accepted) {
      EXPECT_NO_THROW(FClient.UserAccounts().UpdateUserAccount(*account));
      EXPECT_NO_THROW(FClient.UserAccounts().UpdateOrgAccount(*organisation));
    } else {
      EXPECT_THROW(FClient.UserAccounts().UpdateUserAccount(*account), ETNLException);
      EXPECT_THROW(FClient.UserAccounts().UpdateOrgAccount(*organisation), ETNLException);
    }
    TOwned<TISUserAccount> read = NewUserAccount();
    // Neither the old entry nor the caller's "Claimed" record may be found, in either round.
    EXPECT_FALSE(UserCache().GetObject("U-1", read.get()));
    TOwned<TISOrgAccount> read_organisation = NewOrgAccount();
    EXPECT_FALSE(OrgCache().GetObject("A-1", read_organisation.get()));
  }
  UserCache().Clear();
  OrgCache().Clear();
}

TEST_F(RemoteClientTest, TransportFailureRaisesTheSoapError) {
  // Nothing listens on this port, so the call fails before any SOAP reply exists. The message must
  // still name the operation.
  SetIdentityServiceURL("http://127.0.0.1:" + std::to_string(test::ClosedLoopbackPort()) +
                        "/?cls=soap");
  TOwned<TISUserAccount> account = NewUserAccount();
  try {
    FClient.UserSessions().DoGetSessionInfo(*account, true);
    ADD_FAILURE() << "no error";
  } catch (const ETNLException& e) {
    EXPECT_NE(e.Message.find("SOAP error in GetSessionInfo"), std::string::npos) << e.Message;
  }
}

// A descendant setter's conversion of users also applies inside the login
// result conversion.
TEST(RemoteAccountSetterTest, LoginResultConversionUsesTheSubstitutedUserConversion) {
  // Overrides one conversion step and lets the base class do the real work first; the tag then
  // shows whether the override was reached.
  class TTaggingSetter : public TISRemoteAccountSetter {
   public:
    void SetUserAccount_FromUser(TISRemoteClient& client, TISUserAccount& account,
                                 TIDS_User& user) const override {
      TISRemoteAccountSetter::SetUserAccount_FromUser(client, account, user);
      account.Organisation = "tagged";
    }
  };
  const TTaggingSetter setter;
  TISRemoteClient client;
  TOwned<TIDS_LoginResult> result = New<TIDS_LoginResult>();
  result->SessionId = "S";
  result->User->UserName = "dee";
  TOwned<TISUserAccount> account = NewUserAccount();
  // Called on the base class's method, which has to reach the user conversion through a virtual
  // call. Were that step bound to the base class, the user name would still be "dee" but the
  // organisation would not be "tagged".
  setter.SetUserAccount_FromLoginResult(client, *account, *result);
  EXPECT_EQ(account->Organisation, "tagged");
  EXPECT_EQ(account->Username, "dee");
  EXPECT_EQ(account->SessionID, "S");
}

// The built-in address names the identity host under the catalog's
// web-service domain; the proxy carries the client's API version.
TEST(RemoteClientEndpointTest, BuiltInAddressResolvesToTheServiceDomain) {
  // Kept as a copy, because the next lines replace the address for the whole process.
  const std::string previous = cISUrl();
  Catalog().WebServiceDomainName = "services.example.net";
  SetIdentityServiceURL(cDefaultISUrl);
  TISRemoteClient client;
  client.RequestAPIVersion = "3.1";
  std::unique_ptr<TIdentityManagerServiceSoapIntf> intf = client.CreateRemoteIntf();
  // Restored before the checks: the proxy already holds its resolved address, so it does not
  // change with the setting.
  SetIdentityServiceURL(previous);
  EXPECT_EQ(intf->URL, "http://identity.services.example.net/?cls=soap");
  EXPECT_EQ(intf->APIVersion, "3.1");
  EXPECT_EQ(intf->SessionID, "");
}

TEST(RegisterIdentityTransportTest, MakesTheRemoteClientTheDefault) {
  // Has to come before CreateISClient, which builds whatever kind of client is registered at that
  // moment.
  RegisterIdentityTransport();
  std::unique_ptr<TISClient> client = CreateISClient(nullptr);
  auto* remote = dynamic_cast<TISRemoteClient*>(client.get());
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->RequestAPIVersion, "3.0");
  // The parts must be the remote kinds too, as a remote client with other parts would not send its
  // calls to the service. Casting pointers gives null on a mismatch, where casting references
  // would throw.
  EXPECT_NE(dynamic_cast<TISRemoteUserSessionsClient*>(&remote->UserSessions()), nullptr);
  EXPECT_NE(dynamic_cast<TISRemoteApplicationsClient*>(&remote->Applications()), nullptr);
}

}  // namespace
}  // namespace qoro
