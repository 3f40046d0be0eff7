#include "rpc/json_value.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "runtime/exceptions.h"
#include "runtime/strings.h"

namespace qoro {
namespace {

const char* KindName(TJSONKind kind) {
  switch (kind) {
    case TJSONKind::jkNull:
      return "null";
    case TJSONKind::jkBoolean:
      return "boolean";
    case TJSONKind::jkNumber:
      return "number";
    case TJSONKind::jkString:
      return "string";
    case TJSONKind::jkArray:
      return "array";
    case TJSONKind::jkObject:
      return "object";
  }
  // Reached only by a value outside the enumerators.
  return "value";
}

// Calling StringValue on a number gives "Invalid JSON value conversion: a number is not a string".
// Being noreturn, it lets AsText end its default branch without a return value.
[[noreturn]] void RaiseWrongKind(TJSONKind actual, const char* wanted) {
  throw EInvalidCast(std::string("Invalid JSON value conversion: a ") + KindName(actual) +
                     " is not " + wanted);
}

// Builds the tree from RapidJSON's parse events; refuses to open a container
// below cMaxJSONDepth levels.
class TTreeBuilder {
 public:
  explicit TTreeBuilder(std::size_t node_budget) : node_budget_(node_budget) {}

  bool Null() { return AddValue(TJSONValue::Null()); }
  bool Bool(bool value) { return AddValue(TJSONValue::Boolean(value)); }
  bool Int(int value) { return AddValue(TJSONValue::Number(value)); }
  bool Uint(unsigned value) { return AddValue(TJSONValue::Number(value)); }
  bool Int64(std::int64_t value) {
    return AddValue(TJSONValue::Number(static_cast<double>(value)));
  }
  bool Uint64(std::uint64_t value) {
    return AddValue(TJSONValue::Number(static_cast<double>(value)));
  }
  bool Double(double value) { return AddValue(TJSONValue::Number(value)); }
  // Numbers arrive as their text (kParseNumbersAsStringsFlag) and are
  // converted here, correctly rounded: RapidJSON's own full-precision
  // conversion reads past the end of its table of powers of ten for a long
  // mantissa with a large exponent. A number no double holds is refused.
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    double value = 0;
    const auto [end, error] = std::from_chars(text, text + length, value);
    if (error != std::errc() || end != text + length)
      return false;
    const std::string_view literal(text, length);
    return AddValue(
        TJSONValue::Number(value, literal.find_first_of(".eE") == std::string_view::npos));
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    return AddValue(TJSONValue::String(std::string(text, length)));
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    key_.assign(text, length);
    return true;
  }
  bool StartObject() { return Open(std::make_unique<TJSONObject>()); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(std::make_unique<TJSONArray>()); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

  bool TooDeep() const { return too_deep_; }
  bool TooMany() const { return too_many_; }
  std::unique_ptr<TJSONValue> TakeRoot() { return std::move(root_); }

 private:
  bool AddValue(std::unique_ptr<TJSONValue> value) {
    // Containers count as well as scalars. With a budget of 4096 the 4097th value is refused
    // before it is attached to the tree.
    if (++nodes_ > node_budget_) {
      too_many_ = true;
      return false;
    }
    if (open_.empty()) {
      root_ = std::move(value);
    } else if (open_.back()->IsObject()) {
      open_.back()->AsObject().Add(std::move(key_), std::move(value));
      // A moved-from string has an unspecified content, so it is reset explicitly.
      key_.clear();
    } else {
      open_.back()->AsArray().Add(std::move(value));
    }
    return true;
  }
  bool Open(std::unique_ptr<TJSONValue> container) {
    // Tested before the container is added: with 512 containers open, the next one is refused,
    // while scalars inside the 512th are still accepted.
    if (open_.size() >= static_cast<std::size_t>(cMaxJSONDepth)) {
      too_deep_ = true;
      return false;
    }
    // Taken before ownership moves into the tree. The container is pushed only after AddValue,
    // which must still find the parent at the back of open_, not the container itself.
    TJSONValue* raw = container.get();
    if (!AddValue(std::move(container)))
      return false;
    open_.push_back(raw);
    return true;
  }
  bool Close() {
    open_.pop_back();
    return true;
  }

  std::unique_ptr<TJSONValue> root_;
  std::vector<TJSONValue*> open_;  // the containers being filled, outermost first
  // The name from the last Key event, waiting for its value. A nested object uses it up when it is
  // opened, before its own keys arrive.
  std::string key_;
  // These flags let ParseJSON tell a refused text from a malformed one, since in both cases the
  // reader reports just an error.
  bool too_deep_ = false;
  std::size_t node_budget_;
  std::size_t nodes_ = 0;
  bool too_many_ = false;
};

using TJSONWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Calls itself once per nesting level. A parsed tree is at most cMaxJSONDepth deep, but a tree
// built through Add has no such limit.
void WriteValue(TJSONWriter& writer, const TJSONValue& value) {
  switch (value.Kind()) {
    case TJSONKind::jkNull:
      writer.Null();
      break;
    case TJSONKind::jkBoolean:
      writer.Bool(value.BooleanValue());
      break;
    case TJSONKind::jkNumber: {
      const double number = value.NumberValue();
      // JSON has no notation for NaN or infinity, so null stands in and the field keeps a value.
      if (!std::isfinite(number)) {
        writer.Null();
      } else if (number == std::trunc(number) && std::fabs(number) < 9.2e18) {
        writer.Int64(static_cast<std::int64_t>(number));
      } else {
        writer.Double(number);
      }
      break;
    }
    case TJSONKind::jkString:
      writer.String(value.StringValue().data(),
                    static_cast<rapidjson::SizeType>(value.StringValue().size()));
      break;
    case TJSONKind::jkArray: {
      const TJSONArray& array = value.AsArray();
      writer.StartArray();
      for (int i = 0; i < array.Count(); ++i)
        WriteValue(writer, array.Child(i));
      writer.EndArray();
      break;
    }
    case TJSONKind::jkObject: {
      const TJSONObject& object = value.AsObject();
      writer.StartObject();
      for (int i = 0; i < object.Count(); ++i) {
        const std::string& name = object.NameAt(i);
        // The size is passed along so that names holding zero bytes are written whole.
        writer.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
        WriteValue(writer, object.ValueAt(i));
      }
      writer.EndObject();
      break;
    }
  }
}

}  // namespace

std::unique_ptr<TJSONValue> TJSONValue::Null() {
  // The constructor is protected, so std::make_unique cannot call it; the same holds for the other
  // scalar factories.
  return std::unique_ptr<TJSONValue>(new TJSONValue(TJSONKind::jkNull));
}

std::unique_ptr<TJSONValue> TJSONValue::Boolean(bool value) {
  std::unique_ptr<TJSONValue> result(new TJSONValue(TJSONKind::jkBoolean));
  result->boolean_ = value;
  return result;
}

std::unique_ptr<TJSONValue> TJSONValue::Number(double value, bool written_as_integer) {
  std::unique_ptr<TJSONValue> result(new TJSONValue(TJSONKind::jkNumber));
  result->number_ = value;
  result->integer_literal_ = written_as_integer;
  return result;
}

std::unique_ptr<TJSONValue> TJSONValue::String(std::string value) {
  std::unique_ptr<TJSONValue> result(new TJSONValue(TJSONKind::jkString));
  result->string_ = std::move(value);
  return result;
}

bool TJSONValue::BooleanValue() const {
  if (!IsBoolean())
    RaiseWrongKind(kind_, "a boolean");
  return boolean_;
}

double TJSONValue::NumberValue() const {
  if (!IsNumber())
    RaiseWrongKind(kind_, "a number");
  return number_;
}

const std::string& TJSONValue::StringValue() const {
  if (!IsString())
    RaiseWrongKind(kind_, "a string");
  return string_;
}

std::string TJSONValue::AsText() const {
  switch (kind_) {
    case TJSONKind::jkNull:
      return std::string();
    case TJSONKind::jkBoolean:
      return boolean_ ? "true" : "false";
    case TJSONKind::jkNumber:
      return FloatToStr(number_);
    case TJSONKind::jkString:
      return string_;
    default:
      RaiseWrongKind(kind_, "a scalar");
  }
}

TJSONObject& TJSONValue::AsObject() {
  if (!IsObject())
    RaiseWrongKind(kind_, "an object");
  // The downcast is valid because only the TJSONObject constructor passes jkObject; AsArray relies
  // on jkArray in the same way.
  return static_cast<TJSONObject&>(*this);
}

const TJSONObject& TJSONValue::AsObject() const {
  if (!IsObject())
    RaiseWrongKind(kind_, "an object");
  return static_cast<const TJSONObject&>(*this);
}

TJSONArray& TJSONValue::AsArray() {
  if (!IsArray())
    RaiseWrongKind(kind_, "an array");
  return static_cast<TJSONArray&>(*this);
}

const TJSONArray& TJSONValue::AsArray() const {
  if (!IsArray())
    RaiseWrongKind(kind_, "an array");
  return static_cast<const TJSONArray&>(*this);
}

std::string TJSONValue::Generate() const {
  return GenerateJSON(*this);
}

int TJSONObject::Add(std::string name, std::unique_ptr<TJSONValue> value) {
  if (!value)
    return -1;
  const std::size_t position = fields_.size();
  // Once built, the index must follow each addition, or later lookups would miss the new name.
  // This comes before emplace_back, which moves `name` away.
  if (indexed_)
    index_.try_emplace(name, position);  // keeps the first field of a name
  fields_.emplace_back(std::move(name), std::move(value));
  return static_cast<int>(position);
}

int TJSONObject::Add(std::string name, std::string_view text) {
  return Add(std::move(name), TJSONValue::String(std::string(text)));
}

int TJSONObject::Add(std::string name, std::int32_t number) {
  return Add(std::move(name), TJSONValue::Number(number, true));
}

int TJSONObject::AddNumber(std::string name, double number) {
  return Add(std::move(name), TJSONValue::Number(number));
}

int TJSONObject::AddBoolean(std::string name, bool value) {
  return Add(std::move(name), TJSONValue::Boolean(value));
}

int TJSONObject::AddNull(std::string name) {
  return Add(std::move(name), TJSONValue::Null());
}

int TJSONObject::FindFirst(std::string_view name) const {
  // Small objects, the usual case, are scanned.
  constexpr std::size_t kIndexFrom = 16;
  // With fields a, b, a the scan for "a" stops at position 0, the same answer the index gives.
  if (fields_.size() < kIndexFrom) {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].first == name)
        return static_cast<int>(i);
    }
    return -1;
  }
  // Built once, on the first lookup that finds 16 fields or more. try_emplace ignores a name
  // already present, so the lowest position wins. Fields are never removed, so stored positions
  // stay right.
  if (!indexed_) {
    for (std::size_t i = 0; i < fields_.size(); ++i)
      index_.try_emplace(fields_[i].first, i);
    indexed_ = true;
  }
  auto found = index_.find(name);
  return found == index_.end() ? -1 : static_cast<int>(found->second);
}

const TJSONValue* TJSONObject::Field(std::string_view name) const {
  const int position = FindFirst(name);
  // The vector holds owning pointers, so growing it moves these and not the values; a returned
  // pointer survives later additions.
  return position < 0 ? nullptr : fields_[position].second.get();
}

TJSONValue* TJSONObject::Field(std::string_view name) {
  const int position = FindFirst(name);
  return position < 0 ? nullptr : fields_[position].second.get();
}

int TJSONArray::Add(std::unique_ptr<TJSONValue> value) {
  if (!value)
    return -1;
  items_.push_back(std::move(value));
  return Count() - 1;
}

int TJSONArray::Add(std::int32_t number) {
  return Add(TJSONValue::Number(number, true));
}

int TJSONArray::Add(std::string_view text) {
  return Add(TJSONValue::String(std::string(text)));
}

namespace {

// The kind of the byte at `offset` as a parse error names it.
std::string ByteKind(std::string_view text, std::size_t offset) {
  if (offset >= text.size())
    return "the end of the text";
  const auto c = static_cast<unsigned char>(text[offset]);
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
    return "a letter";
  if ((c >= '0' && c <= '9') || c == '-')
    return "a number";
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
    return "a blank";
  if (c < ' ')
    return "a control character";
  if (c >= 0x80)
    return "a byte outside ASCII";
  switch (c) {
    case '"':
      return "a string";
    case '{':
    case '}':
    case '[':
    case ']':
    case ':':
    case ',':
      return std::string("\"") + static_cast<char>(c) + "\"";
    default:
      return "a symbol";
  }
}

void Locate(std::string_view text, std::size_t offset, TJSONParseError& error) {
  offset = std::min(offset, text.size());
  int line = 0;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) {
      ++line;
      line_start = i + 1;
    }
  }
  error.Line = line;
  error.Column = static_cast<int>(offset - line_start);
}

}  // namespace

std::string TJSONParseError::Text() const {
  return "JSON Parse error ( " + Problem + ", found " + Found +
         " ) in line : " + std::to_string(Line) + ", column : " + std::to_string(Column);
}

std::unique_ptr<TJSONValue> ParseJSON(std::string_view text, TJSONParseError* error) {
  constexpr unsigned kFlags =
      rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::Reader reader;
  const std::size_t budget =
      std::min(cMaxJSONNodes, cJSONBaseNodes + text.size() / cJSONBytesPerNode);
  TTreeBuilder builder(budget);
  rapidjson::ParseResult result = reader.Parse<kFlags>(stream, builder);
  if (builder.TooDeep()) {
    throw EConvertError("JSON text nested deeper than " + std::to_string(cMaxJSONDepth) +
                        " levels");
  }
  if (builder.TooMany()) {
    throw EConvertError("JSON text has more than " + std::to_string(budget) + " values for its " +
                        std::to_string(text.size()) + " bytes");
  }
  if (result.IsError()) {
    if (error != nullptr) {
      std::string problem = rapidjson::GetParseError_En(result.Code());
      if (!problem.empty() && problem.back() == '.')
        problem.pop_back();
      error->Problem = std::move(problem);
      error->Found = ByteKind(text, result.Offset());
      Locate(text, result.Offset(), *error);
    }
    return nullptr;
  }
  return builder.TakeRoot();
}

std::string GenerateJSON(const TJSONValue& value) {
  rapidjson::StringBuffer buffer;
  TJSONWriter writer(buffer);
  WriteValue(writer, value);
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace qoro
