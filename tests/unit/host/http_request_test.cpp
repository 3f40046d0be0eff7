/*
 * Checks how a URL, a query, cookies and server variables become the values of a THttpRequest, and
 * how the free functions beside it handle escapes, code pages, folders and cookie text. The
 * request tests build a TParsed, which leads a fake control block through the ISAPI binding into
 * the request. Server variables may be set after that construction, because the request reads them
 * when it is asked. Tests that change the shared Catalog() clear those fields at their end, so
 * that later tests find them empty.
 */
#include "host/http_request.h"

#include <gtest/gtest.h>

#include <string>

#include "fake_ecb.h"
#include "host/catalog.h"

namespace qoro {
namespace {

using test::TFakeECB;

// A request parsed from a URL and query through the ISAPI binding.
struct TParsed {
  TParsed(const std::string& url, const std::string& query)
      : ecb("GET", url, query), binding(&ecb.Block), request(binding) {}
  // The order of these members matters: C++ builds them as declared, the binding takes the address
  // of the block in ecb, and the request takes the binding.
  TFakeECB ecb;
  TISAPIServerImplementation binding;
  THttpRequest request;
};

TEST(RequestKind, ClsValuesSelectKindsWithoutCase) {
  const struct {
    const char* cls;
    TRequestKind kind;
  } cases[] = {
      {"json", rkJSON},
      {"JSON", rkJSON},
      {"soap", rkSoap},
      {"uplS3", rkFileUploadS3},
      {"UPLS3", rkFileUploadS3},
      {"test", rkTestConnection},
      {"dbg", rkDebugConsole},
      {"spxy", rkSoapProxy},
      {"jpxy", rkJSONProxy},
      {"rep", rkReport},
      {"upxy", rkFileUploadProxy},
      {"xyz", rkUnknown},
      {"res", rkResource},
      {"form", rkForm},
      {"xform", rkExtForm},
  };
  // Each row gets its own request, and the streamed cls value names the row that failed.
  for (const auto& c : cases) {
    TParsed p("/", std::string("cls=") + c.cls);
    EXPECT_EQ(p.request.RequestKind(), c.kind) << c.cls;
  }
  // A missing cls and an empty one both mean a page; rkUnknown is kept for a text that matches no
  // kind, such as "xyz" above.
  TParsed none("/", "");
  EXPECT_EQ(none.request.RequestKind(), rkPage);
  TParsed empty("/", "cls=");
  EXPECT_EQ(empty.request.RequestKind(), rkPage);
}

TEST(RequestParameters, KeptInOrderWithDuplicatesAndRawNames) {
  // Nine segments give nine entries, repeated names included. Values are decoded, so "%41%2B"
  // reads "A+", but names stay raw, and "flag" without "=" gets an empty value.
  TParsed p("/", "a=1&b=%41%2B&a=2&flag&name%20x=1&tzo=60&tzo=-120&thm=x&thm=y");
  const auto& params = p.request.URLParameters;
  ASSERT_EQ(params.size(), 9u);
  EXPECT_EQ(params[0].Name, "a");
  EXPECT_EQ(params[1].Value, "A+");
  EXPECT_EQ(params[2].Value, "2");
  EXPECT_EQ(params[3].Name, "flag");
  EXPECT_EQ(params[3].Value, "");
  EXPECT_EQ(params[4].Name, "name%20x");
  EXPECT_EQ(p.request.GetURLParameterValue("A"), "1");  // first, without case
  EXPECT_EQ(p.request.GetURLParameterValue("missing"), "");
  EXPECT_EQ(p.request.GetTimeZoneOffset(), -120);  // the last one
  EXPECT_EQ(p.request.GetThemeName(), "y");
}

// Parsing stops at the first segment without text. In "a=1&&cls=json" that is the gap between the
// two ampersands, so cls is not seen and the kind stays a page; a leading ampersand leaves no
// parameters at all.
TEST(RequestParameters, AnEmptySegmentEndsTheParsing) {
  TParsed p("/", "a=1&&cls=json");
  ASSERT_EQ(p.request.URLParameters.size(), 1u);
  EXPECT_EQ(p.request.RequestKind(), rkPage);
  TParsed lead("/", "&cls=json");
  EXPECT_TRUE(lead.request.URLParameters.empty());
}

TEST(RequestParameters, OldStyleURLIsDecodedOnceMore) {
  // The whole query is encoded: "cls=json&x=a b&v2url=1".
  TParsed p("/", "cls%3Djson%26x%3Da%2520b%26v2url=1");
  // The first pass turns "%26" into "&" and "%2520" into "%20", which gives "x=a%20b"; the usual
  // decoding of the value then gives "a b".
  EXPECT_EQ(p.request.RequestKind(), rkJSON);
  EXPECT_EQ(p.request.GetURLParameterValue("x"), "a b");
  TParsed plain("/", "x=1&v2url=1");
  EXPECT_EQ(plain.request.GetURLParameterValue("x"), "1");
  // Not a marker: at the start, or followed by other text.
  TParsed start("/", "v2url=1&x=%2541");
  // Decoded once, "%2541" is "%41". A result of "A" would show that the extra pass had run.
  EXPECT_EQ(start.request.GetURLParameterValue("x"), "%41");
  TParsed longer("/", "a=%2541&v2url=12");
  EXPECT_EQ(longer.request.GetURLParameterValue("a"), "%41");
}

// The file name loses the leading slash and everything from "?" on; the document name also loses
// ".pdf".
TEST(RequestFileName, PathWithoutQuerySlashAndExtension) {
  TParsed p("/docs/report.pdf?ignored", "cls=rep");
  EXPECT_EQ(p.request.UrlFileName(), "docs/report.pdf");
  EXPECT_EQ(p.request.UrlDocumentName(), "docs/report");
  TParsed page("/some/page", "");
  EXPECT_EQ(page.request.UrlPageName(), "some/page");
}

TEST(RequestFileName, DefaultPageForTheRoot) {
  // The root path leaves no name, so both name methods fall back to this catalog field.
  Catalog().DefaultPageName = "Home";
  TParsed p("/", "");
  EXPECT_EQ(p.request.UrlPageName(), "Home");
  EXPECT_EQ(p.request.UrlFileName(), "Home");
  Catalog().DefaultPageName.clear();
}

// Case and a leading slash on either side don't count, but the folder must end where the text ends
// or at "/" or "?". "application" starts with "app" and still fails, because "l" follows.
TEST(BeginsWithFolder, Rule) {
  EXPECT_TRUE(BeginsWithFolder("/app/x", "app"));
  EXPECT_TRUE(BeginsWithFolder("APP", "/app"));
  EXPECT_TRUE(BeginsWithFolder("app?x=1", "app"));
  EXPECT_FALSE(BeginsWithFolder("application", "app"));
  EXPECT_FALSE(BeginsWithFolder("ap", "app"));
}

// A broken escape becomes one space. "%4" is used up whole, while "%zz" loses just its percent
// sign and keeps "zz". A plus sign also reads as a space.
TEST(DecodeURIComponent, EscapesAndBadEscapes) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"%41%2B", "A+"},       {"%2b", "+"},       {"%4c", "L"},
      {"%c3%a9", "\xC3\xA9"}, {"%4", " "},        {"%", " "},
      {"a+b", "a b"},         {"%zz", " zz"},     {"100%", "100 "},
      {"%C3%A9", "\xC3\xA9"}, {"plain", "plain"}, {"%E2%82%AC", "\xE2\x82\xAC"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decodeURIComponent(c.in), c.out) << c.in;
  // Invalid UTF-8 yields an empty value.
  EXPECT_EQ(decodeURIComponent("%C3"), "");
  // The byte FF can't occur in UTF-8, and the good "A" after it is lost with it: the whole value
  // is dropped, not just the bad part.
  EXPECT_EQ(decodeURIComponent("%FF%41"), "");
}

// Works on bytes, so a two-byte character gives two escapes. A space becomes "%20", not "+", and
// the hex digits are upper case.
TEST(EncodeURIComponent, KeepsOnlyUnreservedBytes) {
  EXPECT_EQ(encodeURIComponent("a-z_A.Z!~*'()09"), "a-z_A.Z!~*'()09");
  EXPECT_EQ(encodeURIComponent("a b&c=d/e?"), "a%20b%26c%3Dd%2Fe%3F");
  EXPECT_EQ(encodeURIComponent("\xC3\xA9"), "%C3%A9");
}

TEST(EncodeURIComponent, RoundTrips) {
  const std::string texts[] = {"",
                               "hello world",
                               "a+b=c&d",
                               "100%",
                               "\xE2\x82\xAC uro",
                               "\"quoted\" <tag>",
                               "line\r\nbreak"};
  // The text with "+" depends on both sides: the encoder must write "%2B", since the decoder would
  // turn a bare plus into a space.
  for (const std::string& text : texts) {
    EXPECT_EQ(decodeURIComponent(encodeURIComponent(text)), text) << text;
  }
}

TEST(CodePages, NamesMapToCodePages) {
  EXPECT_EQ(CodePageOfCharSet("utf-8"), 65001);
  EXPECT_EQ(CodePageOfCharSet("iso-8859-1"), 28591);
  EXPECT_EQ(CodePageOfCharSet("WIN1251"), 1251);
  EXPECT_EQ(CodePageOfCharSet("1250"), 1250);
  // An unknown name falls back to 65001, the code page of UTF-8, instead of failing.
  EXPECT_EQ(CodePageOfCharSet("nonsense"), 65001);
}

TEST(CodePages, ConvertThroughIconv) {
  EXPECT_EQ(Utf8ToNativeString("caf\xC3\xA9", "ISO-8859-1"), "caf\xE9");
  EXPECT_EQ(NativeToUtf8String("caf\xE9", "ISO-8859-1"), "caf\xC3\xA9");
  EXPECT_EQ(Utf8ToNativeString("\xD0\x96", "WIN1251"), "\xC6");
  // A character the code page lacks becomes "?".
  EXPECT_EQ(Utf8ToNativeString("\xE2\x82\xAC", "ISO-8859-1"), "?");
  // UTF-8: kept as it is; 8-bit text falls back to the default code page.
  EXPECT_EQ(Utf8ToNativeString("\xE2\x82\xAC", "utf-8"), "\xE2\x82\xAC");
  // A lone E9 is not valid UTF-8, which is what starts the fallback.
  EXPECT_EQ(NativeToUtf8String("\xE9", "utf-8"), "\xC3\xA9");
  // Broken UTF-8 input gives an empty result, unlike a valid character that the target lacks,
  // which gives "?".
  EXPECT_EQ(Utf8ToNativeString("\xC3", "ISO-8859-1"), "");
}

TEST(Cookies, SplitAndLookup) {
  TParsed p("/", "");
  // Spaces before a cookie are dropped, and the value runs from the first "=" on, so c holds
  // "x=y".
  p.ecb.Variables["HTTP_COOKIE"] = "a=1; b=2;  c=x=y";
  EXPECT_EQ(p.request.CookieByName("B"), "2");
  EXPECT_EQ(p.request.CookieByName("c"), "x=y");
  EXPECT_EQ(p.request.CookieByName("d"), "");
  EXPECT_EQ(p.request.Cookies().size(), 3u);

  // No text gives no items, but a closing semicolon gives one more, empty item. Inside double
  // quotes a semicolon is plain text and a doubled quote stands for one.
  EXPECT_EQ(SplitCookieText(""), std::vector<std::string>{});
  EXPECT_EQ(SplitCookieText("a=1;"), (std::vector<std::string>{"a=1", ""}));
  EXPECT_EQ(SplitCookieText("  \"q;\"\"x\";b=2"), (std::vector<std::string>{"q;\"x", "b=2"}));
}

TEST(Browser, Detection) {
  TBrowser chrome(
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0.0.0 Safari/537.36");
  EXPECT_EQ(chrome.EngineID, "SF");
  EXPECT_EQ(chrome.Engine, "SAFARI");
  // The version comes from "AppleWebKit/537.36", not from "Chrome/120".
  EXPECT_EQ(chrome.Version, 537);
  EXPECT_EQ(chrome.MinorVersion, 36);
  EXPECT_EQ(chrome.Platform, "WIN");
  EXPECT_TRUE(chrome.IsChrome);
  EXPECT_EQ(chrome.Identifier, "SAFARI(SF) 537.36 WIN");

  TBrowser ipad(
      "Mozilla/5.0 (iPad; CPU OS 16_0 like Mac OS X) AppleWebKit/605.1.15 Mobile/15E148 "
      "Safari/604.1");
  EXPECT_TRUE(ipad.IsiPad);
  EXPECT_FALSE(ipad.IsiPhone);
  EXPECT_TRUE(ipad.IsMobileSafari);
  EXPECT_TRUE(ipad.IsMobile);
  EXPECT_EQ(ipad.Platform, "MAC");

  TBrowser ie("Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 6.1)");
  EXPECT_EQ(ie.EngineID, "MS");
  EXPECT_EQ(ie.Version, 8);
  EXPECT_EQ(ie.MinorVersion, 0);

  TBrowser firefox("Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0");
  EXPECT_EQ(firefox.EngineID, "GK");
  EXPECT_EQ(firefox.Version, 2010);  // at most four digits
  EXPECT_EQ(firefox.MinorVersion, 1);
  EXPECT_EQ(firefox.Platform, "LNX");

  TBrowser indy("mozilla/3.0 (compatible; indy library)");
  EXPECT_EQ(indy.Engine, "INDY");
  EXPECT_EQ(indy.EngineID, "IN");

  TBrowser none("");
  // With no user agent the fixed punctuation of the identifier remains around empty names and zero
  // versions.
  EXPECT_EQ(none.Identifier, "() 0.0 ");
  EXPECT_FALSE(none.IsChrome || none.IsMobile || none.IsiPad || none.IsiPhone || none.IsiPod);
}

TEST(RequestProperties, VariablesAndHelpers) {
  TParsed p("/", "lng=de&loc=de-CH");
  p.ecb.Variables["HTTP_HOST"] = "LocalHost:8080";
  p.ecb.Variables["HTTPS"] = "on";
  p.ecb.Variables["CONTENT_TYPE"] = "multipart/form-data; boundary=XyZ";
  EXPECT_TRUE(p.request.IsLocalHost());
  EXPECT_TRUE(p.request.Https());
  // The boundary is returned in lower case with the two leading dashes that mark it in a multipart
  // body.
  EXPECT_EQ(p.request.BoundaryString(), "--xyz");
  EXPECT_EQ(p.request.Language(), "de");
  EXPECT_EQ(p.request.Locale(), "de-CH");
  p.ecb.Variables["HTTPS"] = "ON";
  // The value is compared exactly, so "ON" doesn't count as "on". The changed answer also shows
  // that the variable is read again on each call.
  EXPECT_FALSE(p.request.Https());
  Catalog().WebsiteDomainName = "example.org";
  Catalog().WebServiceDomainName = "api.example.org";
  EXPECT_EQ(p.request.ResolveURL("https://$domain/x?s=$servicedomain"),
            "https://example.org/x?s=api.example.org");
  Catalog().WebsiteDomainName.clear();
  Catalog().WebServiceDomainName.clear();
}

}  // namespace
}  // namespace qoro
