// The HTTP request as the rest of the system sees it.
//
// THttpRequest wraps the binding object (server_implementation.h) of one
// request. It parses the URL once, when it is created: the query parameters,
// the file and document names and the request kind chosen by the URL
// parameter "cls". Every later question (headers, server variables,
// cookies, body, browser) is answered by asking the binding.
//
// This header also holds the text helpers that the request uses and other
// modules call: URL component encoding and decoding and the conversion
// between UTF-8 and the application's 8-bit code page.
//
// Thread safety: a request object belongs to one host thread. The free
// functions are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/server_implementation.h"

namespace qoro {

class THttpServer;

// The request kind, chosen by the URL parameter "cls" (compared without
// case). The web UI's kinds are recognised but not served in this system.
enum TRequestKind : std::uint8_t {
  rkUnknown = 0,           // any "cls" value not below
  rkForm = 1,              // "form"
  rkSoap = 2,              // "soap"
  rkReport = 3,            // "rep"
  rkBlob = 4,              // "blob"
  rkScript = 5,            // "code"
  rkResource = 6,          // "res", or no "cls" and a known resource file
  rkFileUpload = 7,        // "upl"
  rkFile = 8,              // "file"
  rkSoapProxy = 9,         // "spxy"
  rkFileUploadS3 = 10,     // "uplS3"
  rkDebugConsole = 11,     // "dbg"
  rkTestConnection = 12,   // "test"
  rkPage = 13,             // no "cls", or an empty one
  rkJSON = 14,             // "json"
  rkJSONProxy = 15,        // "jpxy"
  rkExtForm = 16,          // "xform"
  rkExtScript = 17,        // "xcode"
  rkScriptProxy = 18,      // "cpxy"
  rkFormProxy = 19,        // "fpxy"
  rkFileUploadProxy = 20,  // "upxy"
};

// The kind a non-empty "cls" value selects (without case); rkUnknown for a
// value outside the table.
TRequestKind RequestKindFromCls(const std::string& cls);

// One query parameter: the name as written (not decoded) and the decoded
// value.
struct TURLParameter {
  std::string Name;
  std::string Value;
};

// What the user-agent text tells about the client.
class TBrowser {
 public:
  explicit TBrowser(const std::string& user_agent);

  std::string Engine;    // "SAFARI", "OPERA", "MSIE", "KONQUEROR", "GECKO", "INDY"
  std::string EngineID;  // "SF", "OP", "MS", "KQ", "GK", "IN"
  std::int32_t Version = 0;
  std::int32_t MinorVersion = 0;
  std::string Platform;  // "WIN", "MAC", "LNX" or empty
  // Engine + "(" + EngineID + ") " + Version + "." + MinorVersion + " " +
  // Platform.
  std::string Identifier;
  bool IsChrome = false;
  bool IsMobileSafari = false;
  bool IsiPod = false;
  bool IsiPhone = false;
  bool IsiPad = false;
  bool IsMobile = false;
};

// A simple stopwatch, started at creation.
class TStopwatch {
 public:
  TStopwatch() : FStart(std::chrono::steady_clock::now()) {}
  void Start() {
    FStart = std::chrono::steady_clock::now();
    FRunning = true;
  }
  void Stop();
  // Milliseconds from Start to Stop (or to now while running).
  std::int64_t ElapsedMilliseconds() const;

 private:
  std::chrono::steady_clock::time_point FStart;
  std::chrono::steady_clock::time_point FStop;
  bool FRunning = true;
};

class THttpRequest {
 public:
  // Parses the URL of the request behind `binding`, which must outlive the
  // request. Never raises for a malformed request: what is missing reads as
  // empty text.
  explicit THttpRequest(THttpServerImplementation& binding);
  ~THttpRequest();
  THttpRequest(const THttpRequest&) = delete;
  THttpRequest& operator=(const THttpRequest&) = delete;

  // The per-request server handling this request; set by that server when
  // it starts, null before. Not owned.
  THttpServer* HTTPServer = nullptr;
  // The parsed query parameters in URL order, duplicates included.
  std::vector<TURLParameter> URLParameters;
  std::unique_ptr<TBrowser> Browser;
  TStopwatch Timer;
  THttpServerImplementation& ServerImplementation;

  TRequestKind RequestKind() const { return fRequestKind; }
  // The request path without query, leading "/" and application prefix.
  const std::string& UrlFileName() const { return fUrlFileName; }
  // UrlFileName without its extension.
  const std::string& UrlDocumentName() const { return fUrlDocumentName; }
  // The page chosen for a page request.
  const std::string& UrlPageName() const { return fUrlPageName; }

  // The first parameter whose name equals `name` without case, or null.
  const TURLParameter* GetURLParameterByName(const std::string& name) const;
  // Its value, or empty.
  std::string GetURLParameterValue(const std::string& name) const;
  // The integer value of the last "tzo" parameter (0 if none or no number).
  std::int32_t GetTimeZoneOffset() const;
  // The value of the last "thm" parameter.
  std::string GetThemeName() const;
  // The value of the first "lng" / "loc" parameter.
  std::string Language() const;
  std::string Locale() const;

  // Server variables and headers, through the binding's GetFieldByName.
  std::string Protocol() const { return Field("SERVER_PROTOCOL"); }
  std::string CacheControl() const { return Field("HTTP_CACHE_CONTROL"); }
  std::string Date() const { return Field("HTTP_DATE"); }
  std::string Accept() const { return Field("HTTP_ACCEPT"); }
  std::string From() const { return Field("HTTP_FROM"); }
  std::string Host() const { return Field("HTTP_HOST"); }
  std::string IfModifiedSince() const { return Field("HTTP_IF_MODIFIED_SINCE"); }
  std::string Referer() const { return Field("HTTP_REFERER"); }
  std::string XForwardedProto() const { return Field("HTTP_X_FORWARDED_PROTO"); }
  std::string UserAgent() const { return Field("HTTP_USER_AGENT"); }
  std::string AcceptEncoding() const { return Field("HTTP_ACCEPT_ENCODING"); }
  std::string ContentType() const { return Field("CONTENT_TYPE"); }
  std::string ContentLength() const { return Field("CONTENT_LENGTH"); }
  std::string ContentVersion() const { return Field("HTTP_CONTENT_VERSION"); }
  std::string DerivedFrom() const { return Field("HTTP_DERIVED_FROM"); }
  std::string Expires() const { return Field("HTTP_EXPIRES"); }
  std::string Title() const { return Field("HTTP_TITLE"); }
  std::string RemoteAddress() const { return Field("REMOTE_ADDR"); }
  // The connection's peer address as the host knows it (the binding's
  // GetProperty_ConnectionAddress): what decisions of trust read.
  std::string ConnectionAddress() const {
    return ServerImplementation.GetProperty_ConnectionAddress();
  }
  std::string RemoteHost() const { return Field("REMOTE_HOST"); }
  std::string ScriptName() const { return Field("SCRIPT_NAME"); }
  std::string ServerPort() const { return Field("SERVER_PORT"); }
  std::string Connection() const { return Field("HTTP_CONNECTION"); }
  std::string Cookie() const { return Field("HTTP_COOKIE"); }
  std::string Authorization() const { return Field("HTTP_AUTHORIZATION"); }
  // True when the variable "HTTPS" is exactly "on".
  bool Https() const { return Field("HTTPS") == "on"; }

  // The binding's URL, raw query string and the query decoded with
  // decodeURIComponent.
  std::string Url() const { return ServerImplementation.GetProperty_URL(); }
  std::string RawQuery() const { return ServerImplementation.GetProperty_QueryString(); }
  std::string Query() const;
  std::string RequestMethod() const { return ServerImplementation.GetProperty_RequestMethod(); }
  const unsigned char* Buffer() const { return ServerImplementation.GetProperty_Buffer(); }
  std::int32_t BufferSize() const { return ServerImplementation.GetProperty_BufferSize(); }
  // The whole body as text (read from the host once).
  std::string GetAsText() const { return ServerImplementation.GetAsText(); }
  std::string GetFieldByName(const std::string& name) const { return Field(name); }

  // "--" + the boundary of a multipart content type, or empty.
  std::string BoundaryString() const;
  // The "HTTP_COOKIE" text as name=value entries, built on first use.
  const std::vector<std::string>& Cookies();
  // The value of the first cookie named `name` (without case), or empty.
  std::string CookieByName(const std::string& name);
  // True when the host names localhost or 127.0.0.1.
  bool IsLocalHost() const;
  // The catalog's website domain name.
  std::string WebsiteDomainName() const;
  // `url` with "$domain" and "$servicedomain" replaced by the catalog's
  // website and web-service domain names.
  std::string ResolveURL(const std::string& url) const;
  // The start page for this browser (iPhone, iPad, mobile or default).
  std::string GetDefaultPageName() const;
  // The binding's HandlePlugin.
  bool HandlePlugin(TPlugInEntryProc entry_proc, TRequestResult& result) {
    return ServerImplementation.HandlePlugin(entry_proc, result);
  }

 private:
  std::string Field(const std::string& name) const {
    return ServerImplementation.GetFieldByName(name);
  }
  void ParseURL();
  void ParseParameters();
  void ParseFileName();
  void ChooseKind();
  void ChoosePage();

  TRequestKind fRequestKind = rkUnknown;
  std::string fUrlFileName;
  std::string fUrlDocumentName;
  std::string fUrlPageName;
  std::string fWebsiteDomainName;
  std::unique_ptr<std::vector<std::string>> fCookies;
};

// --- Text helpers -----------------------------------------------------------

// The text converted to UTF-8, then every byte except A-Z, a-z, 0-9 and
// - _ . ! ~ * ' ( ) written as "%" and two upper-case hex digits.
std::string encodeURIComponent(const std::string& text);
// "+" becomes a blank; "%" and two hexadecimal digits (either case) give a
// byte; any other escape gives a blank and the rest is read as text. The
// bytes are then converted from UTF-8 to the application's code page.
std::string decodeURIComponent(const std::string& text);

// UTF-8 to the application's code page (the catalog's browser character
// set); text that is not valid UTF-8 yields an empty result.
std::string Utf8ToNativeString(const std::string& text);
// The application's code page to UTF-8.
std::string NativeToUtf8String(const std::string& text);

// The same two conversions for an explicitly named character set.
std::string Utf8ToNativeString(const std::string& text, const std::string& charset);
std::string NativeToUtf8String(const std::string& text, const std::string& charset);

// The code page a character-set name stands for: the table of known names
// (without case), a number taken as it is, otherwise UTF-8 (65001).
std::int32_t CodePageOfCharSet(const std::string& charset);

// Splits a cookie header text into name=value entries (quoted items may
// hold ";", doubled quotes stand for one).
std::vector<std::string> SplitCookieText(const std::string& text);

// Text T begins with folder F: after one leading "/" is removed from both, T
// is at least as long as F, starts with F without case, and the character
// that follows, if any, is "/" or "?".
bool BeginsWithFolder(const std::string& text, const std::string& folder);

}  // namespace qoro
