#include "data/query_field.h"

namespace qoro {

void TQueryField::VisitFields(TFieldVisitor& v) {
  TLINQSerializable::VisitFields(v);
  v.String("TableName", TableName);
  v.String("FieldName", FieldName);
  v.String("Alias", Alias);
}

std::string TQueryOrderBy::ToSQL() const {
  // A bare field name when there is no table: ".Field" is no SQL.
  std::string sql = TableName.empty() ? FieldName : TableName + "." + FieldName;
  return sql + (OrderType == osDescending ? " DESC" : " ASC");
}

void TQueryOrderBy::VisitFields(TFieldVisitor& v) {
  TLINQSerializable::VisitFields(v);
  v.Enumeration("OrderType", OrderType, cQueryOrderTypeNames);
  v.String("TableName", TableName);
  v.String("FieldName", FieldName);
}

}  // namespace qoro
