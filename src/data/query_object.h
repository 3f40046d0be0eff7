// Query objects: a small object model of a SELECT statement that travels
// between client and server in both wire encodings and renders itself as
// SQL text in MySQL syntax ("LIMIT", "OFFSET", "STR_TO_DATE").
//
//   TLINQSerializable                    base of every query object
//     TLINQDataRow                       query_data_row.h
//     TQueryField, TQueryOrderBy         query_field.h
//     TQueryTable, TQueryJoin            query_table.h
//     TSQLObject                         this file: anything that renders SQL
//       TQueryOperator                   query_operator.h
//       TQueryReference                  query_reference.h
//       TQueryExpression                 query_expression.h
//       TQueryCommand, TQuerySelect      query_select.h
//
// Every class writes its fields by name through the serializer (the XML
// form: strings, booleans and integers as text, enumerations by value name,
// sub-objects as child elements, lists as encoded or polymorphic arrays)
// and through the JSON form of records (the same member names in the same
// order; enumerations and booleans as their ordinals, integers as numbers,
// sub-objects as nested objects, every list as an array). Reading takes
// each member by name: a missing scalar or enumeration keeps the field's
// value, a missing list or sub-object is left as it is.
//
// Polymorphic lists (a list of TSQLObject, the tables of a select) carry
// each item's registered class name: in XML as the item element's xsi:type
// attribute, in JSON as a first member "ClassName" of the item object. An
// item whose class is unknown, cannot be created or does not belong in the
// list is skipped when read.
//
// Ownership: every list and sub-object belongs to the object that made it
// (in AutoInitialize) and is freed with it. Objects are not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "rpc/json_value.h"
#include "rpc/serializable.h"
#include "rpc/serializer.h"
#include "rpc/typed_list.h"

namespace qoro {

// The base of every query object; no fields of its own.
class TLINQSerializable : public TSerializable {
  QORO_SERIALIZABLE(TLINQSerializable, TSerializable)
};

// A query object that renders itself as SQL.
class TSQLObject : public TLINQSerializable {
  QORO_SERIALIZABLE(TSQLObject, TLINQSerializable)

  // The object as SQL text (MySQL syntax). Raises a plain Exception for a
  // kind it cannot render (see the classes).
  virtual std::string ToSQL() const = 0;
};

QORO_OBJECT_LIST(TSQLObjectList, TSQLObject, "_TSQLObjectList");

// The JSON member that names an item's class in a polymorphic list.
inline constexpr char cJSONClassNameMember[] = "ClassName";

// A JSON array with one object per item of `list`, each starting with
// "ClassName" (the registered name of the item's class, else its class
// name) followed by the item's own members.
std::unique_ptr<TJSONArray> CreatePolyJSONList(TSerializableList& list);
// Frees the items of `list`, then adds one item per element of `array`,
// created from the class its "ClassName" names (the list's item class when
// the member is absent) and read from the element. Elements of an unknown
// class, or of one that is not of the list's item class, are skipped. An
// element that is not an object raises EInvalidCast.
void ReadPolyJSONList(const TJSONArray& array, TSerializableList& list);

// Helpers of the JSON form. The readers leave `value` as it is when the
// member is absent or null. An enumeration travels as its ordinal; one
// outside 0 .. count-1 reads as 0 (as an unknown value name does in XML).
void ReadJSONString(const TJSONObject& object, const char* name, std::string& value);
void ReadJSONInteger(const TJSONObject& object, const char* name, std::int32_t& value);
void AddJSONBoolean(TJSONObject& object, const char* name, bool value);
void ReadJSONBoolean(const TJSONObject& object, const char* name, bool& value);
// The ordinal read, or -1 when the member is absent or null.
int ReadJSONOrdinal(const TJSONObject& object, const char* name, int count);
template <class E>
void ReadJSONEnum(const TJSONObject& object, const char* name, E& value, int count) {
  const int ordinal = ReadJSONOrdinal(object, name, count);
  if (ordinal >= 0)
    value = static_cast<E>(ordinal);
}

// The XML form of booleans (WriteBoolean / ReadBoolean take TBooleanByte).
void WriteXMLBoolean(TSerializer& serializer, const char* name, bool value);
void ReadXMLBoolean(TSerializer& serializer, const char* name, bool& value);

// The XML form of an enumeration by value name (`names` separated by "|").
template <class E>
void ReadXMLEnum(TSerializer& serializer, const char* name, E& value, const char* names) {
  std::uint8_t ordinal = static_cast<std::uint8_t>(value);
  serializer.ReadEnum(name, ordinal, names);
  value = static_cast<E>(ordinal);
}

}  // namespace qoro
