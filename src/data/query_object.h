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
// Every class lists its wire fields once, in VisitFields
// (rpc/record_fields.h), and both wire forms and CopyTo walk that list. The
// XML form: strings, booleans and integers as text, enumerations by value
// name, sub-objects as child elements, lists as encoded or polymorphic
// arrays. The JSON form: the same member names in the same order;
// enumerations and booleans as their ordinals, integers as numbers,
// sub-objects as nested objects, every list as an array. Reading takes each
// member by name: a missing scalar or enumeration keeps the field's value
// (jrMissingKeeps), a missing list or sub-object is left as it is.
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

#include <string>

#include "rpc/record_fields.h"
#include "rpc/serializable.h"
#include "rpc/typed_list.h"

namespace qoro {

// The base of every query object; no fields of its own.
class TLINQSerializable : public TSerializable {
  QORO_SERIALIZABLE(TLINQSerializable, TSerializable)

  // Reads the JSON form keeping what the object does not name.
  void DeSerializeJSON(const TJSONObject& object) override;
  // Copies the fields `target` shares with this object deeply (CopyFields
  // of rpc/record_fields.h: for two objects of one class, all of them,
  // lists with fresh items of the items' own classes). A reference's value
  // goes through its wire text, as a wire round trip would carry it.
  void CopyTo(TLINQSerializable& target) const;
};

// A query object that renders itself as SQL.
class TSQLObject : public TLINQSerializable {
  QORO_SERIALIZABLE(TSQLObject, TLINQSerializable)

  // The object as SQL text (MySQL syntax). Raises a plain Exception for a
  // kind it cannot render (see the classes).
  virtual std::string ToSQL() const = 0;
};

QORO_OBJECT_LIST(TSQLObjectList, TSQLObject, "_TSQLObjectList");

}  // namespace qoro
