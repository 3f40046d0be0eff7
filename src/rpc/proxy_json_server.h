// The JSON proxy server ("cls=jpxy"): passes a JSON call on to another
// service and answers with that service's reply.
//
// The URL parameter "ServiceURL" names the target and "SSLVersion" the TLS
// choice (see SSLVersionFromText). The body is forwarded unchanged with the
// outbound function's fixed headers (content type "text/xml;
// charset=utf-8" and an empty SOAPAction); the reply is written followed
// by one carriage return, with the content type "text/plain".
//
// Only targets listed in the application INI file's section ProxyTargets
// are reached (proxy_targets.h); any other is refused with "Proxy target
// not allowed: <url>". Errors are answered like those of the JSON server:
// the JSON error object with the "ErrorCode" header.
#pragma once

#include <string>

#include "rpc/http_client.h"
#include "rpc/json_server.h"

namespace qoro {

class TJSONProxyServer : public TJSONServer {
 public:
  // Reads "ServiceURL" and "SSLVersion" and sets the content type.
  TJSONProxyServer(THttpRequest& request, THttpResponse& response);

  std::string ClassName() const override { return "TJSONProxyServer"; }

  // Forwards the body. Raises the allow-list refusal, the post function's
  // transport error, or "JSON: Error (<status> <status text>)." when the
  // target answers with a status outside 2xx.
  void Execute() override;

  std::string ServiceURL;
  TSoapSSLVersion SSLVersion = lvSSLv3;
};

// Registers TJSONProxyServer for "cls=jpxy" (RegisterJSONServerClass calls
// it).
void RegisterJSONProxyServerClass();

}  // namespace qoro
