/*
 * Checks how a SOAP document is built, written out and searched. Some tests fill a fresh document
 * through its accessors and compare Value() byte for byte with a full envelope. Others load
 * foreign text with SetValue and read it by local names, whatever prefix it uses. The accessors
 * return an existing part or append a missing one, so looking can change the tree, and several
 * tests compare child counts or positions for that reason. SoapBodyName and SoapStyle decide which
 * element SoapMessage() returns, so they are set before it is called.
 */
#include "rpc/soap_document.h"

#include <gtest/gtest.h>

#include <string>

#include "rpc/typed_list.h"

namespace qoro {

class TSoapTestMessage : public TSerializable {
  QORO_SERIALIZABLE(TSoapTestMessage, TSerializable)
  std::string ID;
  std::string Content;
  // The order of the writes is the order of the child elements in the envelope, so swapping ID and
  // Content would break the layout test.
  void Serialize(TSerializer& s) override {
    TSerializable::Serialize(s);
    s.WriteString("ID", ID);
    s.WriteString("Content", Content);
  }
};

QORO_OBJECT_LIST(TSoapTestMessageList, TSoapTestMessage, "_TSoapTestMessageList");

namespace {

// Ends with the line break after the opening Body tag. Expected content therefore starts at the
// next level, indented by eight spaces.
const std::string kEnvelopeStart =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<SOAP-ENV:Envelope xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"\r\n"
    "    xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\r\n"
    "    xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">\r\n"
    "    <SOAP-ENV:Body xmlns=\"urn:qoro\">\r\n";
const std::string kEnvelopeEnd =
    "    </SOAP-ENV:Body>\r\n"
    "</SOAP-ENV:Envelope>\r\n";

TEST(SoapDocument, ResponseEnvelopeLayout) {
  // The constructor argument becomes the name of the message element inside the body, and the
  // style is ssRPC unless changed.
  TOwned<TSoapDocument> doc = New<TSoapDocument>("ReadEventsResponse");
  EXPECT_EQ(doc->SoapStyle, ssRPC);
  TOwned<TSoapTestMessageList> messages =
      New<TSoapTestMessageList>(&TSoapTestMessage::StaticClass(), true);
  TSoapTestMessage* m = messages->AddNew();
  m->ID = "E1";
  m->Content = "a&b";
  // Each list entry is written as an <item> element, not under its class name. The ampersand in
  // Content comes out as &amp;.
  doc->SoapMessage()->WriteEncodedArray("Messages", messages.get());
  EXPECT_EQ(doc->Value(), kEnvelopeStart +
                              "        <ReadEventsResponse>\r\n"
                              "            <Messages>\r\n"
                              "                <item>\r\n"
                              "                    <ID>E1</ID>\r\n"
                              "                    <Content>a&amp;b</Content>\r\n"
                              "                </item>\r\n"
                              "            </Messages>\r\n"
                              "        </ReadEventsResponse>\r\n" +
                              kEnvelopeEnd);
}

TEST(SoapDocument, OperationWithoutResultsAnswersAnEmptyElement) {
  TOwned<TSoapDocument> doc = New<TSoapDocument>("PostEventsResponse");
  // Nothing has touched the message here, so this call is what puts the empty PostEventsResponse
  // element into the body.
  doc->ValidateSoapMessage();
  doc->ValidateSoapMessage();  // found the second time, not added again
  EXPECT_EQ(doc->Value(), kEnvelopeStart + "        <PostEventsResponse />\r\n" + kEnvelopeEnd);
}

TEST(SoapDocument, FaultPartsAreCreatedInOrder) {
  TOwned<TSoapDocument> doc = New<TSoapDocument>("OpResponse");
  // The fault parts are requested before the message is validated, which is why Fault stands ahead
  // of OpResponse in the expected text.
  doc->FaultCode()->SetElementData("soap:Server");
  doc->FaultString()->SetElementData("failed");
  // Setting empty data still creates the element, and it is written in the short form
  // <SOAP-ENV:FaultActor />.
  doc->FaultActor()->SetElementData("");
  doc->Faultdetail()->AddChild("ErrorCode", "3");
  doc->ValidateSoapMessage();
  EXPECT_EQ(doc->Value(), kEnvelopeStart +
                              "        <SOAP-ENV:Fault>\r\n"
                              "            <SOAP-ENV:FaultCode>soap:Server</SOAP-ENV:FaultCode>\r\n"
                              "            <SOAP-ENV:FaultString>failed</SOAP-ENV:FaultString>\r\n"
                              "            <SOAP-ENV:FaultActor />\r\n"
                              "            <SOAP-ENV:FaultDetail>\r\n"
                              "                <ErrorCode>3</ErrorCode>\r\n"
                              "            </SOAP-ENV:FaultDetail>\r\n"
                              "        </SOAP-ENV:Fault>\r\n"
                              "        <OpResponse />\r\n" +
                              kEnvelopeEnd);
}

TEST(SoapDocument, RequestUnderAnyPrefixIsReadByLocalNames) {
  // The empty name is enough for a document that is about to be parsed. The root then takes its
  // name from the text, as the first check shows.
  TOwned<TSoapDocument> doc = New<TSoapDocument>("");
  doc->SetValue(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
      "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:tns=\"urn:other\">\r\n"
      "  <soapenv:Header>\r\n"
      "    <tns:SessionID>S-1</tns:SessionID>\r\n"
      "  </soapenv:Header>\r\n"
      "  <soapenv:Body>\r\n"
      "    <tns:RegisterEventChannel>\r\n"
      "      <ChannelName>news</ChannelName>\r\n"
      "    </tns:RegisterEventChannel>\r\n"
      "  </soapenv:Body>\r\n"
      "</soapenv:Envelope>\r\n");
  EXPECT_EQ(doc->ElementName, "soapenv:Envelope");
  EXPECT_EQ(doc->Charset(), "UTF-8");
  std::string session;
  doc->SoapHeader()->ReadString("SessionID", session);
  EXPECT_EQ(session, "S-1");
  // The operation name must be known before SoapMessage() can look for it. It is given without a
  // prefix and still matches tns:RegisterEventChannel.
  doc->SoapBodyName = "RegisterEventChannel";
  TXMLElement* message = doc->SoapMessage();
  EXPECT_EQ(message->ElementName, "tns:RegisterEventChannel");
  EXPECT_EQ(message->ChildData("ChannelName"), "news");
  // Nothing was added while looking.
  EXPECT_EQ(doc->ChildCount(), 2);
  // The body still holds only the operation. A failed lookup would have appended a second element.
  EXPECT_EQ(doc->SoapBody()->ChildCount(), 1);
  // ssDocument: the message is the body itself.
  doc->SoapStyle = ssDocument;
  // Compares pointers, so it must be the same element and not an equal copy.
  EXPECT_EQ(doc->SoapMessage(), doc->SoapBody());
}

TEST(SoapDocument, LowerCaseFaultNamesOfOtherServersAreFound) {
  TOwned<TSoapDocument> doc = New<TSoapDocument>("");
  doc->SetValue(
      "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<soap:Body><soap:Fault>"
      "<faultcode>soap:Client</faultcode><faultstring>bad input</faultstring>"
      "<faultactor>urn:a</faultactor><faultdetail>more</faultdetail>"
      "</soap:Fault></soap:Body></soap:Envelope>");
  // The parts are found although they are lower case and, unlike their parent Fault, carry no
  // prefix.
  EXPECT_EQ(doc->FaultCode()->ElementData(), "soap:Client");
  EXPECT_EQ(doc->FaultString()->ElementData(), "bad input");
  EXPECT_EQ(doc->FaultActor()->ElementData(), "urn:a");
  EXPECT_EQ(doc->Faultdetail()->ElementData(), "more");
  // Still the four parsed parts, so none of the lookups above fell back to creating an upper-case
  // one.
  EXPECT_EQ(doc->SoapFault()->ChildCount(), 4);
}

TEST(SoapDocument, UpperCaseFaultNamesAreFoundFirst) {
  TOwned<TSoapDocument> doc = New<TSoapDocument>("");
  doc->SetValue(
      "<E><Body><Fault><faultcode>lower</faultcode><FaultCode>upper</FaultCode></Fault></Body>"
      "</E>");
  // The lower-case element comes first in the text, yet the other one wins. The order of the names
  // tried matters, not the order in the document.
  EXPECT_EQ(doc->FaultCode()->ElementData(), "upper");
}

TEST(SoapDocument, MissingPartsAreAppendedWithTheEnvelopePrefix) {
  TOwned<TSoapDocument> doc = New<TSoapDocument>("");
  doc->SetValue("<Envelope><Body/></Envelope>");
  // The parsed envelope has no prefix and no header, so the new element gets the document's own
  // SOAP-ENV prefix rather than copying the style of its parent.
  EXPECT_EQ(doc->SoapHeader()->ElementName, "SOAP-ENV:Header");
  EXPECT_EQ(doc->ChildrenByIndex(1), doc->SoapHeader());  // appended after the body
  // The body did exist, so it is returned with the name it was parsed with.
  EXPECT_EQ(doc->SoapBody()->ElementName, "Body");
  EXPECT_EQ(doc->Faultdetail()->ElementName, "SOAP-ENV:FaultDetail");
}

}  // namespace
}  // namespace qoro
