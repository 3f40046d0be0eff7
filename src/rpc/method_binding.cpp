#include "rpc/method_binding.h"

#include <cstdint>
#include <limits>

#include "runtime/exceptions.h"
#include "runtime/strings.h"

namespace qoro {

namespace {

// A SOAP integer: optional sign and decimal digits (blanks around them
// allowed), within 32 bits; the unset marker gives NilInteger. Anything
// else raises the same conversion error a JSON call gets, naming the
// parameter.
std::int32_t SoapIntegerValue(const std::string& name, const std::string& text) {
  // Compared before trimming, so the marker counts only when the text matches it exactly.
  if (text == NilString)
    return NilInteger;
  const std::string digits = Trim(text);
  std::size_t i = (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) ? 1 : 0;
  const bool negative = i == 1 && digits[0] == '-';
  std::int64_t value = 0;
  // False for an empty text and for a lone sign, which leave no digit to read.
  bool valid = i < digits.size();
  for (; valid && i < digits.size(); ++i) {
    // Testing the value before it is multiplied keeps it far within 64 bits: 99999999999 stops at
    // its eleventh digit.
    if (digits[i] < '0' || digits[i] > '9' || value > std::numeric_limits<std::int32_t>::max()) {
      valid = false;
      break;
    }
    value = value * 10 + (digits[i] - '0');
  }
  if (negative)
    value = -value;
  // The range is tested after the sign is applied, so -2147483648 passes and 2147483648 raises.
  if (!valid || value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    throw EConvertError("'" + text + "' is not a valid integer value for '" + name + "'");
  }
  return static_cast<std::int32_t>(value);
}

// What a JSON value that should be an integer is instead, as the error
// names it (never the value itself).
std::string JSONKindText(const TJSONValue& value) {
  switch (value.Kind()) {
    case TJSONKind::jkNumber:
      return "a number with a fraction or an exponent";
    case TJSONKind::jkString:
      return "a string";
    case TJSONKind::jkBoolean:
      return "a boolean";
    case TJSONKind::jkArray:
      return "an array";
    case TJSONKind::jkObject:
      return "an object";
    case TJSONKind::jkNull:
      return "null";
  }
  return "a value";
}

}  // namespace

std::int32_t JSONIntegerParameter(const std::string& name, const TJSONValue* value) {
  if (value == nullptr || value->IsNull())
    return NilInteger;
  if (!value->WrittenAsInteger()) {
    throw EConvertError("Parameter '" + name + "' must be an integer, not " + JSONKindText(*value));
  }
  const double number = value->NumberValue();
  if (!(number >= std::numeric_limits<std::int32_t>::min() &&
        number <= std::numeric_limits<std::int32_t>::max())) {
    throw EConvertError("Parameter '" + name + "' is outside the 32-bit integer range");
  }
  return static_cast<std::int32_t>(number);
}

// SOAP

TSoapParameterReader::TSoapParameterReader(TCustomObjectServer& server)
    : FServer(server), FBody(server.GetRequestSerializer()) {}

void TSoapParameterReader::String(const std::string& name, std::string& value) {
  if (FBody)
    FBody->ReadString(name, value);
}

void TSoapParameterReader::OptionalString(const std::string& name, std::string& value) {
  if (FBody && FBody->ChildExist(name))
    FBody->ReadString(name, value);
}

void TSoapParameterReader::Integer(const std::string& name, std::int32_t& value) {
  // An absent element leaves the field as it is; a present one must hold
  // an integer (an empty element included: it is not one).
  if (!FBody || !FBody->ChildExist(name))
    return;
  std::string text;
  FBody->ReadString(name, text);
  // Assigned only when the conversion succeeds; when it raises, the field keeps its earlier value.
  value = SoapIntegerValue(name, text);
}

void TSoapParameterReader::Boolean(const std::string& name, TBooleanByte& value) {
  if (FBody)
    FBody->ReadBoolean(name, value);
}

void TSoapParameterReader::Object(const std::string& name, TSerializable* record) {
  if (FBody)
    FBody->ReadObject(name, record);
}

void TSoapParameterReader::Strings(const std::string& name, StringList* list) {
  if (FBody)
    FBody->ReadEncodedArray(name, list);
}

void TSoapParameterReader::Session(std::string& session_id) {
  // The header reader is created for this one lookup and freed with the if statement; without one,
  // session_id stays as it was.
  if (std::unique_ptr<TSerializer> header = FServer.GetRequestHeaderSerializer())
    header->ReadString("SessionID", session_id);
}

TSoapResultWriter::TSoapResultWriter(TCustomObjectServer& server)
    : FBody(server.GetResponseSerializer()) {}

void TSoapResultWriter::Object(const std::string& name, TSerializable* record) {
  if (FBody)
    FBody->WriteObject(name, record);
}

void TSoapResultWriter::List(const std::string& name, TAbstractList* list) {
  if (FBody)
    FBody->WriteEncodedArray(name, list);
}

void TSoapResultWriter::Integer(const std::string& name, std::int32_t value) {
  if (FBody)
    FBody->WriteInteger(name, value);
}

void TSoapResultWriter::String(const std::string& name, const std::string& value) {
  if (FBody)
    FBody->WriteString(name, value);
}

// JSON

TJSONParameterReader::TJSONParameterReader(TJSONServer& server) : FServer(server) {}

// The result points into the request tree, which the server frees after the function, so it must
// not be kept.
const TJSONValue* TJSONParameterReader::Field(const std::string& name) const {
  return FServer.JSONRequest ? FServer.JSONRequest->Field(name) : nullptr;
}

void TJSONParameterReader::String(const std::string& name, std::string& value) {
  value = JSONObjectToString(Field(name));
}

void TJSONParameterReader::Integer(const std::string& name, std::int32_t& value) {
  value = JSONIntegerParameter(name, Field(name));
}

void TJSONParameterReader::Boolean(const std::string& name, TBooleanByte& value) {
  value = JSONObjectToBoolean(Field(name));
}

void TJSONParameterReader::Object(const std::string& name, TSerializable* record) {
  // An absent field leaves the record untouched, but a field that is present and null is no
  // object, so AsObject raises EInvalidCast.
  if (const TJSONValue* field = Field(name))
    ReadJSONObject(field->AsObject(), record);
}

void TJSONParameterReader::Strings(const std::string& name, StringList* list) {
  if (const TJSONValue* field = Field(name))
    ReadJSONStrings(field->AsArray(), list);
}

void TJSONParameterReader::Session(std::string& session_id) {
  session_id = JSONObjectToString(Field("SessionID"));
}

void TJSONResultWriter::Object(const std::string& name, TSerializable* record) {
  // Fields appear in the answer in the order in which Object and List are called.
  FResult->Add(name, CreateJSONObject(record));
}

void TJSONResultWriter::List(const std::string& name, TAbstractList* list) {
  FResult->Add(name, CreateJSONList(list));
}

void TJSONResultWriter::Integer(const std::string& name, std::int32_t value) {
  FResult->Add(name, value);
}

void TJSONResultWriter::String(const std::string& name, const std::string& value) {
  FResult->Add(name, value);
}

}  // namespace qoro
