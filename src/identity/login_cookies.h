// What the identity client does for browser pages: the login cookies of a
// request, the cookie tests used for automatic sign-in, the request
// operations that derive a request's space, cookie prefix and cookie domain,
// and PrintHTMLHeader, which writes the auto-login script into every page
// header.
//
// This library only reads the login cookies; it never writes them. A
// cookie's full name is the request's cookie base followed by its suffix.
//
// Thread-safety: everything here works on one request on its own thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "identity/identity_records.h"

namespace qoro {

class THttpRequest;
class THttpResponse;

// Host prefixes stripped when deriving the running and cookie domains; empty.
extern std::string cSubdomainName;
extern std::string cCookieSubDomain;

// Login cookie name suffixes.
inline constexpr const char* cCookie_LoginResult = "KVT_LLR_2";
inline constexpr const char* cCookie_PasswordDigest = "KVT_PID_2";
inline constexpr const char* cCookie_Username = "KVT_UID_2";
inline constexpr const char* cCookie_RememberMe = "KVT_RID_2";
inline constexpr const char* cCookie_UserSignedOut = "KVT_USO_2";
inline constexpr const char* cCookie_SessionID = "KVT_SID_2";
inline constexpr const char* cCookie_RedirectURL = "KVT_RDF_2";

// The request's Host without the cSubdomainName prefix and without a port.
std::string GetRunningDomain(const THttpRequest& request);
// The space served under the running domain, asked through a fresh
// identity client; nullptr when the lookup answered false or failed. The
// caller owns the space.
TOwned<TISSpace> GetSpace(THttpRequest& request);
// The "CookieBase" item (name without case, the last one wins) of the
// space's comma-separated Parameters; empty without a space or item.
std::string GetCookieBase(THttpRequest& request);
// Empty for a request from the local machine; otherwise "." + the running
// domain without a leading cCookieSubDomain + ".".
std::string GetCookieDomain(THttpRequest& request);

// The login cookies of one request (read through the request's cookie
// lookup; absent cookies read as empty).
class TLoginCookies {
 public:
  // `request` is not owned and must outlive this object.
  explicit TLoginCookies(THttpRequest& request);

  std::string SessionID() const { return Cookie(cCookie_SessionID); }
  std::string LoginResult() const { return Cookie(cCookie_LoginResult); }
  std::string Username() const { return Cookie(cCookie_Username); }
  std::string PasswordDigest() const { return Cookie(cCookie_PasswordDigest); }
  // The cookie's value is "true" (without case).
  bool RememberMe() const;
  bool UserSignedOut() const;

  // RememberMe, not signed out, and user name and digest both present.
  bool AutoLoginOnStart() const;
  // LoginResult is "true" (without case) and SessionID is not empty.
  bool LoginDetected() const;

 private:
  std::string Cookie(const char* suffix) const;

  THttpRequest& FRequest;
  std::string FCookieBase;
};

// Cookie tests on the raw Cookie header. ParseCookies splits the header at
// ";" into "name=value" items (names trimmed) after appending "=", as the
// original list handling did; the trailing "=" this leaves on the last value
// is removed, so that the last cookie compares like the others.
std::vector<std::pair<std::string, std::string>> ParseCookies(const std::string& header);
// No item of that name: whether `value` is empty; else whether the item's
// value equals `value` without case.
bool CookieHasValue(const std::vector<std::pair<std::string, std::string>>& cookies,
                    const std::string& name, const std::string& value);
// The lower-cased Cookie header contains the session cookie's name.
bool CookiesSessionDefined(THttpRequest& request);
// Remember-me is "true", signed-out is not "true", and the user-name and
// password-digest cookies are present and not empty.
bool CookiesCanAutoLogin(THttpRequest& request);

// Signs in by session: false for an empty id; otherwise validates it into a
// fresh account and, on success, copies that into `account`. Any error
// gives false.
bool SignInBySession(class TISClient& client, const std::string& session_id,
                     TISUserAccount& account);

// Writes the auto-login script (when the cookies allow a sign-in that
// works) and the header script to `response`. Nothing that comes from the
// request or the identity service can end a script: the account's JSON
// text goes through ScriptSafeJSON, the cookie domain (from the Host
// header) and the cookie base through JavaScriptStringContent.
void PrintHTMLHeader(THttpRequest& request, THttpResponse& response);

// Registers PrintHTMLHeader with the page-header registry (for the request
// of the response's server; nothing when the response has no server).
// Library load calls it; a second call does nothing.
void RegisterIdentityPageHeader();

// JSON text made safe to stand inside a <script> element: "<", ">" and "&"
// become \u003c, \u003e, \u0026 and the separators U+2028 / U+2029
// \u2028 / \u2029. The result is the same JSON value.
std::string ScriptSafeJSON(const std::string& json);
// `text` as the content of a JavaScript string literal in double or single
// quotes inside a <script> element: backslash and quotes escaped with a
// backslash, control characters, "<", ">", "&" and U+2028 / U+2029 as
// \uXXXX escapes.
std::string JavaScriptStringContent(const std::string& text);

}  // namespace qoro
