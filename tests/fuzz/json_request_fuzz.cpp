// Fuzzes the JSON request path: an arbitrary body sent to the JSON server
// for methods that read their parameters in every way the bindings do (the
// JSON conversion functions, a sub-record, the request serializer). Every
// input must end in a result or a JSON error object, never in a crash or
// an exception escaping the server, nor a parse error that quotes the body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "../unit/rpc/test_binding.h"
#include "host/http_request.h"
#include "host/http_response.h"
#include "rpc/json_methods.h"
#include "rpc/json_record.h"
#include "rpc/json_server.h"
#include "rpc/system_web_methods.h"

namespace qoro {
namespace {

// Reads a parameter of every scalar kind, as the event and identity
// bindings do.
std::unique_ptr<TJSONObject> ReadEverything(TJSONServer& server) {
  const TJSONObject& request = *server.JSONRequest;
  auto result = TJSONObject::Create();
  result->Add("Text", JSONObjectToString(request.Field("Text")));
  result->Add("Number", JSONObjectToInteger(request.Field("Number")));
  result->Add("Flag", static_cast<std::int32_t>(JSONObjectToBoolean(request.Field("Flag"))));
  result->Add("Time", DateTimeToJSONString(JSONObjectToDateTime(request.Field("Time"))));
  std::unique_ptr<TSerializer> reader = server.GetRequestSerializer();
  std::int32_t count = 0;
  TDateTime when = 0;
  std::string session;
  reader->ReadInteger("Count", count);
  reader->ReadDateTime("When", when);
  reader->ReadString("SessionID", session);
  result->Add("Count", count);
  result->Add("SessionID", session);
  return result;
}

bool Register() {
  RegisterSystemWebMethods();
  JSONMethods().RegisterJSONWebMethod("ReadEverything", &ReadEverything);
  return true;
}

void RunRequest(const std::string& method, const std::string& body) {
  test::TTestBinding binding("cls=json&jsonmethod=" + method, body);
  THttpRequest request(binding);
  THttpResponse response(binding);
  std::unique_ptr<THttpServer> server = CreateHttpServer<TJSONServer>(request, response);
  server->ProcessRequest();
  // Every answer is a JSON object or the error object.
  const std::string text = response.GetAsText();
  if (text.empty() || text.front() != '{')
    __builtin_trap();
  // A parse error says where, never what: its answer quotes no byte of the
  // body (a quoted byte of random input is seldom printable ASCII).
  if (text.rfind("{\"__jsonerror__\":\"Missing request details for ", 0) == 0) {
    for (const char c : text) {
      const auto u = static_cast<unsigned char>(c);
      if ((u < ' ' && c != '\r') || u > '~')
        __builtin_trap();
    }
  }
}

}  // namespace
}  // namespace qoro

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool registered = qoro::Register();
  (void)registered;
  const std::string body(reinterpret_cast<const char*>(data), size);
  qoro::RunRequest("DummyWebMethod", body);
  qoro::RunRequest("ReadEverything", body);
  return 0;
}
