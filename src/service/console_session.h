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
// body, the token ConsoleRequestToken(session id), an HMAC-SHA256 of the
// session id under the console key. A page of another origin can neither
// read the token nor compute it. The key is LocalKeepra.ini [Operations]
// ConsoleKey when set (every instance behind one address then accepts the
// others' tokens), else 32 random bytes made once per process.
//
// Thread-safe: pure functions, and a key made once.
#pragma once

#include <string>

namespace qoro {

// The key tokens are made with (see above).
std::string ConsoleTokenKey();
// Lower-case hex HMAC-SHA256 of `session_id` under `key`.
std::string ConsoleRequestToken(const std::string& key, const std::string& session_id);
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
