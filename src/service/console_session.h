// The web console's session rules (service/console_server.h): the token
// that every changing request must carry, the login cookies it writes, and
// the origin test.
//
// The session travels only as the identity client's login cookies
// (identity/login_cookies.h: cookie base + "KVT_SID_2", with "KVT_LLR_2" and
// "KVT_UID_2"), written HttpOnly, SameSite=Strict, Path=/ and, when the
// request came over HTTPS, Secure. Script on the page never sees the session
// id, and no URL holds it.
//
// The cookie alone changes nothing: a changing request carries, in its JSON
// body, the token ConsoleRequestToken(session id), a one-way digest of the
// session id (HMAC-SHA256 under a fixed label). A page of another origin
// can neither read the token nor compute it, since it cannot learn the
// session id; whoever knows the session id could call the web methods with
// it directly anyway, so a secret key would add nothing. Being a function
// of the session alone, the token is the same in every process that serves
// the store (Apache's children, several instances behind one address).
//
// Thread-safe: pure functions.
#pragma once

#include <string>

namespace qoro {

// The token of a session (see above): HmacSha256Hex of the session id
// under the label "Qoro console request token".
std::string ConsoleRequestToken(const std::string& session_id);
// Lower-case hex HMAC-SHA256 of `text` under `key`.
std::string HmacSha256Hex(const std::string& key, const std::string& text);
// `a` equals `b`, in time that depends on their length only.
bool SameSecret(const std::string& a, const std::string& b);

// A Set-Cookie value: name=value; Path=/; HttpOnly; SameSite=Strict, then
// "; Secure" when `secure`, and "; Max-Age=0" when `expire` (the browser
// drops the cookie). `value` must hold only cookie-safe characters (see
// CookieSafe).
std::string ConsoleCookie(const std::string& name, const std::string& value, bool secure,
                          bool expire);
// `text` with every byte outside A-Z a-z 0-9 - . _ ~ written as %XX.
std::string CookieSafe(const std::string& text);

// Whether a browser's Origin header names the host that `host` (the Host
// header) names: "http://" or "https://" followed by exactly that host and
// port, compared without case. "null" and anything else is another origin.
bool SameOriginAsHost(const std::string& origin, const std::string& host);

}  // namespace qoro
