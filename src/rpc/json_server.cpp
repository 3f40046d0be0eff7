#include "rpc/json_server.h"

#include <cstdio>

#include "host/plexa.h"
#include "rpc/json_methods.h"
#include "rpc/proxy_json_server.h"
#include "rpc/web_method_metrics.h"
#include "runtime/debug_out.h"
#include "runtime/exceptions.h"
#include "runtime/strings.h"

namespace qoro {

namespace {

// Every JSON answer, result or error, goes out as JSON: under the response's
// default "text/html" a browser would render what the answer echoes (a
// method name from the URL, an error text, event content) as markup.
constexpr char cJSONContentType[] = "application/json; charset=utf-8";

}  // namespace

void TJSONSerializer::ReadString(const std::string& name, std::string& value) {
  // Cleared before the lookup, so an absent or null field overwrites what the caller had in
  // `value` instead of leaving it.
  value.clear();
  if (JSONObject == nullptr)
    return;
  const TJSONValue* field = JSONObject->Field(name);
  if (field == nullptr || field->IsNull())
    return;
  value = field->AsText();
}

TJSONServer::TJSONServer(THttpRequest& request, THttpResponse& response)
    : TCustomObjectServer(request, response),
      JSONMethodName(request.GetURLParameterValue("jsonmethod")) {}

TJSONServer::~TJSONServer() = default;

std::string TJSONServer::GetContextDescription() {
  return "JSON " + TCustomObjectServer::GetContextDescription();
}

namespace {

std::unique_ptr<TSerializer> NewJSONSerializer(const TJSONObject* object) {
  return std::unique_ptr<TSerializer>(New<TJSONSerializer>(object).release());
}

// Frees the server's request object when the JSON function is done, also
// when it raises.
class TRequestObjectScope {
 public:
  explicit TRequestObjectScope(std::unique_ptr<TJSONObject>& slot) : FSlot(slot) {}
  ~TRequestObjectScope() { FSlot.reset(); }
  TRequestObjectScope(const TRequestObjectScope&) = delete;
  TRequestObjectScope& operator=(const TRequestObjectScope&) = delete;

 private:
  // A reference to the slot, not to the object in it: the scope is set up while the slot is still
  // empty and frees whatever Execute puts there later.
  std::unique_ptr<TJSONObject>& FSlot;
};

}  // namespace

std::unique_ptr<TSerializer> TJSONServer::GetRequestSerializer() {
  return NewJSONSerializer(JSONRequest.get());
}

// A JSON call has no separate header part, so header fields such as "SessionID" are looked up in
// the same object as the parameters.
std::unique_ptr<TSerializer> TJSONServer::GetRequestHeaderSerializer() {
  return NewJSONSerializer(JSONRequest.get());
}

void TJSONServer::Execute() {
  const TJSONMethod method = JSONMethods().GetJSONWebMethod(JSONMethodName);
  if (!method)
    throw Exception("Unknown operation \"" + JSONMethodName + "\"!");
  TWebMethodCallMeter meter("json", JSONMethodName);

  const std::string request_text = Request.GetAsText();
  std::string response_text;
  {
    TRequestObjectScope scope(JSONRequest);
    TJSONParseError error;
    JSONRequest = JSON_Parse(request_text, &error);
    if (!JSONRequest) {
      const std::string missing = "Missing request details for \"" + JSONMethodName + "\"!";
      // An empty body misses the details; a malformed one says where.
      throw Exception(Trim(request_text).empty() ? missing : missing + " " + error.Text());
    }
    const std::unique_ptr<TJSONObject> result = method(*this);
    response_text = result ? JSON_Stringify(*result) : std::string("{}");
  }
  SendDebugRecord(request_text, response_text);
  Response.ContentType = cJSONContentType;
  Response.WriteString(response_text);
}

void TJSONServer::SendDebugRecord(const std::string& request_text,
                                  const std::string& response_text) {
  TPlexa& plexa = Plexa();
  if (plexa.ServerMode() != rmDebug || !plexa.JSONMonitorEnabled)
    return;
  DebugOut(LimitDebugRecord("JSON~$!@$^" + JSONMethodName + "@@@@" + request_text + "@@@@" +
                            response_text));
}

void TJSONServer::HandleException(const std::exception& e) {
  // The pointer form of the cast gives nullptr for an exception of another type, which selects the
  // code -1 below.
  const auto* with_code = dynamic_cast<const EExceptionWithCode*>(&e);
  const std::int32_t code = with_code != nullptr ? with_code->ErrorCode : -1;
  Response.AddHeader("ErrorCode", IntToStr(code));
  const std::string text = FormatErrorTextForClient(e);
  // Set here as well because Execute sets it only after the method has succeeded.
  Response.ContentType = cJSONContentType;
  Response.WriteString("{\"__jsonerror__\":\"" + EncodeJsonString(text) +
                       "\", \"__errorcode__\":\"" + IntToStr(code) + "\"}\r");
}

std::string TJSONServer::FormatErrorText(const std::exception& e) {
  return TCustomObjectServer::FormatErrorText(e) + "  |_JSON METHOD: " + JSONMethodName + "\r\n";
}

std::unique_ptr<TJSONObject> JSON_Parse(const std::string& text, TJSONParseError* error) {
  std::unique_ptr<TJSONValue> value = ParseJSON(text, error);
  if (!value)
    return nullptr;
  if (!value->IsObject())
    throw EInvalidCast("Invalid class typecast");
  return std::unique_ptr<TJSONObject>(static_cast<TJSONObject*>(value.release()));
}

std::string JSON_Stringify(const TJSONObject& object) {
  return GenerateJSON(object);
}

std::string EncodeJsonString(const std::string& text) {
  std::string result;
  result.reserve(text.size() + text.size() / 8);
  for (const char c : text) {
    switch (c) {
      case '\b':
        result += "\\b";
        break;
      case '\t':
        result += "\\t";
        break;
      case '\n':
        result += "\\n";
        break;
      case '\f':
        result += "\\f";
        break;
      case '\r':
        result += "\\r";
        break;
      case '"':
        result += "\\\"";
        break;
      case '/':
        result += "\\/";
        break;
      case '\\':
        result += "\\\\";
        break;
      default:
        // Without the cast, a platform with signed char would see bytes from 0x80 up as negative,
        // and UTF-8 text would be escaped byte by byte.
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof(escaped), "\\u%04X", static_cast<unsigned char>(c));
          result += escaped;
        } else {
          result += c;
        }
    }
  }
  return result;
}

void RegisterJSONServerClass() {
  RegisterHttpServerClass(rkJSON, &CreateHttpServer<TJSONServer>);
  RegisterJSONProxyServerClass();
}

}  // namespace qoro
