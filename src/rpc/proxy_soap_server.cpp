/*
 * Relays a SOAP call: the constructor reads the target, action and TLS choice from the URL
 * parameters, and Execute posts the body through ForwardProxiedPost and writes the reply as XML.
 * SoapAction serves twice, as the header to send and as a detail in error texts.
 */
#include "rpc/proxy_soap_server.h"

#include "rpc/proxy_targets.h"

namespace qoro {

TSoapProxyServer::TSoapProxyServer(THttpRequest& request, THttpResponse& response)
    : TAbstractSoapServer(request, response),
      ServiceURL(request.GetURLParameterValue("ServiceURL")),
      SoapAction(request.GetURLParameterValue("soapaction")),
      SSLVersion(SSLVersionFromText(request.GetURLParameterValue("SSLVersion"))) {
  response.ContentType = "text/xml";
}

// The reply is fetched in full before anything is written, so a raised error finds no partial
// answer from here.
void TSoapProxyServer::Execute() {
  WriteXMLToHTTPResponse(ForwardProxiedPost("SOAP", Response, ServiceURL, SoapAction, SSLVersion,
                                            Request.GetAsText()));
}

std::string TSoapProxyServer::FormatErrorText(const std::exception& e) {
  return TAbstractSoapServer::FormatErrorText(e) + "  |_SOAP ACTION    : " + SoapAction + "\r\n";
}

void RegisterSoapProxyServerClass() {
  RegisterHttpServerClass(rkSoapProxy, &CreateHttpServer<TSoapProxyServer>);
}

}  // namespace qoro
