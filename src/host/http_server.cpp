/*
 * Takes one request through its checks, the browser and server caches and the actual execution,
 * and turns exceptions into a log entry and an error answer. ProcessRequest is the entry point: it
 * links the server to its request and response, lets RunFrame choose between a 304 answer, a
 * cached document and Execute, and then sets the caching headers on success and failure alike. The
 * registries further down map request kinds and class names to server classes and hold the filters
 * and header procedures. They are process-wide and have no locking, so they must be filled before
 * requests are served.
 */
#include "host/http_server.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "host/dispatch.h"
#include "host/plexa.h"
#include "runtime/context_stack.h"
#include "runtime/debug_out.h"
#include "runtime/logger.h"
#include "runtime/strings.h"

namespace qoro {
namespace {

std::string MessageOf(const std::exception& e) {
  // The library's own exceptions carry their text in Message; other standard exceptions offer only
  // what().
  if (const auto* own = dynamic_cast<const Exception*>(&e))
    return own->Message;
  return e.what();
}

int MonthOf(const std::string& name) {
  static const char* const cMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i) {
    if (SameText(name, cMonths[i]))
      return i + 1;
  }
  return 0;
}

// "ddd, dd mmm yyyy hh:nn:ss GMT".
bool TryParseRfc822Date(const std::string& text, TDateTime& out) {
  char month[4] = {};
  int day = 0, year = 0, hour = 0, min = 0, sec = 0;
  // The weekday before the comma is skipped without being compared. The month buffer holds the
  // three characters that %3s may read plus the terminating zero, and the output is assigned only
  // when everything succeeded.
  const std::size_t comma = text.find(',');
  if (comma == std::string::npos)
    return false;
  if (std::sscanf(text.c_str() + comma + 1, " %d %3s %d %d:%d:%d", &day, month, &year, &hour, &min,
                  &sec) != 6) {
    return false;
  }
  TDateTime date = 0;
  TDateTime time = 0;
  if (!TryEncodeDate(year, MonthOf(month), day, date))
    return false;
  if (!TryEncodeTime(hour, min, sec, 0, time))
    return false;
  out = date + time;
  return true;
}

// The process-wide short date format "dd/mm/yyyy", optionally with a time.
bool TryParseShortDate(const std::string& text, TDateTime& out) {
  int day = 0, month = 0, year = 0, hour = 0, min = 0, sec = 0;
  const int n =
      std::sscanf(text.c_str(), "%d/%d/%d %d:%d:%d", &day, &month, &year, &hour, &min, &sec);
  // Three numbers are enough. Parts of the time that were not read keep their 0, so a date alone
  // means midnight.
  if (n < 3)
    return false;
  TDateTime date = 0;
  TDateTime time = 0;
  if (!TryEncodeDate(year, month, day, date))
    return false;
  if (!TryEncodeTime(hour, min, sec, 0, time))
    return false;
  // A TDateTime counts days, with the time of day as the fraction: 18:00 adds 0.75.
  out = date + time;
  return true;
}

// Registered server classes, by request kind; filled during library
// initialisation and only read afterwards.
struct TServerClassRegistry {
  // The array has a slot for each kind up to rkFileUploadProxy, and a null slot means that no
  // class is registered. The functions that index it must therefore refuse larger kinds first.
  THttpServerClass ByKind[rkFileUploadProxy + 1] = {};
  std::vector<TCustomHttpServerInfo> Custom;
  TServerClassRegistry() { ByKind[rkDebugConsole] = &CreateHttpServer<TDebugConsoleServer>; }
};

TServerClassRegistry& ServerClasses() {
  // A function-local static is built on the first call, so static initialisers in other source
  // files can register classes whatever order they run in.
  static TServerClassRegistry registry;
  return registry;
}

// The filter list, created on first use with the post-size filter first.
std::vector<THTTPFilterInfo>& Filters() {
  static std::vector<THTTPFilterInfo> filters{{&CheckAllowPost, nullptr}};
  return filters;
}

std::vector<TPrintHTMLHeaderProc>& PrintHTMLHeaderProcs() {
  static std::vector<TPrintHTMLHeaderProc> procs;
  return procs;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Skipping the inserted text keeps the loop finite when the replacement itself contains the
    // searched text. The searched text must not be empty, as it would then match at every position
    // without end.
    pos += to.size();
  }
  return text;
}

}  // namespace

// --- THttpServer -------------------------------------------------------------------

THttpServer::THttpServer(THttpRequest& request, THttpResponse& response)
    : Request(request), Response(response) {}

THttpServer::~THttpServer() {
  // The request and response outlive the server: they must not keep
  // pointing at it once it is gone.
  if (Request.HTTPServer == this)
    Request.HTTPServer = nullptr;
  if (Response.HTTPServer == this)
    Response.HTTPServer = nullptr;
  // Balances the single Initialize made by InitializeContext; a server that never initialised its
  // context must not finalise one.
  if (FContextInitialized)
    ContextStack().Finalize();
}

void THttpServer::InitializeContext() {
  if (FContextInitialized)
    return;
  ContextStack().Initialize(GetContextDescription());
  FContextInitialized = true;
}

void THttpServer::ProcessRequest() {
  Request.HTTPServer = this;
  Response.HTTPServer = this;
  try {
    try {
      RunFrame();
    } catch (...) {
      // The caching headers are set before the error goes to HandleException, so they are already
      // in the response when the error is answered. Rethrowing passes standard exceptions to the
      // outer handler; other types leave this method after the headers are set.
      SetHTTPCacheControlHeaders();
      throw;
    }
    SetHTTPCacheControlHeaders();
  } catch (const std::exception& e) {
    LogException(e);
    HandleException(e);
  }
}

void THttpServer::RunFrame() {
  // When validation or a filter says no, processing ends without an error, and the response stays
  // as that step left it.
  if (!ValidateRequest())
    return;
  if (!PerformFiltering(*this))
    return;
  if (BrowserCopyIsFresh()) {
    Send304NotModifiedResponse();
  } else if (ServerCachingIsAllowed() && ServerCache().FreshCopyExistsInCache(*this)) {
    // A cached document is delivered without running Execute, so access is checked here, before
    // anything is loaded.
    DoCheckAccess(Request.UrlDocumentName());
    ServerCache().LoadDocumentFromCache(*this);
  } else {
    Execute();
    if (ServerCachingIsAllowed())
      ServerCache().SaveDocumentToCache(*this);
  }
}

bool THttpServer::BrowserCopyIsFresh() {
  if (BrowserCacheStyle() == ccNoStore)
    return false;
  const std::string since = Request.IfModifiedSince();
  if (since.empty())
    return false;
  TDateTime since_date = 0;
  // A date with both "GMT" and a comma is read as an HTTP date, anything else as the short format.
  // If parsing fails the copy counts as stale, and the document is produced in full.
  const bool rfc822 =
      since.find("GMT") != std::string::npos && since.find(',') != std::string::npos;
  const bool parsed =
      rfc822 ? TryParseRfc822Date(since, since_date) : TryParseShortDate(since, since_date);
  return parsed && LastModifiedDate() <= since_date;
}

void THttpServer::SetHTTPCacheControlHeaders() {
  // A response that already carries an ETag gets no Last-Modified line. AddHeader replaces
  // existing lines, so values a server set under these names are overwritten, apart from
  // Last-Modified when there is an ETag.
  if (Response.GetHeader("ETag").empty()) {
    Response.AddHeader("Last-Modified", FormatHttpDate(LastModifiedDate()));
  }
  Response.AddHeader("Cache-Control", CacheControlValue(BrowserCacheStyle(), CacheMaxAgeValue()));
}

void THttpServer::HandleException(const std::exception& e) {
  Plexa().HandleException(e, Request, Response);
}

void THttpServer::LogException(const std::exception& e) {
  std::string text = FormatErrorText(e);
  // Exceptions without a level of their own are logged as errors. An ETNLException also
  // contributes its context text, and llOff suppresses the entry completely.
  TLogLevel level = llError;
  if (const auto* tnl = dynamic_cast<const ETNLException*>(&e)) {
    level = tnl->LogLevel;
    text += tnl->Context;
  } else if (const auto* client = dynamic_cast<const ETNLClientException*>(&e)) {
    level = client->LogLevel;
  }
  TLogger& logger = Logger();
  switch (level) {
    case llOff:
      break;
    case llTrace:
      logger.Trace(text);
      break;
    case llInfo:
      logger.Info(text);
      break;
    case llWarn:
      logger.Warn(text);
      break;
    case llError:
      logger.Error(text);
      break;
    case llFatal:
      logger.Fatal(text);
      break;
    case llAll:
    case llDebug:
      logger.Debug(text);
      break;
  }
}

std::string THttpServer::FormatErrorText(const std::exception& e) {
  return ClassName() + " exception details:\r\n" + "  |_CLASS: " + ExceptionClassName(e) + "\r\n" +
         "  |_MESSAGE: " + MessageOf(e) + "\r\n" + "  |_URL: " + Request.Url() + "\r\n" +
         "  |_QUERY: " + Request.Query() + "\r\n";
}

std::string THttpServer::FormatErrorTextForClient(const std::exception& e) {
  const auto* tnl = dynamic_cast<const ETNLException*>(&e);
  if (!tnl)
    return MessageOf(e);
  // Debug mode reveals the internal message and context. In other modes the user message takes
  // precedence, and the internal message is used only when there is none.
  if (Plexa().ServerMode() == rmDebug) {
    return tnl->UserMessage + tnl->Message + "\r\n" + tnl->Context;
  }
  return tnl->UserMessage.empty() ? tnl->Message : tnl->UserMessage;
}

std::int64_t THttpServer::GetProperty_CacheMaxAgeValue() {
  double seconds = 0;
  if (ServerCachingIsAllowed()) {
    // Differences between dates are in days, and 86400 turns them into seconds: half a day left
    // before expiry gives 43200.
    seconds = (CacheFileExpiration() - NowUTC()) * 86400.0;
  } else {
    const double age = NowUTC() - LastModifiedDate();
    // Without server caching the lifetime is a fifth of the document's age. One changed 10 days
    // ago may be kept for 2 days, or 172800 seconds; a modification date in the future gives 0.
    seconds = age < 0 ? 0 : age / 5 * 86400.0;
  }
  return static_cast<std::int64_t>(std::llround(seconds));
}

TDateTime THttpServer::GetProperty_LastModifiedDate() {
  // A fresh cached copy dates the document by its file; otherwise the content counts as modified
  // right now.
  if (ServerCachingIsAllowed() && ServerCache().FreshCopyExistsInCache(*this)) {
    return ServerCache().GetFileTimeStamp(FileNameInCache());
  }
  return NowUTC();
}

std::string THttpServer::FileNameInCache() {
  return ResponseCache().GetRequestFileName(Request);
}

TDateTime THttpServer::CacheFileExpiration() {
  if (!ServerCachingIsAllowed())
    return NowUTC();
  // The lifetime is added to a date, so it is in days: 0.25 means six hours after the file was
  // written.
  return ServerCache().GetFileTimeStamp(FileNameInCache()) + FileLifeTimeInCache();
}

// --- TDebugConsoleServer -------------------------------------------------------------

void TDebugConsoleServer::Execute() {
  DebugOut(Request.GetAsText());
  // The sender needs no content back, so ComposeResponse stops after the headers.
  Response.HeadersOnly = true;
}

// --- Registries ----------------------------------------------------------------------

void RegisterHttpServerClass(TRequestKind kind, THttpServerClass server_class) {
  // Kinds beyond the table are ignored. Registering a kind again replaces its class, including the
  // debug console default.
  if (kind > rkFileUploadProxy)
    return;
  ServerClasses().ByKind[kind] = server_class;
}

THttpServerClass RegisteredHttpServerClass(TRequestKind kind) {
  if (kind > rkFileUploadProxy)
    return nullptr;
  return ServerClasses().ByKind[kind];
}

void RegisterCustomHttpServerClass(const std::string& request_cls, THttpServerClass server_class) {
  ServerClasses().Custom.push_back({request_cls, server_class});
}

THttpServerClass FindCustomHttpServerClass(const std::string& cls) {
  const auto& custom = ServerClasses().Custom;
  // The search runs backwards so that the latest registration wins. A "*" entry matches any name
  // and hides all entries registered before it: after "A" and then "*", a lookup of "A" finds the
  // "*" class.
  for (auto it = custom.rbegin(); it != custom.rend(); ++it) {
    if (it->RequestCls == "*" || SameText(it->RequestCls, cls))
      return it->ServerClass;
  }
  return nullptr;
}

void RegisterHttpFilter(THTTPFilterProc filter, void* user_data) {
  // The pointer is stored as given, so what it refers to must stay alive for as long as requests
  // are filtered.
  Filters().push_back({filter, user_data});
}

std::size_t HttpFilterCount() {
  return Filters().size();
}

bool PerformFiltering(THttpServer& server) {
  for (const THTTPFilterInfo& filter : Filters()) {
    // Filters run in order of registration, and the first refusal stops the rest. An exception
    // thrown by a filter passes through to ProcessRequest.
    if (!filter.FilterProc(server, filter.UserData))
      return false;
  }
  return true;
}

bool CheckAllowPost(THttpServer& server, void* user_data) {
  (void)user_data;
  THttpRequest& request = server.Request;
  // Every method's body is held to the limits: a PUT, PATCH or even a GET
  // carries a body to the servers just as a POST does.
  const std::int64_t size = StrToInt64Def(Trim(request.GetFieldByName("CONTENT_LENGTH")), -1);
  // A missing or non-numeric length arrives here as -1, and the limit may depend on the "cls"
  // parameter. This filter never returns false: it accepts the request or throws, so a refusal is
  // logged and answered as an error.
  if (Catalog().PostLimits.CanAccept(request.GetURLParameterValue("cls"), size))
    return true;
  THttpServerImplementation& binding = request.ServerImplementation;
  if (binding.GetProperty_LogData())
    binding.SetProperty_LogData(cRequestTooLarge);
  throw Exception(cRequestTooLarge);
}

void RegisterPrintHTMLHeaderProc(TPrintHTMLHeaderProc proc) {
  PrintHTMLHeaderProcs().push_back(proc);
}

void CallRegisteredPrintHTMLHeaderProcs(THttpResponse& response) {
  for (TPrintHTMLHeaderProc proc : PrintHTMLHeaderProcs())
    proc(response);
}

std::string EvaluateSpecialUrl(const std::string& website_domain, const std::string& service_domain,
                               const std::string& url) {
  // "$domain" does not occur inside "$servicedomain", so the first pass leaves the second
  // placeholder whole. The second pass also scans the website domain that was just inserted.
  return ReplaceAll(ReplaceAll(url, "$domain", website_domain), "$servicedomain", service_domain);
}

}  // namespace qoro
