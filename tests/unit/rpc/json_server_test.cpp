// The JSON server end to end through the per-request server frame: the
// request and response objects over an in-memory binding, the registered
// JSON functions, the error object and the JSON request reader.
#include "rpc/json_server.h"

#include <gtest/gtest.h>

#include "host/http_request.h"
#include "host/http_response.h"
#include "rpc/json_methods.h"
#include "rpc/json_record.h"
#include "rpc/system_web_methods.h"
#include "runtime/context_stack.h"
#include "runtime/exceptions.h"
#include "test_binding.h"

namespace qoro {
namespace {

// Copies of what a client would see, so a test can look at them after the binding, request and
// response are gone.
struct TAnswer {
  std::int32_t Status = 0;
  std::string Body;
  std::string ErrorCodeHeader;
  // Kept apart from the text so that a header with an empty value can be told from no header at
  // all.
  bool HasErrorCodeHeader = false;
  std::string ContentType;
};

// Runs one JSON request through a TJSONServer as the dispatcher does.
TAnswer RunJSON(const std::string& query, const std::string& body) {
  // The request and the response both work on this one binding, so it is declared first and
  // destroyed last.
  test::TTestBinding binding(query, body);
  THttpRequest request(binding);
  THttpResponse response(binding);
  {
    // The server lives only in this inner block. It is destroyed before the response is read, so
    // the answer also reflects whatever its destruction does.
    std::unique_ptr<THttpServer> server = CreateHttpServer<TJSONServer>(request, response);
    server->ProcessRequest();
  }
  TAnswer answer;
  answer.Status = response.StatusCode();
  answer.Body = response.GetAsText();
  answer.ContentType = response.ContentType;
  for (const std::string& line : response.Headers) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The prefix is 11 characters long, hence the substr(11) below.
    if (line.rfind("ErrorCode: ", 0) == 0) {
      answer.HasErrorCodeHeader = true;
      answer.ErrorCodeHeader = line.substr(11);
    }
  }
  return answer;
}

// Carries the context text from EchoName out to the test, since the method can return only its
// JSON result.
std::string gSeenContext;

// Echoes one field and reports whether another was absent. An absent field converts to NilString,
// so the comparison gives "nil" for it.
std::unique_ptr<TJSONObject> EchoName(TJSONServer& server) {
  gSeenContext = ContextStack().AsString();
  auto result = TJSONObject::Create();
  result->Add("Name", JSONObjectToString(server.JSONRequest->Field("Name")));
  result->Add("Missing", JSONObjectToString(server.JSONRequest->Field("Missing")) == NilString
                             ? std::string("nil")
                             : std::string("set"));
  return result;
}

std::unique_ptr<TJSONObject> ReturnsNothing(TJSONServer&) {
  // A null result is allowed; the server answers it with an empty object.
  return nullptr;
}

std::unique_ptr<TJSONObject> RaisesClientError(TJSONServer&) {
  // Nothing is returned after this call, because it leaves by an exception. The quotes and the
  // line break in the text put the escaping of the error object to work.
  RaiseClientError("bad \"value\"\nnext line", -1, llWarn);
}

std::unique_ptr<TJSONObject> RaisesCodedError(TJSONServer&) {
  // The first argument is the text meant for the user. It is empty here, so the client gets the
  // second one.
  RaiseError("", "coded failure", 42, llError);
}

std::unique_ptr<TJSONObject> RaisesWithUserMessage(TJSONServer&) {
  // Both texts are set, which lets the test see which one is sent to the client.
  RaiseError("shown to the user", "internal detail", 5, llError);
}

// Reads through the request serializer, as a SOAP-style binding would.
std::unique_ptr<TJSONObject> ReadsThroughSerializer(TJSONServer& server) {
  std::unique_ptr<TSerializer> reader = server.GetRequestSerializer();
  std::unique_ptr<TSerializer> header = server.GetRequestHeaderSerializer();
  // A start value that no request sends, so an answer of 17 proves that the reader left the
  // variable alone.
  std::int32_t count = 17;
  std::string session;
  reader->ReadInteger("Count", count);
  // The header reader looks in the same JSON object as the body reader: the requests carry
  // SessionID right beside Count.
  header->ReadString("SessionID", session);
  auto result = TJSONObject::Create();
  result->Add("Count", count);
  result->Add("SessionID", session);
  // Both response serializers are null, since a JSON method hands back its result as an object.
  result->AddBoolean("NoResponseSerializer", server.GetResponseSerializer() == nullptr &&
                                                 server.GetResponseHeaderSerializer() == nullptr);
  return result;
}

class JSONServerTest : public ::testing::Test {
 protected:
  // Runs once before the first test of this suite and fills the shared registry that TJSONServer
  // looks methods up in. A method has to be registered here before RunJSON can reach it.
  static void SetUpTestSuite() {
    RegisterSystemWebMethods();
    JSONMethods().RegisterJSONWebMethod("EchoName", &EchoName);
    JSONMethods().RegisterJSONWebMethod("ReturnsNothing", &ReturnsNothing);
    JSONMethods().RegisterJSONWebMethod("RaisesClientError", &RaisesClientError);
    JSONMethods().RegisterJSONWebMethod("RaisesCodedError", &RaisesCodedError);
    JSONMethods().RegisterJSONWebMethod("RaisesWithUserMessage", &RaisesWithUserMessage);
    JSONMethods().RegisterJSONWebMethod("ReadsThroughSerializer", &ReadsThroughSerializer);
  }
};

TEST_F(JSONServerTest, DummyWebMethodAnswersAnEmptyObject) {
  // Three accepted inputs: no fields at all, a valid nested record, and a field that the method
  // does not know and must ignore.
  for (const std::string& body :
       {std::string("{}"), std::string("{\"DBObject\":{\"Status\":1,\"UpdateStatus\":0}}"),
        std::string("{\"Other\":[1,2,3]}")}) {
    const TAnswer answer = RunJSON("cls=json&jsonmethod=DummyWebMethod", body);
    EXPECT_EQ(answer.Status, 200);
    EXPECT_EQ(answer.Body, "{}") << body;
    EXPECT_FALSE(answer.HasErrorCodeHeader);
  }
}

TEST_F(JSONServerTest, MethodNamesCompareWithoutCase) {
  EXPECT_EQ(RunJSON("cls=json&jsonmethod=dummywebmethod", "{}").Body, "{}");
  // The method name matches in any case, but the field names inside the body are matched exactly.
  EXPECT_EQ(RunJSON("cls=json&jsonmethod=ECHONAME", "{\"Name\":\"x\"}").Body,
            "{\"Name\":\"x\",\"Missing\":\"nil\"}");
}

TEST_F(JSONServerTest, AnUnknownMethodAnswersTheErrorObject) {
  const TAnswer answer = RunJSON("cls=json&jsonmethod=Nope", "{}");
  // Errors also answer 200. A client has to look for the ErrorCode header or the __jsonerror__
  // field to notice one.
  EXPECT_EQ(answer.Status, 200);
  // The error text differs from the compact form of results: it has a space after the comma, its
  // code is a string, and it ends in a carriage return.
  EXPECT_EQ(answer.Body,
            "{\"__jsonerror__\":\"Unknown operation \\\"Nope\\\"!\", \"__errorcode__\":\"-1\"}\r");
  EXPECT_TRUE(answer.HasErrorCodeHeader);
  EXPECT_EQ(answer.ErrorCodeHeader, "-1");
}

TEST_F(JSONServerTest, ResultsAndErrorsGoOutAsJSONNeverAsHTML) {
  // A method name from a link, echoed in the error text, must not be
  // rendered by a browser: the answer is JSON, whatever it holds.
  const TAnswer error =
      RunJSON("cls=json&jsonmethod=%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E", "{}");
  // The name is percent-decoded before it is echoed, so the answer really holds a tag with its
  // angle brackets intact. JSON escaping leaves those alone, which makes the content type the part
  // that keeps a browser from rendering it.
  EXPECT_EQ(error.ContentType, "application/json; charset=utf-8");
  EXPECT_EQ(error.Body,
            "{\"__jsonerror__\":\"Unknown operation \\\"<img src=x onerror=alert(1)>\\\"!\", "
            "\"__errorcode__\":\"-1\"}\r");
  EXPECT_EQ(RunJSON("cls=json&jsonmethod=DummyWebMethod", "{}").ContentType,
            "application/json; charset=utf-8");
  // An empty body takes the error path, so the type is checked for a registered method that fails
  // as well.
  EXPECT_EQ(RunJSON("cls=json&jsonmethod=DummyWebMethod", "").ContentType,
            "application/json; charset=utf-8");
}

TEST_F(JSONServerTest, BodiesWithMoreValuesThanTheirSizeAllowsAreRefused) {
  std::string body = "{\"Other\":[";
  // Each value adds just two bytes, so the count of values grows far faster than the allowance
  // that comes with the size.
  for (std::size_t i = 0; i < 2 * cJSONBaseNodes; ++i)
    body += "0,";
  body += "0]}";
  const TAnswer answer = RunJSON("cls=json&jsonmethod=DummyWebMethod", body);
  // The limit is a fixed base plus one value for every cJSONBytesPerNode bytes of body. The test
  // computes it from the same constants, so changing them does not break it.
  EXPECT_EQ(answer.Body, "{\"__jsonerror__\":\"JSON text has more than " +
                             std::to_string(cJSONBaseNodes + body.size() / cJSONBytesPerNode) +
                             " values for its " + std::to_string(body.size()) +
                             " bytes\", \"__errorcode__\":\"-1\"}\r");
}

TEST_F(JSONServerTest, BadBodiesAnswerTheirErrors) {
  struct Case {
    std::string Body;
    std::string Text;
  };
  const Case cases[] = {
      {"", "Missing request details for \\\"DummyWebMethod\\\"!"},
      {" \r\n ", "Missing request details for \\\"DummyWebMethod\\\"!"},
      // A malformed body says where, and quotes nothing of it.
      {"{\"unterminated\":",
       "Missing request details for \\\"DummyWebMethod\\\"! JSON Parse error ( Invalid value, "
       "found the end of the text ) in line : 0, column : 16"},
      {"not json",
       "Missing request details for \\\"DummyWebMethod\\\"! JSON Parse error ( Invalid value, "
       "found a letter ) in line : 0, column : 1"},
      {"{\"Username\":\"demo\",\r\n \"Password\":\"Hunter2Secret\" \"x\"}",
       "Missing request details for \\\"DummyWebMethod\\\"! JSON Parse error ( Missing a comma "
       "or '}' after an object member, found a string ) in line : 1, column : 28"},
      {"{\"Password\":\"Hunter2\\q\"}",
       "Missing request details for \\\"DummyWebMethod\\\"! JSON Parse error ( Invalid escape "
       "character in string, found a symbol ) in line : 0, column : 20"},
      {"[1,2]", "Invalid class typecast"},
      {"\"text\"", "Invalid class typecast"},
  };
  for (const Case& c : cases) {
    const TAnswer answer = RunJSON("cls=json&jsonmethod=DummyWebMethod", c.Body);
    EXPECT_EQ(answer.Status, 200);
    EXPECT_EQ(answer.Body, "{\"__jsonerror__\":\"" + c.Text + "\", \"__errorcode__\":\"-1\"}\r")
        << c.Body;
    EXPECT_EQ(answer.ErrorCodeHeader, "-1");
  }
}

TEST_F(JSONServerTest, ASubRecordOfTheWrongKindIsAnInvalidCast) {
  // The body itself is a proper object; it is the nested DBObject that has the wrong kind, so the
  // failure comes while the record is being read.
  const TAnswer answer =
      RunJSON("cls=json&jsonmethod=DummyWebMethod", "{\"DBObject\":\"not an object\"}");
  EXPECT_NE(answer.Body.find("\"__jsonerror__\":\""), std::string::npos);
  EXPECT_EQ(answer.ErrorCodeHeader, "-1");
}

TEST_F(JSONServerTest, ExceptionsOfTheMethodCarryTheirCodeAndEscapedText) {
  TAnswer answer = RunJSON("cls=json&jsonmethod=RaisesClientError", "{}");
  EXPECT_EQ(answer.Body,
            "{\"__jsonerror__\":\"bad \\\"value\\\"\\nnext line\", \"__errorcode__\":\"-1\"}\r");
  EXPECT_EQ(answer.ErrorCodeHeader, "-1");

  answer = RunJSON("cls=json&jsonmethod=RaisesCodedError", "{}");
  // With no user text the detail is sent. The code 42 is in both the body and the header.
  EXPECT_EQ(answer.Body, "{\"__jsonerror__\":\"coded failure\", \"__errorcode__\":\"42\"}\r");
  EXPECT_EQ(answer.ErrorCodeHeader, "42");
  EXPECT_EQ(answer.Status, 200);

  // Outside debug mode the client sees the user message, not the detail.
  answer = RunJSON("cls=json&jsonmethod=RaisesWithUserMessage", "{}");
  EXPECT_EQ(answer.Body, "{\"__jsonerror__\":\"shown to the user\", \"__errorcode__\":\"5\"}\r");
}

TEST_F(JSONServerTest, ResultsAreCompactAndNilBecomesAnEmptyObject) {
  EXPECT_EQ(RunJSON("cls=json&jsonmethod=ReturnsNothing", "{}").Body, "{}");
  EXPECT_EQ(RunJSON("cls=json&jsonmethod=EchoName", "{ \"Name\" : \"A\\u00e9\" }").Body,
            "{\"Name\":\"A\xC3\xA9\",\"Missing\":\"nil\"}");
}

TEST_F(JSONServerTest, TheMethodRunsInTheServersContext) {
  // Earlier tests also run EchoName. Clearing the text makes sure that what is checked comes from
  // this request.
  gSeenContext.clear();
  RunJSON("cls=json&jsonmethod=EchoName", "{\"Name\":\"x\"}");
  // Only the first line is compared, as further context lines may follow it.
  EXPECT_EQ(gSeenContext.rfind("JSON HttpServer TJSONServer context\r\n", 0), 0u) << gSeenContext;
}

TEST_F(JSONServerTest, TheRequestReaderReadsScalarsThroughReadString) {
  // Count is sent as text and comes out as a number: the integer is read as a string and then
  // converted.
  EXPECT_EQ(RunJSON("cls=json&jsonmethod=ReadsThroughSerializer",
                    "{\"Count\":\"12\",\"SessionID\":\"S-1\"}")
                .Body,
            "{\"Count\":12,\"SessionID\":\"S-1\",\"NoResponseSerializer\":true}");
  // Absent: the integer keeps its value; a JSON number is read too.
  EXPECT_EQ(RunJSON("cls=json&jsonmethod=ReadsThroughSerializer", "{\"Count\":7}").Body,
            "{\"Count\":7,\"SessionID\":\"\",\"NoResponseSerializer\":true}");
  // A JSON null reads as empty text, which leaves the integer at 17 just as an absent field would.
  EXPECT_EQ(RunJSON("cls=json&jsonmethod=ReadsThroughSerializer", "{\"SessionID\":null}").Body,
            "{\"Count\":17,\"SessionID\":\"\",\"NoResponseSerializer\":true}");
}

TEST_F(JSONServerTest, TheLoggedTextNamesTheMethod) {
  test::TTestBinding binding("cls=json&jsonmethod=Nope", "{}");
  THttpRequest request(binding);
  THttpResponse response(binding);
  TJSONServer server(request, response);
  // The name is already known after construction, without ProcessRequest, so an early failure can
  // be logged with it.
  EXPECT_EQ(server.JSONMethodName, "Nope");
  EXPECT_EQ(server.GetContextDescription(), "JSON HttpServer TJSONServer context");
  const std::string text = server.FormatErrorText(Exception("failed"));
  // Only the start and the end of the text are fixed here; what lies between them may vary.
  EXPECT_EQ(text.rfind("TJSONServer exception details:\r\n", 0), 0u) << text;
  const std::string tail = "  |_JSON METHOD: Nope\r\n";
  // Must hold before the subtraction below: the sizes are unsigned, so a shorter text would wrap
  // to a huge offset.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(JSONSerializer, ReadStringOfEveryKind) {
  std::unique_ptr<TJSONObject> object =
      JSON_Parse("{\"s\":\"text\",\"n\":1.5,\"b\":true,\"z\":null,\"o\":{},\"a\":[]}");
  ASSERT_TRUE(object);
  // The reader gets a plain pointer to the parsed object, which is declared earlier and so
  // outlives it.
  TOwned<TJSONSerializer> reader = New<TJSONSerializer>(object.get());
  struct Case {
    std::string Name;
    std::string Expected;
  };
  // Null and absent fields give empty text and do not keep the previous value. The capital S finds
  // nothing, as names are matched with case.
  for (const Case& c : {Case{"s", "text"}, Case{"n", "1.5"}, Case{"b", "true"}, Case{"z", ""},
                        Case{"absent", ""}, Case{"S", ""}}) {
    std::string value = "previous";
    reader->ReadString(c.Name, value);
    EXPECT_EQ(value, c.Expected) << c.Name;
  }
  std::string value;
  // Objects and arrays have no text form and raise, so a nested structure is not silently read as
  // empty.
  EXPECT_THROW(reader->ReadString("o", value), EInvalidCast);
  EXPECT_THROW(reader->ReadString("a", value), EInvalidCast);
}

TEST(JSONServerText, JSONParseReturnsObjectsOnly) {
  // Two kinds of failure: text that is not valid JSON gives a null pointer, while valid JSON of
  // another kind raises. Callers need to handle both.
  EXPECT_EQ(JSON_Parse(""), nullptr);
  EXPECT_EQ(JSON_Parse("{"), nullptr);
  EXPECT_THROW(JSON_Parse("[]"), EInvalidCast);
  EXPECT_THROW(JSON_Parse("3"), EInvalidCast);
  std::unique_ptr<TJSONObject> object = JSON_Parse("{\"a\":[],\"b\":{}}");
  ASSERT_TRUE(object);
  EXPECT_EQ(JSON_Stringify(*object), "{\"a\":[],\"b\":{}}");
}

TEST(JSONServerText, EncodeJsonStringEscapes) {
  struct Case {
    std::string Text;
    std::string Encoded;
  };
  // The slash is escaped although JSON does not require it, and control characters without a short
  // form use four hex digits in capitals. Bytes from 7F up pass unchanged, so UTF-8 text survives.
  // The strings built with a length keep an embedded zero byte that a plain literal would cut off.
  const Case cases[] = {
      {"plain", "plain"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"\"/\\", "\\\"\\/\\\\"},
      {std::string("\x01\x1f", 2), "\\u0001\\u001F"},
      {std::string("a\0b", 3), "a\\u0000b"},
      {"\x7f\x80\xff", "\x7f\x80\xff"},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(EncodeJsonString(c.Text), c.Encoded);
}

TEST(JSONMethods, TheFirstRegistrationOfANameStays) {
  // A registry of its own, so these names do not end up in the shared one.
  TJSONMethods methods;
  methods.RegisterJSONWebMethod("ReadEvents", &ReturnsNothing);
  methods.RegisterJSONWebMethod("READEVENTS", &EchoName);
  // The two names differ only in case and count as one entry; the second call is ignored without
  // an error.
  EXPECT_EQ(methods.Count(), 1);
  const TJSONMethod found = methods.GetJSONWebMethod("readevents");
  ASSERT_TRUE(found);
  // Compares the stored function itself, which shows that the first one was kept. target gives a
  // null pointer unless the type named here is exactly the stored one.
  EXPECT_EQ(*found.target<std::unique_ptr<TJSONObject> (*)(TJSONServer&)>(), &ReturnsNothing);
  // An unknown name gives an empty function, so a caller must test the result before calling it.
  EXPECT_FALSE(methods.GetJSONWebMethod("Other"));
}

TEST(DBObject, JSONFormHoldsOrdinalsAndReadsOnlyPresentFields) {
  TOwned<TDBObject> record = New<TDBObject>();
  EXPECT_EQ(record->Status, dbsUnChanged);
  EXPECT_EQ(record->UpdateStatus, dusDeletedByOthers);
  EXPECT_FALSE(record->IsChanged());
  std::unique_ptr<TJSONObject> json = CreateJSONObject(record.get());
  // The enumerations go out as their numbers: dbsUnChanged is 3 and dusDeletedByOthers is 2.
  EXPECT_EQ(JSON_Stringify(*json), "{\"Status\":3,\"UpdateStatus\":2}");

  // Only Status is present, and 2 is dbsNew. UpdateStatus keeps its value, unlike the scalars of a
  // record that assigns every field and would turn an absent one into nil.
  ReadJSONObject(*JSON_Parse("{\"Status\":2}"), record.get());
  EXPECT_EQ(record->Status, dbsNew);
  EXPECT_EQ(record->UpdateStatus, dusDeletedByOthers);
  EXPECT_TRUE(record->IsChanged());
}

}  // namespace
}  // namespace qoro
