// The dispatcher: TPlexa's request routine and the host globals.
#include "host/dispatch.h"

#include <memory>
#include <string>

#include "host/catalog.h"
#include "host/http_request.h"
#include "host/http_response.h"
#include "host/http_server.h"
#include "host/plexa.h"
#include "runtime/guid.h"

namespace qoro {
namespace {

// The caches receive this function, not a path, so the folder is asked of the Plexa when they call
// it.
std::string ServerCacheFolder() {
  return Plexa().TarnelServerCacheFolder();
}

// An Exception keeps its text in Message; the dynamic_cast finds one behind the base reference,
// and any other exception gives its what() text.
std::string MessageOf(const std::exception& e) {
  if (const auto* own = dynamic_cast<const Exception*>(&e))
    return own->Message;
  return e.what();
}

}  // namespace

TUnknownRequestException::TUnknownRequestException(const std::string& url)
    : Exception(
          "The resource you are looking for could have been removed, had its name changed, or is "
          "temporarily unavailable. Resource URL:" +
          url) {}

// --- Host globals --------------------------------------------------------------------

TServerCache& ServerCache() {
  static TServerCache cache(&ServerCacheFolder);
  return cache;
}

const std::string& InstanceID() {
  static const std::string id = NewGUID();
  return id;
}

TResponseCache& ResponseCache() {
  // InstanceID() runs as an argument, so the identifier is complete before this cache is. Statics
  // are destroyed in reverse order of completion, so it also outlives the cache.
  static TResponseCache cache(InstanceID(), &ServerCacheFolder);
  return cache;
}

// The first three calls force function-local statics into being; when InstanceID is reached here,
// ResponseCache has already created the identifier.
void InitializeHostGlobals() {
  ServerCache();
  ResponseCache();
  InstanceID();
  // Creating the filter list registers the post-size filter as its first.
  HttpFilterCount();
}

// --- TPlexa: dispatch ------------------------------------------------------------------

TRequestResult TPlexa::ProcessHttpRequest(THttpServerImplementation& binding) {
  TRequestResult result = rrOK;
  THttpRequest request(binding);
  THttpResponse response(binding);
  // Answered before the try block, so a connection test never reaches forwarding, plug-ins or a
  // server class.
  if (request.RequestKind() == rkTestConnection) {
    response.HeadersOnly = true;
    response.ComposeResponse(request);
    return result;
  }
  // The inner handler turns a std::exception into the error page. The outer one takes what escapes
  // it: a failure inside HandleException, or a thrown object of another type.
  try {
    try {
      if (!PerformWebForwarding(request, response, result)) {
        std::unique_ptr<THttpServer> server = GetHttpServer(request, response);
        if (!server)
          throw TUnknownRequestException(request.Url());
        try {
          server->ProcessRequest();
        } catch (...) {
          ReleaseServer(std::move(server));
          throw;
        }
        ReleaseServer(std::move(server));
      }
    } catch (const std::exception& e) {
      HandleException(e, request, response);
    }
  } catch (...) {
    // The answer goes out even when the error page itself failed; the
    // failure then travels on to EntryProc.
    response.ComposeResponse(request);
    throw;
  }
  response.ComposeResponse(request);
  return result;
}

void TPlexa::HandleException(const std::exception& e, THttpRequest& request,
                             THttpResponse& response) {
  const std::string description =
      request.HTTPServer ? request.HTTPServer->FormatErrorTextForClient(e) : MessageOf(e);
  response.ComposeErrorPage(cResourceNotFoundTitle, description, request.Url());
}

TPlexaHttpServerClass TPlexa::GetHttpServerClass(THttpRequest& request) {
  if (THttpServerClass custom = FindCustomHttpServerClass(request.GetURLParameterValue("cls"))) {
    return custom;
  }
  // A null class from here becomes a null server in GetHttpServer, which ProcessHttpRequest turns
  // into TUnknownRequestException and so into the error page.
  return RegisteredHttpServerClass(request.RequestKind());
}

std::unique_ptr<THttpServer> TPlexa::GetHttpServer(THttpRequest& request, THttpResponse& response) {
  const TPlexaHttpServerClass server_class = GetHttpServerClass(request);
  if (!server_class)
    return nullptr;
  return server_class(request, response);
}

void TPlexa::ReleaseServer(std::unique_ptr<THttpServer> server) {
  server.reset();
}

// True means the request is settled here and no server is created; false lets ProcessHttpRequest
// go on to GetHttpServer.
bool TPlexa::PerformWebForwarding(THttpRequest& request, THttpResponse& response,
                                  TRequestResult& result) {
  // Forwarding is looked up without the port: "host1:8080" is cut to "host1". The plug-in lookup
  // below gets the Host text uncut.
  std::string host = request.Host();
  const std::size_t colon = host.find(':');
  if (colon != std::string::npos)
    host.resize(colon);
  TCatalog& catalog = Catalog();
  const std::string target = catalog.FindWebForwarding(host);
  if (!target.empty()) {
    response.AddHeader("location", target);
    response.SetStatusCode(302);
    result = rrOK;
    return true;
  }
  TPlexaPlugIn* plugin = catalog.GetPluginPlexa(request.Host(), request.Url());
  if (!plugin)
    return false;
  if (request.HandlePlugin(plugin->EntryProc(), result)) {
    // The plug-in has answered the client itself.
    response.DoNotRespond = true;
  } else {
    response.SetStatusCode(404);
  }
  return true;
}

}  // namespace qoro
