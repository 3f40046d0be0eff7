#include "rpc/proxy_json_server.h"

#include "host/catalog.h"
#include "rpc/proxy_call_slot.h"
#include "rpc/proxy_targets.h"
#include "runtime/exceptions.h"
#include "runtime/strings.h"

namespace qoro {

TJSONProxyServer::TJSONProxyServer(THttpRequest& request, THttpResponse& response)
    : TJSONServer(request, response),
      ServiceURL(request.GetURLParameterValue("ServiceURL")),
      SSLVersion(SSLVersionFromText(request.GetURLParameterValue("SSLVersion"))) {
  response.ContentType = "text/plain";
}

void TJSONProxyServer::Execute() {
  const TProxyTargetList targets = ProxyTargets();
  targets.CheckAllowed(ServiceURL);
  TProxyCallSlot slot(Response);
  std::string status_text;
  std::string reply;
  const int status =
      SendSoapHTTPRequest(ServiceURL, "", SSLVersion, status_text, reply, Request.GetAsText(),
                          targets.CallOptions(Catalog().Outbound));
  if (status / 100 != 2) {
    throw Exception("JSON: Error (" + IntToStr(status) + " " + status_text + ").");
  }
  Response.WriteString(reply + "\r");
}

void RegisterJSONProxyServerClass() {
  RegisterHttpServerClass(rkJSONProxy, &CreateHttpServer<TJSONProxyServer>);
}

}  // namespace qoro
