#include "rpc/soap_server.h"

#include "host/catalog.h"
#include "host/plexa.h"
#include "rpc/unit_stub.h"
#include "rpc/web_method_metrics.h"
#include "rpc/xml_entities.h"
#include "rpc/xml_serializer_ref.h"
#include "runtime/debug_out.h"
#include "runtime/exceptions.h"
#include "runtime/strings.h"

namespace qoro {

namespace {

// The longest fault string; the detail carries the whole text.
constexpr std::size_t kMaxFaultStringLength = 255;

std::unique_ptr<TSerializer> RefTo(TXMLElement* element) {
  // Ownership of the wrapper moves from the TOwned to the returned pointer; without the release
  // both would free it.
  return std::unique_ptr<TSerializer>(New<TSerializerRef>(element).release());
}

bool IsXMLText(const std::string& text) {
  return StartsText("<?xml", text);
}

}  // namespace

// --- TAbstractSoapServer --------------------------------------------------------

TAbstractSoapServer::TAbstractSoapServer(THttpRequest& request, THttpResponse& response)
    : TCustomObjectServer(request, response),
      XMLSoapRequest(New<TSoapDocument>("")),
      XMLSoapResponse(New<TSoapDocument>("")) {}

TAbstractSoapServer::~TAbstractSoapServer() = default;

std::unique_ptr<TSerializer> TAbstractSoapServer::GetRequestSerializer() {
  // The element is resolved at the time of the call. Before ReadRequest has set a body name, this
  // would refer to the body itself.
  return RefTo(XMLSoapRequest->SoapMessage());
}

std::unique_ptr<TSerializer> TAbstractSoapServer::GetResponseSerializer() {
  return RefTo(XMLSoapResponse->SoapMessage());
}

std::unique_ptr<TSerializer> TAbstractSoapServer::GetRequestHeaderSerializer() {
  return RefTo(XMLSoapRequest->SoapHeader());
}

std::unique_ptr<TSerializer> TAbstractSoapServer::GetResponseHeaderSerializer() {
  return RefTo(XMLSoapResponse->SoapHeader());
}

std::string TAbstractSoapServer::FaultCode(TSoapFaultCode code) {
  switch (code) {
    case sfcVesionMismatch:
      return "soap:VersionMismatch";
    case sfcMustUnderstand:
      return "soap:MustUnderstand";
    case sfcClient:
      return "soap:Client";
    case sfcServer:
      return "soap:Server";
  }
  return "";
}

void TAbstractSoapServer::ReadXMLFromHTTPRequest() {
  XMLSoapRequest->SetValue(Request.GetAsText());
}

void TAbstractSoapServer::WriteXMLToHTTPResponse(const std::string& text) {
  try {
    Response.WritelnString(text);
    Response.ContentType = IsXMLText(text) ? "text/xml" : "text/plain";
    TPlexa& plexa = Plexa();
    if (plexa.ServerMode() == rmDebug && plexa.SOAPMonitorEnabled)
      AddtoDebug(text);
  } catch (...) {
    // The answer is best effort: a failure here must not turn into a
    // second fault.
  }
}

std::string StandardSoapFault(const std::string& text, std::int32_t error_code) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
         "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">\r\n"
         "  <soap:Body>\r\n"
         "    <soap:Fault>\r\n"
         "      <faultcode>soap:Server</faultcode>\r\n"
         "      <faultstring>" +
         SystemXML_EnQuote(CutUtf8(text, kMaxFaultStringLength)) +
         "</faultstring>\r\n"
         "      <detail>\r\n"
         "        <ErrorCode xmlns=\"urn:qoro\">" +
         IntToStr(error_code) +
         "</ErrorCode>\r\n"
         "        <ErrorMessage xmlns=\"urn:qoro\">" +
         SystemXML_EnQuote(text) +
         "</ErrorMessage>\r\n"
         "      </detail>\r\n"
         "    </soap:Fault>\r\n"
         "  </soap:Body>\r\n"
         "</soap:Envelope>\r\n";
}

void TAbstractSoapServer::HandleException(const std::exception& e) {
  const std::string text = FormatErrorTextForClient(e);
  if (Catalog().SoapStandardFaults) {
    const auto* tnl = dynamic_cast<const ETNLException*>(&e);
    Response.SetStatusCode(500);
    Response.WriteString(StandardSoapFault(text, tnl != nullptr ? tnl->ErrorCode : 0));
    Response.ContentType = "text/xml; charset=utf-8";
    return;
  }
  XMLSoapResponse->FaultCode()->SetElementData(FaultCode(sfcServer));
  XMLSoapResponse->FaultString()->SetElementData(CutUtf8(text, kMaxFaultStringLength));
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

void TAbstractSoapServer::AddtoDebug(const std::string& reply) {
  // Uses the raw request text, so a body that could not be parsed is shown as well.
  const std::string request_text = Request.GetAsText();
  if (IsXMLText(reply)) {
    DebugOut(LimitDebugRecord("XML~$!@$^" + request_text + "@@@@" + reply));
    return;
  }
  for (const std::string& message : {std::string("<Soap Request>"), request_text, std::string(),
                                     std::string("<Soap Response>"), reply}) {
    DebugOut(LimitDebugRecord(message));
  }
}

// --- TSoapServer -----------------------------------------------------------------

TSoapServer::TSoapServer(THttpRequest& request, THttpResponse& response)
    : TAbstractSoapServer(request, response) {}

std::unique_ptr<THttpServer> TSoapServer::CreateSoapServer(THttpRequest& request,
                                                           THttpResponse& response) {
  auto server = std::make_unique<TSoapServer>(request, response);
  server->InitializeContext();
  return server;
}

void TSoapServer::ReadRequest() {
  ReadXMLFromHTTPRequest();
  // Set only after parsing succeeded. When the parser throws, the flag stays false, and the
  // context description and error text do not name an operation.
  FRequestRead = true;
  TXMLElement* body = XMLSoapRequest->Children("Body");
  // WebMethodName then keeps its initial "Unknown", which Execute looks up like any other name.
  if (body == nullptr)
    return;
  for (int i = 0; i < body->ChildCount(); ++i) {
    TXMLElement* child = body->ChildrenByIndex(i);
    // Character data and comments are not elements.
    if (child->ElementName.empty())
      continue;
    TopXMLElement = child;
    // For "m:ReadEvents" the operation is "ReadEvents" and the response element becomes
    // "ReadEventsResponse".
    WebMethodName = GetShortName(child->ElementName);
    XMLSoapRequest->SoapBodyName = WebMethodName;
    XMLSoapResponse->SoapBodyName = WebMethodName + "Response";
    return;
  }
}

std::string TSoapServer::GetContextDescription() {
  if (!FRequestRead)
    return TAbstractSoapServer::GetContextDescription();
  return ClassName() + "." + XMLSoapRequest->SoapBodyName;
}

void TSoapServer::Execute() {
  ReadRequest();
  TStubMethodProc method;
  // The name with an underscore is tried only when the plain one is not found, and the error below
  // quotes the plain name.
  if (!StubManager().GetStubMethodByName(WebMethodName, method) &&
      !StubManager().GetStubMethodByName(WebMethodName + "_", method)) {
    throw Exception("Unknown operation \"" + WebMethodName + "\"!");
  }
  // Created after the lookup, so unknown operations do not reach the meter; it lives until Execute
  // is left, by return or by exception.
  TWebMethodCallMeter meter("soap", WebMethodName);
  method(*this);
  // A stub that wrote no results has not created the response element, so it is made here before
  // the text is taken.
  XMLSoapResponse->ValidateSoapMessage();
  WriteXMLToHTTPResponse(XMLSoapResponse->Value());
}

std::string TSoapServer::FormatErrorText(const std::exception& e) {
  std::string text = TAbstractSoapServer::FormatErrorText(e);
  if (!FRequestRead || !XMLSoapRequest)
    return text + "  |_SOAP METHOD: Unknown!\r\n";
  return text + "  |_SOAP METHOD: " + XMLSoapRequest->SoapBodyName + "\r\n";
}

void RegisterSoapServerClass() {
  RegisterHttpServerClass(rkSoap, &TSoapServer::CreateSoapServer);
}

}  // namespace qoro
