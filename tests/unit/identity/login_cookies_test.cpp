/*
 * Checks three layers of the login page support: splitting a Cookie header into pairs and
 * comparing them, escaping text for use inside a script, and the page header that puts both to
 * work. The header tests run the registered procedure on a fake request, while a loopback server
 * plays the identity service and answers by SOAP action. Values set in the fixture travel through
 * XML to the client and come back as script text, which the tests compare. The fixture's strings
 * must be set before the header is requested, because the server reads them while answering.
 */
#include "identity/login_cookies.h"

#include <gtest/gtest.h>

#include <string>

#include "../host/fake_ecb.h"
#include "../rpc/loopback_http_server.h"
#include "host/http_request.h"
#include "host/http_response.h"
#include "host/http_server.h"
#include "host/server_implementation.h"
#include "identity/identity_proxy.h"
#include "identity/identity_settings.h"
#include "identity/remote_client.h"

namespace qoro {
namespace {

using test::TCannedResponse;
using test::TFakeECB;
using test::TLoopbackHttpServer;
using test::TRecordedRequest;

// The last pair has no semicolon after it, so a parser that stores a pair only on reaching a
// separator would lose "false".
TEST(LoginCookiesTest, ParseCookiesKeepsEveryValueIncludingTheLast) {
  auto cookies = ParseCookies("aKVT_RID_2=TRUE; aKVT_UID_2=ann; aKVT_USO_2=false");
  ASSERT_EQ(cookies.size(), 3u);
  EXPECT_EQ(cookies[0].first, "aKVT_RID_2");
  EXPECT_EQ(cookies[1].second, "ann");
  EXPECT_EQ(cookies[2].second, "false");
}

// Names and values both compare without regard to case. An empty expected value matches an empty
// cookie and also a missing one, while a non-empty value needs the cookie to be there.
TEST(LoginCookiesTest, CookieHasValueCases) {
  auto cookies = ParseCookies("RID=True; USO=; UID=ann");
  struct Case {
    const char* name;
    const char* value;
    bool expected;
  };
  for (const Case& c :
       {Case{"rid", "true", true}, Case{"RID", "false", false}, Case{"USO", "", true},
        Case{"missing", "", true}, Case{"missing", "true", false}, Case{"UID", "ANN", true}}) {
    EXPECT_EQ(CookieHasValue(cookies, c.name, c.value), c.expected) << c.name << "=" << c.value;
  }
}

// ScriptSafeJSON gets finished JSON, so it leaves the quotes alone and rewrites only characters
// that matter to HTML or to script line ends. JavaScriptStringContent gets raw text and must also
// escape quotes, backslashes and control characters.
TEST(ScriptEscapingTest, NothingCanEndTheScriptOrTheString) {
  const std::string separators = "\xE2\x80\xA8|\xE2\x80\xA9";
  EXPECT_EQ(ScriptSafeJSON("{\"a\":\"</script><!--&\"}"),
            "{\"a\":\"\\u003c/script\\u003e\\u003c!--\\u0026\"}");
  EXPECT_EQ(ScriptSafeJSON("[\"" + separators + "\"]"), "[\"\\u2028|\\u2029\"]");
  EXPECT_EQ(JavaScriptStringContent("a\"b'c\\d</script>\r\n\x01" + separators),
            "a\\\"b\\'c\\\\d\\u003c/script\\u003e\\u000d\\u000a\\u0001\\u2028|\\u2029");
  // UTF-8 bytes above 0x7F are negative where char is signed, so a plain "less than 0x20" test
  // would wrongly escape them.
  EXPECT_EQ(JavaScriptStringContent("ünïcödé.example"), "ünïcödé.example");
}

// A page request against a stand-in identity service whose answers carry
// text meant to break out of the page header's scripts.
class PrintHTMLHeaderTest : public ::testing::Test {
 protected:
  // The caches are process-wide, so they are switched off to make each test see its own server's
  // answers. The server has to be running before its address can be set.
  void SetUp() override {
    for (auto* setting :
         {&cSessionCacheEnabled, &cUserCacheEnabled, &cOrgCacheEnabled, &cSpaceCacheEnabled}) {
      *setting = false;
    }
    SetRemoteISClientClass();
    FServer = std::make_unique<TLoopbackHttpServer>(
        [this](const TRecordedRequest& request) { return Answer(request); });
    SetIdentityServiceURL(FServer->Url("/?cls=soap"));
  }

  // The page header written for a request with these Host and Cookie
  // headers, through the registered procedure.
  std::string Header(const std::string& host, const std::string& cookies) {
    TFakeECB ecb("GET", "/", "");
    ecb.Variables["HTTP_HOST"] = host;
    ecb.Variables["HTTP_COOKIE"] = cookies;
    TISAPIServerImplementation binding(&ecb.Block);
    THttpRequest request(binding);
    THttpResponse response(binding);
    THttpServer server(request, response);
    // The server is built from the response, so the link back can only be set afterwards, and it
    // must be in place before the procedures run.
    response.HTTPServer = &server;
    CallRegisteredPrintHTMLHeaderProcs(response);
    return response.GetAsText();
  }

  static std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
      ++count;
    return count;
  }

  std::string CookieBase = "Q";
  std::string FullName;

 private:
  TCannedResponse Answer(const TRecordedRequest& request) {
    std::string action;
    request.Header("SOAPAction", action);
    std::string content;
    if (action == "GetSpaceByDomain") {
      // The cookie base is the second entry of a comma-separated list, so the client has to find
      // it by name.
      content = "<Space><SpaceID>S1</SpaceID><Parameters>x=1,CookieBase=" + Escape(CookieBase) +
                "</Parameters></Space>";
    } else if (action == "GetSessionInfo") {
      content = "<LoginResult><SessionId>S-1</SessionId><User><UserId>U1</UserId><FullName>" +
                Escape(FullName) + "</FullName></User></LoginResult>";
    }
    TCannedResponse response;
    response.Headers.emplace_back("Content-Type", "text/xml; charset=utf-8");
    response.Body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://"
        "schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body><" +
        action + "Response xmlns=\"" + cIdentityServiceNamespace + "\">" + content + "</" + action +
        "Response></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    return response;
  }
  static std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '<')
        out += "&lt;";
      else if (c == '>')
        out += "&gt;";
      else if (c == '&')
        out += "&amp;";
      else if (c == '"')
        out += "&quot;";
      else
        out += c;
    }
    return out;
  }

  // Declared after the strings its handler reads, so it is destroyed before them.
  std::unique_ptr<TLoopbackHttpServer> FServer;
};

// The whole text is compared, so a second registration that took effect would show up as a doubled
// script. The expected domain also shows the port dropped and a dot put in front:
// "pages.example:8080" becomes ".pages.example".
TEST_F(PrintHTMLHeaderTest, RegisteredOnceAndWritesTheHeaderScript) {
  RegisterIdentityPageHeader();
  RegisterIdentityPageHeader();
  const std::string header = Header("pages.example:8080", "");
  EXPECT_EQ(header,
            "<script type=\"text/javascript\">\r\n"
            "var _$gv_AutoLoginAtStartup = true;\r\n"
            "var _$gv_CookieDomainName   = \".pages.example\";\r\n"
            "var _$gv_CookieBase         = \"Q\";\r\n"
            "var _$fLoginManager = null;\r\n"
            "</script>\r\n");
}

TEST_F(PrintHTMLHeaderTest, AccountTextCannotCloseTheAutoLoginScript) {
  RegisterIdentityPageHeader();
  FullName = "</script><script>alert(1)</script>\xE2\x80\xA8";
  // Both cookie names start with "Q", the cookie base the service returns for the space.
  const std::string header = Header("pages.example", "QKVT_LLR_2=true; QKVT_SID_2=S-1");
  ASSERT_NE(header.find("var _$gv_AutoLoginResult = {"), std::string::npos) << header;
  EXPECT_NE(header.find("\"FullName\":\"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)"
                        "\\u003c/script\\u003e\\u2028\""),
            std::string::npos)
      << header;
  EXPECT_EQ(Count(header, "</script>"), 2u) << header;  // the two scripts' own ends
  EXPECT_EQ(header.find("\xE2\x80\xA8"), std::string::npos);
}

TEST_F(PrintHTMLHeaderTest, HostAndCookieBaseStayInsideTheirStrings) {
  RegisterIdentityPageHeader();
  CookieBase = "b\\\"</script>";
  const std::string header = Header("evil\"</script>.example", "");
  EXPECT_NE(header.find("var _$gv_CookieDomainName   = \".evil\\\"\\u003c/script\\u003e"
                        ".example\";\r\n"),
            std::string::npos)
      << header;
  EXPECT_NE(header.find("var _$gv_CookieBase         = \"b\\\\\\\"\\u003c/script\\u003e\";\r\n"),
            std::string::npos)
      << header;
  EXPECT_EQ(Count(header, "</script>"), 1u) << header;
}

}  // namespace
}  // namespace qoro
