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

// A content encoding and the zlib window bits that produce it.
struct Case {
  // Sent unchanged as the Content-Encoding header of the canned reply, so it is the name the
  // client has to recognise.
  std::string Encoding;
  // In zlib's convention 15 writes a zlib wrapper, -15 writes raw deflate with no wrapper, and 16
  // + 15 writes a gzip wrapper.
  int WindowBits;
};

// Sets only the body. Status and reason stay at the defaults of TCannedResponse, which the first
// test sees arrive as 200 and "OK".
TCannedResponse Ok(const std::string& body) {
  TCannedResponse r;
  r.Body = body;
  return r;
}

TEST(HttpPostWithCurl, SendsTheSoapHeadersAndBody) {
  TLoopbackHttpServer server([](const TRecordedRequest&) { return Ok("<reply/>"); });
  // Hides the namespace-level Case inside this test; the two structs are unrelated.
  struct Case {
    std::string Action;
    std::string Expected;
  };
  // An empty action must still produce a SOAPAction header, holding just a pair of quotes. Other
  // actions go out as given: urn:Login gains no quotes and an already quoted one is not quoted
  // twice.
  for (const Case& c :
       {Case{"", "\"\""}, Case{"urn:Login", "urn:Login"}, Case{"\"quoted\"", "\"quoted\""}}) {
    std::string encoding, status_text, reply;
    const int status = HttpPostWithCurl(server.Url("/svc"), c.Action, lvTLSv1, encoding,
                                        status_text, reply, "<request/>");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(status_text, "OK");
    EXPECT_EQ(reply, "<reply/>");
    // The reply has no Content-Encoding header, which the caller sees as an empty string.
    EXPECT_EQ(encoding, "");
    // One server serves the whole loop, so the last recorded request is the one this pass sent.
    const TRecordedRequest sent = server.Requests().back();
    std::string value;
    EXPECT_EQ(sent.Method, "POST");
    EXPECT_EQ(sent.Target, "/svc");
    EXPECT_EQ(sent.Body, "<request/>");
    // Stops the test when the header is missing. Going on would compare a value that the lookup
    // never filled in.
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
      // A body on the redirect itself lets the test tell that this very reply reached the caller.
      r.Body = "still moving";
    } else {
      r.Body = "arrived";
    }
    return r;
  });
  std::string encoding, status_text, reply;
  int status =
      HttpPostWithCurl(server.Url("/first"), "", lvSSLv3, encoding, status_text, reply, "payload");
  // The hop from /first to /second uses up the single redirect. The 307 from /second is then
  // handed back as an ordinary result, with its own reason and body, and does not raise.
  EXPECT_EQ(status, 307);
  EXPECT_EQ(status_text, "Temporary Redirect");
  EXPECT_EQ(reply, "still moving");
  auto requests = server.Requests();
  // Two requests prove that /third was never asked for.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].Target, "/second");
  // Many clients turn a POST into a GET on a 302. Here the method and the body must both survive
  // the hop, or the SOAP call would arrive empty.
  EXPECT_EQ(requests[1].Method, "POST");
  EXPECT_EQ(requests[1].Body, "payload");

  // A single redirect is followed to its target.
  status =
      HttpPostWithCurl(server.Url("/second"), "", lvSSLv3, encoding, status_text, reply, "payload");
  // The output strings still hold the previous result at the call, so this also shows that they
  // are replaced and not appended to.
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
  // With no target to go to, the client must not try again: the one request is the original.
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(HttpPostWithCurl, ARefusedConnectionRaisesWithTheSocketError) {
  const std::string url = "http://127.0.0.1:" + std::to_string(test::ClosedLoopbackPort()) + "/";
  // The old text in reply lets the check below prove that a failed call clears it.
  std::string encoding, status_text, reply = "stale";
  try {
    HttpPostWithCurl(url, "", lvSSLv3, encoding, status_text, reply, "x");
    FAIL() << "no exception";
  } catch (const ETNLException& e) {
    EXPECT_FALSE(status_text.empty());
    // The text is compared with status_text and not with a fixed wording, because the message for
    // a refused connection depends on the platform.
    EXPECT_EQ(e.Message, status_text);
    EXPECT_TRUE(reply.empty());
  }
}

TEST(HttpPostWithCurl, ARedirectElsewhereIsFollowedOnlyWhereTheOptionsAllow) {
  // Declared before origin, whose handler refers to it, so it is destroyed after origin. Both
  // servers are on loopback and differ only in their port, which is enough to make them different
  // origins.
  TLoopbackHttpServer elsewhere([](const TRecordedRequest&) { return Ok("elsewhere"); });
  TLoopbackHttpServer origin([&](const TRecordedRequest& request) {
    TCannedResponse r;
    r.Status = 307;
    r.Reason = "Temporary Redirect";
    // /here gets a relative target on the same server, while any other path gets an absolute URL
    // on the other server.
    r.Headers.emplace_back("Location", request.Target == "/here" ? "/landed" : elsewhere.Url("/x"));
    if (request.Target == "/landed") {
      // Replaces the whole prepared reply, Location header included, so the chain ends here with a
      // 200.
      r = Ok("landed");
    }
    return r;
  });
  std::string encoding, status_text, reply;
  // By default only the same scheme, host and port: the body (which may
  // carry credentials) is not posted to another server.
  EXPECT_EQ(HttpPostWithCurl(origin.Url("/here"), "", lvSSLv3, encoding, status_text, reply, "b"),
            200);
  EXPECT_EQ(reply, "landed");
  try {
    HttpPostWithCurl(origin.Url("/away"), "", lvSSLv3, encoding, status_text, reply, "secret");
    FAIL() << "no exception";
  } catch (const ETNLException& e) {
    EXPECT_EQ(e.Message, "Redirect not allowed: " + elsewhere.Url("/x"));
    // A refused redirect reports the same text twice, in the exception and in status_text.
    EXPECT_EQ(status_text, e.Message);
  }
  // The refusal has to come before a connection is used: no request, and so no body, reached the
  // second server.
  EXPECT_TRUE(elsewhere.Requests().empty());

  // A rule of the caller's decides instead.
  THttpCallOptions options;
  std::vector<std::string> asked;
  // The rule returns nothing. Returning normally allows the redirect, and raising refuses it.
  options.CheckRedirect = [&asked](const std::string& from, const std::string& to) {
    asked.push_back(from + " -> " + to);
  };
  EXPECT_EQ(HttpPostWithCurl(origin.Url("/away"), "", lvSSLv3, encoding, status_text, reply,
                             "secret", options),
            200);
  EXPECT_EQ(reply, "elsewhere");
  // The rule was asked once for the one hop, and both arguments were absolute URLs.
  EXPECT_EQ(asked, std::vector<std::string>{origin.Url("/away") + " -> " + elsewhere.Url("/x")});
  options.CheckRedirect = [](const std::string&, const std::string& to) {
    RaiseClientError("Proxy target not allowed: " + to, -1, llWarn);
  };
  // The exception raised by the rule reaches the caller with its own type, so a rule can choose
  // how its refusal is reported.
  EXPECT_THROW(HttpPostWithCurl(origin.Url("/away"), "", lvSSLv3, encoding, status_text, reply,
                                "secret", options),
               ETNLClientException);
  // The one request is from the call that the earlier rule allowed; the refused call added none.
  EXPECT_EQ(elsewhere.Requests().size(), 1u);
}

TEST(CheckRedirectAllowed, SameOriginByDefaultAndNeverFromHttpsToHttp) {
  struct Case {
    std::string From;
    std::string To;
    bool Allowed;
  };
  // Scheme, host and port must match, with the host compared without case and a missing port taken
  // as the scheme's default, 80 or 443. Path and query do not count. Even http to https on the
  // same host is refused, since the scheme differs, and so is a target that is not a URL.
  const Case cases[] = {
      {"http://a.example/svc", "http://a.example/other?x=1", true},
      {"http://a.example/svc", "http://A.EXAMPLE:80/other", true},
      {"https://a.example/svc", "https://a.example:443/v2", true},
      {"http://a.example/svc", "http://a.example:8080/svc", false},
      {"http://a.example/svc", "http://b.example/svc", false},
      {"http://a.example/svc", "https://a.example/svc", false},
      {"https://a.example/svc", "http://a.example/svc", false},
      {"http://a.example/svc", "ftp://a.example/svc", false},
      {"http://a.example/svc", "not a url", false},
  };
  for (const Case& c : cases) {
    // The function reports a refusal only by raising, so reaching the end of the try block means
    // allowed.
    bool allowed = true;
    try {
      CheckRedirectAllowed(c.From, c.To, THttpCallOptions());
    } catch (const ETNLException& e) {
      allowed = false;
      EXPECT_EQ(e.Message, "Redirect not allowed: " + c.To);
    }
    EXPECT_EQ(allowed, c.Allowed) << c.From << " -> " << c.To;
  }
  // A caller's rule is not asked about https -> http: that is never
  // followed.
  THttpCallOptions anything;
  // Never raises, so it approves whatever it is asked about. The pair of checks below shows where
  // that approval counts and where it does not.
  anything.CheckRedirect = [](const std::string&, const std::string&) {};
  EXPECT_NO_THROW(CheckRedirectAllowed("http://a.example/", "http://b.example/", anything));
  EXPECT_THROW(CheckRedirectAllowed("https://a.example/", "http://a.example/", anything),
               ETNLException);
}

TEST(HttpPostWithCurl, RepliesPastTheBoundRaiseWithOrWithoutALength) {
  // With a length the client could refuse early. Without one it has to count the bytes as they
  // arrive, so both ways need a test.
  for (const bool send_length : {true, false}) {
    TLoopbackHttpServer server([&](const TRecordedRequest&) {
      TCannedResponse r = Ok(std::string(300000, 'r'));
      r.SendLength = send_length;
      return r;
    });
    THttpCallOptions options;
    // The 300000-byte reply is three times this bound.
    options.MaxReplySize = 100000;
    std::string encoding, status_text, reply;
    try {
      HttpPostWithCurl(server.Url(), "", lvSSLv3, encoding, status_text, reply, "x", options);
      FAIL() << "no exception";
    } catch (const ETNLException& e) {
      EXPECT_EQ(e.Message, "The reply from " + server.Url() + " is larger than 100000 bytes")
          << send_length;
      // No partial body may be left for the caller to mistake for a complete reply.
      EXPECT_TRUE(reply.empty());
    }
    options.MaxReplySize = 300000;  // a reply of exactly the bound is whole
    EXPECT_EQ(
        HttpPostWithCurl(server.Url(), "", lvSSLv3, encoding, status_text, reply, "x", options),
        200);
    EXPECT_EQ(reply.size(), 300000u);
  }
}

TEST(HttpPostWithCurl, APeerThatNeverAnswersTimesOut) {
  test::TSilentLoopbackPort silent;
  THttpCallOptions options;
  // Keeps the test short; the peer accepts no exchange, so only this limit ends the call.
  options.TimeoutMs = 300;
  std::string encoding, status_text, reply;
  try {
    HttpPostWithCurl(silent.Url(), "", lvSSLv3, encoding, status_text, reply, "x", options);
    FAIL() << "no exception";
  } catch (const ETNLException& e) {
    // Looks for the phrase alone, leaving the rest of the wording free to change.
    EXPECT_NE(e.Message.find("timed out"), std::string::npos) << e.Message;
  }
}

TEST(PerformHttpRequest, LoopbackAddressesAreRefusedWhenAskedWhateverTheName) {
  TLoopbackHttpServer server([](const TRecordedRequest&) { return Ok("local"); });
  THttpCallOptions options;
  options.RefuseLoopback = true;
  options.ExtraHeaders = {"Via: 1.1 test"};
  const std::string port = std::to_string(server.Port());
  // Four spellings that all lead to loopback: 127 * 2^24 + 1 is 2130706433, the same address as
  // one decimal number, and the last is its IPv4-mapped IPv6 form. Comparing the host text with a
  // fixed name would not catch them all.
  for (const std::string& url :
       {server.Url(), "http://localhost:" + port + "/", "http://2130706433:" + port + "/",
        "http://[::ffff:127.0.0.1]:" + port + "/"}) {
    THttpTransfer result;
    // This function returns false and fills Error where HttpPostWithCurl raises.
    EXPECT_FALSE(PerformHttpRequest("GET", url, {}, "", result, options)) << url;
    EXPECT_EQ(result.Error, "Connection to a loopback address refused: " + url);
  }
  EXPECT_TRUE(server.Requests().empty());
  options.RefuseLoopback = false;
  THttpTransfer result;
  // Headers come from two places, the argument and options.ExtraHeaders, and the checks below
  // expect both in the one request.
  ASSERT_TRUE(PerformHttpRequest("GET", server.Url(), {"X-One: 1"}, "", result, options));
  EXPECT_EQ(result.Body, "local");
  std::string value;
  ASSERT_TRUE(server.Requests().back().Header("Via", value));
  EXPECT_EQ(value, "1.1 test");
  EXPECT_TRUE(server.Requests().back().Header("X-One", value));
}

TEST(PerformHttpRequest, HeaderLinesWithControlCharactersAreRefusedUnsent) {
  TLoopbackHttpServer server([](const TRecordedRequest&) { return Ok("sent"); });
  const struct {
    std::vector<std::string> Headers;
    std::vector<std::string> Extra;
    std::string Name;
  } cases[] = {
      {{"SOAPAction: Foo\r\nX-Injected: yes"}, {}, "SOAPAction"},
      {{"X-A: 1", "X-B: line\nbreak"}, {}, "X-B"},
      {{"X-Nul: a" + std::string(1, '\0') + "b"}, {}, "X-Nul"},
      {{"X-Esc: \x1b[0m"}, {}, "X-Esc"},
      {{"X-Del: \x7f"}, {}, "X-Del"},
      {{}, {"Via: 1.1 x\r\nX-Injected: yes"}, "Via"},
      {{"Bad\rName: x"}, {}, "Bad"},
  };
  for (const auto& c : cases) {
    THttpCallOptions options;
    options.ExtraHeaders = c.Extra;
    THttpTransfer result;
    EXPECT_FALSE(PerformHttpRequest("POST", server.Url(), c.Headers, "body", result, options))
        << c.Name;
    EXPECT_EQ(result.Error, "The request header '" + c.Name +
                                "' holds a control character; the request was "
                                "not sent");
  }
  EXPECT_TRUE(server.Requests().empty());
  // Through the SOAP post the refusal raises, and nothing reaches the peer.
  std::string encoding, status_text, reply;
  EXPECT_THROW(HttpPostWithCurl(server.Url(), "Foo\r\nX-Injected: yes", lvTLSv1, encoding,
                                status_text, reply, "<r/>"),
               ETNLException);
  EXPECT_EQ(status_text,
            "The request header 'SOAPAction' holds a control character; the request was not sent");
  EXPECT_TRUE(server.Requests().empty());
  // A tab is a value's character.
  THttpTransfer result;
  ASSERT_TRUE(PerformHttpRequest("GET", server.Url(), {"X-Tab: a\tb"}, "", result));
  std::string value;
  ASSERT_TRUE(server.Requests().back().Header("X-Tab", value));
  EXPECT_EQ(value, "a\tb");
}

TEST(SendSoapHTTPRequest, DecompressesGzipDeflateAndZlibReplies) {
  const std::string text(5000, 'a');
  // The name deflate is used in practice for both raw deflate and the zlib format, so the client
  // must accept either under that name.
  for (const Case& c : {Case{"gzip", 16 + 15}, Case{"deflate", -15}, Case{"deflate", 15},
                        Case{"x-gzip", 16 + 15}}) {
    TLoopbackHttpServer server([&](const TRecordedRequest&) {
      // Adding the encoding name gives a different plain text per name, so a wrong or left-over
      // body would not match.
      TCannedResponse r = Ok(test::CompressText(text + c.Encoding, c.WindowBits));
      r.Headers.emplace_back("Content-Encoding", c.Encoding);
      return r;
    });
    std::string status_text, reply;
    EXPECT_EQ(SendSoapHTTPRequest(server.Url(), "", lvSSLv3, status_text, reply, "x"), 200);
    EXPECT_EQ(reply, text + c.Encoding) << c.Encoding << " " << c.WindowBits;
  }
}

TEST(SendSoapHTTPRequest, ADecompressedReplyPastItsBoundRaises) {
  // A small reply that inflates far beyond its own size.
  const std::string text(4 << 20, 'a');
  for (const Case& c : {Case{"gzip", 16 + 15}, Case{"deflate", -15}, Case{"deflate", 15}}) {
    TLoopbackHttpServer server([&](const TRecordedRequest&) {
      TCannedResponse r = Ok(test::CompressText(text, c.WindowBits));
      r.Headers.emplace_back("Content-Encoding", c.Encoding);
      return r;
    });
    THttpCallOptions options;
    // One byte less than the text needs, which gives the 4194303 in the expected message. The
    // bound applies to the decompressed size, apart from MaxReplySize.
    options.MaxDecodedSize = (4 << 20) - 1;
    std::string status_text, reply;
    try {
      SendSoapHTTPRequest(server.Url(), "", lvSSLv3, status_text, reply, "x", options);
      FAIL() << "no exception";
    } catch (const ETNLException& e) {
      EXPECT_EQ(e.Message,
                "The decompressed reply from " + server.Url() + " is larger than 4194303 bytes")
          << c.Encoding << " " << c.WindowBits;
    }
    // The bound is inclusive: a text of exactly this size passes whole.
    options.MaxDecodedSize = 4 << 20;
    EXPECT_EQ(SendSoapHTTPRequest(server.Url(), "", lvSSLv3, status_text, reply, "x", options),
              200);
    EXPECT_EQ(reply.size(), text.size());
  }
}

TEST(SendSoapHTTPRequest, AnUncompressedReplyIsLeftAlone) {
  TLoopbackHttpServer server([](const TRecordedRequest&) { return Ok("plain"); });
  std::string status_text, reply;
  // Without a Content-Encoding header the body must not go through a decompressor, which would
  // fail on plain text.
  EXPECT_EQ(SendSoapHTTPRequest(server.Url(), "", lvSSLv3, status_text, reply, "x"), 200);
  EXPECT_EQ(reply, "plain");
}

TEST(SendSoapHTTPRequest, ACorruptCompressedReplyRaises) {
  TLoopbackHttpServer server([](const TRecordedRequest&) {
    TCannedResponse r = Ok("not compressed at all");
    // The header promises gzip but the bytes are plain text, so decompression has to fail.
    // Returning the raw bytes would hide the damage from the caller.
    r.Headers.emplace_back("Content-Encoding", "gzip");
    return r;
  });
  std::string status_text, reply;
  EXPECT_THROW(SendSoapHTTPRequest(server.Url(), "", lvSSLv3, status_text, reply, "x"),
               ETNLException);
}

TEST(SendSoapHTTPRequest, WithoutAPostFunctionReturnsMinusOne) {
  // HttpPostImpl is shared by the whole program. It is put back right after the call, before the
  // checks, so that later tests can post again.
  const THttpPostProc saved = HttpPostImpl;
  HttpPostImpl = nullptr;
  // Both strings start non-empty to show that they are cleared even when nothing is posted.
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
  // Empty text and unknown names fall back to lvSSLv3 and do not raise.
  EXPECT_EQ(SSLVersionFromText(""), lvSSLv3);
  EXPECT_EQ(SSLVersionFromText("TLS1.3"), lvSSLv3);
}

}  // namespace
}  // namespace qoro
