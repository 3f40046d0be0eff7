// The framework's own web methods: the registrations, DummyWebMethod
// through the SOAP server, and the XML form of TDBObject.
#include "rpc/system_web_methods.h"

#include <gtest/gtest.h>

#include "host/http_request.h"
#include "host/http_response.h"
#include "rpc/json_methods.h"
#include "rpc/soap_server.h"
#include "rpc/xml_element.h"
#include "test_binding.h"

namespace qoro {
namespace {

// Registration may run repeatedly: the second call must add nothing, so the shared manager still
// holds two stubs. The exact count also means that a stub registered by another test in the same
// process would break this one.
TEST(SystemWebMethods, RegistersTheTwoStubsInOrderOnce) {
  RegisterSystemWebMethods();
  RegisterSystemWebMethods();
  const auto& stubs = StubManager().UnitStubs();
  ASSERT_EQ(stubs.size(), 2u);
  EXPECT_EQ(stubs[0]->Name(), "_SystemWebMethod");
  EXPECT_EQ(stubs[1]->Name(), "_SystemLinqObjects");
  EXPECT_EQ(stubs[0]->PublishedNames(), std::vector<std::string>{"DummyWebMethod_"});
  EXPECT_TRUE(stubs[1]->PublishedNames().empty());
  EXPECT_EQ(stubs[1]->ProviderClass(), nullptr);
  // The stub publishes the name with a trailing underscore, while the JSON lookup takes it without
  // one.
  EXPECT_TRUE(JSONMethods().GetJSONWebMethod("DummyWebMethod"));
}

std::string RunSoap(const std::string& body) {
  test::TTestBinding binding("cls=soap", body);
  THttpRequest request(binding);
  THttpResponse response(binding);
  {
    // The inner block destroys the server before the text is read, so output written as late as
    // its destructor would still be in the answer.
    std::unique_ptr<THttpServer> server = TSoapServer::CreateSoapServer(request, response);
    server->ProcessRequest();
  }
  return response.GetAsText();
}

TEST(SystemWebMethods, DummyWebMethodAnswersAnEmptySoapResponse) {
  RegisterSystemWebMethods();
  // The second spelling has a namespace prefix and lower case, so the operation must be found by
  // its local name regardless of case.
  for (const std::string operation : {"DummyWebMethod", "ns1:dummywebmethod"}) {
    // Without a colon, find returns npos and npos + 1 wraps to 0, which keeps the whole name; for
    // "ns1:dummywebmethod" the colon is at 3 and the copy starts at 4.
    const std::string local_name = operation.substr(operation.find(':') + 1);
    const std::string answer = RunSoap(
        "<?xml version=\"1.0\"?><soap:Envelope "
        "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><" +
        operation + "><DBObject><Status>dbsNew</Status></DBObject></" + operation +
        "></soap:Body></soap:Envelope>");
    EXPECT_EQ(answer.find("Fault"), std::string::npos) << answer;
    // The response element repeats the caller's spelling, not the registered one.
    EXPECT_NE(answer.find("<" + local_name + "Response />"), std::string::npos) << answer;
  }
}

TEST(DBObject, XMLFormWritesTheValueNames) {
  TOwned<TDBObject> record = New<TDBObject>();
  TOwned<TXMLElement> element = New<TXMLElement>();
  element->ElementName = "Root";
  element->WriteObject("DBObject", record.get());
  const std::string text = element->Value();
  EXPECT_NE(text.find("<Status>dbsUnChanged</Status>"), std::string::npos) << text;
  EXPECT_NE(text.find("<UpdateStatus>dusDeletedByOthers</UpdateStatus>"), std::string::npos);

  TOwned<TXMLElement> input = New<TXMLElement>();
  input->SetValue(
      "<Root><DBObject><Status>dbsDeleted</Status><UpdateStatus>dusUnchanged</UpdateStatus>"
      "</DBObject></Root>");
  TOwned<TDBObject> read = New<TDBObject>();
  input->ReadObject("DBObject", read.get());
  EXPECT_EQ(read->Status, dbsDeleted);
  EXPECT_EQ(read->UpdateStatus, dusUnchanged);
  // Status dbsDeleted is enough to count as changed, even with UpdateStatus at dusUnchanged.
  EXPECT_TRUE(read->IsChanged());
}

}  // namespace
}  // namespace qoro
