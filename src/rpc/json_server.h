// The JSON server: the per-request server for JSON remote calls
// ("cls=json"), and the JSON request reader it hands to bindings.
//
// A call names its method in the URL parameter "jsonmethod" and sends its
// parameters as a JSON object in the body. The server looks the method up
// in JSONMethods() (without case), parses the body, calls the method's JSON
// function and writes the function's result object as compact JSON. Every
// failure is logged by the per-request server frame and answered as
//
//   {"__jsonerror__":"<escaped text>", "__errorcode__":"<code>"}<CR>
//
// with the header "ErrorCode: <code>"; the HTTP status stays 200. Results
// and errors alike go out with the content type
// "application/json; charset=utf-8", never as HTML: an answer may echo text
// from the URL or from stored events.
//
// Bounds. The body is parsed only after the dispatcher's filters passed it
// (its size within the post limit), into at most cJSONBaseNodes + (body
// size / cJSONBytesPerNode) values and never more than cMaxJSONNodes (see
// ParseJSON); past that the call fails with EConvertError.
//
// Thread safety: one server per request, on the request's thread.
#pragma once

#include <memory>
#include <string>

#include "host/http_server.h"
#include "rpc/json_value.h"
#include "rpc/serializer.h"
#include "rpc/web_method.h"

namespace qoro {

// Reads named values from a JSON object. Only ReadString is its own; every
// other scalar read goes through it (serializer.h). Writing is not
// supported (the base writes nothing).
class TJSONSerializer : public TSerializer {
  QORO_SERIALIZABLE(TJSONSerializer, TSerializer)

  TJSONSerializer() = default;
  // `object` is not owned and must outlive the serializer; nullptr reads
  // every field as absent.
  explicit TJSONSerializer(const TJSONObject* object) : JSONObject(object) {}

  // The text of the field `name` (exact case): a string as it is, a number
  // in its shortest decimal form, a boolean as "true" / "false". Empty when
  // the field is absent or null. Raises EInvalidCast when the field is an
  // object or an array.
  void ReadString(const std::string& name, std::string& value) override;

  const TJSONObject* JSONObject = nullptr;
};

class TJSONServer : public TCustomObjectServer {
 public:
  // Reads the method name from the URL parameter "jsonmethod".
  TJSONServer(THttpRequest& request, THttpResponse& response);
  ~TJSONServer() override;

  std::string ClassName() const override { return "TJSONServer"; }
  // "JSON " + "HttpServer TJSONServer context".
  std::string GetContextDescription() override;

  // Looks the method up, parses the body, runs the method and writes the
  // result. Raises "Unknown operation \"<name>\"!" for an unregistered
  // method and "Missing request details for \"<name>\"!" for an empty or
  // malformed body (both without an error code; for a malformed body the
  // text goes on with where it is malformed, TJSONParseError::Text), EInvalidCast for a body
  // that is valid JSON but no object, and whatever the method raises.
  void Execute() override;
  // Adds the "ErrorCode" header and writes the JSON error object followed
  // by one carriage return. The code is the exception's ErrorCode, or -1
  // for an exception without one.
  void HandleException(const std::exception& e) override;
  // The frame's text followed by "  |_JSON METHOD: <name>" and CR LF.
  std::string FormatErrorText(const std::exception& e) override;

  // A new reader over JSONRequest for each call (the caller owns it).
  std::unique_ptr<TSerializer> GetRequestSerializer() override;
  std::unique_ptr<TSerializer> GetRequestHeaderSerializer() override;
  // JSON results are built by the JSON functions: always nullptr.
  std::unique_ptr<TSerializer> GetResponseSerializer() override { return nullptr; }
  std::unique_ptr<TSerializer> GetResponseHeaderSerializer() override { return nullptr; }

  // The value of the URL parameter "jsonmethod".
  std::string JSONMethodName;
  // The parsed request body; set only while the JSON function runs
  // (owned by the server, freed right after the function returns).
  std::unique_ptr<TJSONObject> JSONRequest;

 protected:
  // Sends the "JSON~$!@$^" debug-monitor record when the Plexa runs in
  // rmDebug mode with JSONMonitorEnabled.
  void SendDebugRecord(const std::string& request_text, const std::string& response_text);
};

// Parses JSON text. Returns nullptr when the text is not valid JSON (an
// empty text included); raises EInvalidCast when the top-level value is not
// an object, and EConvertError for nesting deeper than 512 levels. For text
// that is not JSON, `error` (when given) says where and why.
std::unique_ptr<TJSONObject> JSON_Parse(const std::string& text, TJSONParseError* error = nullptr);

// The object as compact JSON text.
std::string JSON_Stringify(const TJSONObject& object);

// `text` escaped for use inside a JSON string literal: backspace, tab, line
// feed, form feed and carriage return become \b \t \n \f \r; '"', '/' and
// '\' get a backslash; other bytes below 0x20 become \u00XX (upper-case
// hex); every other byte, 0x80-0xFF included, is copied.
std::string EncodeJsonString(const std::string& text);

// Registers the JSON servers: TJSONServer for "cls=json" and the JSON proxy
// server (proxy_json_server.h) for "cls=jpxy". Call during library
// initialisation.
void RegisterJSONServerClass();

}  // namespace qoro
