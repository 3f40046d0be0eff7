#include "data/query_field.h"

#include "rpc/serializer.h"

namespace qoro {

void TQueryField::Serialize(TSerializer& serializer) {
  TLINQSerializable::Serialize(serializer);
  serializer.WriteString("TableName", TableName);
  serializer.WriteString("FieldName", FieldName);
  serializer.WriteString("Alias", Alias);
}

void TQueryField::DeSerialize(TSerializer& serializer) {
  TLINQSerializable::DeSerialize(serializer);
  serializer.ReadString("TableName", TableName);
  serializer.ReadString("FieldName", FieldName);
  serializer.ReadString("Alias", Alias);
}

void TQueryField::SerializeJSON(TJSONObject& object) {
  TLINQSerializable::SerializeJSON(object);
  object.Add("TableName", TableName);
  object.Add("FieldName", FieldName);
  object.Add("Alias", Alias);
}

void TQueryField::DeSerializeJSON(const TJSONObject& object) {
  TLINQSerializable::DeSerializeJSON(object);
  ReadJSONString(object, "TableName", TableName);
  ReadJSONString(object, "FieldName", FieldName);
  ReadJSONString(object, "Alias", Alias);
}

std::string TQueryOrderBy::ToSQL() const {
  // A bare field name when there is no table: ".Field" is no SQL.
  std::string sql = TableName.empty() ? FieldName : TableName + "." + FieldName;
  return sql + (OrderType == osDescending ? " DESC" : " ASC");
}

void TQueryOrderBy::Serialize(TSerializer& serializer) {
  TLINQSerializable::Serialize(serializer);
  serializer.WriteEnum("OrderType", OrderType, cQueryOrderTypeNames);
  serializer.WriteString("TableName", TableName);
  serializer.WriteString("FieldName", FieldName);
}

void TQueryOrderBy::DeSerialize(TSerializer& serializer) {
  TLINQSerializable::DeSerialize(serializer);
  ReadXMLEnum(serializer, "OrderType", OrderType, cQueryOrderTypeNames);
  serializer.ReadString("TableName", TableName);
  serializer.ReadString("FieldName", FieldName);
}

void TQueryOrderBy::SerializeJSON(TJSONObject& object) {
  TLINQSerializable::SerializeJSON(object);
  object.Add("OrderType", static_cast<std::int32_t>(OrderType));
  object.Add("TableName", TableName);
  object.Add("FieldName", FieldName);
}

void TQueryOrderBy::DeSerializeJSON(const TJSONObject& object) {
  TLINQSerializable::DeSerializeJSON(object);
  ReadJSONEnum(object, "OrderType", OrderType, 2);
  ReadJSONString(object, "TableName", TableName);
  ReadJSONString(object, "FieldName", FieldName);
}

}  // namespace qoro
