// The outbound SOAP client against a real HTTP server on a loopback port.
#include "rpc/soap_client.h"

#include <gtest/gtest.h>

#include "loopback_http_server.h"
#include "rpc/xml_element.h"
#include "runtime/exceptions.h"

namespace qoro {
namespace {

using test::TCannedResponse;
using test::TLoopbackHttpServer;
using test::TRecordedRequest;

// The element name GetInfoResponse must match the reply name that CallGetInfo passes to
// BeginInvoke, because Result is read from inside that element.
const char kReplyEnvelope[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">\r\n"
    "  <soap:Body>\r\n"
    "    <GetInfoResponse>\r\n"
    "      <Result>ok</Result>\r\n"
    "    </GetInfoResponse>\r\n"
    "  </soap:Body>\r\n"
    "</soap:Envelope>\r\n";

// A fault reply in the upper-case or lower-case spelling of the fault
// element names.
std::string FaultEnvelope(const std::string& prefix, bool lower_case) {
  // The flag changes only the five fault names, while the caller's prefix goes in front of each of
  // them. With "SOAP-ENV:" and true, the code is written as <SOAP-ENV:faultcode>. ErrorCode and
  // ErrorMessage inside the detail keep one spelling and no prefix in both variants.
  const std::string fault = lower_case ? "fault" : "Fault";
  const std::string code = lower_case ? "faultcode" : "FaultCode";
  const std::string string = lower_case ? "faultstring" : "FaultString";
  const std::string actor = lower_case ? "faultactor" : "FaultActor";
  const std::string detail = lower_case ? "faultdetail" : "FaultDetail";
  return "<?xml version=\"1.0\"?>\r\n<SOAP-ENV:Envelope><SOAP-ENV:Body><" + prefix + fault + "><" +
         prefix + code + ">soap:Server</" + prefix + code + "><" + prefix + string +
         ">Session expired</" + prefix + string + "><" + prefix + actor + ">the actor</" + prefix +
         actor + "><" + prefix + detail + "><ErrorCode>-17</ErrorCode><ErrorMessage>" +
         "Session expired: please log in</ErrorMessage></" + prefix + detail + "></" + prefix +
         fault + "></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// Leaves Headers alone, so a test that needs Content-Encoding or Location appends it to the
// returned value.
TCannedResponse Reply(int status, const std::string& reason, const std::string& body) {
  TCannedResponse r;
  r.Status = status;
  r.Reason = reason;
  r.Body = body;
  return r;
}

// Runs one call of GetInfo(Name) against `url`; the reply's Result, or the
// exception's message prefixed with "raised: ".
std::string CallGetInfo(TSoapHttpClient& client, const std::string& url,
                        const std::string& action = "urn:GetInfo") {
  // BeginInvoke has to come first: the request header, request body and reply body used below
  // belong to the call it opens.
  client.BeginInvoke(url, "GetInfo", ssRPC, action, "GetInfoResponse");
  std::string result;
  try {
    client.RequestHeader()->WriteString("SessionID", "S-42");
    // The ampersand is there to exercise escaping. It must travel as x&amp;y and still be read
    // back as x&y.
    client.RequestBody()->WriteString("Name", "x&y");
    client.Invoke();
    // If the reply holds no Result, the string stays empty. The fault and plain-text tests rely on
    // this to tell "nothing to read" from an exception.
    client.ReplyBody()->ReadString("Result", result);
  } catch (const ETNLException& e) {
    // Only ETNLException becomes text. An exception of another type leaves this helper and fails
    // the test that called it.
    result = "raised: " + e.Message;
  }
  // Reached after a good call and after a caught failure alike, so the same client can start
  // another call. The two checks below pin that the per-call objects are gone by then.
  client.EndInvoke();
  EXPECT_EQ(client.Method, nullptr);
  EXPECT_EQ(client.Request, nullptr);
  return result;
}

TEST(SoapHttpClient, SendsTheEnvelopeAndReadsTheReply) {
  TLoopbackHttpServer server(
      [](const TRecordedRequest&) { return Reply(200, "OK", kReplyEnvelope); });
  TSoapHttpClient client;
  EXPECT_EQ(CallGetInfo(client, server.Url("/svc")), "ok");
  EXPECT_EQ(client.FaultString, "");
  EXPECT_EQ(client.ErrorCode, "");

  // The request is examined as the server recorded it, which covers what really went over the
  // connection and not just what the client holds in memory.
  const TRecordedRequest sent = server.Requests().at(0);
  std::string value;
  ASSERT_TRUE(sent.Header("SOAPAction", value));
  EXPECT_EQ(value, "urn:GetInfo");
  // The request is an envelope with the header value and the parameter.
  TOwned<TSoapDocument> request = New<TSoapDocument>("GetInfo");
  // Parsing the sent text with the document class makes the checks independent of indentation and
  // prefixes. The name GetInfo given to the constructor is what SoapMessage() looks for.
  request->SetValue(sent.Body);
  EXPECT_EQ(request->SoapHeader()->ChildData("SessionID"), "S-42");
  EXPECT_EQ(request->SoapMessage()->ChildData("Name"), "x&y");
  // The parsed value alone would not prove the escaping, so the raw body is searched as well.
  EXPECT_NE(sent.Body.find("x&amp;y"), std::string::npos);
}

TEST(SoapHttpClient, AnEmptyActionIsSentAsTwoQuotes) {
  TLoopbackHttpServer server(
      [](const TRecordedRequest&) { return Reply(200, "OK", kReplyEnvelope); });
  TSoapHttpClient client;
  // The explicit empty string replaces the helper's default action urn:GetInfo.
  EXPECT_EQ(CallGetInfo(client, server.Url(), ""), "ok");
  std::string value;
  ASSERT_TRUE(server.Requests().at(0).Header("SOAPAction", value));
  // The header is present and its value is two quote characters, not an empty value.
  EXPECT_EQ(value, "\"\"");
}

TEST(SoapHttpClient, AFaultWithStatus500SetsTheFaultFieldsAndRaisesNothing) {
  for (const bool lower_case : {false, true}) {
    // The handler captures lower_case by reference. That holds because the server is created and
    // destroyed within the same loop pass.
    TLoopbackHttpServer server([&](const TRecordedRequest&) {
      return Reply(500, "Internal Server Error", FaultEnvelope("SOAP-ENV:", lower_case));
    });
    TSoapHttpClient client;
    // An empty result means two things here: nothing was raised, since that would give text
    // starting with "raised: ", and the fault reply has no Result.
    EXPECT_EQ(CallGetInfo(client, server.Url()), "") << lower_case;
    EXPECT_EQ(client.FaultCode, "soap:Server");
    EXPECT_EQ(client.FaultString, "Session expired");
    EXPECT_EQ(client.FaultActor, "the actor");
    // This value comes from the ErrorCode child of the fault detail, not from the fault code
    // element, and is kept as text including its sign.
    EXPECT_EQ(client.ErrorCode, "-17");
    EXPECT_EQ(client.ErrorMessage, "Session expired: please log in");
  }
}

// Each case must end in the same message, which names the action, the URL and a code. The code is
// the HTTP status when the server answered and 0 when no connection was made.
TEST(SoapHttpClient, FailuresRaiseTheConnectError) {
  TLoopbackHttpServer server([](const TRecordedRequest& request) {
    if (request.Target == "/text")
      return Reply(500, "Internal Server Error", "plain failure");
    // A status 500 with a Fault element is still a failure when its fault string is empty. Compare
    // the previous test, where a filled fault string sets the fields and raises nothing.
    if (request.Target == "/emptyfault") {
      return Reply(500, "Internal Server Error",
                   "<?xml version=\"1.0\"?><Envelope><Body><Fault><FaultString></FaultString>"
                   "</Fault></Body></Envelope>");
    }
    // The body is a perfectly readable reply, so this case shows that a 404 status decides the
    // outcome before the content does.
    return Reply(404, "Not Found", kReplyEnvelope);
  });
  struct Case {
    std::string Url;
    int Code;
  };
  // Nothing listens on this port, so there is no HTTP status to report and the expected message
  // ends in "with code 0".
  const std::string closed =
      "http://127.0.0.1:" + std::to_string(test::ClosedLoopbackPort()) + "/svc";
  for (const Case& c : {Case{server.Url("/text"), 500}, Case{server.Url("/emptyfault"), 500},
                        Case{server.Url("/missing"), 404}, Case{closed, 0}}) {
    TSoapHttpClient client;
    EXPECT_EQ(CallGetInfo(client, c.Url),
              "raised: SOAP error in urn:GetInfo : unable to connect "
              "to server " +
                  c.Url + " with code " + std::to_string(c.Code));
  }
}

TEST(SoapHttpClient, CompressedRepliesAreDecompressedBeforeParsing) {
  // These are zlib window sizes: 16 + 15 is a gzip wrapper, -15 is raw deflate data and 15 is
  // deflate data in a zlib wrapper. The last two are both announced as "deflate", so the client
  // has to cope with either form under that one name.
  for (const int window_bits : {16 + 15, -15, 15}) {
    TLoopbackHttpServer server([&](const TRecordedRequest&) {
      TCannedResponse r = Reply(200, "OK", test::CompressText(kReplyEnvelope, window_bits));
      r.Headers.emplace_back("Content-Encoding", window_bits > 15 ? "gzip" : "deflate");
      return r;
    });
    TSoapHttpClient client;
    EXPECT_EQ(CallGetInfo(client, server.Url()), "ok") << window_bits;
  }
}

TEST(SoapHttpClient, ARedirectIsFollowedOnce) {
  TLoopbackHttpServer server([](const TRecordedRequest& request) {
    if (request.Target == "/old") {
      TCannedResponse r = Reply(302, "Found", "");
      // The target is a path without scheme or host, so the client must resolve it against the URL
      // it has just called.
      r.Headers.emplace_back("Location", "/new");
      return r;
    }
    return Reply(200, "OK", kReplyEnvelope);
  });
  TSoapHttpClient client;
  EXPECT_EQ(CallGetInfo(client, server.Url("/old")), "ok");
  // One request for /old and one for /new.
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST(SoapHttpClient, RepliesThatAreNotXML) {
  TLoopbackHttpServer server([](const TRecordedRequest& request) {
    if (request.Target == "/broken")
      return Reply(200, "OK", "<?xml version=\"1.0\"?><a><b></a>");
    return Reply(200, "OK", "hello");
  });
  TSoapHttpClient client;
  // Not XML at all: no exception, nothing to read.
  EXPECT_EQ(CallGetInfo(client, server.Url("/plain")), "");
  // XML that is not well-formed: the parse error reaches the caller.
  client.BeginInvoke(server.Url("/broken"), "GetInfo", ssRPC, "", "GetInfoResponse");
  // Invoke is called directly because CallGetInfo would let a parse error of another type than
  // ETNLException escape. Here any exception type is accepted.
  EXPECT_ANY_THROW(client.Invoke());
  client.EndInvoke();
}

TEST(SoapHttpClient, TheSSLModeAndURLRewriteTheServiceURL) {
  struct Case {
    TSoapClientSSLMode Mode;
    std::string Url;
    std::string Expected;
  };
  const Case cases[] = {
      {smSSLRequired, "http://host/svc", "https://host/svc"},
      {smSSLRequired, "HTTP://host/svc", "https://host/svc"},
      {smSSLRequired, "https://host/svc", "https://host/svc"},
      {smSSLDisabled, "https://host/svc", "http://host/svc"},
      {smSSLDisabled, "Https://host/svc", "http://host/svc"},
      {smSSLDisabled, "http://host/svc", "http://host/svc"},
      {smSSLDefault, "http://host/svc", "http://host/svc"},
      {smSSLDefault, "https://host/svc", "https://host/svc"},
  };
  for (const Case& c : cases) {
    TSoapHttpClient client;
    client.SSLMode = c.Mode;
    client.BeginInvoke(c.Url, "Op", ssDocument, "urn:Op", "OpResponse");
    // The URL is already rewritten after BeginInvoke. Invoke is never called in this test, so the
    // host names need not exist.
    EXPECT_EQ(client.Method->ServiceURL, c.Expected) << c.Url;
    EXPECT_EQ(client.Method->SOAPStyle(), ssDocument);
    EXPECT_EQ(client.Method->Request->SoapStyle, ssDocument);
    EXPECT_EQ(client.Method->Reply->SoapStyle, ssDocument);
    EXPECT_EQ(client.Method->SoapAction, "urn:Op");
    client.EndInvoke();
  }
  TSoapHttpClient client;
  client.URL = "http://override/svc";
  client.SSLMode = smSSLRequired;
  client.BeginInvoke("http://given/svc", "Op", ssRPC, "", "OpResponse");
  EXPECT_EQ(client.Method->ServiceURL, "https://override/svc");
  EXPECT_EQ(client.Method->SSLVersion, lvSSLv3);
}

int gDestroyed = 0;

// Counts destructions, so the test can tell an object freed once from one leaked or freed twice.
// The test resets the counter before use.
class TTracked : public TSerializable {
  QORO_SERIALIZABLE(TTracked, TSerializable)
  TTracked() = default;
  ~TTracked() override { ++gDestroyed; }
};

TEST(SoapHttpClient, RegisteredObjectsAreOwnedUntilGivenBackOrFreed) {
  gDestroyed = 0;
  {
    TSoapHttpClient client;
    // This object is neither given back nor freed by the test, so it is the one left for the
    // client's destructor.
    client.RegisterObject(New<TTracked>());
    TSerializable* given_back = client.RegisterObject(New<TTracked>());
    TSerializable* freed_elsewhere = client.RegisterObject(New<TTracked>());
    EXPECT_EQ(client.RegisteredObjectCount(), 3);
    {
      // Ownership moves to `back`, so the count drops to 2 while the object itself stays alive.
      TOwned<TSerializable> back = client.UnRegisterObject(given_back);
      ASSERT_EQ(back.get(), given_back);
      EXPECT_EQ(client.RegisteredObjectCount(), 2);
      // A second attempt with the same pointer yields null, because the object has left the list
      // even though it still exists.
      EXPECT_EQ(client.UnRegisterObject(given_back), nullptr);
    }
    // The object went away with `back` at the end of the inner scope, not through the client.
    EXPECT_EQ(gDestroyed, 1);
    // Freed by someone else: it leaves the client's list on the way out.
    TSerializableDeleter()(freed_elsewhere);
    EXPECT_EQ(gDestroyed, 2);
    EXPECT_EQ(client.RegisteredObjectCount(), 1);
  }
  // The client frees what is still registered, once.
  EXPECT_EQ(gDestroyed, 3);
}

}  // namespace
}  // namespace qoro
