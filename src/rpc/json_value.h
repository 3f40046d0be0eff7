// The JSON value model: an in-memory JSON tree with a parser and a compact
// generator (both through RapidJSON).
//
// A value is an object (an ordered list of named fields; a name may occur
// more than once and lookups find the first), an array, a string, a number
// (held as a double), a boolean or null. A container owns the values added to
// it; freeing an object or array frees everything below it.
//
// Conversions to a kind a value does not have (AsObject on a string, the
// number of an array, ...) raise EInvalidCast.
//
// Parsing never raises for malformed text: it returns nullptr. Text nested
// deeper than cMaxJSONDepth levels is refused with EConvertError
// ("JSON text nested deeper than 512 levels"), and so is text that would
// make more values than its size allows (cJSONBytesPerNode, below); parsing
// runs without recursion and in time linear in the text.
//
// A tree is not synchronized; distinct trees may be used from distinct
// threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qoro {

class TJSONObject;
class TJSONArray;

enum class TJSONKind { jkNull, jkBoolean, jkNumber, jkString, jkArray, jkObject };

// The deepest nesting of arrays and objects ParseJSON accepts.
inline constexpr int cMaxJSONDepth = 512;

// The most values ParseJSON makes from a text: cJSONBaseNodes plus one per
// cJSONBytesPerNode bytes of text, and never more than cMaxJSONNodes. A
// value in the tree costs some 80 bytes, a value in the text as little as
// two ("0,"), so without this bound one permitted request body could cost
// forty times its size.
inline constexpr std::size_t cJSONBaseNodes = 4096;
inline constexpr std::size_t cJSONBytesPerNode = 8;
inline constexpr std::size_t cMaxJSONNodes = 4 * 1024 * 1024;

class TJSONValue {
 public:
  // Scalar values.
  static std::unique_ptr<TJSONValue> Null();
  static std::unique_ptr<TJSONValue> Boolean(bool value);
  // `written_as_integer`: the number was written as an integer literal
  // (digits and an optional minus sign, no fraction, no exponent).
  static std::unique_ptr<TJSONValue> Number(double value, bool written_as_integer = false);
  static std::unique_ptr<TJSONValue> String(std::string value);

  TJSONValue(const TJSONValue&) = delete;
  TJSONValue& operator=(const TJSONValue&) = delete;
  virtual ~TJSONValue() = default;

  TJSONKind Kind() const { return kind_; }
  bool IsNull() const { return kind_ == TJSONKind::jkNull; }
  bool IsBoolean() const { return kind_ == TJSONKind::jkBoolean; }
  bool IsNumber() const { return kind_ == TJSONKind::jkNumber; }
  bool IsString() const { return kind_ == TJSONKind::jkString; }
  bool IsArray() const { return kind_ == TJSONKind::jkArray; }
  bool IsObject() const { return kind_ == TJSONKind::jkObject; }

  // The scalar content of the matching kind; EInvalidCast otherwise.
  bool BooleanValue() const;
  double NumberValue() const;
  // True for a number that ParseJSON read from an integer literal ("5",
  // "-12"; not "5.0", "5e0") or that was made as one.
  bool WrittenAsInteger() const { return kind_ == TJSONKind::jkNumber && integer_literal_; }
  const std::string& StringValue() const;

  // The scalar content as text: a string as it is, a number in its shortest
  // decimal form ("5", "1.5", "1E20"), a boolean as "true" / "false", null
  // as an empty text. EInvalidCast for an object or array.
  std::string AsText() const;

  // This value as an object / array; EInvalidCast when it is not one.
  TJSONObject& AsObject();
  const TJSONObject& AsObject() const;
  TJSONArray& AsArray();
  const TJSONArray& AsArray() const;

  // The value as compact JSON text (GenerateJSON).
  std::string Generate() const;

 protected:
  explicit TJSONValue(TJSONKind kind) : kind_(kind) {}

 private:
  TJSONKind kind_;
  bool boolean_ = false;
  double number_ = 0;
  bool integer_literal_ = false;
  std::string string_;
};

// An object: named fields in insertion order, duplicates kept.
class TJSONObject final : public TJSONValue {
 public:
  TJSONObject() : TJSONValue(TJSONKind::jkObject) {}
  static std::unique_ptr<TJSONObject> Create() { return std::make_unique<TJSONObject>(); }

  // Appends a field holding `value`, which the object then owns. A nullptr
  // value adds nothing and returns -1; otherwise returns the field's position.
  int Add(std::string name, std::unique_ptr<TJSONValue> value);
  // Appends a string field.
  int Add(std::string name, std::string_view text);
  int Add(std::string name, const char* text) {
    return Add(std::move(name), std::string_view(text));
  }
  int Add(std::string name, const std::string& text) {
    return Add(std::move(name), std::string_view(text));
  }
  // Appends a number field (booleans are added this way as 0 or 1).
  int Add(std::string name, std::int32_t number);
  int AddNumber(std::string name, double number);
  int AddBoolean(std::string name, bool value);
  int AddNull(std::string name);

  // The value of the first field named exactly `name` (case-sensitive), or
  // nullptr. The pointer stays valid while the object lives. Not safe for
  // concurrent callers even on a const object (the name index is built on
  // first use).
  const TJSONValue* Field(std::string_view name) const;
  TJSONValue* Field(std::string_view name);

  int Count() const { return static_cast<int>(fields_.size()); }
  const std::string& NameAt(int index) const { return fields_.at(index).first; }
  const TJSONValue& ValueAt(int index) const { return *fields_.at(index).second; }
  TJSONValue& ValueAt(int index) { return *fields_.at(index).second; }

 private:
  // The position of the first field named `name`, or -1.
  int FindFirst(std::string_view name) const;

  std::vector<std::pair<std::string, std::unique_ptr<TJSONValue>>> fields_;
  // Name -> position of the first field of that name. Built on the first
  // lookup in a larger object, so that parsing stays linear; ordered rather
  // than hashed, so that no choice of names can make lookups degrade.
  mutable std::map<std::string, std::size_t, std::less<>> index_;
  mutable bool indexed_ = false;
};

// An array: values in order.
class TJSONArray final : public TJSONValue {
 public:
  TJSONArray() : TJSONValue(TJSONKind::jkArray) {}
  static std::unique_ptr<TJSONArray> Create() { return std::make_unique<TJSONArray>(); }

  // Appends a value the array then owns (nullptr adds nothing and returns
  // -1), a number or a string; returns the element's position.
  int Add(std::unique_ptr<TJSONValue> value);
  int Add(std::int32_t number);
  int Add(std::string_view text);
  int Add(const char* text) { return Add(std::string_view(text)); }
  int Add(const std::string& text) { return Add(std::string_view(text)); }

  int Count() const { return static_cast<int>(items_.size()); }
  // The element at a 0-based position; std::out_of_range outside.
  const TJSONValue& Child(int index) const { return *items_.at(index); }
  TJSONValue& Child(int index) { return *items_.at(index); }
  // The element's scalar content as text (AsText).
  std::string ChildText(int index) const { return Child(index).AsText(); }

 private:
  std::vector<std::unique_ptr<TJSONValue>> items_;
};

// Where and why a text is not valid JSON: what the parser missed, the kind
// of byte it found there ("a letter", "the end of the text", ...), and the
// place, line and column (bytes before it on its line) counted from 0.
// Never the text itself: it may hold a password.
struct TJSONParseError {
  std::string Problem;  // "Invalid value", "Missing a name for object member", ...
  std::string Found;
  int Line = 0;
  int Column = 0;
  // "JSON Parse error ( <Problem>, found <Found> ) in line : <l>, column : <c>"
  std::string Text() const;
};

// The value described by `text`, or nullptr when the text is not valid JSON
// (an empty text included); then `error`, when given, says where and why.
// Raises EConvertError for nesting deeper than cMaxJSONDepth, and for a
// text that holds more values than its node budget ("JSON text has more
// than <n> values for its <m> bytes"). Thread-safe.
std::unique_ptr<TJSONValue> ParseJSON(std::string_view text, TJSONParseError* error = nullptr);

// `value` as compact JSON text: no blanks or line breaks between tokens,
// fields in insertion order. Whole numbers that fit 64 bits are written
// without a fraction ("5"); other numbers in their shortest form; NaN and
// infinities as null. Strings are written byte for byte, with '"', '\\' and
// control characters escaped. Thread-safe.
std::string GenerateJSON(const TJSONValue& value);

}  // namespace qoro
