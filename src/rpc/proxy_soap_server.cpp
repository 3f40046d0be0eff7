#include "rpc/proxy_soap_server.h"

#include "host/catalog.h"
#include "rpc/proxy_call_slot.h"
#include "rpc/proxy_targets.h"
#include "runtime/exceptions.h"
#include "runtime/strings.h"

namespace qoro {

namespace {
// Longest fault string of a SOAP fault; the detail carries the whole text.
constexpr size_t kMaxFaultStringLength = 255;
}  // namespace

TSoapProxyServer::TSoapProxyServer(THttpRequest& request, THttpResponse& response)
    : TAbstractSoapServer(request, response),
      ServiceURL(request.GetURLParameterValue("ServiceURL")),
      SoapAction(request.GetURLParameterValue("soapaction")),
      SSLVersion(SSLVersionFromText(request.GetURLParameterValue("SSLVersion"))) {
  response.ContentType = "text/xml";
}

void TSoapProxyServer::Execute() {
  const TProxyTargetList targets = ProxyTargets();
  targets.CheckAllowed(ServiceURL);
  TProxyCallSlot slot(Response);
  std::string status_text;
  std::string reply;
  const int status =
      SendSoapHTTPRequest(ServiceURL, SoapAction, SSLVersion, status_text, reply,
                          Request.GetAsText(), targets.CallOptions(Catalog().Outbound));
  if (status / 100 != 2) {
    throw Exception("SOAP: Error (" + IntToStr(status) + " " + status_text + ").");
  }
  WriteXMLToHTTPResponse(reply);
}

void TSoapProxyServer::HandleException(const std::exception& e) {
  const std::string text = FormatErrorTextForClient(e);
  XMLSoapResponse->FaultCode()->SetElementData(FaultCode(sfcServer));
  XMLSoapResponse->FaultString()->SetElementData(text.substr(0, kMaxFaultStringLength));
  XMLSoapResponse->FaultActor()->SetElementData("");
  TXMLElement* detail = XMLSoapResponse->Faultdetail();
  if (const auto* tnl = dynamic_cast<const ETNLException*>(&e)) {
    detail->AddChild("ErrorCode", IntToStr(tnl->ErrorCode));
    detail->AddChild("ErrorMessage", text);
  } else {
    detail->SetElementData(text);
  }
  XMLSoapResponse->ValidateSoapMessage();
  WriteXMLToHTTPResponse(XMLSoapResponse->Value());
}

std::string TSoapProxyServer::FormatErrorText(const std::exception& e) {
  return TAbstractSoapServer::FormatErrorText(e) + "  |_SOAP ACTION    : " + SoapAction + "\r\n";
}

void RegisterSoapProxyServerClass() {
  RegisterHttpServerClass(rkSoapProxy, &CreateHttpServer<TSoapProxyServer>);
}

}  // namespace qoro
