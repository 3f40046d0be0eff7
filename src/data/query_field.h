// The column entries of a select: a field of its GROUP BY list
// (TQueryField) and an entry of its ORDER BY list (TQueryOrderBy). See
// query_object.h for the wire forms.
#pragma once

#include <cstdint>
#include <string>

#include "data/query_object.h"

namespace qoro {

// Wire: TableName, FieldName, Alias (strings).
class TQueryField : public TLINQSerializable {
  QORO_SERIALIZABLE(TQueryField, TLINQSerializable)

  std::string TableName;
  std::string FieldName;
  std::string Alias;

  void VisitFields(TFieldVisitor& v) override;
};

QORO_OBJECT_LIST(TQueryFieldList, TQueryField, "_TQueryFieldList");

enum TQueryOrderType : std::uint8_t { osAscending = 0, osDescending = 1 };
inline constexpr char cQueryOrderTypeNames[] = "osAscending|osDescending";

// Wire: OrderType (enumeration), TableName, FieldName (strings).
class TQueryOrderBy : public TLINQSerializable {
  QORO_SERIALIZABLE(TQueryOrderBy, TLINQSerializable)

  TQueryOrderType OrderType = osAscending;
  std::string TableName;
  std::string FieldName;

  // "Table.Field ASC" or "... DESC" ("Field ASC" without a table name).
  std::string ToSQL() const;

  void VisitFields(TFieldVisitor& v) override;
};

QORO_OBJECT_LIST(TQueryOrderByList, TQueryOrderBy, "_TQueryOrderByList");

}  // namespace qoro
