// The SOAP proxy server ("cls=spxy"): passes a SOAP call on to another
// service and answers with that service's reply.
//
// The URL parameters "ServiceURL", "soapaction" and "SSLVersion" name the
// target, the SOAPAction to send and the TLS choice. The body is forwarded
// unchanged; the reply is written like the SOAP server's answers
// (WriteXMLToHTTPResponse). Only targets listed in the application INI
// file's section ProxyTargets are reached (proxy_targets.h). Failures are
// answered with a SOAP fault, as the SOAP server answers them.
#pragma once

#include <string>

#include "rpc/http_client.h"
#include "rpc/soap_server.h"

namespace qoro {

class TSoapProxyServer : public TAbstractSoapServer {
 public:
  // Reads the three URL parameters and sets the content type "text/xml".
  TSoapProxyServer(THttpRequest& request, THttpResponse& response);

  std::string ClassName() const override { return "TSoapProxyServer"; }

  // Forwards the body. Raises the allow-list refusal, the post function's
  // transport error, or "SOAP: Error (<status> <status text>)." when the
  // target answers with a status outside 2xx.
  void Execute() override;
  // The frame's text + "  |_SOAP ACTION    : " + SoapAction + CR LF.
  std::string FormatErrorText(const std::exception& e) override;

  std::string ServiceURL;
  std::string SoapAction;
  TSoapSSLVersion SSLVersion = lvSSLv3;
};

// Registers TSoapProxyServer for "cls=spxy". Call during library
// initialisation.
void RegisterSoapProxyServerClass();

}  // namespace qoro
