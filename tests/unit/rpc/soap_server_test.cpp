// The SOAP server through the per-request server frame: the request and
// response objects over an in-memory binding, operations found among the
// registered unit stubs, response envelopes and faults.
#include "rpc/soap_server.h"

#include <gtest/gtest.h>

#include <vector>

#include "../runtime/debug_monitor_receiver.h"
#include "host/http_request.h"
#include "host/http_response.h"
#include "rpc/system_web_methods.h"
#include "rpc/unit_stub.h"
#include "rpc/xml_tokenizer.h"
#include "runtime/context_stack.h"
#include "runtime/exceptions.h"
#include "test_binding.h"

namespace qoro {
namespace {

// Filled by Echo_ during a call and read by a test after Run returns. It sits outside the stub
// because the stub object is handed over to StubManager, where the tests cannot easily reach its
// fields.
std::string gSeenContext;

class TSoapTestStub : public TUnitStub {
 public:
  TSoapTestStub() : TUnitStub("_SoapServerTest") {
    // Operations are published with a trailing underscore, while requests name them without it: a
    // body element Echo reaches Echo_.
    Publish("Echo_", &TSoapTestStub::Echo_);
    Publish("NoResults_", &TSoapTestStub::NoResults_);
    Publish("Fails_", &TSoapTestStub::Fails_);
    Publish("ClientFails_", &TSoapTestStub::ClientFails_);
    Publish("LongFailure_", &TSoapTestStub::LongFailure_);
  }

  // Reads the session from the header and a parameter, writes both back.
  void Echo_(TCustomObjectServer& server) {
    // The context text has to be taken while the call is running, because the context is gone once
    // the server has been destroyed.
    gSeenContext = ContextStack().AsString();
    std::string session;
    std::string text;
    server.GetRequestHeaderSerializer()->ReadString("SessionID", session);
    server.GetRequestSerializer()->ReadString("Text", text);
    // One response serializer serves both writes, so Session and Text become siblings in the same
    // response element, in this order. A session that was not found stays an empty string and is
    // still written.
    std::unique_ptr<TSerializer> out = server.GetResponseSerializer();
    out->WriteString("Session", session);
    out->WriteString("Text", text);
  }
  void NoResults_(TCustomObjectServer&) {}
  // The four arguments let a test tell them apart in the answer: the first text and the code 42
  // show up in the fault, the text "internal" does not.
  void Fails_(TCustomObjectServer&) { RaiseError("shown to the user", "internal", 42, llError); }
  void ClientFails_(TCustomObjectServer&) { RaiseClientError("caller's mistake", 7, llWarn); }
  // The text has 303 characters, and the END mark tells a complete copy from one cut at 255.
  void LongFailure_(TCustomObjectServer&) { throw Exception(std::string(300, 'e') + "END"); }
};

class SoapServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RegisterSystemWebMethods();
    // Google Test runs this again for each repetition when tests are repeated in one process, so
    // the stub is looked up first and not registered twice.
    if (StubManager().FindStub("_SoapServerTest") == nullptr) {
      StubManager().RegisterUnitStub(std::make_unique<TSoapTestStub>());
    }
  }

  // Holds copies of the response values, so a test can check them after the binding and the
  // response object of Run are gone.
  struct TAnswer {
    std::int32_t Status = 0;
    std::string Body;
    std::string ContentType;
  };

  // Runs one SOAP request as the dispatcher does: the server class
  // registered for "cls=soap", then the per-request frame.
  static TAnswer Run(const std::string& body) {
    // The declaration order matters: the server works on the request and response, and these on
    // the binding, so each must outlive what is declared after it. The inner block ends the server
    // before the answer is collected.
    test::TTestBinding binding("cls=soap", body);
    THttpRequest request(binding);
    THttpResponse response(binding);
    {
      std::unique_ptr<THttpServer> server = TSoapServer::CreateSoapServer(request, response);
      // Errors raised by an operation or by the parser do not leave this call; the tests find them
      // as a fault in the answer.
      server->ProcessRequest();
    }
    return TAnswer{response.StatusCode(), response.GetAsText(), response.ContentType};
  }

  // Header and body are pasted in as they are, so a caller has to pass well-formed markup with its
  // special characters already quoted. The soap prefix here differs on purpose-neutral grounds
  // from the SOAP-ENV prefix of the answers: elements are found by local name.
  static std::string Envelope(const std::string& header, const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
           "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">\r\n"
           "  <soap:Header>" +
           header +
           "</soap:Header>\r\n"
           "  <soap:Body>" +
           body +
           "</soap:Body>\r\n"
           "</soap:Envelope>\r\n";
  }
};

// Ends right after the opening Body tag, so whatever follows must bring its own indentation of
// eight blanks and its own line breaks.
const std::string kEnvelopeStart =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<SOAP-ENV:Envelope xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"\r\n"
    "    xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\r\n"
    "    xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">\r\n"
    "    <SOAP-ENV:Body xmlns=\"urn:qoro\">\r\n";
// The lone carriage return at the end is not part of the XML text.
// PlainTextAnswerIsMarkedAsPlainText shows the same extra character after a text that is not XML.
const std::string kEnvelopeEnd =
    "    </SOAP-ENV:Body>\r\n"
    "</SOAP-ENV:Envelope>\r\n"
    "\r";

// Builds a whole expected fault answer. The detail lines and the response element must come
// complete with indentation and line breaks, and the response element is empty when the request
// named no operation. The fault code is soap:Server in each case, also for an error raised with
// RaiseClientError.
std::string Fault(const std::string& fault_string, const std::string& detail_lines,
                  const std::string& response_element) {
  return kEnvelopeStart +
         "        <SOAP-ENV:Fault>\r\n"
         "            <SOAP-ENV:FaultCode>soap:Server</SOAP-ENV:FaultCode>\r\n"
         "            <SOAP-ENV:FaultString>" +
         fault_string +
         "</SOAP-ENV:FaultString>\r\n"
         "            <SOAP-ENV:FaultActor />\r\n" +
         detail_lines + "        </SOAP-ENV:Fault>\r\n" + response_element + kEnvelopeEnd;
}

TEST_F(SoapServerTest, OperationAnswersTheResponseEnvelopeByteForByte) {
  // The quoted text is decoded for the handler and quoted again on the way out, and the ns1 prefix
  // does not reach the name of the response element.
  const TAnswer answer = Run(Envelope("<SessionID>S1</SessionID>",
                                      "<ns1:Echo xmlns:ns1=\"urn:x\"><Text>hi &lt;there&gt;</Text>"
                                      "</ns1:Echo>"));
  EXPECT_EQ(answer.Status, 200);
  EXPECT_EQ(answer.ContentType, "text/xml");
  EXPECT_EQ(answer.Body, kEnvelopeStart +
                             "        <EchoResponse>\r\n"
                             "            <Session>S1</Session>\r\n"
                             "            <Text>hi &lt;there&gt;</Text>\r\n"
                             "        </EchoResponse>\r\n" +
                             kEnvelopeEnd);
  // The context was set up when the server was created, before the request
  // was read.
  EXPECT_EQ(gSeenContext.rfind("HttpServer TSoapServer context\r\n", 0), 0u) << gSeenContext;
}

TEST_F(SoapServerTest, OperationNamesAreFoundWithoutCaseAndWithTheUnderscore) {
  // The response element repeats the caller's spelling, noresults, and not the published
  // NoResults_. It is written in the short empty form because the handler writes nothing.
  const TAnswer answer = Run(Envelope("", "<m:noresults/>"));
  EXPECT_EQ(answer.Body, kEnvelopeStart + "        <noresultsResponse />\r\n" + kEnvelopeEnd);
}

TEST_F(SoapServerTest, DummyWebMethodUnderAnyPrefix) {
  // None of these prefixes is declared in the envelope: the operation is found by the local name
  // alone, and the prefix is left out of the response name.
  for (const std::string& prefix : std::vector<std::string>{"", "tns:", "x1:"}) {
    const TAnswer answer =
        Run(Envelope("", "<" + prefix +
                             "DummyWebMethod><DBObject><Status>dbsNew</Status>"
                             "<UpdateStatus>dusUnchanged</UpdateStatus></DBObject></" +
                             prefix + "DummyWebMethod>"));
    EXPECT_EQ(answer.Body, kEnvelopeStart + "        <DummyWebMethodResponse />\r\n" + kEnvelopeEnd)
        << prefix;
  }
}

TEST_F(SoapServerTest, RootNameIsNotChecked) {
  // There is no Header element either. Echo_ still gets a header serializer it can read from, its
  // session string stays empty, and the answer holds an empty Session element.
  const TAnswer answer = Run("<Anything><Body><Echo><Text>t</Text></Echo></Body></Anything>");
  EXPECT_EQ(answer.Body, kEnvelopeStart +
                             "        <EchoResponse>\r\n"
                             "            <Session />\r\n"
                             "            <Text>t</Text>\r\n"
                             "        </EchoResponse>\r\n" +
                             kEnvelopeEnd);
}

TEST_F(SoapServerTest, FrameworkErrorGivesFaultWithCodeAndMessageChildren) {
  const TAnswer answer = Run(Envelope("", "<Fails/>"));
  // A fault travels with HTTP status 200, so a caller has to look into the body to see that the
  // call failed. The empty response element follows the fault even though the handler did not
  // finish.
  EXPECT_EQ(answer.Status, 200);
  EXPECT_EQ(answer.Body, Fault("shown to the user",
                               "            <SOAP-ENV:FaultDetail>\r\n"
                               "                <ErrorCode>42</ErrorCode>\r\n"
                               "                <ErrorMessage>shown to the user</ErrorMessage>\r\n"
                               "            </SOAP-ENV:FaultDetail>\r\n",
                               "        <FailsResponse />\r\n"));
}

TEST_F(SoapServerTest, ClientErrorPutsTheTextIntoTheDetail) {
  // Unlike RaiseError, this gives no ErrorCode and ErrorMessage children: the detail is the bare
  // text, and the code 7 is not shown.
  const TAnswer answer = Run(Envelope("", "<ClientFails/>"));
  EXPECT_EQ(answer.Body,
            Fault("caller's mistake",
                  "            <SOAP-ENV:FaultDetail>caller's mistake</SOAP-ENV:FaultDetail>\r\n",
                  "        <ClientFailsResponse />\r\n"));
}

TEST_F(SoapServerTest, FaultStringIsCutTo255WhileTheDetailKeepsAll) {
  const std::string text = std::string(300, 'e') + "END";
  const TAnswer answer = Run(Envelope("", "<LongFailure/>"));
  // With 303 characters of text, the fault string keeps the 255 leading letters and loses END,
  // while the detail holds all 303.
  EXPECT_EQ(answer.Body,
            Fault(text.substr(0, 255),
                  "            <SOAP-ENV:FaultDetail>" + text + "</SOAP-ENV:FaultDetail>\r\n",
                  "        <LongFailureResponse />\r\n"));
}

TEST_F(SoapServerTest, UnknownOperationIsAFault) {
  // The name in the message and in the response element is the local name, without the ns prefix.
  const TAnswer answer = Run(Envelope("", "<ns:Nope/>"));
  EXPECT_EQ(answer.Body, Fault("Unknown operation \"Nope\"!",
                               "            <SOAP-ENV:FaultDetail>Unknown operation "
                               "\"Nope\"!</SOAP-ENV:FaultDetail>\r\n",
                               "        <NopeResponse />\r\n"));
}

TEST_F(SoapServerTest, BodyWithoutAnOperationAnswersTheFaultForUnknown) {
  for (const std::string& body :
       {Envelope("", "  "), std::string("<Envelope><Header/></Envelope>")}) {
    const TAnswer answer = Run(body);
    EXPECT_EQ(answer.Body, Fault("Unknown operation \"Unknown\"!",
                                 "            <SOAP-ENV:FaultDetail>Unknown operation "
                                 "\"Unknown\"!</SOAP-ENV:FaultDetail>\r\n",
                                 ""));
  }
}

TEST_F(SoapServerTest, MalformedBodyIsParsedOnlyInTheFrameAndAnsweredWithAFault) {
  for (const std::string& body : {std::string(), std::string("<Envelope><Body></Envelope>")}) {
    test::TTestBinding binding("cls=soap", body);
    THttpRequest request(binding);
    THttpResponse response(binding);
    // Creating the server reads nothing: the filters (the post-size filter
    // above all) run before any byte of the body is parsed.
    std::unique_ptr<THttpServer> server = TSoapServer::CreateSoapServer(request, response);
    server->ProcessRequest();
    const std::string answer = response.GetAsText();
    EXPECT_EQ(response.ContentType, "text/xml");
    EXPECT_EQ(answer.rfind(kEnvelopeStart + "        <SOAP-ENV:Fault>\r\n", 0), 0u) << answer;
    // The two inputs fail with different messages, one for the end of input and one for a wrong
    // closing name, so the check covers just the words they share.
    EXPECT_NE(answer.find("<SOAP-ENV:FaultString>XML Parse error ( expecting "), std::string::npos)
        << answer;
    // The server must still be able to format an error after a failed parse, when there is no
    // operation name to report.
    EXPECT_NE(server->FormatErrorText(Exception("x")).find("  |_SOAP METHOD: Unknown!\r\n"),
              std::string::npos);
  }
  // Each server is destroyed at the end of its loop pass, and its context must go with it even
  // though the request failed.
  EXPECT_FALSE(ContextStack().IsInitialized());
}

TEST_F(SoapServerTest, ALongFaultStringIsCutAtACharacterBoundary) {
  // "Unknown operation \"" is 19 bytes: the two bytes of the e-acute
  // that follows 235 letters are bytes 254 and 255 of the text.
  const std::string name = std::string(235, 'x') + "\xC3\xA9tail";
  // A plain cut at 255 bytes would keep the first byte of the two-byte character and lose the
  // second. The expected string therefore stops after 19 + 235 = 254 bytes.
  const TAnswer answer = Run("<Envelope><Body><" + name + "/></Body></Envelope>");
  const std::string open = "<SOAP-ENV:FaultString>";
  const std::size_t from = answer.Body.find(open);
  ASSERT_NE(from, std::string::npos) << answer.Body;
  const std::size_t to = answer.Body.find("</SOAP-ENV:FaultString>", from);
  const std::string fault = answer.Body.substr(from + open.size(), to - from - open.size());
  EXPECT_EQ(fault, "Unknown operation \"" + std::string(235, 'x'));
}

TEST_F(SoapServerTest, ParseErrorsSayWhereAndQuoteNothingOfTheBody) {
  // A one-line body is the whole body: the fault must not echo any of it.
  const TAnswer answer =
      Run("<Envelope><Body><ISLogin><Password>Hunter2Secret</Passwrd></ISLogin></Body></Envelope>");
  EXPECT_NE(answer.Body.find("XML Parse error ( expecting the name of the element being closed "
                             "but found another name ) in line : 0, column : 50"),
            std::string::npos)
      << answer.Body;
  EXPECT_EQ(answer.Body.find("Hunter2"), std::string::npos) << answer.Body;
  EXPECT_EQ(answer.Body.find("Passwrd"), std::string::npos) << answer.Body;
}

TEST_F(SoapServerTest, CharacterDataAndReferencesReachTheParameters) {
  const TAnswer answer =
      Run(Envelope("<SessionID>s&#x31;</SessionID>",
                   "<Echo><Text><![CDATA[<raw> & ]]>&#60;ref&#62;&#13;&#10;</Text></Echo>"));
  EXPECT_NE(answer.Body.find("<Session>s1</Session>"), std::string::npos) << answer.Body;
  // Written back entity-quoted, the carriage return as a reference.
  EXPECT_NE(answer.Body.find("<Text>&lt;raw&gt; &amp; &lt;ref&gt;&#13;\n</Text>"),
            std::string::npos)
      << answer.Body;
}

TEST_F(SoapServerTest, NamesAndTextsOfTheServer) {
  test::TTestBinding binding("cls=soap", Envelope("", "<t:Echo/>"));
  THttpRequest request(binding);
  THttpResponse response(binding);
  std::unique_ptr<THttpServer> created = TSoapServer::CreateSoapServer(request, response);
  // A cast to a reference throws when the created object is of another class, so the test stops
  // here and does not go on with a null pointer.
  auto& server = dynamic_cast<TSoapServer&>(*created);
  EXPECT_EQ(server.WebMethodName, "Unknown");
  // Runs the reading step without executing the operation. It sets the method name and creates the
  // elements checked below; before it, the name is still "Unknown".
  server.ReadRequest();
  EXPECT_EQ(server.WebMethodName, "Echo");
  // The element keeps its prefix, while the body names of the request and response objects go
  // without it.
  EXPECT_EQ(server.TopXMLElement->ElementName, "t:Echo");
  EXPECT_EQ(server.XMLSoapRequest->SoapBodyName, "Echo");
  EXPECT_EQ(server.XMLSoapResponse->SoapBodyName, "EchoResponse");
  EXPECT_EQ(server.GetContextDescription(), "TSoapServer.Echo");

  const Exception failure("boom");
  const std::string text = server.FormatErrorText(failure);
  // The qualified call runs the base class version, which shows that the SOAP server appends one
  // line to that text and changes nothing else.
  EXPECT_EQ(text, server.THttpServer::FormatErrorText(failure) + "  |_SOAP METHOD: Echo\r\n");
  EXPECT_EQ(text.rfind("TSoapServer exception details:\r\n", 0), 0u) << text;
  // Without a request object the text falls back to "Unknown!", although the method name Echo was
  // read before: the line depends on XMLSoapRequest.
  server.XMLSoapRequest.reset();
  EXPECT_EQ(server.FormatErrorText(failure),
            server.THttpServer::FormatErrorText(failure) + "  |_SOAP METHOD: Unknown!\r\n");

  EXPECT_EQ(TAbstractSoapServer::FaultCode(sfcVesionMismatch), "soap:VersionMismatch");
  EXPECT_EQ(TAbstractSoapServer::FaultCode(sfcMustUnderstand), "soap:MustUnderstand");
  EXPECT_EQ(TAbstractSoapServer::FaultCode(sfcClient), "soap:Client");
  EXPECT_EQ(TAbstractSoapServer::FaultCode(sfcServer), "soap:Server");
  // A value outside the named codes gives an empty string and raises no error.
  EXPECT_EQ(TAbstractSoapServer::FaultCode(static_cast<TSoapFaultCode>(9)), "");
}

TEST_F(SoapServerTest, PlainTextAnswerIsMarkedAsPlainText) {
  test::TTestBinding binding("cls=soap", "<E><Body/></E>");
  THttpRequest request(binding);
  THttpResponse response(binding);
  std::unique_ptr<THttpServer> created = TSoapServer::CreateSoapServer(request, response);
  auto& server = dynamic_cast<TSoapServer&>(*created);
  // Called directly, with no request read before. The content type follows from the text that is
  // written: this one is not XML, so the answer is not marked as text/xml.
  server.WriteXMLToHTTPResponse("not xml");
  EXPECT_EQ(response.GetAsText(), "not xml\r");
  EXPECT_EQ(response.ContentType, "text/plain");
}

TEST_F(SoapServerTest, ExchangeGoesToTheDebugMonitor) {
  testing::TDebugMonitorReceiver monitor;
  ASSERT_TRUE(monitor.Bound());
  const std::string request_text = "<E><Body/></E>";
  const int status = testing::RunInChild([&] {
    test::TTestBinding binding("cls=soap", request_text);
    THttpRequest request(binding);
    THttpResponse response(binding);
    TSoapServer server(request, response);
    // The three calls take three routes: an answer that starts with an XML declaration, one that
    // does not, and one that is too long for a single record.
    server.AddtoDebug("<?xml version=\"1.0\"?><r/>");
    server.AddtoDebug("plain");
    server.AddtoDebug("<?XML" + std::string(70000, 'x'));
  });
  ASSERT_EQ(status, 0);
  const std::vector<std::string> received = monitor.Receive();
  const std::string nul(1, '\0');
  // This comes to 9 + 14 + 4 + 70005 = 70032 characters. The upper-case declaration start counts
  // as XML too.
  const std::string long_record =
      "XML~$!@$^" + request_text + "@@@@<?XML" + std::string(70000, 'x');
  // An XML answer is sent as one record that joins request and answer with a separator; a plain
  // answer is spread over five records. The limit of 64512 characters covers the whole joined
  // record, prefix and request included, and the note about the size is added after the cut.
  const std::vector<std::string> expected = {
      "XML~$!@$^" + request_text + "@@@@<?xml version=\"1.0\"?><r/>" + nul,
      "<Soap Request>" + nul,
      request_text + nul,
      nul,
      "<Soap Response>" + nul,
      "plain" + nul,
      long_record.substr(0, 64512) + "<!-- Message Too Large --!>" + nul,
  };
  EXPECT_EQ(received, expected);
}

TEST_F(SoapServerTest, ServerClassIsRegisteredForSoapRequests) {
  RegisterSoapServerClass();
  // The other tests call CreateSoapServer themselves, so this one checks the link between the
  // request kind and that function.
  EXPECT_EQ(RegisteredHttpServerClass(rkSoap), &TSoapServer::CreateSoapServer);
}

}  // namespace
}  // namespace qoro
