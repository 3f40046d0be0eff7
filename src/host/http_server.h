// Per-request servers: the objects that answer one request.
//
// The dispatcher (TPlexa::ProcessHttpRequest) picks a server class from the
// request kind, creates one server for the request, runs ProcessRequest, the
// fixed frame around Execute (filters, browser and server caching, error
// logging and error answers, cache-control headers), and frees the server
// before the response is sent.
//
// Deriving a server: override Execute (and whatever else differs), override
// ClassName with the class's own name, and register a factory for the
// request kind at library initialisation:
//
//   RegisterHttpServerClass(rkJSON, &CreateHttpServer<TJSONServer>);
//
// Servers are created only through the factories, which run the two-phase
// start (constructor, then InitializeContext), so that the context stack is
// initialised with the most derived class's GetContextDescription.
//
// Thread safety: a server belongs to one request and one host thread. The
// registries of server classes and filters are filled during library
// initialisation and only read afterwards, without locks.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "host/http_request.h"
#include "host/http_response.h"
#include "runtime/date_time.h"

namespace qoro {

class TSerializer;

class THttpServer {
 public:
  // Keeps both (not owned). The context stack is initialised separately by
  // InitializeContext, which the factories call right after construction.
  THttpServer(THttpRequest& request, THttpResponse& response);
  // Finalises the thread's context stack when InitializeContext ran.
  virtual ~THttpServer();
  THttpServer(const THttpServer&) = delete;
  THttpServer& operator=(const THttpServer&) = delete;

  // Initialises the current thread's context stack with
  // GetContextDescription(). Called once, by the factory.
  void InitializeContext();

  // The frame around Execute: links request and response to this server,
  // validates, filters, answers from the browser's or the server's cache or
  // runs Execute, and always adds the cache-control headers. An exception
  // of the server is logged (LogException) and answered (HandleException);
  // it does not leave ProcessRequest unless HandleException raises.
  void ProcessRequest();

  // The class name as the system shows it ("TJSONServer").
  virtual std::string ClassName() const { return "THttpServer"; }

  // Adds "Last-Modified" (unless an "ETag" header exists) and
  // "Cache-Control".
  virtual void SetHTTPCacheControlHeaders();
  // Writes the answer into the response. Base: nothing.
  virtual void Execute() {}
  // False stops the request before the filters. Base: true.
  virtual bool ValidateRequest() { return true; }
  // Answers a failure. Base: the Plexa's error page.
  virtual void HandleException(const std::exception& e);
  // Logs a failure at the level it carries (nothing for llOff).
  virtual void LogException(const std::exception& e);
  // Five lines, each ending in CR LF: class, exception class, message, URL,
  // decoded query.
  virtual std::string FormatErrorText(const std::exception& e);
  // The text shown to the client for `e`.
  virtual std::string FormatErrorTextForClient(const std::exception& e);
  // Browser cache lifetime in seconds (for ccPrivate and ccPublic).
  virtual std::int64_t GetProperty_CacheMaxAgeValue();
  // Now (UTC), or the cached file's time stamp when served from the cache.
  virtual TDateTime GetProperty_LastModifiedDate();
  // Base: ccNoStore (no catalog item in this system).
  virtual TBrowserCacheStyle GetProperty_BrowserCacheStyle() { return ccNoStore; }
  // Access check before a cached document is served. Base: nothing.
  virtual void DoCheckAccess(const std::string& document_name) { (void)document_name; }
  // Lifetime of a server-cached document in days. Base: 0 (no caching).
  virtual double FileLifeTimeInCache() { return 0; }
  // The response cache's file name for the request.
  virtual std::string FileNameInCache();
  // Time stamp of the cached file plus FileLifeTimeInCache when server-side
  // caching is allowed, else now (UTC).
  virtual TDateTime CacheFileExpiration();
  // FileLifeTimeInCache() > 0.
  virtual bool ServerCachingIsAllowed() { return FileLifeTimeInCache() > 0; }
  // Sets the status to 304.
  virtual void Send304NotModifiedResponse() { Response.SetStatusCode(304); }
  // "HttpServer " + class name + " context".
  virtual std::string GetContextDescription() { return "HttpServer " + ClassName() + " context"; }

  std::int64_t CacheMaxAgeValue() { return GetProperty_CacheMaxAgeValue(); }
  TDateTime LastModifiedDate() { return GetProperty_LastModifiedDate(); }
  TBrowserCacheStyle BrowserCacheStyle() { return GetProperty_BrowserCacheStyle(); }

  THttpRequest& Request;
  THttpResponse& Response;

 private:
  bool BrowserCopyIsFresh();
  void RunFrame();

  bool FContextInitialized = false;
};

// A server for the remote-call protocols: the request and response are
// read and written through serializers. Each getter returns a new
// serializer the caller owns, or null when the server has none.
class TCustomObjectServer : public THttpServer {
 public:
  using THttpServer::THttpServer;
  std::string ClassName() const override { return "TCustomObjectServer"; }

  virtual std::unique_ptr<TSerializer> GetRequestSerializer() = 0;
  virtual std::unique_ptr<TSerializer> GetResponseSerializer() = 0;
  virtual std::unique_ptr<TSerializer> GetRequestHeaderSerializer() = 0;
  virtual std::unique_ptr<TSerializer> GetResponseHeaderSerializer() = 0;
};

// "cls=dbg": writes the request body to the debug output and answers with
// headers only.
class TDebugConsoleServer : public THttpServer {
 public:
  using THttpServer::THttpServer;
  std::string ClassName() const override { return "TDebugConsoleServer"; }
  void Execute() override;
};

// --- Server classes ------------------------------------------------------------

// A server class: creates a started server for the request (see
// CreateHttpServer). Raises what the server's constructor raises.
using THttpServerClass = std::unique_ptr<THttpServer> (*)(THttpRequest& request,
                                                          THttpResponse& response);

// The class reference of server type T.
template <class T>
std::unique_ptr<THttpServer> CreateHttpServer(THttpRequest& request, THttpResponse& response) {
  std::unique_ptr<THttpServer> server = std::make_unique<T>(request, response);
  server->InitializeContext();
  return server;
}

// Sets the server class of a request kind, replacing an earlier one; null
// removes it. Call during library initialisation.
void RegisterHttpServerClass(TRequestKind kind, THttpServerClass server_class);
// The server class registered for `kind`, or null.
THttpServerClass RegisteredHttpServerClass(TRequestKind kind);

// A custom server class for a "cls" value; consulted before the kinds. The
// entries are searched from the last added to the first; "*" matches every
// request, any other value a "cls" equal without case.
struct TCustomHttpServerInfo {
  std::string RequestCls;
  THttpServerClass ServerClass;
};
void RegisterCustomHttpServerClass(const std::string& request_cls, THttpServerClass server_class);
// The custom class for a "cls" value, or null.
THttpServerClass FindCustomHttpServerClass(const std::string& cls);

// --- Filters -----------------------------------------------------------------

// A filter runs before Execute; false ends the request there (the response
// stays as it is). Filters run in registration order.
using THTTPFilterProc = bool (*)(THttpServer& server, void* user_data);
struct THTTPFilterInfo {
  THTTPFilterProc FilterProc;
  void* UserData;
};
void RegisterHttpFilter(THTTPFilterProc filter, void* user_data);
// The number of registered filters (CheckAllowPost included).
std::size_t HttpFilterCount();
// Calls every filter; false at the first that returns false.
bool PerformFiltering(THttpServer& server);

// The post-size filter: a request (of any method, not only POST) whose
// "CONTENT_LENGTH" the catalog's post limits refuse for its "cls" value
// raises "Http Error 413 - Request too large" (and puts that text into the
// host's log data). A request without a length passes.
bool CheckAllowPost(THttpServer& server, void* user_data);

// --- Print-HTML-header procedures (page generator of the web UI) --------------

using TPrintHTMLHeaderProc = void (*)(THttpResponse& response);
void RegisterPrintHTMLHeaderProc(TPrintHTMLHeaderProc proc);
void CallRegisteredPrintHTMLHeaderProcs(THttpResponse& response);

// Every "$domain" replaced by `website_domain`, then every "$servicedomain"
// by `service_domain` (exact matches).
std::string EvaluateSpecialUrl(const std::string& website_domain, const std::string& service_domain,
                               const std::string& url);

}  // namespace qoro
