// The proxy allow-list, the JSON proxy server and the HTTP request
// forwarder, against a real HTTP server on a loopback port. The allow-list
// comes from a real application INI file in a temporary root directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "host/catalog.h"
#include "host/http_request.h"
#include "host/http_response.h"
#include "host/http_server.h"
#include "loopback_http_server.h"
#include "rpc/proxy_call_slot.h"
#include "rpc/proxy_http_request.h"
#include "rpc/proxy_json_server.h"
#include "rpc/proxy_soap_server.h"
#include "rpc/proxy_targets.h"
#include "runtime/exceptions.h"
#include "test_binding.h"

namespace qoro {
namespace {

using test::TCannedResponse;
using test::TLoopbackHttpServer;
using test::TRecordedRequest;

// The catalog resolves its root directory once, on first use: point it at
// a fresh folder before any test runs.
const std::filesystem::path& RootDirectory() {
  static const std::filesystem::path root = [] {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("qoro_proxy_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    setenv("QORO_ROOT_DIRECTORY", dir.c_str(), 1);
    return dir;
  }();
  return root;
}
const bool kRootReady = !RootDirectory().empty();

// Removes the temporary root when the test program ends.
struct TRootCleanup {
  ~TRootCleanup() {
    std::error_code ignored;
    std::filesystem::remove_all(RootDirectory(), ignored);
  }
} gRootCleanup;

// The test targets run on loopback, which the list refuses unless told.
void WriteProxyTargets(const std::vector<std::string>& lines, bool allow_loopback = true) {
  std::ofstream ini(RootDirectory() / "Qoro.ini", std::ios::trunc);
  ini << "[Configuration]\nSomething=1\n[ProxyTargets]\n";
  if (allow_loopback)
    ini << "AllowLoopback=1\n";
  for (const std::string& line : lines)
    ini << line << "\n";
}

class ProxyTest : public ::testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove(RootDirectory() / "Qoro.ini"); }
};

TEST_F(ProxyTest, TheAllowListComparesSchemeHostAndPort) {
  ASSERT_TRUE(kRootReady);
  const TProxyTargetList list({"http://127.0.0.1:8081/ignored/path", "https://Identity.Example.COM",
                               "http://[::1]:9000", "ftp://files.example.com", "not a url"},
                              true);
  ASSERT_EQ(list.Targets().size(), 3u);
  struct Case {
    std::string Url;
    bool Allowed;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8081/any?x=1", true},
      {"HTTP://127.0.0.1:8081", true},
      {"http://127.0.0.1:8082/", false},
      {"https://127.0.0.1:8081/", false},
      {"http://127.0.0.1/", false},
      {"https://identity.example.com/svc", true},
      {"https://identity.example.com:443/svc", true},
      {"https://identity.example.com:8443/svc", false},
      {"http://identity.example.com/svc", false},
      {"http://[::1]:9000/x", true},
      {"http://127.0.0.1:8081@evil.example.com/", false},
      {"http://evil.example.com/?http://127.0.0.1:8081", false},
      {"ftp://files.example.com/", false},
      {"file:///etc/passwd", false},
      {"", false},
      {"127.0.0.1:8081", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(list.Allows(c.Url), c.Allowed) << c.Url;
  try {
    list.CheckAllowed("http://10.0.0.1/");
    FAIL() << "no exception";
  } catch (const ETNLClientException& e) {
    EXPECT_EQ(e.Message, "Proxy target not allowed: http://10.0.0.1/");
  }
}

TEST_F(ProxyTest, ProxyTargetsReadsTheApplicationIniFile) {
  EXPECT_TRUE(ProxyTargets().Targets().empty());  // no file: nothing is allowed
  WriteProxyTargets({"Local=http://127.0.0.1:8081", "Remote = https://remote.example.com"});
  TProxyTargetList list = ProxyTargets();
  EXPECT_TRUE(list.AllowLoopback());
  EXPECT_EQ(list.Targets().size(), 2u);  // AllowLoopback is not an entry
  EXPECT_TRUE(list.Allows("http://127.0.0.1:8081/x"));
  EXPECT_TRUE(list.Allows("https://remote.example.com/"));
  EXPECT_FALSE(list.Allows("http://remote.example.com/"));
  WriteProxyTargets({"Local=http://127.0.0.1:8081"}, false);
  list = ProxyTargets();
  EXPECT_FALSE(list.AllowLoopback());
  EXPECT_FALSE(list.Allows("http://127.0.0.1:8081/x"));
}

TEST_F(ProxyTest, LoopbackTargetsAreRefusedEvenWhenListedUnlessAllowed) {
  const std::vector<std::string> entries = {
      "http://127.0.0.1:8081", "http://127.8.9.10:8081",
      "http://localhost:8081", "http://api.localhost:8081",
      "http://[::1]:8081",     "http://0.0.0.0:8081",
      "http://[::]:8081",      "http://[::ffff:127.0.0.1]:8081",
      "http://10.1.2.3:8081"};
  const TProxyTargetList strict(entries);
  const TProxyTargetList relaxed(entries, true);
  for (const std::string& url : entries) {
    EXPECT_EQ(strict.Allows(url + "/x"), url == "http://10.1.2.3:8081") << url;
    EXPECT_TRUE(relaxed.Allows(url + "/x")) << url;
  }
  for (const char* host : {"localhost", "LOCALHOST", "a.localhost", "127.0.0.1", "127.255.0.1",
                           "0.0.0.0", "::1", "::", "::ffff:127.0.0.2"}) {
    EXPECT_TRUE(TProxyTargetList::IsLoopbackHost(host)) << host;
  }
  for (const char* host : {"localhost.example.com", "128.0.0.1", "10.0.0.1", "::2",
                           "::ffff:10.0.0.1", "example.com", "notlocalhost"}) {
    EXPECT_FALSE(TProxyTargetList::IsLoopbackHost(host)) << host;
  }
}

TEST_F(ProxyTest, ProxiedCallsCarryTheMarkAndTheProxyBounds) {
  TOutboundSettings settings;
  settings.ConnectTimeout = 3;
  settings.ProxyTimeout = 7;
  settings.MaxReplySize = 1000;
  settings.MaxDecodedReplySize = 2000;
  const THttpCallOptions strict = TProxyTargetList({"http://a.example"}).CallOptions(settings);
  EXPECT_EQ(strict.ConnectTimeoutMs, 3000);
  EXPECT_EQ(strict.TimeoutMs, 7000);
  EXPECT_EQ(strict.MaxReplySize, 1000);
  EXPECT_EQ(strict.MaxDecodedSize, 2000);
  EXPECT_TRUE(strict.RefuseLoopback);
  EXPECT_EQ(strict.ExtraHeaders, std::vector<std::string>{"Via: 1.1 qoro-proxy"});
  ASSERT_TRUE(strict.CheckRedirect);
  EXPECT_NO_THROW(strict.CheckRedirect("http://a.example/", "http://a.example/b"));
  EXPECT_THROW(strict.CheckRedirect("http://a.example/", "http://b.example/"), ETNLClientException);
  EXPECT_FALSE(TProxyTargetList({}, true).CallOptions(settings).RefuseLoopback);
}

TEST_F(ProxyTest, ARequestThatSaysItWasRelayedIsRecognised) {
  for (const char* field : {"HTTP_VIA", "HTTP_FORWARDED", "HTTP_X_FORWARDED_FOR"}) {
    test::TTestBinding binding("cls=json", "");
    binding.Fields[field] = "1.1 relay";
    EXPECT_TRUE(IsRelayedRequest(THttpRequest(binding))) << field;
  }
  test::TTestBinding direct("cls=json", "");
  EXPECT_FALSE(IsRelayedRequest(THttpRequest(direct)));
}

struct TAnswer {
  std::string Body;
  std::string ContentType;
  std::string ErrorCode;
};

TAnswer RunJSONProxy(const std::string& service_url, const std::string& body) {
  test::TTestBinding binding(
      "cls=jpxy&SSLVersion=lvTLSv1&ServiceURL=" + encodeURIComponent(service_url), body);
  THttpRequest request(binding);
  THttpResponse response(binding);
  {
    std::unique_ptr<THttpServer> server = CreateHttpServer<TJSONProxyServer>(request, response);
    auto* proxy = static_cast<TJSONProxyServer*>(server.get());
    EXPECT_EQ(proxy->ServiceURL, service_url);
    EXPECT_EQ(proxy->SSLVersion, lvTLSv1);
    server->ProcessRequest();
  }
  TAnswer answer;
  answer.Body = response.GetAsText();
  answer.ContentType = response.ContentType;
  answer.ErrorCode = response.GetHeader("ErrorCode");
  return answer;
}

TEST_F(ProxyTest, TheJSONProxyForwardsToAListedTarget) {
  TLoopbackHttpServer target([](const TRecordedRequest& request) {
    TCannedResponse r;
    r.Body = "{\"echo\":" + request.Body + "}";
    return r;
  });
  WriteProxyTargets({"Target=" + target.Url()});
  const TAnswer answer = RunJSONProxy(target.Url("/json?x=1"), "{\"a\":1}");
  EXPECT_EQ(answer.Body, "{\"echo\":{\"a\":1}}\r");
  EXPECT_EQ(answer.ContentType, "text/plain");
  EXPECT_EQ(answer.ErrorCode, "");
  const auto requests = target.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Target, "/json?x=1");
  EXPECT_EQ(requests[0].Body, "{\"a\":1}");
  std::string action;
  EXPECT_TRUE(requests[0].Header("SOAPAction", action));
  EXPECT_EQ(action, "\"\"");
}

TEST_F(ProxyTest, TheJSONProxyChecksARedirectLikeItsFirstTarget) {
  TLoopbackHttpServer unlisted([](const TRecordedRequest&) { return TCannedResponse(); });
  TLoopbackHttpServer listed([](const TRecordedRequest& request) {
    TCannedResponse r;
    r.Body = "{\"reached\":\"" + request.Target + "\"}";
    return r;
  });
  TLoopbackHttpServer target([&](const TRecordedRequest& request) {
    TCannedResponse r;
    r.Status = 302;
    r.Reason = "Found";
    r.Headers.emplace_back(
        "Location", request.Target == "/to-listed" ? listed.Url("/ok") : unlisted.Url("/json"));
    return r;
  });
  WriteProxyTargets({"Target=" + target.Url(), "Listed=" + listed.Url()});
  TAnswer answer = RunJSONProxy(target.Url("/to-unlisted"), "{\"secret\":1}");
  EXPECT_EQ(answer.Body, "{\"__jsonerror__\":\"Proxy target not allowed: http:\\/\\/127.0.0.1:" +
                             std::to_string(unlisted.Port()) +
                             "\\/json\", \"__errorcode__\":\"-1\"}\r");
  EXPECT_TRUE(unlisted.Requests().empty());

  answer = RunJSONProxy(target.Url("/to-listed"), "{}");
  EXPECT_EQ(answer.Body, "{\"reached\":\"/ok\"}\r");
  std::string via;
  ASSERT_EQ(listed.Requests().size(), 1u);
  EXPECT_TRUE(listed.Requests()[0].Header("Via", via));
  EXPECT_EQ(via, "1.1 qoro-proxy");
}

TEST_F(ProxyTest, ProxiedCallsBeyondTheirShareAreRefusedWith503) {
  TLoopbackHttpServer target([](const TRecordedRequest&) {
    TCannedResponse r;
    r.Body = "{}";
    return r;
  });
  WriteProxyTargets({"Target=" + target.Url()});
  const std::int32_t saved = Catalog().Outbound.MaxProxyCalls;
  Catalog().Outbound.MaxProxyCalls = 2;
  {
    // Two calls in progress (held here) take the whole share.
    test::TTestBinding held_binding("", "");
    THttpResponse held_response(held_binding);
    TProxyCallSlot first(held_response);
    TProxyCallSlot second(held_response);
    EXPECT_EQ(TProxyCallSlot::InProgress(), 2);

    test::TTestBinding binding("cls=jpxy&ServiceURL=" + encodeURIComponent(target.Url()), "{}");
    THttpRequest request(binding);
    THttpResponse response(binding);
    CreateHttpServer<TJSONProxyServer>(request, response)->ProcessRequest();
    EXPECT_EQ(binding.Status, 503);
    EXPECT_EQ(response.GetAsText(),
              "{\"__jsonerror__\":\"Server busy: 2 proxied calls in progress, try again later\", "
              "\"__errorcode__\":\"503\"}\r");
    EXPECT_TRUE(target.Requests().empty());
    EXPECT_EQ(TProxyCallSlot::InProgress(), 2);
  }
  EXPECT_EQ(TProxyCallSlot::InProgress(), 0);
  const TAnswer answer = RunJSONProxy(target.Url(), "{}");
  EXPECT_EQ(answer.Body, "{}\r");
  Catalog().Outbound.MaxProxyCalls = saved;
}

TEST_F(ProxyTest, TheJSONProxyRefusesAnUnlistedTarget) {
  TLoopbackHttpServer target([](const TRecordedRequest&) { return TCannedResponse(); });
  TLoopbackHttpServer listed([](const TRecordedRequest&) { return TCannedResponse(); });
  WriteProxyTargets({"Other=" + listed.Url()});
  const TAnswer answer = RunJSONProxy(target.Url("/json"), "{}");
  EXPECT_EQ(answer.Body, "{\"__jsonerror__\":\"Proxy target not allowed: http:\\/\\/127.0.0.1:" +
                             std::to_string(target.Port()) +
                             "\\/json\", \"__errorcode__\":\"-1\"}\r");
  EXPECT_EQ(answer.ErrorCode, " -1");
  EXPECT_TRUE(target.Requests().empty());
}

TEST_F(ProxyTest, TheJSONProxyReportsATargetsErrorStatus) {
  TLoopbackHttpServer target([](const TRecordedRequest&) {
    TCannedResponse r;
    r.Status = 500;
    r.Reason = "Internal Server Error";
    r.Body = "boom";
    return r;
  });
  WriteProxyTargets({"Target=" + target.Url()});
  const TAnswer answer = RunJSONProxy(target.Url("/json"), "{}");
  EXPECT_EQ(answer.Body,
            "{\"__jsonerror__\":\"JSON: Error (500 Internal Server Error).\", "
            "\"__errorcode__\":\"-1\"}\r");
}

TEST(ServerClasses, TheServersAreRegisteredForTheirKinds) {
  RegisterJSONServerClass();
  RegisterSoapProxyServerClass();
  EXPECT_EQ(RegisteredHttpServerClass(rkJSON), &CreateHttpServer<TJSONServer>);
  EXPECT_EQ(RegisteredHttpServerClass(rkJSONProxy), &CreateHttpServer<TJSONProxyServer>);
  EXPECT_EQ(RegisteredHttpServerClass(rkSoapProxy), &CreateHttpServer<TSoapProxyServer>);
}

TAnswer RunSoapProxy(const std::string& service_url, const std::string& body) {
  test::TTestBinding binding(
      "cls=spxy&soapaction=urn%3AGetInfo&ServiceURL=" + encodeURIComponent(service_url), body);
  THttpRequest request(binding);
  THttpResponse response(binding);
  {
    std::unique_ptr<THttpServer> server = CreateHttpServer<TSoapProxyServer>(request, response);
    server->ProcessRequest();
  }
  TAnswer answer;
  answer.Body = response.GetAsText();
  answer.ContentType = response.ContentType;
  return answer;
}

const char kEnvelope[] =
    "<?xml version=\"1.0\"?><Envelope><Body><GetInfo><Name>x</Name></GetInfo></Body></Envelope>";

TEST_F(ProxyTest, TheSoapProxyForwardsToAListedTarget) {
  TLoopbackHttpServer target([](const TRecordedRequest&) {
    TCannedResponse r;
    r.Body = "<?xml version=\"1.0\"?><reply/>";
    return r;
  });
  WriteProxyTargets({"Target=" + target.Url()});
  const TAnswer answer = RunSoapProxy(target.Url("/soap"), kEnvelope);
  EXPECT_EQ(answer.Body, "<?xml version=\"1.0\"?><reply/>\r");
  EXPECT_EQ(answer.ContentType, "text/xml");
  const auto requests = target.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Body, kEnvelope);
  std::string action;
  EXPECT_TRUE(requests[0].Header("SOAPAction", action));
  EXPECT_EQ(action, "urn:GetInfo");
}

TEST_F(ProxyTest, TheSoapProxyAnswersRefusalsAndErrorsWithAFault) {
  TLoopbackHttpServer target([](const TRecordedRequest&) {
    TCannedResponse r;
    r.Status = 503;
    r.Reason = "Service Unavailable";
    return r;
  });
  WriteProxyTargets({});
  TAnswer answer = RunSoapProxy(target.Url("/soap"), kEnvelope);
  EXPECT_TRUE(target.Requests().empty());
  EXPECT_NE(answer.Body.find("<SOAP-ENV:FaultCode>soap:Server</SOAP-ENV:FaultCode>"),
            std::string::npos)
      << answer.Body;
  EXPECT_NE(answer.Body.find("Proxy target not allowed: " + target.Url("/soap")),
            std::string::npos);

  WriteProxyTargets({"Target=" + target.Url()});
  answer = RunSoapProxy(target.Url("/soap"), kEnvelope);
  EXPECT_NE(answer.Body.find("<SOAP-ENV:FaultString>SOAP: Error (503 Service Unavailable)."
                             "</SOAP-ENV:FaultString>"),
            std::string::npos)
      << answer.Body;
}

TEST(ProxyHttpRequest, BuildForwardQueryRebuildsTheQuery) {
  struct Case {
    std::string Query;
    bool Debug;
    std::string Expected;
  };
  const Case cases[] = {
      {"ServiceURL=host%3A81&cls=cpxy&a=b%20c", false, "?cls=code&a=b%20c"},
      {"a=1&servicEURL=x", true, "?a=1&cls=code&dbg=true"},
      {"\"q=x&y\"&b=\"\"\"\"", false, "?q=x%26y&b=%22&cls=code"},
      {"", false, "?cls=code"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TProxyHttpRequest::BuildForwardQuery(c.Query, "code", c.Debug), c.Expected)
        << c.Query;
  }
}

TEST_F(ProxyTest, TheForwarderSendsTheRequestOnToAListedPlexa) {
  const std::string compressed = test::CompressText("<html>page</html>", 16 + 15);
  TLoopbackHttpServer target([&](const TRecordedRequest&) {
    TCannedResponse r;
    r.Body = compressed;
    r.Headers.emplace_back("Content-Encoding", "gzip");
    return r;
  });
  WriteProxyTargets({"Plexa=" + target.Url()});
  test::TTestBinding binding(
      "ServiceURL=127.0.0.1%3A" + std::to_string(target.Port()) + "&cls=cpxy&a=b%20c", "", "GET");
  binding.Url = "/folder/page.html";
  THttpRequest request(binding);
  THttpResponse response(binding);
  THttpServer server(request, response);
  TProxyHttpRequest forwarder;
  forwarder.Run(server, "code", "GET", "");
  const auto requests = target.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Method, "GET");
  EXPECT_EQ(requests[0].Target, "/" + request.UrlFileName() + "?cls=code&a=b%20c");
  EXPECT_EQ(response.GetAsText(), compressed.substr(0, compressed.find('\0')));
  EXPECT_EQ(response.Position, static_cast<std::int32_t>(compressed.size()));
  EXPECT_TRUE(response.BlockCompression);
  EXPECT_EQ(response.GetHeader("Content-Encoding"), " gzip");
}

TEST_F(ProxyTest, TheForwarderRefusesUnlistedTargetsAndReportsFailures) {
  WriteProxyTargets({});
  test::TTestBinding binding("ServiceURL=169.254.169.254&cls=cpxy", "", "GET");
  THttpRequest request(binding);
  THttpResponse response(binding);
  THttpServer server(request, response);
  TProxyHttpRequest forwarder;
  EXPECT_THROW(forwarder.Run(server, "code", "GET", ""), ETNLClientException);

  const std::string closed =
      "http://127.0.0.1:" + std::to_string(test::ClosedLoopbackPort()) + "/x";
  try {
    forwarder.SendRequest(request, closed, "POST", response, "body");
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, "HttpProxy: Error (0).");
  }
}

}  // namespace
}  // namespace qoro
