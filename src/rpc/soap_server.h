// The SOAP server: the per-request server for SOAP calls ("cls=soap").
//
// It parses the request body into a SOAP document, takes the operation name
// from the first element of the SOAP body (by local name, so any namespace
// prefix), finds the operation among the unit stubs (unit_stub.h), lets the
// stub's binding read its parameters from the request document and write
// its results into a response document, and writes that document as the
// response:
//
//   <?xml version="1.0" encoding="utf-8"?>
//   <SOAP-ENV:Envelope xmlns:xsd="http://www.w3.org/2001/XMLSchema"
//       xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
//       xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/">
//       <SOAP-ENV:Body xmlns="urn:qoro">
//           <ReadEventsResponse>
//               ...
//           </ReadEventsResponse>
//       </SOAP-ENV:Body>
//   </SOAP-ENV:Envelope>
//
// every line ended by CR LF and one more CR after the last, content type
// "text/xml". Any failure after creation becomes a SOAP fault in the same
// envelope (fault code "soap:Server", fault string, empty fault actor and
// fault detail), followed by the operation's empty response element; the
// HTTP status stays 200. The body is parsed only once the request has passed
// the dispatcher's filters (the post-size filter above all: no body is
// parsed before its size is known to be acceptable), as the first step of
// Execute; a body that is not well-formed XML is therefore answered with a
// SOAP fault too, like every other failure of the call.
//
// Thread safety: one server per request, on the request's thread.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "host/http_server.h"
#include "rpc/soap_document.h"
#include "rpc/web_method.h"  // how the returned serializers are freed

namespace qoro {

// A SOAP 1.1 fault that strict toolkits read: an envelope whose body holds
// one soap:Fault with unqualified faultcode ("soap:Server"), faultstring
// (`text` cut at 255 bytes at a character boundary) and detail, whose
// ErrorCode (`error_code`) and ErrorMessage (the whole `text`) are in the
// "urn:qoro" namespace.
std::string StandardSoapFault(const std::string& text, std::int32_t error_code);

// What the SOAP server and the SOAP proxy server share: the request and
// response documents and the serializers the bindings use.
class TAbstractSoapServer : public TCustomObjectServer {
 public:
  // Creates both documents with an empty body name.
  TAbstractSoapServer(THttpRequest& request, THttpResponse& response);
  ~TAbstractSoapServer() override;

  std::string ClassName() const override { return "TAbstractSoapServer"; }

  // The bindings' serializers: the request's message element, the
  // response's message element, the request's header, the response's
  // header. Each call returns a new reference (TSerializerRef) that the
  // caller frees; the element itself belongs to the document.
  std::unique_ptr<TSerializer> GetRequestSerializer() override;
  std::unique_ptr<TSerializer> GetResponseSerializer() override;
  std::unique_ptr<TSerializer> GetRequestHeaderSerializer() override;
  std::unique_ptr<TSerializer> GetResponseHeaderSerializer() override;

  // "soap:VersionMismatch", "soap:MustUnderstand", "soap:Client" or
  // "soap:Server"; empty for any other value.
  static std::string FaultCode(TSoapFaultCode code);

  // Answers `e` with the fault described in the file comment (the SOAP
  // proxy server answers the same way): code "soap:Server", the first 255
  // characters of the client text as fault string, an empty actor; an
  // ETNLException puts its code and the whole text as the detail's
  // "ErrorCode" and "ErrorMessage" children, anything else the whole text
  // as the detail's data. With the catalog's SoapStandardFaults ([SOAP]
  // StandardFaults=1 of the application INI file) it answers HTTP 500 with
  // StandardSoapFault instead, in "text/xml; charset=utf-8".
  void HandleException(const std::exception& e) override;

  // Parses the request body into XMLSoapRequest. Raises the XML parse error
  // for a body that is not well-formed (an empty body included).
  void ReadXMLFromHTTPRequest();
  // Writes `text` and one carriage return as the response body; the content
  // type becomes "text/xml" when the text starts with "<?xml" (any case),
  // else "text/plain". In the rmDebug server mode with SOAPMonitorEnabled
  // the exchange goes to the debug monitor (AddtoDebug). Never raises.
  void WriteXMLToHTTPResponse(const std::string& text);
  // Sends the exchange to the debug monitor: one "XML~$!@$^" record for an
  // XML reply, otherwise the separate messages "<Soap Request>", the
  // request, "", "<Soap Response>", the reply. Long records are cut.
  void AddtoDebug(const std::string& reply);

  TOwned<TSoapDocument> XMLSoapRequest;
  TOwned<TSoapDocument> XMLSoapResponse;
};

class TSoapServer : public TAbstractSoapServer {
 public:
  // Creates the documents; the request is read by ReadRequest, which
  // Execute calls first.
  TSoapServer(THttpRequest& request, THttpResponse& response);

  // The server class registered for "cls=soap": constructs the server and
  // initialises the thread's context ("HttpServer TSoapServer context").
  // Reads nothing of the body.
  static std::unique_ptr<THttpServer> CreateSoapServer(THttpRequest& request,
                                                       THttpResponse& response);

  // Parses the body into the request document. When its body has a first
  // child element, that is TopXMLElement, its local name WebMethodName, the
  // request's body name WebMethodName and the response's WebMethodName +
  // "Response". Raises the parse error for a malformed body.
  void ReadRequest();

  std::string ClassName() const override { return "TSoapServer"; }
  // "HttpServer TSoapServer context" until the request is read, then
  // "TSoapServer." + the request's body name.
  std::string GetContextDescription() override;
  // Reads the request (ReadRequest), finds the operation (WebMethodName,
  // then WebMethodName + "_"), runs its binding, makes sure the response element exists and writes
  // the response. Raises Exception "Unknown operation \"<name>\"!" when no stub publishes the
  // operation, the parse error for a malformed body, and whatever the binding raises.
  void Execute() override;
  // The frame's text + "  |_SOAP METHOD: " + the request's body name + CR LF
  // ("  |_SOAP METHOD: Unknown!" + CR LF while the request has not been
  // read, as when its body was not well-formed).
  std::string FormatErrorText(const std::exception& e) override;

  // The first element of the request's body, or nullptr. Part of
  // XMLSoapRequest.
  TXMLElement* TopXMLElement = nullptr;
  TSOAPStyle SoapStyle = ssRPC;
  std::string SoapAction;
  std::string MethodNameSpaceURI;
  std::string TargetNameSpaceURI;
  std::string EncodingStyleURI;
  std::string ContextID;
  std::string WebMethodName = "Unknown";
  bool IsEncoded = false;

 private:
  bool FRequestRead = false;
};

// Registers TSoapServer as the server class of "cls=soap". Call during
// library initialisation.
void RegisterSoapServerClass();

}  // namespace qoro
