// TSoapDocument: a SOAP 1.1 envelope in the XML document model, with
// accessors for its header, body, message and fault parts.
//
// The SOAP server parses requests into one and builds its answer in
// another; the outbound SOAP client builds and reads the same documents.
//
//   TOwned<TSoapDocument> doc = New<TSoapDocument>("ReadEventsResponse");
//   doc->SoapMessage()->WriteString("Result", "ok");
//   std::string text = doc->Value();
//   // <?xml version="1.0" encoding="utf-8"?>
//   // <SOAP-ENV:Envelope xmlns:xsd="..."
//   //     xmlns:xsi="..."
//   //     xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/">
//   //     <SOAP-ENV:Body xmlns="urn:qoro">
//   //         <ReadEventsResponse>
//   //             <Result>ok</Result>
//   //         </ReadEventsResponse>
//   //     </SOAP-ENV:Body>
//   // </SOAP-ENV:Envelope>
//
//   TOwned<TSoapDocument> in = New<TSoapDocument>("");
//   in->SetValue(request_text);              // raises on malformed text
//   TXMLElement* header = in->SoapHeader();  // any prefix: found by local name
//
// Each accessor finds its part by local name (so any namespace prefix, and
// for the fault parts also the lower-case names other servers write) or,
// when it is missing, appends it with the "SOAP-ENV:" prefix. The parts
// belong to the document; the pointers stay valid while the document lives
// and is not cleared. The root element's name is never checked.
//
// Not thread-safe; a document belongs to one request.
#pragma once

#include <cstdint>
#include <string>

#include "rpc/xml_document.h"

namespace qoro {

enum TSOAPStyle : std::uint8_t {
  ssDocument = 0,
  ssDocumentWrapped = 1,
  ssRPC = 2,
};

enum TSoapFaultCode : std::uint8_t {
  sfcVesionMismatch = 0,
  sfcMustUnderstand = 1,
  sfcClient = 2,
  sfcServer = 3,
};

inline constexpr char cSoapEnvelopeNamespaceURI[] = "http://schemas.xmlsoap.org/soap/envelope/";
// The service's default namespace, put on the body of every document the
// system writes.
inline constexpr char cSoapDefaultNamespaceURI[] = "urn:qoro";

class TSoapDocument : public TXMLDocument {
  QORO_SERIALIZABLE(TSoapDocument, TXMLDocument)

  // An envelope with an empty body name.
  TSoapDocument() : TSoapDocument(std::string()) {}
  // The root "SOAP-ENV:Envelope" with the attributes xmlns:xsd, xmlns:xsi
  // and xmlns:SOAP-ENV, in this order; SoapStyle ssRPC.
  explicit TSoapDocument(const std::string& body_name);

  // The name of the message element inside the body: the operation for a
  // request, the operation + "Response" for a response.
  std::string SoapBodyName;
  TSOAPStyle SoapStyle = ssRPC;

  // "Header" of the root, or a new "SOAP-ENV:Header" appended to the root.
  TXMLElement* SoapHeader();
  // "Body" of the root, or a new "SOAP-ENV:Body" (with xmlns set to
  // cSoapDefaultNamespaceURI) appended to the root.
  TXMLElement* SoapBody();
  // ssDocument: the body itself. Other styles: the body's child named by
  // the local part of SoapBodyName, or a new child named SoapBodyName. With
  // an empty SoapBodyName: the body itself (a nameless element cannot be
  // written).
  TXMLElement* SoapMessage();
  // "Fault", then "fault", in the body; or a new "SOAP-ENV:Fault".
  TXMLElement* SoapFault();
  // "FaultCode"/"faultcode", "FaultString"/"faultstring",
  // "FaultActor"/"faultactor", "FaultDetail"/"faultdetail" in the fault; or
  // a new "SOAP-ENV:<Name>" appended to the fault.
  TXMLElement* FaultCode();
  TXMLElement* FaultString();
  TXMLElement* FaultActor();
  TXMLElement* Faultdetail();
  // Makes sure the message element exists (SoapMessage).
  void ValidateSoapMessage();

 private:
  // The fault's child `name` or its lower-case form, or a new
  // "SOAP-ENV:" + name.
  TXMLElement* FaultPart(const std::string& name, const std::string& lower_name);
};

}  // namespace qoro
