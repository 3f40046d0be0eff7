#include "data/query_expression.h"

#include "rpc/json_record.h"
#include "rpc/serializer.h"

namespace qoro {

void TQueryExpression::AutoInitialize() {
  TSQLObject::AutoInitialize();
  Terms = New<TSQLObjectList>(&TSQLObject::StaticClass(), true);
  Operators = New<TQueryOperatorList>(&TQueryOperator::StaticClass(), true);
}

std::string TQueryExpression::ToSQL() const {
  std::string sql;
  if (Convertor == ecMinus)
    sql = "- ";
  else if (Convertor == ecNot)
    sql = "NOT ";
  if (UseParanthesis)
    sql += "(";
  for (int i = 0; i < Terms->Count(); ++i) {
    if (const TSQLObject* term = Terms->GetItems(i))
      sql += term->ToSQL();
    if (i < Operators->Count() && Operators->GetItems(i) != nullptr)
      sql += " " + Operators->GetItems(i)->ToSQL() + " ";
  }
  if (UseParanthesis)
    sql += ")";
  return sql;
}

void TQueryExpression::AdoptTerms() {
  for (int i = 0; i < Terms->Count(); ++i) {
    if (auto* expression = dynamic_cast<TQueryExpression*>(Terms->GetItems(i)))
      expression->Parent = this;
  }
}

void TQueryExpression::Serialize(TSerializer& serializer) {
  TSQLObject::Serialize(serializer);
  serializer.WritePolyList("Terms", Terms.get());
  serializer.WriteEncodedArray("Operators", Operators.get());
  WriteXMLBoolean(serializer, "UseParanthesis", UseParanthesis);
  serializer.WriteEnum("Convertor", Convertor, cExpressionConvertorNames);
  serializer.WriteString("Alias", Alias);
  serializer.WriteString("ExprString", ExprString);
}

void TQueryExpression::DeSerialize(TSerializer& serializer) {
  TSQLObject::DeSerialize(serializer);
  serializer.ReadPolyList("Terms", Terms.get());
  serializer.ReadEncodedArray("Operators", Operators.get());
  ReadXMLBoolean(serializer, "UseParanthesis", UseParanthesis);
  ReadXMLEnum(serializer, "Convertor", Convertor, cExpressionConvertorNames);
  serializer.ReadString("Alias", Alias);
  serializer.ReadString("ExprString", ExprString);
  AdoptTerms();
}

void TQueryExpression::SerializeJSON(TJSONObject& object) {
  TSQLObject::SerializeJSON(object);
  object.Add("Terms", CreatePolyJSONList(*Terms));
  object.Add("Operators", CreateJSONList(Operators.get()));
  AddJSONBoolean(object, "UseParanthesis", UseParanthesis);
  object.Add("Convertor", static_cast<std::int32_t>(Convertor));
  object.Add("Alias", Alias);
  object.Add("ExprString", ExprString);
}

void TQueryExpression::DeSerializeJSON(const TJSONObject& object) {
  TSQLObject::DeSerializeJSON(object);
  if (const TJSONValue* terms = object.Field("Terms"))
    ReadPolyJSONList(terms->AsArray(), *Terms);
  if (const TJSONValue* operators = object.Field("Operators"))
    ReadJSONList(operators->AsArray(), Operators.get());
  ReadJSONBoolean(object, "UseParanthesis", UseParanthesis);
  ReadJSONEnum(object, "Convertor", Convertor, cExpressionConvertorCount);
  ReadJSONString(object, "Alias", Alias);
  ReadJSONString(object, "ExprString", ExprString);
  AdoptTerms();
}

}  // namespace qoro
