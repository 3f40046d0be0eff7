/*
 * Finds the parts of a SOAP envelope and creates those that are missing. Accessors go through
 * their parents, FaultPart through SoapFault and SoapFault through SoapBody, so asking for a deep
 * part builds the whole path. A mere read can thus change the document; code that must leave it
 * untouched uses Children instead.
 */
#include "rpc/soap_document.h"

namespace qoro {

TSoapDocument::TSoapDocument(const std::string& body_name)
    : TXMLDocument("SOAP-ENV:Envelope"), SoapBodyName(body_name) {
  SetAttribute("xmlns:SOAP-ENV", cSoapEnvelopeNamespaceURI);
}

TXMLElement* TSoapDocument::SoapHeader() {
  if (TXMLElement* header = Children("Header"))
    return header;
  return AddChild("SOAP-ENV:Header", "");
}

TXMLElement* TSoapDocument::SoapBody() {
  if (TXMLElement* body = Children("Body"))
    return body;
  TXMLElement* body = AddChild("SOAP-ENV:Body", "");
  body->SetAttribute("xmlns", cSoapDefaultNamespaceURI);
  return body;
}

TXMLElement* TSoapDocument::SoapMessage() {
  TXMLElement* body = SoapBody();
  if (SoapStyle == ssDocument || SoapBodyName.empty())
    return body;
  // The lookup drops the prefix while a new child keeps it: "m:GetInfo" is searched as "GetInfo"
  // but created as "m:GetInfo".
  if (TXMLElement* message = body->Children(GetShortName(SoapBodyName)))
    return message;
  return body->AddChild(SoapBodyName, "");
}

TXMLElement* TSoapDocument::SoapFault() {
  TXMLElement* body = SoapBody();
  if (TXMLElement* fault = body->Children("Fault"))
    return fault;
  if (TXMLElement* fault = body->Children("fault"))
    return fault;
  return body->AddChild("SOAP-ENV:Fault", "");
}

TXMLElement* TSoapDocument::FaultPart(const std::string& name, const std::string& lower_name) {
  TXMLElement* fault = SoapFault();
  if (TXMLElement* part = fault->Children(name))
    return part;
  if (TXMLElement* part = fault->Children(lower_name))
    return part;
  return fault->AddChild("SOAP-ENV:" + name, "");
}

TXMLElement* TSoapDocument::FaultCode() {
  return FaultPart("FaultCode", "faultcode");
}
TXMLElement* TSoapDocument::FaultString() {
  return FaultPart("FaultString", "faultstring");
}
TXMLElement* TSoapDocument::FaultActor() {
  return FaultPart("FaultActor", "faultactor");
}
TXMLElement* TSoapDocument::Faultdetail() {
  return FaultPart("FaultDetail", "faultdetail");
}

void TSoapDocument::ValidateSoapMessage() {
  // The returned pointer is ignored; the call matters for the element it creates.
  SoapMessage();
}

}  // namespace qoro
