/*
 * Answers the web console's requests: an embedded page file when the URL has no op parameter,
 * otherwise the JSON operation that op names. Execute sets the security headers and dispatches; an
 * operation then checks what it needs of request body, session cookie and session token. Changes
 * and session questions go through CallWebMethod to the registered JSON web methods, while peeks
 * and the overview also read the event store and the server's own counters. Refusals are thrown as
 * EConsoleRefusal, and HandleException turns exceptions into a JSON error with a status.
 * SignedInUser stores the account id in FAccountID, so it has to run before ConsoleIsolation is
 * asked about that account.
 */
#include "service/console_server.h"

#include <map>
#include <set>
#include <vector>

#include "identity/login_cookies.h"
#include "rpc/json_methods.h"
#include "rpc/web_method_metrics.h"
#include "runtime/exceptions.h"
#include "runtime/logger.h"
#include "runtime/strings.h"
#include "service/account_isolation.h"
#include "service/background_worker.h"
#include "service/console_queries.h"
#include "service/console_session.h"
#include "service/delivered_events.h"
#include "service/health_server.h"
#include "service/listener_stats.h"
#include "service/metrics_server.h"
#include "service/queue_manager.h"

namespace qoro {

namespace {

constexpr char cJSONType[] = "application/json; charset=utf-8";
// Scripts and styles load only from the console's own origin, and inline ones do not run. Whatever
// the page needs must therefore be a file of its own, listed in cConsoleFiles.
constexpr char cContentSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";
// A session id longer than this is no identity service's: not asked about.
constexpr std::size_t cMaxSessionIdLength = 128;
// Counted in bytes, not characters. It bounds the user name of a sign-in and the listener name of
// a peek.
constexpr std::size_t cMaxNameLength = 255;

// A refusal with its HTTP status; logged at debug level only.
class EConsoleRefusal : public ETNLClientException {
 public:
  // A refusal is also an ETNLClientException, so code that tells the two apart must test for the
  // refusal first, as HandleException, SignedInUser and Login do.
  EConsoleRefusal(int status, std::string message)
      : ETNLClientException(std::move(message), -1, llDebug), Status(status) {}
  std::string ClassName() const override { return "EConsoleRefusal"; }
  int Status;
};

struct TConsoleFile {
  const char* Name;
  const char* ContentType;
};

// The complete set of names that can be requested. ServeFile compares the whole name, so a path or
// an unlisted name ends in a 404 before EmbeddedConsoleFile is asked.
constexpr TConsoleFile cConsoleFiles[] = {
    {"console.html", "text/html; charset=utf-8"},
    {"console.js", "text/javascript; charset=utf-8"},
    {"console.css", "text/css; charset=utf-8"},
};

// Frees the server's request object when the binding is done, also when it
// raises.
class TParametersScope {
 public:
  // Keeps a reference to the slot, not the object, so it also frees what is put into the slot
  // later. The slot must outlive the scope.
  explicit TParametersScope(std::unique_ptr<TJSONObject>& slot) : FSlot(slot) {}
  ~TParametersScope() { FSlot.reset(); }
  TParametersScope(const TParametersScope&) = delete;
  TParametersScope& operator=(const TParametersScope&) = delete;

 private:
  std::unique_ptr<TJSONObject>& FSlot;
};

// A deep copy made by writing the value as text and parsing it again. It is needed because the
// source stays owned by the request body while the new object takes ownership of what is added.
std::unique_ptr<TJSONValue> Copy(const TJSONValue& value) {
  return ParseJSON(value.Generate());
}

// A missing field and one of another type both read as blank, so a number sent as a user name is
// refused like an absent one.
std::string TextField(const TJSONObject& body, const char* name) {
  const TJSONValue* value = body.Field(name);
  if (value == nullptr || !value->IsString())
    return "";
  return value->StringValue();
}

// The header through either host's naming: the CGI name that qoro-server's
// bridge answers, or the header name that the Apache binding looks up.
std::string Header(THttpRequest& request, const std::string& cgi_name, const std::string& name) {
  // An empty answer counts as not found, so a header that was sent empty cannot be told from an
  // absent one.
  std::string value = request.GetFieldByName(cgi_name);
  return value.empty() ? request.GetFieldByName(name) : value;
}

// The Host header as the client sent it, port included. qoro-server's
// bridge answers "HTTP_HOST" so; the Apache binding answers it with the
// server's host name alone, and the header under its own name.
std::string HostHeader(THttpRequest& request) {
  std::string host = request.GetFieldByName("Host");
  return host.empty() ? request.Host() : host;
}

bool SecureRequest(const THttpRequest& request) {
  // Behind a proxy that ends TLS the connection to this server is plain HTTP, and only the
  // forwarded protocol shows that the browser used https.
  return request.Https() || SameText(request.XForwardedProto(), "https");
}

// Callers cast integer counts to double on the way in, which is exact up to 2^53
// (9007199254740992).
std::unique_ptr<TJSONValue> Number(double value) {
  return TJSONValue::Number(value);
}

std::unique_ptr<TJSONObject> Answer() {
  return TJSONObject::Create();
}

std::string MessageOf(const std::exception& e) {
  if (const auto* own = dynamic_cast<const Exception*>(&e))
    return own->Message;
  return e.what();
}

}  // namespace

std::string TConsoleServer::GetContextDescription() {
  return "Console " + THttpServer::GetContextDescription();
}

// Adds the op parameter and nothing from the body, since a sign-in's body holds the password.
std::string TConsoleServer::FormatErrorText(const std::exception& e) {
  return THttpServer::FormatErrorText(e) + "  |_CONSOLE OP: " + Request.GetURLParameterValue("op") +
         "\r\n";
}

void TConsoleServer::AddSecurityHeaders() {
  Response.AddHeader("Content-Security-Policy", cContentSecurityPolicy);
  Response.AddHeader("X-Content-Type-Options", "nosniff");
  Response.AddHeader("X-Frame-Options", "DENY");
  Response.AddHeader("Referrer-Policy", "no-referrer");
  Response.AddHeader("Cross-Origin-Resource-Policy", "same-origin");
}

void TConsoleServer::WriteJSON(const TJSONObject& answer) {
  Response.ContentType = cJSONType;
  Response.WriteString(GenerateJSON(answer));
}

void TConsoleServer::HandleException(const std::exception& e) {
  // Whatever matches neither test below is a server error. A refusal brings its own status and
  // another client exception gives 400; with the two tests swapped, each 401, 403 or 404 would
  // come out as 400.
  int status = 500;
  if (const auto* refusal = dynamic_cast<const EConsoleRefusal*>(&e))
    status = refusal->Status;
  else if (dynamic_cast<const ETNLClientException*>(&e) != nullptr)
    status = 400;
  // An operation may have written part of its answer before it failed; left in place, that text
  // would stand in front of the error object and spoil the JSON.
  Response.Clear();
  Response.SetStatusCode(status);
  AddSecurityHeaders();
  std::unique_ptr<TJSONObject> answer = Answer();
  answer->Add("error", FormatErrorTextForClient(e));
  WriteJSON(*answer);
}

void TConsoleServer::ServeFile(const std::string& name) {
  for (const TConsoleFile& file : cConsoleFiles) {
    if (name != file.Name)
      continue;
    Response.ContentType = file.ContentType;
    const std::string_view text = EmbeddedConsoleFile(name);
    Response.WriteBuffer(text.data(), static_cast<std::int32_t>(text.size()));
    return;
  }
  throw EConsoleRefusal(404, "No such console file");
}

// The gate for operations that take a body: method, content type and origin are tested before
// anything is parsed. A plain HTML form cannot send application/json, and a script on another
// origin needs a preflight before it may.
std::unique_ptr<TJSONObject> TConsoleServer::ReadConsoleBody() {
  if (!SameText(Request.RequestMethod(), "POST"))
    throw EConsoleRefusal(405, "This console action needs a POST");
  const std::string content_type = Request.ContentType();
  // A prefix test, so that "application/json; charset=utf-8" passes too.
  if (!StartsText("application/json", content_type))
    throw EConsoleRefusal(403, "Refused: console actions come from the console page as JSON");
  const std::string origin = Header(Request, "HTTP_ORIGIN", "Origin");
  // Browsers leave Origin out of some requests, so a missing one is not refused here; the content
  // type test has been applied by then.
  if (!origin.empty() && !SameOriginAsHost(origin, HostHeader(Request)))
    throw EConsoleRefusal(403, "Refused: the request came from another origin");
  std::unique_ptr<TJSONObject> body = JSON_Parse(Request.GetAsText());
  if (!body)
    throw EConsoleRefusal(400, "The request body is not a JSON object");
  return body;
}

// Tests only that the cookie's id is present and not too long. Whether the session is still alive
// is for the identity service to say, as in SignedInUser.
std::string TConsoleServer::CookieSession() {
  const std::string session_id = TLoginCookies(Request).SessionID();
  if (session_id.empty() || session_id.size() > cMaxSessionIdLength)
    throw EConsoleRefusal(401, "Not signed in");
  return session_id;
}

// The expected token is worked out again from the session id. The page gets it in the answers of
// Login and Session and must send it back as "csrf"; a missing or non-string value reads as blank
// and is refused before the comparison.
void TConsoleServer::CheckToken(const TJSONObject& body, const std::string& session_id) {
  const std::string given = TextField(body, "csrf");
  if (given.empty() || !SameSecret(given, ConsoleRequestToken(session_id)))
    throw EConsoleRefusal(403, "Refused: the request does not carry this session's token");
}

// Runs a registered web method in this same object: the parameters go into JSONRequest, where the
// method finds its input, and a null result becomes an empty object, so callers may use the result
// without a test. ETNLException becomes a refusal with status 400, and exceptions outside the two
// handlers pass through unchanged.
std::unique_ptr<TJSONObject> TConsoleServer::CallWebMethod(
    const std::string& name, std::unique_ptr<TJSONObject> parameters) {
  const TJSONMethod method = JSONMethods().GetJSONWebMethod(name);
  if (!method)
    throw Exception("Unknown operation \"" + name + "\"!");
  const std::string metered = name;
  // Made after the name was looked up, so a name that is not registered is never metered.
  TWebMethodCallMeter meter("console", metered);
  // Has to stand before the assignment below, so that the parameters are freed on each way out.
  // Login's contain a password, which would otherwise stay in JSONRequest after the call.
  TParametersScope scope(JSONRequest);
  JSONRequest = std::move(parameters);
  std::unique_ptr<TJSONObject> result;
  try {
    result = method(*this);
  } catch (const ETNLClientException&) {
    // Passed on unchanged so that Login and SignedInUser can tell the identity service's own
    // refusal from a call that failed, which reaches them as EConsoleRefusal.
    throw;
  } catch (const ETNLException& e) {
    // The method failed the call ("Unknown channel '%s'"); the console
    // shows what a JSON client would read.
    throw EConsoleRefusal(400, FormatErrorTextForClient(e));
  }
  return result ? std::move(result) : Answer();
}

// Returns the user name and, as a side effect, sets FAccountID; Peek and Overview call it for the
// check and the account id and ignore the name. A failed check gives 503 and keeps the cookies, a
// refused session gives 401 and drops them.
std::string TConsoleServer::SignedInUser(const std::string& session_id) {
  std::unique_ptr<TJSONObject> parameters = Answer();
  parameters->Add("SessionID", session_id);
  parameters->Add("DontUseCache", 1);
  std::unique_ptr<TJSONObject> result;
  try {
    result = CallWebMethod("ISGetSessionInfo", std::move(parameters));
  } catch (const EConsoleRefusal& e) {
    // The check itself failed (no answer, a garbled one): the session may
    // be well, so the cookies stay. The reason goes to the log only: it may
    // name the identity service's address, and the caller is not known yet.
    Logger().Error(e, "Console session check");
    throw EConsoleRefusal(503, "The identity service could not check the session");
  } catch (const ETNLClientException& e) {
    // A blank or unknown session: the identity service's own refusal.
    DropLoginCookies();
    throw EConsoleRefusal(401, "Not signed in: " + e.Message);
  }
  const TJSONValue* account = result->Field("UserAccount");
  // Neither a refusal nor a client exception is thrown here: an answer without an account is the
  // server side's trouble and ends as status 500.
  if (account == nullptr || !account->IsObject())
    throw Exception("The identity service described no account for the session");
  FAccountID = TextField(account->AsObject(), "AccountID");
  return TextField(account->AsObject(), "Username");
}

void TConsoleServer::WriteLoginCookies(const std::string& session_id, const std::string& user) {
  const std::string base = GetCookieBase(Request);
  const bool secure = SecureRequest(Request);
  Response.AddHeader(
      "Set-Cookie", ConsoleCookie(base + cCookie_SessionID, CookieSafe(session_id), secure, false));
  Response.AddHeader("Set-Cookie",
                     ConsoleCookie(base + cCookie_LoginResult, "true", secure, false));
  Response.AddHeader("Set-Cookie",
                     ConsoleCookie(base + cCookie_Username, CookieSafe(user), secure, false));
  // Takes away the marker that Logout set; without this the browser would hold it beside the
  // cookies of the new session.
  Response.AddHeader("Set-Cookie", ConsoleCookie(base + cCookie_UserSignedOut, "", secure, true));
}

void TConsoleServer::DropLoginCookies() {
  // The names must be built from the same base as in WriteLoginCookies, because a browser replaces
  // a cookie by its name. The signed-out marker is not touched here; Logout sets it itself.
  const std::string base = GetCookieBase(Request);
  const bool secure = SecureRequest(Request);
  for (const char* suffix : {cCookie_SessionID, cCookie_LoginResult, cCookie_Username})
    Response.AddHeader("Set-Cookie", ConsoleCookie(base + suffix, "", secure, true));
}

// --- The operations --------------------------------------------------------------

void TConsoleServer::Login() {
  // No CheckToken here, as the token is derived from a session id and there is no session yet; the
  // tests in ReadConsoleBody are the ones that apply.
  std::unique_ptr<TJSONObject> body = ReadConsoleBody();
  const std::string user = TextField(*body, "Username");
  if (user.empty() || user.size() > cMaxNameLength)
    throw EConsoleRefusal(400, "A user name is needed");
  std::unique_ptr<TJSONObject> parameters = Answer();
  parameters->Add("Username", user);
  parameters->Add("Password", TextField(*body, "Password"));
  parameters->Add("PasswordEncoded", 0);
  // Empty, not absent: an absent id would be the serializer's marker, which
  // ISLogin would first try as a session.
  parameters->Add("SessionID", "");
  std::unique_ptr<TJSONObject> result;
  try {
    result = CallWebMethod("ISLogin", std::move(parameters));
  } catch (const EConsoleRefusal&) {
    throw;  // the sign-in could not be tried
  } catch (const ETNLClientException& e) {
    throw EConsoleRefusal(401, "Sign-in failed: " + e.Message);
  }
  const TJSONValue* account = result->Field("UserAccount");
  // Blank when the account is missing or is no object. The test after it throws on a blank id,
  // which is why the account can be used below without another null test.
  const std::string session_id =
      account != nullptr && account->IsObject() ? TextField(account->AsObject(), "SessionID") : "";
  if (session_id.empty() || session_id.size() > cMaxSessionIdLength)
    throw Exception("The identity service answered the sign-in without a usable session");
  const std::string name = TextField(account->AsObject(), "Username");
  // The account's own spelling of the name wins over what was typed; the typed name serves only if
  // the service gave none.
  WriteLoginCookies(session_id, name.empty() ? user : name);
  std::unique_ptr<TJSONObject> answer = Answer();
  answer->Add("user", name.empty() ? user : name);
  answer->Add("csrf", ConsoleRequestToken(session_id));
  WriteJSON(*answer);
}

// Needs only the cookie, no body and no token, because this is how a reloaded page gets its token
// again without a new sign-in.
void TConsoleServer::Session() {
  const std::string session_id = CookieSession();
  const std::string user = SignedInUser(session_id);
  std::unique_ptr<TJSONObject> answer = Answer();
  answer->Add("user", user);
  answer->Add("csrf", ConsoleRequestToken(session_id));
  WriteJSON(*answer);
}

void TConsoleServer::Logout() {
  std::unique_ptr<TJSONObject> body = ReadConsoleBody();
  const std::string session_id = CookieSession();
  CheckToken(*body, session_id);
  std::unique_ptr<TJSONObject> parameters = Answer();
  parameters->Add("SessionID", session_id);
  // The cookie headers are added before ISLogout is called, so a client exception from that call,
  // swallowed below, cannot keep the browser signed in.
  DropLoginCookies();
  const bool secure = SecureRequest(Request);
  Response.AddHeader("Set-Cookie", ConsoleCookie(GetCookieBase(Request) + cCookie_UserSignedOut,
                                                 "true", secure, false));
  try {
    CallWebMethod("ISLogout", std::move(parameters));
  } catch (const ETNLClientException&) {
    // The session had ended already; the cookies go all the same.
  }
  WriteJSON(*Answer());
}

// Forwards a console action to a web method. Only the fields in the list are copied from the body
// and the session id comes from the cookie, so a SessionID or other extra field sent by the page
// does not reach the method. The list must end with a null pointer, which is what stops the loop.
void TConsoleServer::RunChangingMethod(const std::string& method, const char* const* fields) {
  std::unique_ptr<TJSONObject> body = ReadConsoleBody();
  const std::string session_id = CookieSession();
  CheckToken(*body, session_id);
  std::unique_ptr<TJSONObject> parameters = Answer();
  parameters->Add("SessionID", session_id);
  for (; *fields != nullptr; ++fields) {
    // A field the page did not send is left out, not sent blank, so the method itself decides what
    // a missing one means.
    if (const TJSONValue* value = body->Field(*fields))
      parameters->Add(*fields, Copy(*value));
  }
  // The method's own answer ({} for most; RedriveEvents' EventCount).
  std::unique_ptr<TJSONObject> result = CallWebMethod(method, std::move(parameters));
  WriteJSON(result ? *result : *Answer());
}

namespace {

// The account view of the console's session when accounts are isolated.
std::unique_ptr<TAccountIsolation> ConsoleIsolation(const std::string& account_id) {
  try {
    // A null result means accounts are not isolated and nothing is to be filtered. A client
    // exception is turned into a 403 here, since HandleException would otherwise answer it with
    // 400.
    return AccountIsolationFor(account_id);
  } catch (const ETNLClientException& e) {
    throw EConsoleRefusal(403, e.Message);
  }
}

}  // namespace

void TConsoleServer::Peek() {
  // A peek changes nothing, yet it passes the same body and token checks as the changing actions,
  // because it hands out event contents.
  std::unique_ptr<TJSONObject> body = ReadConsoleBody();
  const std::string session_id = CookieSession();
  CheckToken(*body, session_id);
  // Must come before ConsoleIsolation, which reads the FAccountID set here.
  SignedInUser(session_id);
  const std::string listener = TextField(*body, "ListenerName");
  if (listener.empty() || listener.size() > cMaxNameLength)
    throw EConsoleRefusal(400, "Missing required parameter 'ListenerName'");
  std::unique_ptr<TAccountIsolation> isolation = ConsoleIsolation(FAccountID);
  // Another account's listener shows as an unknown one: no events.
  const bool visible = isolation == nullptr || isolation->HasListener(listener);
  std::unique_ptr<TJSONArray> events = TJSONArray::Create();
  // The vector is a temporary, which the range-based for keeps alive until the loop ends. For a
  // hidden listener the store is not queried at all.
  for (const TPeekedEvent& event :
       visible ? PeekDueEvents(listener) : std::vector<TPeekedEvent>()) {
    std::unique_ptr<TJSONObject> item = Answer();
    item->Add("ID", event.ID);
    item->Add("Channel", event.Channel);
    item->Add("SentTime", event.SentTime);
    item->Add("DelayTime", Number(static_cast<double>(event.DelayTime)));
    item->Add("Content", event.Content);
    item->AddBoolean("ContentCut", event.ContentCut);
    events->Add(std::move(item));
  }
  std::unique_ptr<TJSONObject> answer = Answer();
  answer->Add("listener", listener);
  // Lets the page see that a list of this length may not be the whole of it.
  answer->Add("limit", cConsolePeekLimit);
  answer->Add("events", std::move(events));
  WriteJSON(*answer);
}

namespace {

// With accounts isolated, the names of the account's listeners and channels
// (the overview shows no other); nothing otherwise.
struct TConsoleScope {
  // A flag of its own, because empty sets are a valid scope: an isolated account without listeners
  // must see none, whereas empty sets with the flag off mean no filter.
  bool Isolated = false;
  std::set<std::string> Listeners;
  std::set<std::string> Channels;
};

void AddListeners(TJSONObject& answer, const TConsoleScope& scope) {
  std::vector<TListenerStats> stats;
  // A store that cannot be read is reported as data instead of failing the request, so the
  // overview still shows health and method counts. In that case the answer has neither "listeners"
  // nor "relay".
  try {
    stats = MetricsListenerStatsCache().Get();
  } catch (const std::exception& e) {
    answer.AddBoolean("storeUp", false);
    answer.Add("storeError", MessageOf(e));
    return;
  }
  answer.AddBoolean("storeUp", true);
  std::map<std::string, std::uint64_t> delivered;
  for (const auto& [listener, count] : DeliveredEvents().Snapshot())
    delivered[listener] = count;
  std::unique_ptr<TJSONArray> listeners = TJSONArray::Create();
  std::unique_ptr<TJSONObject> relay = Answer();
  for (const TListenerStats& row : stats) {
    // The system listener's row describes the relay and is not listed as a listener. It is taken
    // before the scope test, so isolated accounts get these figures too. With 3 events due and 2
    // delayed, "waiting" is 5.
    if (row.Listener == gvSystemListenerName) {
      relay->Add("lagSeconds", Number(row.OldestDueAgeSeconds));
      relay->Add("waiting", Number(static_cast<double>(row.Due + row.Delayed)));
      continue;
    }
    if (scope.Isolated && scope.Listeners.count(row.Listener) == 0)
      continue;
    std::unique_ptr<TJSONObject> item = Answer();
    item->Add("name", row.Listener);
    item->Add("due", Number(static_cast<double>(row.Due)));
    item->Add("delayed", Number(static_cast<double>(row.Delayed)));
    item->Add("held", Number(static_cast<double>(row.Held)));
    item->Add("oldestDueAgeSeconds", Number(row.OldestDueAgeSeconds));
    item->Add("deadLettered", Number(static_cast<double>(row.DeadLettered)));
    const auto count = delivered.find(row.Listener);
    // A listener without an entry in the delivery counters is shown with 0 instead of being left
    // out.
    item->Add("delivered",
              Number(static_cast<double>(count == delivered.end() ? 0 : count->second)));
    listeners->Add(std::move(item));
  }
  // Without a background worker the two counters are absent, not zero.
  if (const TBackgroundWorker* worker = gvBackgroundWorker()) {
    relay->Add("passes", Number(static_cast<double>(worker->RelayRuns())));
    relay->Add("events", Number(static_cast<double>(worker->RelayedEvents())));
  }
  answer.Add("listeners", std::move(listeners));
  answer.Add("relay", std::move(relay));
}

void AddChannels(TJSONObject& answer, const TConsoleScope& scope) {
  TChannelList list;
  try {
    list = ReadChannelList();
  } catch (const std::exception& e) {
    answer.Add("channelsError", MessageOf(e));
    return;
  }
  std::unique_ptr<TJSONArray> channels = TJSONArray::Create();
  for (const TChannelListeners& channel : list.Channels) {
    if (scope.Isolated && scope.Channels.count(channel.Channel) == 0)
      continue;
    std::unique_ptr<TJSONObject> item = Answer();
    item->Add("name", channel.Channel);
    std::unique_ptr<TJSONArray> names = TJSONArray::Create();
    for (const std::string& listener : channel.Listeners) {
      // Filtered a second time, since a channel the account may see can have subscribers that
      // belong to others.
      if (!scope.Isolated || scope.Listeners.count(listener) != 0)
        names->Add(listener);
    }
    item->Add("listeners", std::move(names));
    channels->Add(std::move(item));
  }
  answer.Add("channels", std::move(channels));
  // The row cap works on the whole store and the scope is applied afterwards, so this flag speaks
  // of the unfiltered list.
  answer.AddBoolean("channelsTruncated", list.Truncated);
}

void AddHealth(TJSONObject& answer) {
  bool ok = false;
  // Parsed so that the report nests as JSON instead of a quoted string; if parsing gives null, the
  // field is left out. The flag is filled only because the call needs one.
  std::unique_ptr<TJSONValue> report = ParseJSON(CheckHealth(ok));
  if (report)
    answer.Add("health", std::move(report));
}

// Takes no scope: the call counts are the server's own and are the same for each account.
void AddWebMethods(TJSONObject& answer) {
  std::unique_ptr<TJSONArray> methods = TJSONArray::Create();
  for (const TWebMethodCallStats& call : WebMethodMetrics().Snapshot()) {
    std::unique_ptr<TJSONObject> item = Answer();
    item->Add("method", call.Method);
    item->Add("encoding", call.Encoding);
    item->Add("requests", Number(static_cast<double>(call.Requests)));
    item->Add("errors", Number(static_cast<double>(call.Errors)));
    methods->Add(std::move(item));
  }
  answer.Add("methods", std::move(methods));
}

}  // namespace

void TConsoleServer::Overview() {
  // Comes first, so a caller without a live session gets no data, and so that FAccountID is set
  // for the isolation lookup below.
  SignedInUser(CookieSession());
  TConsoleScope scope;
  if (std::unique_ptr<TAccountIsolation> isolation = ConsoleIsolation(FAccountID)) {
    scope.Isolated = true;
    scope.Listeners = isolation->ListenerNames();
    scope.Channels = isolation->ChannelNames();
  }
  std::unique_ptr<TJSONObject> answer = Answer();
  AddListeners(*answer, scope);
  AddChannels(*answer, scope);
  AddHealth(*answer);
  AddWebMethods(*answer);
  WriteJSON(*answer);
}

void TConsoleServer::Execute() {
  // Done before the dispatch, so that page files carry these headers as well as the JSON answers.
  AddSecurityHeaders();
  const std::string op = Request.GetURLParameterValue("op");
  if (op.empty()) {
    const std::string file = Request.GetURLParameterValue("file");
    ServeFile(file.empty() ? "console.html" : file);
    return;
  }
  // These lists decide which body fields reach each method, so a new parameter has to be added
  // here to be passed on. Each ends in the null pointer that RunChangingMethod stops at.
  static const char* const kChannelFields[] = {"ChannelName", nullptr};
  static const char* const kListenerFields[] = {"ListenerName", "ChannelNames", nullptr};
  static const char* const kPostFields[] = {"ChannelName", "Events", "DelayTime", nullptr};
  static const char* const kRedriveFields[] = {"ListenerName", nullptr};
  if (op == "login")
    Login();
  else if (op == "session")
    Session();
  else if (op == "overview")
    Overview();
  else if (op == "logout")
    Logout();
  else if (op == "channel")
    RunChangingMethod("RegisterEventChannel", kChannelFields);
  else if (op == "listener")
    RunChangingMethod("RegisterEventListener", kListenerFields);
  else if (op == "post")
    RunChangingMethod("PostEvents", kPostFields);
  else if (op == "peek")
    Peek();
  else if (op == "redrive")
    RunChangingMethod("RedriveEvents", kRedriveFields);
  else
    throw EConsoleRefusal(404, "No such console action");
}

// Ties the class name "console" to a factory for TConsoleServer, so the server can be created by
// that name.
void RegisterConsoleServerClass() {
  RegisterCustomHttpServerClass("console", &CreateHttpServer<TConsoleServer>);
}

}  // namespace qoro
