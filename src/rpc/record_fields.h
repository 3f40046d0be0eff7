// Record fields: a record names each of its wire fields once, in one
// member, and its XML form, its JSON form and its deep copy all walk that
// one list.
//
// A record overrides TSerializable::VisitFields and hands every field to the
// visitor in wire order, with its wire name, its kind (the visitor operation)
// and, for the XML form, the schema type its element declares:
//
//   void TTag::VisitFields(TFieldVisitor& v) {
//     TSerializable::VisitFields(v);           // the parent's fields first
//     v.String({"Name", "xsd:string"}, Name);
//     v.Integer("Weight", Weight);
//     v.Flag("Hidden", Hidden);                // a bool
//     v.Enumeration("Kind", Kind, "tkPlain|tkBold");
//     v.Object("Owner", Owner.get());          // an owned sub-record
//     v.List("Items", Items.get());            // an owned list (encoded array)
//   }
//
// A field's default value is the member's initial value (or what
// AutoInitialize sets); the walkers never reset a field that is absent from
// what they read, except as the JSON rules below say.
//
// The walkers (TSerializable's Serialize, DeSerialize, SerializeJSON and
// DeSerializeJSON run them, so a record overrides none of those):
//   XML write   String, Integer, Boolean, Flag, DateTime through the
//               serializer's scalar writes, under the name with its declared
//               type (`Name xsi:type="xsd:string"`; the writer shows the
//               attribute only on polymorphic elements); Enumeration ->
//               WriteEnum (the value's name); Text -> WriteString, nothing
//               when the field is unset; Object -> WriteObject; List ->
//               WriteEncodedArray, WriteList for lfRepeated, WritePolyList
//               for lfPolymorphic; Strings -> WriteEncodedStrings.
//   XML read    the matching reads under the plain name (readers match the
//               name's head only, so both spellings find the same element);
//               a Flag read as nothing keeps its value, a Text is set only
//               when its element exists.
//   JSON write  one member per field, under the plain name, in order:
//               strings and texts as strings (an unset Text writes no
//               member), integers, booleans (0, 1 or 255), flags (0 or 1)
//               and enumerations (the ordinal) as numbers, date-times as
//               DateTimeToJSONString texts, records as nested objects
//               (CreateJSONObject), lists as arrays (CreateJSONList;
//               CreatePolyJSONList for lfPolymorphic), string lists as
//               arrays of strings.
//   JSON read   each member by name. A member that is absent or null is
//               read as the rule of the walk says (TJSONReadRule):
//               jrMissingClears (TSerializable::DeSerializeJSON) gives a
//               scalar its unset marker (NilString, NilInteger, NilBoolean,
//               0 for a date-time; see rpc/json_record.h), a flag false, an
//               enumeration its first value and unsets a Text;
//               jrMissingKeeps leaves the field as it is (a record takes
//               it by overriding DeSerializeJSON with ReadJSONFields(*this,
//               object, jrMissingKeeps), as the query objects do; a nested
//               record reads by its own rule). A flag or an
//               enumeration read as nothing (an empty text) is treated as
//               missing; an enumeration outside its values reads as the
//               first. A record, list or string list is read only when its
//               member is present and not null, under both rules. A member
//               of the wrong kind raises EInvalidCast.
//   Copy        CopyFields: see below.
//
// A record that keeps state derived from its fields (the back-pointers of
// the items of a list) refreshes it at the end of its VisitFields when the
// visitor FillsRecord (the readers and the copy).
//
// All functions are thread-safe as far as their arguments are not shared.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include "rpc/serializable.h"
#include "rpc/serializer.h"
#include "runtime/date_time.h"

namespace qoro {

class TAbstractList;
class StringList;

// The wire name of a field and the schema type its XML element declares
// (nullptr: none). Converts from a plain name.
struct TFieldName {
  TFieldName(const char* name) : Name(name) {}  // NOLINT: a plain name converts
  TFieldName(const char* name, const char* xml_type) : Name(name), XMLType(xml_type) {}

  const char* Name;
  const char* XMLType = nullptr;

  // The name as the XML writer takes it: `Name xsi:type="<XMLType>"`, or
  // the plain name when no type is declared.
  std::string XMLName() const;
};

// How a list field travels in XML: lfEncoded as one element holding an item
// element per entry (WriteEncodedArray), lfRepeated as one element per entry
// under the field's name (WriteList), lfPolymorphic as one element per entry
// under the field's name that names the entry's registered class
// (WritePolyList; the list must be a TSerializableList). All are an array
// in JSON; for lfPolymorphic each item object names its class first
// (CreatePolyJSONList in rpc/json_record.h).
enum TListForm : std::uint8_t { lfEncoded, lfRepeated, lfPolymorphic };

// A field the record converts to and from its wire text itself (a value of
// a type the walkers do not know). Get gives the text, or nothing when the
// value is unset (then nothing is written). Set takes a text read, or
// nothing to unset the value (a copy of an unset field, a JSON read under
// jrMissingClears that finds no member).
struct TTextField {
  std::function<std::optional<std::string>()> Get;
  std::function<void(std::optional<std::string>)> Set;
};

// Receives a record's fields, one call per field, in wire order. The
// references stay valid for the call only. A visitor may write through them
// (the readers and the copy do).
class TFieldVisitor {
 public:
  virtual ~TFieldVisitor() = default;
  virtual void String(const TFieldName& name, std::string& value) = 0;
  virtual void Integer(const TFieldName& name, std::int32_t& value) = 0;
  virtual void Boolean(const TFieldName& name, TBooleanByte& value) = 0;
  virtual void Flag(const TFieldName& name, bool& value) = 0;
  virtual void DateTime(const TFieldName& name, TDateTime& value) = 0;
  // An enumeration held in one byte: `names` are the value names separated
  // by "|" in ordinal order. Records call Enumeration.
  virtual void EnumOrdinal(const TFieldName& name, std::uint8_t& ordinal, const char* names) = 0;
  virtual void Text(const TFieldName& name, const TTextField& field) = 0;
  // A sub-record the record owns (nullptr: nothing is written or read).
  virtual void Object(const TFieldName& name, TSerializable* record) = 0;
  // A list of records the record owns.
  virtual void List(const TFieldName& name, TAbstractList* list, TListForm form = lfEncoded) = 0;
  // A list of texts the record owns (an encoded array in XML).
  virtual void Strings(const TFieldName& name, StringList* strings) = 0;

  // True for the visitors that write into the record (the readers, the
  // copy's target walk).
  virtual bool FillsRecord() const { return false; }
  // True for a visitor that describes the record's wire form (the service
  // description): a record that writes a field only when it is set
  // (TQueueMessage's DeliveryCount) hands it over all the same, so that the
  // field is declared.
  virtual bool DescribesEveryField() const { return false; }

  template <class E>
  void Enumeration(const TFieldName& name, E& value, const char* names) {
    static_assert(std::is_enum_v<E> && std::is_same_v<std::underlying_type_t<E>, std::uint8_t>,
                  "an enumeration field is held in one byte");
    // A byte may be read and written through unsigned char.
    EnumOrdinal(name, reinterpret_cast<std::uint8_t&>(value), names);
  }
};

// What a JSON read does with a member that is absent or null: see the file
// comment.
enum TJSONReadRule : std::uint8_t { jrMissingClears, jrMissingKeeps };

// The walkers. The record is not changed by the writers.
void WriteXMLFields(TSerializable& record, TSerializer& serializer);
void ReadXMLFields(TSerializable& record, TSerializer& serializer);
void WriteJSONFields(TSerializable& record, TJSONObject& object);
void ReadJSONFields(TSerializable& record, const TJSONObject& object,
                    TJSONReadRule rule = jrMissingClears);

// Copies the fields `target` shares with `source` (the longest run of
// fields, from the first, with the same names and kinds; for two records of
// one class, all of them), deeply: scalars by value, a sub-record field by
// CopyFields into the target's own sub-record, a list field by freeing the
// target list's items and adding a fresh copy (an object of the item's own
// class, filled by CopyFields) of each source item in order, a string list
// by value, a Text through its text (Set with what the source's Get gives).
// `source` is only read.
void CopyFields(const TSerializable& source, TSerializable& target);

}  // namespace qoro
