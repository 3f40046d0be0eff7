// "cls=console": the web console, a page for operators to watch and work the
// event store from a browser.
//
// What a GET of "?cls=console" gives: the page (console.html), which loads
// its script and style sheet from "?cls=console&file=console.js" and
// "&file=console.css". The three files are compiled into the library
// (embed_console.cmake); nothing is fetched from elsewhere. The page then
// talks to this server with "?cls=console&op=<op>":
//
//   op        method  session  token  what
//   login     POST    -        -      ISLogin with {"Username","Password"};
//                                     writes the login cookies and answers
//                                     {"user","csrf"}
//   session   GET     cookie   -      ISGetSessionInfo: {"user","csrf"}
//   overview  GET     cookie   -      channels with their listeners; per
//                                     listener due, delayed, held, oldest
//                                     due age, delivered (this process's
//                                     count); relay lag and runs; the
//                                     health checks; calls and errors per
//                                     web method
//   logout    POST    cookie   yes    ISLogout; the cookies are dropped
//   channel   POST    cookie   yes    RegisterEventChannel {"ChannelName"}
//   listener  POST    cookie   yes    RegisterEventListener {"ListenerName",
//                                     "ChannelNames"} (registers and
//                                     subscribes)
//   post      POST    cookie   yes    PostEvents {"ChannelName","Events",
//                                     "DelayTime"}
//   peek      POST    cookie   yes    the oldest due events of
//                                     {"ListenerName"}, read without
//                                     locking (console_queries.h)
//
// With accounts isolated (account_isolation.h) the overview lists only the
// channels and listeners of the session's organisation account, and a peek
// at another account's listener gives no events, as for an unknown one.
//
// The web methods run through their JSON bindings with the session id of
// the cookie, so they check and refuse exactly as for any client; their
// calls are counted under the encoding "console" (web_method_metrics.h).
// console_session.h says how the session and the token travel.
//
// Refusals, each answered {"error":"<text>"} with a status: a POST that is
// not "application/json", whose Origin names another host, or (where the
// table says so) whose "csrf" member is not the session's token: 403; a
// changing op by GET: 405; no session cookie or a session the identity
// service does not know: 401; an unknown op or file: 404; a web method that
// refuses or fails the call: 400, with the text a JSON client would read;
// a session check that the identity service could not answer: 503 (the
// cookies stay); anything else: 500.
//
// Every answer carries a Content-Security-Policy that allows only this
// origin's script and style (no inline script, no frames, no form target
// elsewhere), "X-Content-Type-Options: nosniff", "X-Frame-Options: DENY",
// "Referrer-Policy: no-referrer" and "Cross-Origin-Resource-Policy:
// same-origin"; answers are never cached. The script writes every text it
// shows as text (textContent), never as markup.
//
// Thread safety: one server per request, on the request's thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "rpc/json_server.h"

namespace qoro {

class TConsoleServer : public TJSONServer {
 public:
  using TJSONServer::TJSONServer;
  std::string ClassName() const override { return "TConsoleServer"; }
  // "Console HttpServer TConsoleServer context".
  std::string GetContextDescription() override;
  void Execute() override;
  // Writes {"error":...} with the refusal's status (see above).
  void HandleException(const std::exception& e) override;
  // The frame's text followed by "  |_CONSOLE OP: <op>" and CR LF.
  std::string FormatErrorText(const std::exception& e) override;

 private:
  void ServeFile(const std::string& name);
  void AddSecurityHeaders();
  void WriteJSON(const TJSONObject& answer);
  // Refuses a POST that is not JSON from this origin; returns the body.
  std::unique_ptr<TJSONObject> ReadConsoleBody();
  // The session of the login cookie; 401 without one.
  std::string CookieSession();
  // 403 unless `body` carries the token of `session_id`.
  void CheckToken(const TJSONObject& body, const std::string& session_id);
  // Runs the JSON binding `name` with `parameters`, metered as "console".
  std::unique_ptr<TJSONObject> CallWebMethod(const std::string& name,
                                             std::unique_ptr<TJSONObject> parameters);
  // ISGetSessionInfo for the cookie's session: the user name; 401 when the
  // identity service refuses the session. Keeps the session's organisation
  // account in FAccountID.
  std::string SignedInUser(const std::string& session_id);
  void WriteLoginCookies(const std::string& session_id, const std::string& user);
  void DropLoginCookies();

  void Login();
  void Session();
  void Overview();
  void Logout();
  void RunChangingMethod(const std::string& method, const char* const* fields);
  void Peek();

  // The organisation account of the session SignedInUser checked: with
  // accounts isolated (account_isolation.h) the overview and the peek show
  // only what belongs to it.
  std::string FAccountID;
};

// The text of a console file ("console.html", "console.js",
// "console.css"); empty for any other name.
std::string_view EmbeddedConsoleFile(std::string_view name);

// Adds "console" to the custom server classes. Call once at library load.
void RegisterConsoleServerClass();

}  // namespace qoro
