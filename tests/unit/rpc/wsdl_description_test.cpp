// The service description: operations, parts and types found from the
// bindings' own ReadParameters / WriteResults and the records' Serialize.
#include "rpc/wsdl_description.h"

#include <gtest/gtest.h>

#include <memory>

#include "host/http_request.h"
#include "host/http_response.h"
#include "rpc/method_binding.h"
#include "rpc/typed_list.h"
#include "rpc/unit_stub.h"
#include "rpc/web_method.h"
#include "rpc/xml_document.h"
#include "runtime/context_stack.h"
#include "test_binding.h"

namespace qoro {

// A record with every kind of field the description maps.
class TSampleLine : public TSerializable {
  QORO_SERIALIZABLE(TSampleLine, TSerializable)
  void Serialize(TSerializer& s) override {
    // The values are placeholders: the description takes only the field names and the kind of each
    // write call. The name here carries an attribute, and only the part before the blank, "Text",
    // becomes the field name.
    s.WriteString("Text xsi:type=\"xsd:string\"", "");
    s.WriteInteger("Count", 0);
  }
};
QORO_OBJECT_LIST(TSampleLineList, TSampleLine, "_TSampleLineList");

class TSampleRecord : public TSerializable {
  QORO_SERIALIZABLE(TSampleRecord, TSerializable)
  void AutoInitialize() override {
    // The list stays empty, so the description has to learn the item type from the list itself and
    // not from a first item.
    Lines = New<TSampleLineList>(&TSampleLine::StaticClass(), true);
    Tags = New<StringList>();
    Self = nullptr;
  }
  void Serialize(TSerializer& s) override {
    s.WriteBoolean("Flag", 0);
    s.WriteDateTime("When", 0);
    s.WriteDouble("Ratio", 0);
    s.WriteInt64("Big", 0);
    // An encoded array becomes one field with an array type of its own, while the WriteList call
    // below yields a repeated "Tag" element directly in the record.
    s.WriteEncodedArray("Lines", Lines.get());
    s.WriteList("Tag", Tags.get());
    s.WriteObject("Missing", Self);
  }
  TOwned<TSampleLineList> Lines;
  TOwned<StringList> Tags;
  // Stays null, so the serializer gets a name but no object whose class could be described.
  TSerializable* Self = nullptr;
};

namespace {

class TPlainObjectServer : public TCustomObjectServer {
 public:
  using TCustomObjectServer::TCustomObjectServer;
  // No serializer is available, so the description cannot depend on the server's own request or
  // response formats.
  std::unique_ptr<TSerializer> GetRequestSerializer() override { return nullptr; }
  std::unique_ptr<TSerializer> GetResponseSerializer() override { return nullptr; }
  std::unique_ptr<TSerializer> GetRequestHeaderSerializer() override { return nullptr; }
  std::unique_ptr<TSerializer> GetResponseHeaderSerializer() override { return nullptr; }
};

// Counts every Execute of the sample methods. SetUp resets it, and describing the stubs must leave
// it at 0.
int gExecuted = 0;

class SampleCall : public WebMethod {
 public:
  // The record and the lists are created here because ReadParameters and WriteResults pass them on
  // as pointers, and the description uses those two without Execute ever running.
  explicit SampleCall(TCustomObjectServer& server)
      : WebMethod(server),
        Names(New<StringList>()),
        Record(New<TSampleRecord>()),
        Lines(New<TSampleLineList>(&TSampleLine::StaticClass(), true)) {}
  // The order of these calls is the order of the input parts. Session is the exception: it sets
  // the operation's header flag and adds no part.
  void ReadParameters(TParameterReader& in) {
    in.Session(SessionID);
    in.String("Name", Name);
    in.Integer("Size", Size);
    in.Boolean("Exact", Exact);
    in.Strings("Names", Names.get());
    in.Object("Record", Record.get());
  }
  // Record appears as both input and output, and both parts refer to the same type, TSampleRecord.
  void WriteResults(TResultWriter& out) {
    out.List("Lines", Lines.get());
    out.Object("Record", Record.get());
  }
  std::string SessionID, Name;
  std::int32_t Size = 0;
  TBooleanByte Exact = 0;
  TOwned<StringList> Names;
  TOwned<TSampleRecord> Record;
  TOwned<TSampleLineList> Lines;

 protected:
  void Execute() override { ++gExecuted; }
};

class NoResults : public WebMethod {
 public:
  using WebMethod::WebMethod;
  // There is no Session call, so this operation must be described without a session header.
  void ReadParameters(TParameterReader& in) { in.String("Key", Key); }
  void WriteResults(TResultWriter&) {}
  std::string Key;

 protected:
  void Execute() override { ++gExecuted; }
};

class SampleStub : public TUnitStub {
 public:
  SampleStub() : TUnitStub("_Sample") {
    // The published names end in an underscore that the description drops, so "SampleCall_"
    // becomes the operation SampleCall.
    Publish("SampleCall_", &SoapBinding<SampleCall>);
    Publish("NoResults_", &SoapBinding<NoResults>);
    // A plain member function offers no ReadParameters or WriteResults to inspect, so it is
    // published but not described.
    Publish("Handwritten_", &SampleStub::Handwritten_);
  }
  void Handwritten_(TCustomObjectServer&) {}
};

// A later stub publishing a name again: the SOAP server never reaches it.
class ShadowStub : public TUnitStub {
 public:
  // Differs from "NoResults_" only in case, so it counts as the same name. It is bound to
  // SampleCall on purpose: if it won, NoResults would show the wrong parts.
  ShadowStub() : TUnitStub("_Shadow") { Publish("noresults_", &SoapBinding<SampleCall>); }
};

class WsdlDescriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ContextStack().Initialize("test context");
    // SampleStub must be registered first, since the first stub to publish a name keeps it.
    Stubs.RegisterUnitStub(std::make_unique<SampleStub>());
    Stubs.RegisterUnitStub(std::make_unique<ShadowStub>());
    gExecuted = 0;
  }
  void TearDown() override { ContextStack().Finalize(); }

  test::TTestBinding Binding{"cls=wsdl", "", "GET"};
  THttpRequest Request{Binding};
  THttpResponse Response{Binding};
  TPlainObjectServer Server{Request, Response};
  TUnitStubManager Stubs;
};

// Returns a reference into the model, so the caller must keep the model alive while using it. A
// missing name throws with that name in the text, which fails the test with a readable message.
const TWsdlOperation& Find(const TWsdlModel& model, const std::string& name) {
  for (const TWsdlOperation& op : model.Operations) {
    if (op.Name == name)
      return op;
  }
  throw std::runtime_error("no operation " + name);
}

TEST_F(WsdlDescriptionTest, DescribesPartsInBindingOrderWithoutRunningTheMethods) {
  const TWsdlModel model = DescribeStubs(Stubs, Server);
  // Four publications give two operations: the handwritten method is left out and the shadowed
  // name is not listed twice.
  ASSERT_EQ(model.Operations.size(), 2u);  // the handwritten method has no description
  EXPECT_EQ(gExecuted, 0);

  const TWsdlOperation& call = Find(model, "SampleCall");
  EXPECT_TRUE(call.SessionHeader);
  EXPECT_EQ(call.Input, (std::vector<TWsdlField>{{"Name", "xsd:string"},
                                                 {"Size", "xsd:int"},
                                                 {"Exact", "xsd:boolean"},
                                                 {"Names", "tns:ArrayOfString"},
                                                 {"Record", "tns:TSampleRecord"}}));
  EXPECT_EQ(call.Output, (std::vector<TWsdlField>{{"Lines", "tns:ArrayOfTSampleLine"},
                                                  {"Record", "tns:TSampleRecord"}}));
  const TWsdlOperation& plain = Find(model, "NoResults");
  EXPECT_FALSE(plain.SessionHeader);
  EXPECT_EQ(plain.Input, (std::vector<TWsdlField>{{"Key", "xsd:string"}}));
  // A method without results still has an entry, only with an empty output list.
  EXPECT_TRUE(plain.Output.empty());
}

TEST_F(WsdlDescriptionTest, DescribesRecordsListsAndArraysFromTheirSerialize) {
  // The record and list types are not registered anywhere in the test; they are collected on the
  // way from the parameters and results of SampleCall. The third value, true, marks a field that
  // may repeat.
  const TWsdlModel model = DescribeStubs(Stubs, Server);
  // The field the record could not show (a null sub-record) is left out.
  EXPECT_EQ(model.ComplexTypes.at("TSampleRecord"),
            (std::vector<TWsdlField>{{"Flag", "xsd:boolean"},
                                     {"When", "xsd:dateTime"},
                                     {"Ratio", "xsd:double"},
                                     {"Big", "xsd:long"},
                                     {"Lines", "tns:ArrayOfTSampleLine"},
                                     {"Tag", "xsd:string", true}}));
  // Attributes after the name's first blank are not part of it.
  EXPECT_EQ(model.ComplexTypes.at("TSampleLine"),
            (std::vector<TWsdlField>{{"Text", "xsd:string"}, {"Count", "xsd:int"}}));
  // An array type consists of a single repeated field named "item" of the member type.
  EXPECT_EQ(model.ComplexTypes.at("ArrayOfTSampleLine"),
            (std::vector<TWsdlField>{{"item", "tns:TSampleLine", true}}));
  // This type comes from the Names parameter of SampleCall, not from Tags, which is written as a
  // repeated element.
  EXPECT_EQ(model.ComplexTypes.at("ArrayOfString"),
            (std::vector<TWsdlField>{{"item", "xsd:string", true}}));
}

TEST_F(WsdlDescriptionTest, WritesAWellFormedDocumentWithEscapedLocation) {
  // The address holds an ampersand and double quotes, which would break the attribute if they were
  // written as they are.
  const std::string text = WriteWsdl(DescribeStubs(Stubs, Server), "http://h/?cls=soap&x=\"1\"");
  TOwned<TXMLDocument> document = New<TXMLDocument>();
  // Parsing the text again proves it well formed; the string searches below cannot show that.
  ASSERT_NO_THROW(document->SetValue(text));
  EXPECT_NE(text.find("location=\"http://h/?cls=soap&amp;x=&quot;1&quot;\""), std::string::npos);
  EXPECT_NE(text.find("<soap:header message=\"tns:SessionHeader\" part=\"SessionID\""),
            std::string::npos);
  // The response element is written even for an operation that returns nothing.
  EXPECT_NE(text.find("<xsd:element name=\"NoResultsResponse\">"), std::string::npos);
  // The repeat flag of "Tag" turns into the two occurrence limits, zero and unbounded.
  EXPECT_NE(text.find("<xsd:element name=\"Tag\" type=\"xsd:string\" minOccurs=\"0\" "
                      "maxOccurs=\"unbounded\"/>"),
            std::string::npos);
}

}  // namespace
}  // namespace qoro
