/*
 * Relays a JSON call: the constructor reads the target from the URL parameters, and Execute posts
 * the request body there through ForwardProxiedPost.
 */
#include "rpc/proxy_json_server.h"

#include "rpc/proxy_targets.h"

namespace qoro {

TJSONProxyServer::TJSONProxyServer(THttpRequest& request, THttpResponse& response)
    : TJSONServer(request, response),
      ServiceURL(request.GetURLParameterValue("ServiceURL")),
      SSLVersion(SSLVersionFromText(request.GetURLParameterValue("SSLVersion"))) {
  response.ContentType = "text/plain";
}

void TJSONProxyServer::Execute() {
  // The post completes before WriteString is entered, so a failed call raises with none of the
  // reply written.
  Response.WriteString(
      ForwardProxiedPost("JSON", Response, ServiceURL, "", SSLVersion, Request.GetAsText()) + "\r");
}

void RegisterJSONProxyServerClass() {
  RegisterHttpServerClass(rkJSONProxy, &CreateHttpServer<TJSONProxyServer>);
}

}  // namespace qoro
