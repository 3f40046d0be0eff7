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
//   XML write   String, Integer, Boolean, DateTime through the serializer's
//               scalar writes, under the name with its declared type
//               (`Name xsi:type="xsd:string"`; the writer shows the attribute
//               only on polymorphic elements); Object -> WriteObject; List ->
//               WriteEncodedArray, or WriteList for lfRepeated; Strings ->
//               WriteEncodedStrings.
//   XML read    the matching reads under the plain name (readers match the
//               name's head only, so both spellings find the same element).
//   JSON write  one member per field, under the plain name, in order:
//               strings as strings, integers and booleans (0, 1 or 255) as
//               numbers, date-times as DateTimeToJSONString texts, records as
//               nested objects (CreateJSONObject), lists as arrays
//               (CreateJSONList), string lists as arrays of strings.
//   JSON read   each member by name: a missing scalar takes the unset marker
//               (NilString, NilInteger, NilBoolean, 0 for a date-time; see
//               rpc/json_record.h); a record, list or string list is read only
//               when its member is present and not null, and a member of the
//               wrong kind raises EInvalidCast.
//   Copy        CopyFields: see below.
//
// All functions are thread-safe as far as their arguments are not shared.
#pragma once

#include <cstdint>
#include <string>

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
// under the field's name (WriteList). Both are an array in JSON.
enum TListForm : std::uint8_t { lfEncoded, lfRepeated };

// Receives a record's fields, one call per field, in wire order. The
// references stay valid for the call only. A visitor may write through them
// (the readers and the copy do).
class TFieldVisitor {
 public:
  virtual ~TFieldVisitor() = default;
  virtual void String(const TFieldName& name, std::string& value) = 0;
  virtual void Integer(const TFieldName& name, std::int32_t& value) = 0;
  virtual void Boolean(const TFieldName& name, TBooleanByte& value) = 0;
  virtual void DateTime(const TFieldName& name, TDateTime& value) = 0;
  // A sub-record the record owns (nullptr: nothing is written or read).
  virtual void Object(const TFieldName& name, TSerializable* record) = 0;
  // A list of records the record owns.
  virtual void List(const TFieldName& name, TAbstractList* list, TListForm form = lfEncoded) = 0;
  // A list of texts the record owns (an encoded array in XML).
  virtual void Strings(const TFieldName& name, StringList* strings) = 0;
};

// The walkers. The record is not changed by the writers.
void WriteXMLFields(TSerializable& record, TSerializer& serializer);
void ReadXMLFields(TSerializable& record, TSerializer& serializer);
void WriteJSONFields(TSerializable& record, TJSONObject& object);
void ReadJSONFields(TSerializable& record, const TJSONObject& object);

// Copies the fields `target` shares with `source` (the longest run of
// fields, from the first, with the same names and kinds; for two records of
// one class, all of them), deeply: scalars by value, a sub-record field by
// CopyFields into the target's own sub-record, a list field by freeing the
// target list's items and adding a fresh copy (an object of the item's own
// class, filled by CopyFields) of each source item in order, a string list
// by value. `source` is only read.
void CopyFields(const TSerializable& source, TSerializable& target);

}  // namespace qoro
