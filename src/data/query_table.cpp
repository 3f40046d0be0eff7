#include "data/query_table.h"

#include "rpc/json_record.h"
#include "rpc/serializer.h"
#include "runtime/exceptions.h"
#include "runtime/format.h"

namespace qoro {

std::string TQueryTable::TableSQL() const {
  return Alias.empty() ? TableName : TableName + " AS " + Alias;
}

void TQueryTable::Serialize(TSerializer& serializer) {
  TLINQSerializable::Serialize(serializer);
  serializer.WriteString("TableName", TableName);
  serializer.WriteString("Alias", Alias);
}

void TQueryTable::DeSerialize(TSerializer& serializer) {
  TLINQSerializable::DeSerialize(serializer);
  serializer.ReadString("TableName", TableName);
  serializer.ReadString("Alias", Alias);
}

void TQueryTable::SerializeJSON(TJSONObject& object) {
  TLINQSerializable::SerializeJSON(object);
  object.Add("TableName", TableName);
  object.Add("Alias", Alias);
}

void TQueryTable::DeSerializeJSON(const TJSONObject& object) {
  TLINQSerializable::DeSerializeJSON(object);
  ReadJSONString(object, "TableName", TableName);
  ReadJSONString(object, "Alias", Alias);
}

void TQueryJoin::AutoInitialize() {
  TQueryTable::AutoInitialize();
  Expression = New<TQueryExpression>();
}

std::string TQueryJoin::JoinSQL() const {
  const char* kind = nullptr;
  switch (Kind) {
    case jkInner:
      kind = "INNER";
      break;
    case jkOuterLeft:
      kind = "LEFT";
      break;
    case jkOuterRight:
      kind = "RIGHT";
      break;
  }
  if (kind == nullptr)
    throw Exception(FormatV("Unknown join kind: %d", static_cast<std::int64_t>(Kind)));
  return std::string(" ") + kind + " JOIN " + TableSQL() + " ON " + Expression->ToSQL();
}

void TQueryJoin::Serialize(TSerializer& serializer) {
  TQueryTable::Serialize(serializer);
  serializer.WriteEnum("Kind", Kind, cQueryJoinKindNames);
  serializer.WriteObject("Expression", Expression.get());
}

void TQueryJoin::DeSerialize(TSerializer& serializer) {
  TQueryTable::DeSerialize(serializer);
  ReadXMLEnum(serializer, "Kind", Kind, cQueryJoinKindNames);
  serializer.ReadObject("Expression", Expression.get());
}

void TQueryJoin::SerializeJSON(TJSONObject& object) {
  TQueryTable::SerializeJSON(object);
  object.Add("Kind", static_cast<std::int32_t>(Kind));
  object.Add("Expression", CreateJSONObject(Expression.get()));
}

void TQueryJoin::DeSerializeJSON(const TJSONObject& object) {
  TQueryTable::DeSerializeJSON(object);
  ReadJSONEnum(object, "Kind", Kind, cQueryJoinKindCount);
  if (const TJSONValue* expression = object.Field("Expression"))
    ReadJSONObject(expression->AsObject(), Expression.get());
}

}  // namespace qoro
