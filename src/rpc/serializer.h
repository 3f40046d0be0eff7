// TSerializer: the abstract named-value reader and writer that every record
// writes its fields to and reads them from, with the value formats shared by
// all serializers and the markers for an absent value.
//
// A record calls WriteString("ID", value), WriteDateTime("SentTime", value),
// WriteObject("Parameters", sub_record), WriteList("Tag", list), ... in a
// fixed order, and the matching Read operations when it is read back.
// Concrete serializers (the XML element, the XML text serializers, the JSON
// request reader) decide the text form by overriding the operations below.
//
// The base implements every scalar read and write (ReadInteger ... WriteCurrency)
// through ReadString and WriteString, so a serializer that implements only
// those two reads and writes every scalar type. Scalar reads never raise: a
// bad number, date or time yields 0.
//
// Names. A field's wire name may carry XML attributes after its first blank:
// `InstanceId xsi:type="xsd:string"`. StartTag returns the whole name (the
// head only when ShortXMLTag is set), EndTag the head; lookups use the head
// only (NameMatches).
//
// A serializer is used by one thread at a time; the free functions of this
// file are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rpc/serializable.h"
#include "runtime/date_time.h"

namespace qoro {

class TAbstractList;
class StringList;

// A boolean that may also hold NilBoolean (255): 0 false, other values true.
using TBooleanByte = std::uint8_t;

// A fixed-point amount with four decimals, held as the value times 10000.
struct TCurrency {
  std::int64_t Scaled = 0;
  static TCurrency FromScaled(std::int64_t scaled) { return TCurrency{scaled}; }
  double ToDouble() const { return static_cast<double>(Scaled) / 10000.0; }
  friend bool operator==(TCurrency a, TCurrency b) { return a.Scaled == b.Scaled; }
};

// Markers for an absent value. A field holding one is "not set": writers
// emit NilString for it and readers turn NilString back into the marker.
inline const std::string NilString = std::string(
    "\xFF"
    "NIL"
    "\xFF");
inline constexpr std::int32_t NilInteger = INT32_MIN;
inline constexpr double NilReal = -1.17e38;
inline constexpr float NilRealSingle = -1.17e38f;  // NilReal for ReadFloat / WriteFloat
inline constexpr TBooleanByte NilBoolean = 255;
inline constexpr TDateTime NilDateTime = 0;

// The reserved name that addresses the current element's own text instead of
// a child (value items of an encoded array).
inline const std::string cListItemName = "_listitem_";

// Date-time text formats of DTtoStr / StrtoDT.
inline constexpr int dfDateTime = 0;  // "yyyy-mm-ddThh:nn:ss.zzzZ"
inline constexpr int dfDate = 1;      // "yyyy-mm-ddT"
inline constexpr int dfTime = 2;      // "hh:nn:ss.zzzZ"

// The wire text of a date-time: NilString for exactly 0, else the form of
// `format` (dfDateTime, dfDate, dfTime). No time-zone conversion.
std::string DateTimeToWireString(int format, TDateTime value);
// Parses the wire text of a date-time (see StrtoDT). Never raises.
TDateTime WireStringToDateTime(const std::string& text, int format);

// Text helpers shared by all serializers.
// The text up to the first blank (all of it when there is none).
std::string Head(const std::string& text);
// The text up to the first `separator` (all of it when there is none).
std::string HeadCh(const std::string& text, char separator);
// Cuts the head (up to the first blank) off `text`, returns it, and leaves
// the rest after that blank in `text` (empty when there was no blank).
std::string Parse(std::string& text);
// The head of `name`, then what follows its first colon (the local name), or
// the whole head when it has no colon: "soap:Body a=1" -> "Body".
std::string GetShortName(const std::string& name);
// `n` blanks (none for n <= 0).
std::string Blanks(int n);
// Whether a child element named `element_name` answers a lookup under
// `lookup_name`: the lookup uses its head only; a head without a colon
// matches the child's local name (so "Body" finds "soap:Body"), a head with
// a colon must equal the child's full name. Case-sensitive.
bool NameMatches(const std::string& lookup_name, const std::string& element_name);

// The abstract serializer. Every operation is virtual; the base behaviour is
// given where it is not "nothing".
class TSerializer : public TSerializable {
  QORO_SERIALIZABLE(TSerializer, TSerializable)

  // Always true in this system: the date and time formats above apply.
  bool XMLDateTimeFormat = true;
  // When true an element's start tag carries only its name's head.
  bool ShortXMLTag = false;
  // Passed down to child elements of the XML model (attributes written).
  bool Encoded = false;
  // Current nesting depth of text output; one level is four blanks.
  std::int32_t Indent = 0;

  // Property Token: the current input token of a text reader.
  std::string Token() { return GetToken(); }

  // Four blanks per Indent level.
  std::string GetIndent() const { return Blanks(Indent * 4); }
  // The name as written in a start tag: all of it, or its head when
  // ShortXMLTag is set.
  std::string StartTag(const std::string& name) const;
  // The name as written in an end tag: its head.
  std::string EndTag(const std::string& name) const { return Head(name); }

  // True for a serializer that records a record's fields to describe its
  // wire form (the service description) instead of writing values; see
  // TFieldVisitor::DescribesEveryField.
  virtual bool DescribesEveryField() const { return false; }

  // --- text input and output (text serializers) ---
  virtual std::string GetToken() { return std::string(); }  // 1: empty
  virtual void Put(const std::string& text);                // 2
  virtual void PutLn(const std::string& text);              // 3
  virtual void Get(std::string& text);                      // 4
  virtual void GetLn(std::string& text);                    // 5
  virtual std::string Peek() { return std::string(); }      // 6: empty
  virtual bool GetLine(std::string& text);                  // 7: true
  virtual bool PutLine(const std::string& text);            // 8: false
  virtual bool Write(const std::string& text);              // 9: false
  virtual void ParseError(const std::string& message);      // 10: ignores it
  virtual void Flush();                                     // 11

  // 12: the wire text of `value` in `format` (DateTimeToWireString).
  virtual std::string DTtoStr(int format, TDateTime value);
  // 13: parses a wire date-time; NilString and any failure give 0. dfDate:
  // the part before the first "T" split at "-" (an empty part or an invalid
  // date gives the current local date and time); dfTime: hh:nn:ss with an
  // optional fraction after "." of which only the first three digits count;
  // dfDateTime: a time when the part before "T" has no "-", a date when
  // nothing follows the "T", else date plus time.
  virtual TDateTime StrtoDT(const std::string& text, int format);

  // 14: whether a child of that name exists. Base: true.
  virtual bool ChildExist(const std::string& name);

  // --- scalar values ---
  // 15, 16: the primitives. Base: nothing (ReadString leaves `value`).
  virtual void ReadString(const std::string& name, std::string& value);
  virtual void WriteString(const std::string& name, const std::string& value);
  // 17..36. Reads: an empty text leaves the value unchanged (date-times get
  // 0); NilString gives the type's marker (NilInteger, NilBoolean, NilReal);
  // a bad text gives 0. Writes: a marker writes NilString.
  virtual void ReadInteger(const std::string& name, std::int32_t& value);
  virtual void WriteInteger(const std::string& name, std::int32_t value);
  // True exactly for "true" or "1" (case-sensitive); writes "true"/"false".
  virtual void ReadBoolean(const std::string& name, TBooleanByte& value);
  virtual void WriteBoolean(const std::string& name, TBooleanByte value);
  virtual void ReadFloat(const std::string& name, float& value);
  virtual void WriteFloat(const std::string& name, float value);
  virtual void ReadDouble(const std::string& name, double& value);
  virtual void WriteDouble(const std::string& name, double value);
  virtual void ReadDateTime(const std::string& name, TDateTime& value);
  virtual void WriteDateTime(const std::string& name, TDateTime value);
  virtual void ReadDate(const std::string& name, TDateTime& value);
  virtual void WriteDate(const std::string& name, TDateTime value);
  virtual void ReadTime(const std::string& name, TDateTime& value);
  virtual void WriteTime(const std::string& name, TDateTime value);
  // `names`: the value names separated by "|" in ordinal order
  // ("osAscending|osDescending"). Reading an unknown name gives 0; writing an
  // ordinal beyond the list writes the last name.
  virtual void ReadEnum(const std::string& name, std::uint8_t& value, const std::string& names);
  virtual void WriteEnum(const std::string& name, std::uint8_t value, const std::string& names);
  virtual void ReadInt64(const std::string& name, std::int64_t& value);
  virtual void WriteInt64(const std::string& name, std::int64_t value);
  virtual void ReadCurrency(const std::string& name, TCurrency& value);
  virtual void WriteCurrency(const std::string& name, TCurrency value);

  // --- structured values (base: nothing) ---
  // 37, 38: a sub-record under one name. Nothing is written for nullptr;
  // reading fills the given object.
  virtual void ReadObject(const std::string& name, TSerializable* record);
  virtual void WriteObject(const std::string& name, TSerializable* record);
  // 39, 40: a sub-record whose registered class travels with it. Reading
  // creates an object of the registered class (or `base_class`) and reads
  // it; the caller owns the result. Base: returns nullptr.
  virtual TOwned<TSerializable> ReadPolyObject(const std::string& name,
                                               const TSerializableClass* base_class);
  virtual void WritePolyObject(const std::string& name, TSerializable* record);
  // 41..46: lists (rpc/typed_list.h). The list stays owned by the caller.
  virtual void WriteEncodedArray(const std::string& name, TAbstractList* list);
  virtual void ReadEncodedArray(const std::string& name, TAbstractList* list);
  virtual void ReadList(const std::string& name, TAbstractList* list);
  virtual void WriteList(const std::string& name, TAbstractList* list);
  virtual void ReadPolyList(const std::string& name, TAbstractList* list);
  virtual void WritePolyList(const std::string& name, TAbstractList* list);
  // 47..52: string lists.
  virtual void ReadStrings(const std::string& name, StringList* strings);
  virtual void WriteStrings(const std::string& name, StringList* strings);
  virtual void WriteEncodedStrings(const std::string& name, StringList* strings);
  virtual void ReadEncodedStrings(const std::string& name, StringList* strings);
  virtual void ReadNames(StringList* names);
  virtual void ReadNamesAndValues(StringList* names_and_values);
};

}  // namespace qoro
