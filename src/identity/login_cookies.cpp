/*
 * Turns the cookies and host of a page request into an automatic sign-in and writes the result as
 * script into the page header. The host gives the running domain, the domain finds a space, and
 * the space's parameters give the prefix that the login cookie names start with. With those
 * cookies AutoLoginAccount tries the session first and the remembered credentials second.
 * PrintHTMLHeader then escapes what it found and writes it out. The prefix is looked up again on
 * each GetCookieBase call, so one page header can cause several space lookups through fresh
 * clients.
 */
#include "identity/login_cookies.h"

#include <cstdio>
#include <mutex>

#include "host/http_request.h"
#include "host/http_response.h"
#include "host/http_server.h"
#include "identity/identity_client.h"
#include "rpc/json_record.h"
#include "rpc/json_server.h"
#include "runtime/strings.h"

namespace qoro {

// Both prefixes are read without a lock while requests are handled, so they must be set before
// serving starts.
std::string cSubdomainName;
std::string cCookieSubDomain;

namespace {

// `host` without a leading `prefix` + "." (compared lower-cased).
std::string StripSubdomain(const std::string& host, const std::string& prefix) {
  // Without this test an empty prefix would become the lead "." and strip the dot from a host that
  // begins with one.
  if (prefix.empty())
    return host;
  const std::string lead = LowerCase(prefix) + ".";
  if (LowerCase(host).rfind(lead, 0) == 0)
    return host.substr(lead.size());
  return host;
}

}  // namespace

std::string GetRunningDomain(const THttpRequest& request) {
  std::string domain = StripSubdomain(request.Host(), cSubdomainName);
  // Cuts the port: "example.com:8080" gives "example.com". Without a colon find returns npos and
  // substr keeps the whole text.
  return domain.substr(0, domain.find(':'));
}

// Errors become nullptr here, so a failed lookup leaves the page without a cookie prefix instead
// of breaking it.
TOwned<TISSpace> GetSpace(THttpRequest& request) {
  try {
    TOwned<TISSpace> space = New<TISSpace>();
    std::unique_ptr<TISClient> client = CreateISClient(nullptr);
    if (!client)
      return nullptr;
    const bool found = client->UserSpaces().GetSpaceByDomain(GetRunningDomain(request), *space);
    DestroyISClient(std::move(client));
    return found ? std::move(space) : nullptr;
  } catch (...) {
    return nullptr;
  }
}

std::string GetCookieBase(THttpRequest& request) {
  TOwned<TISSpace> space = GetSpace(request);
  if (!space)
    return "";
  std::string base;
  for (const std::string& item : SplitString(space->Parameters, ',')) {
    const std::size_t equals = item.find('=');
    // Only the name is trimmed; the value keeps its spaces. "Lang=en, CookieBase=qo_" gives "qo_".
    // The loop does not stop at a match, which is what lets a later item replace an earlier one.
    if (equals != std::string::npos && SameText(Trim(item.substr(0, equals)), "CookieBase"))
      base = item.substr(equals + 1);
  }
  return base;
}

std::string GetCookieDomain(THttpRequest& request) {
  if (request.IsLocalHost())
    return "";
  // The port and cSubdomainName are already gone when this second prefix is stripped. With
  // cCookieSubDomain "app", "app.example.com" gives ".example.com". An empty domain stays empty
  // rather than becoming a lone dot.
  const std::string domain = StripSubdomain(GetRunningDomain(request), cCookieSubDomain);
  return domain.empty() ? domain : "." + domain;
}

// TLoginCookies

TLoginCookies::TLoginCookies(THttpRequest& request)
    : FRequest(request), FCookieBase(GetCookieBase(request)) {}

// The prefix was fetched once in the constructor, so reading several cookies through one object
// costs a single space lookup.
std::string TLoginCookies::Cookie(const char* suffix) const {
  return FRequest.CookieByName(FCookieBase + suffix);
}

bool TLoginCookies::RememberMe() const {
  return SameText(Cookie(cCookie_RememberMe), "true");
}

bool TLoginCookies::UserSignedOut() const {
  return SameText(Cookie(cCookie_UserSignedOut), "true");
}

// Reads through CookieByName, whereas CookiesCanAutoLogin puts the same four conditions to the raw
// header. A change to one belongs in the other too.
bool TLoginCookies::AutoLoginOnStart() const {
  return RememberMe() && !UserSignedOut() && !Username().empty() && !PasswordDigest().empty();
}

bool TLoginCookies::LoginDetected() const {
  return SameText(LoginResult(), "true") && !SessionID().empty();
}

// Cookie tests

std::vector<std::pair<std::string, std::string>> ParseCookies(const std::string& header) {
  std::vector<std::pair<std::string, std::string>> cookies;
  // The added "=" gives a last item without one an empty value: "a=1; b" yields a with "1" and b
  // with "". An empty header yields one pair with empty name and value.
  const std::string text = header + "=";
  const std::vector<std::string> items = SplitString(text, ';');
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::string item = items[i];
    // For "a=1; b=2" the last item is now " b=2=", whose first "=" is not its final character, so
    // one is removed. In " b=" the first "=" is the final one and must stay as the separator.
    if (i + 1 == items.size() && !item.empty() && item.back() == '=' &&
        item.find('=') != item.size() - 1) {
      item.pop_back();  // the "=" appended above, when the item had a value
    }
    // Splitting at the first "=" keeps later ones in the value: "t=a=b" gives t with "a=b".
    const std::size_t equals = item.find('=');
    if (equals == std::string::npos)
      continue;
    cookies.emplace_back(Trim(item.substr(0, equals)), item.substr(equals + 1));
  }
  return cookies;
}

bool CookieHasValue(const std::vector<std::pair<std::string, std::string>>& cookies,
                    const std::string& name, const std::string& value) {
  for (const auto& [cookie_name, cookie_value] : cookies) {
    // The first item of the name decides, even when a later duplicate would match.
    if (SameText(cookie_name, name))
      return SameText(cookie_value, value);
  }
  return value.empty();
}

bool CookiesSessionDefined(THttpRequest& request) {
  const std::string name = GetCookieBase(request) + cCookie_SessionID;
  // A substring search over the whole header: it shows that the name occurs, not that the cookie
  // has a value. AutoLoginAccount pairs it with LoginDetected, which does require a session id.
  return LowerCase(request.Cookie()).find(LowerCase(name)) != std::string::npos;
}

bool CookiesCanAutoLogin(THttpRequest& request) {
  const std::string base = GetCookieBase(request);
  const auto cookies = ParseCookies(request.Cookie());
  auto present = [&](const char* suffix) {
    for (const auto& [name, value] : cookies) {
      // The first cookie of this name settles the answer; if it is empty, a later duplicate is not
      // considered.
      if (SameText(name, base + suffix))
        return !value.empty();
    }
    return false;
  };
  return CookieHasValue(cookies, base + cCookie_RememberMe, "true") &&
         !CookieHasValue(cookies, base + cCookie_UserSignedOut, "true") &&
         present(cCookie_Username) && present(cCookie_PasswordDigest);
}

bool SignInBySession(TISClient& client, const std::string& session_id, TISUserAccount& account) {
  if (session_id.empty())
    return false;
  try {
    // Validating into a separate record keeps the caller's account untouched when ValidateRequest
    // throws. Its return value is not used: getting past the call counts as success.
    TOwned<TISUserAccount> fresh = NewUserAccount();
    client.ValidateRequest(session_id, false, *fresh);
    fresh->CopyTo(account);
    return true;
  } catch (...) {
    return false;
  }
}

namespace {

// The account of an automatic sign-in, or nullptr when none is attempted or
// it raised.
TOwned<TISUserAccount> AutoLoginAccount(THttpRequest& request) {
  TLoginCookies cookies(request);
  const bool detected = cookies.LoginDetected();
  // Two routes lead on: a reported login whose session cookie name is in the header, or a full set
  // of remembered credentials.
  if (!((detected && CookiesSessionDefined(request)) || CookiesCanAutoLogin(request)))
    return nullptr;
  const std::string session_id = detected ? cookies.SessionID() : "";
  const bool on_start = cookies.AutoLoginOnStart();
  // On the remembered route session_id is empty, so on_start alone decides whether a client is
  // worth creating.
  if (!on_start && session_id.empty())
    return nullptr;
  try {
    TOwned<TISUserAccount> account = NewUserAccount();
    std::unique_ptr<TISClient> client = CreateISClient(nullptr);
    if (!client)
      return nullptr;
    // An empty or rejected session falls through to Login only when on_start holds; a session that
    // validates never causes a Login call.
    if (!SignInBySession(*client, session_id, *account) && on_start) {
      client->UserSessions().Login(cookies.Username(), cookies.PasswordDigest(), *account, true);
    }
    DestroyISClient(std::move(client));
    return account;
  } catch (...) {
    return nullptr;
  }
}

// "\\uXXXX" for a code unit below 0x10000.
std::string UnicodeEscape(unsigned code) {
  char text[8];
  std::snprintf(text, sizeof text, "\\u%04x", code);
  return text;
}

// The UTF-8 line and paragraph separators end a line inside a script.
bool IsLineSeparatorAt(const std::string& text, std::size_t i, unsigned& code) {
  // The length test comes first because three bytes are read. U+2028 is E2 80 A8 and U+2029 is E2
  // 80 A9. `code` is set only when the result is true.
  if (i + 2 >= text.size() || static_cast<unsigned char>(text[i]) != 0xE2 ||
      static_cast<unsigned char>(text[i + 1]) != 0x80)
    return false;
  const auto last = static_cast<unsigned char>(text[i + 2]);
  if (last != 0xA8 && last != 0xA9)
    return false;
  code = last == 0xA8 ? 0x2028 : 0x2029;
  return true;
}

}  // namespace

std::string ScriptSafeJSON(const std::string& json) {
  // JSON puts these characters only inside strings, where the escape reads
  // back as the same character.
  std::string safe;
  // Reserves for the case without escapes; each escaped character makes the text grow beyond that.
  safe.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    unsigned code = 0;
    const char c = json[i];
    if (c == '<' || c == '>' || c == '&') {
      safe += UnicodeEscape(static_cast<unsigned char>(c));
    } else if (IsLineSeparatorAt(json, i, code)) {
      safe += UnicodeEscape(code);
      // Skips the other two bytes of the separator; the loop's own ++i takes the first.
      i += 2;
    } else {
      safe += c;
    }
  }
  return safe;
}

std::string JavaScriptStringContent(const std::string& text) {
  std::string safe;
  safe.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned code = 0;
    // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and pass the `c < 0x20` test
    // below. They are copied unchanged unless they form a separator.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\' || c == '"' || c == '\'') {
      safe += '\\';
      safe += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F || c == '<' || c == '>' || c == '&') {
      safe += UnicodeEscape(c);
    } else if (IsLineSeparatorAt(text, i, code)) {
      safe += UnicodeEscape(code);
      i += 2;
    } else {
      safe += static_cast<char>(c);
    }
  }
  return safe;
}

void PrintHTMLHeader(THttpRequest& request, THttpResponse& response) {
  // Without an account this block is skipped and _$gv_AutoLoginResult is never declared, so page
  // code has to allow for its absence. The second script is written either way.
  if (TOwned<TISUserAccount> account = AutoLoginAccount(request)) {
    auto json = CreateJSONObject(account.get());
    response.WriteString("<script type=\"text/javascript\">\r\n");
    // The escaping is applied to the finished JSON text, so it covers every field of the account.
    response.WriteString("var _$gv_AutoLoginResult = " + ScriptSafeJSON(JSON_Stringify(*json)) +
                         ";\r\n");
    response.WriteString("</script>\r\n");
  }
  response.WriteString("<script type=\"text/javascript\">\r\n");
  response.WriteString("var _$gv_AutoLoginAtStartup = true;\r\n");
  response.WriteString("var _$gv_CookieDomainName   = \"" +
                       JavaScriptStringContent(GetCookieDomain(request)) + "\";\r\n");
  response.WriteString("var _$gv_CookieBase         = \"" +
                       JavaScriptStringContent(GetCookieBase(request)) + "\";\r\n");
  response.WriteString("var _$fLoginManager = null;\r\n");
  response.WriteString("</script>\r\n");
}

namespace {

// The registered form: the request is the response's.
void PrintHTMLHeaderOfResponse(THttpResponse& response) {
  if (response.HTTPServer != nullptr)
    PrintHTMLHeader(response.HTTPServer->Request, response);
}

}  // namespace

void RegisterIdentityPageHeader() {
  // The flag is shared by all callers, so even concurrent calls register the procedure once.
  static std::once_flag registered;
  std::call_once(registered, [] { RegisterPrintHTMLHeaderProc(&PrintHTMLHeaderOfResponse); });
}

}  // namespace qoro
