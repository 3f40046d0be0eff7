// The outbound post function and SendSoapHTTPRequest against a real HTTP
// server on a loopback port.
#include "rpc/http_client.h"

#include <gtest/gtest.h>

#include "loopback_http_server.h"
#include "runtime/exceptions.h"

namespace qoro {
namespace {

using test::TCannedResponse;
using test::TLoopbackHttpServer;
using test::TRecordedRequest;

TCannedResponse Ok(const std::string& body) {
  TCannedResponse r;
  r.Body = body;
  return r;
}

TEST(HttpPostWithCurl, SendsTheSoapHeadersAndBody) {
  TLoopbackHttpServer server([](const TRecordedRequest&) { return Ok("<reply/>"); });
  struct Case {
    std::string Action;
    std::string Expected;
  };
  for (const Case& c :
       {Case{"", "\"\""}, Case{"urn:Login", "urn:Login"}, Case{"\"quoted\"", "\"quoted\""}}) {
    std::string encoding, status_text, reply;
    const int status = HttpPostWithCurl(server.Url("/svc"), c.Action, lvTLSv1, encoding,
                                        status_text, reply, "<request/>");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(status_text, "OK");
    EXPECT_EQ(reply, "<reply/>");
    EXPECT_EQ(encoding, "");
    const TRecordedRequest sent = server.Requests().back();
    std::string value;
    EXPECT_EQ(sent.Method, "POST");
    EXPECT_EQ(sent.Target, "/svc");
    EXPECT_EQ(sent.Body, "<request/>");
    ASSERT_TRUE(sent.Header("SOAPAction", value)) << c.Action;
    EXPECT_EQ(value, c.Expected);
    ASSERT_TRUE(sent.Header("Content-Type", value));
    EXPECT_EQ(value, "text/xml; charset=utf-8");
    ASSERT_TRUE(sent.Header("Accept-Encoding", value));
    EXPECT_EQ(value, "gzip, deflate");
  }
}

TEST(HttpPostWithCurl, FollowsOneRedirectButNotTwo) {
  // /first redirects to /second, which redirects to /third.
  TLoopbackHttpServer server([](const TRecordedRequest& request) {
    TCannedResponse r;
    if (request.Target == "/first") {
      r.Status = 302;
      r.Reason = "Found";
      r.Headers.emplace_back("Location", "/second");
    } else if (request.Target == "/second") {
      r.Status = 307;
      r.Reason = "Temporary Redirect";
      r.Headers.emplace_back("Location", "/third");
      r.Body = "still moving";
    } else {
      r.Body = "arrived";
    }
    return r;
  });
  std::string encoding, status_text, reply;
  int status =
      HttpPostWithCurl(server.Url("/first"), "", lvSSLv3, encoding, status_text, reply, "payload");
  EXPECT_EQ(status, 307);
  EXPECT_EQ(status_text, "Temporary Redirect");
  EXPECT_EQ(reply, "still moving");
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].Target, "/second");
  EXPECT_EQ(requests[1].Method, "POST");
  EXPECT_EQ(requests[1].Body, "payload");

  // A single redirect is followed to its target.
  status =
      HttpPostWithCurl(server.Url("/second"), "", lvSSLv3, encoding, status_text, reply, "payload");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(reply, "arrived");
}

TEST(HttpPostWithCurl, ARedirectWithoutLocationIsReturnedAsItIs) {
  TLoopbackHttpServer server([](const TRecordedRequest&) {
    TCannedResponse r;
    r.Status = 301;
    r.Reason = "Moved Permanently";
    r.Body = "nowhere";
    return r;
  });
  std::string encoding, status_text, reply;
  EXPECT_EQ(HttpPostWithCurl(server.Url(), "", lvSSLv3, encoding, status_text, reply, "x"), 301);
  EXPECT_EQ(reply, "nowhere");
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(HttpPostWithCurl, ARefusedConnectionRaisesWithTheSocketError) {
  const std::string url = "http://127.0.0.1:" + std::to_string(test::ClosedLoopbackPort()) + "/";
  std::string encoding, status_text, reply = "stale";
  try {
    HttpPostWithCurl(url, "", lvSSLv3, encoding, status_text, reply, "x");
    FAIL() << "no exception";
  } catch (const ETNLException& e) {
    EXPECT_FALSE(status_text.empty());
    EXPECT_EQ(e.Message, status_text);
    EXPECT_TRUE(reply.empty());
  }
}

TEST(SendSoapHTTPRequest, DecompressesGzipDeflateAndZlibReplies) {
  const std::string text(5000, 'a');
  struct Case {
    std::string Encoding;
    int WindowBits;
  };
  for (const Case& c : {Case{"gzip", 16 + 15}, Case{"deflate", -15}, Case{"deflate", 15},
                        Case{"x-gzip", 16 + 15}}) {
    TLoopbackHttpServer server([&](const TRecordedRequest&) {
      TCannedResponse r = Ok(test::CompressText(text + c.Encoding, c.WindowBits));
      r.Headers.emplace_back("Content-Encoding", c.Encoding);
      return r;
    });
    std::string status_text, reply;
    EXPECT_EQ(SendSoapHTTPRequest(server.Url(), "", lvSSLv3, status_text, reply, "x"), 200);
    EXPECT_EQ(reply, text + c.Encoding) << c.Encoding << " " << c.WindowBits;
  }
}

TEST(SendSoapHTTPRequest, AnUncompressedReplyIsLeftAlone) {
  TLoopbackHttpServer server([](const TRecordedRequest&) { return Ok("plain"); });
  std::string status_text, reply;
  EXPECT_EQ(SendSoapHTTPRequest(server.Url(), "", lvSSLv3, status_text, reply, "x"), 200);
  EXPECT_EQ(reply, "plain");
}

TEST(SendSoapHTTPRequest, ACorruptCompressedReplyRaises) {
  TLoopbackHttpServer server([](const TRecordedRequest&) {
    TCannedResponse r = Ok("not compressed at all");
    r.Headers.emplace_back("Content-Encoding", "gzip");
    return r;
  });
  std::string status_text, reply;
  EXPECT_THROW(SendSoapHTTPRequest(server.Url(), "", lvSSLv3, status_text, reply, "x"),
               ETNLException);
}

TEST(SendSoapHTTPRequest, WithoutAPostFunctionReturnsMinusOne) {
  const THttpPostProc saved = HttpPostImpl;
  HttpPostImpl = nullptr;
  std::string status_text = "old", reply = "old";
  const int status =
      SendSoapHTTPRequest("http://127.0.0.1:1/", "", lvSSLv3, status_text, reply, "x");
  HttpPostImpl = saved;
  EXPECT_EQ(status, -1);
  EXPECT_EQ(status_text, "");
  EXPECT_EQ(reply, "");
}

TEST(SSLVersionFromText, ReadsTheNamesWithoutCase) {
  EXPECT_EQ(SSLVersionFromText("lvsslv2"), lvSSLv2);
  EXPECT_EQ(SSLVersionFromText("LVSSLV23"), lvSSLv23);
  EXPECT_EQ(SSLVersionFromText("lvTLSv1"), lvTLSv1);
  EXPECT_EQ(SSLVersionFromText("lvSSLv3"), lvSSLv3);
  EXPECT_EQ(SSLVersionFromText(""), lvSSLv3);
  EXPECT_EQ(SSLVersionFromText("TLS1.3"), lvSSLv3);
}

}  // namespace
}  // namespace qoro
