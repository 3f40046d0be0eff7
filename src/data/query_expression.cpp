/*
 * Renders an expression by walking two parallel lists, a term and then the operator at the same
 * index, and passes the same lists to the wire visitor. AutoInitialize makes both lists, and the
 * other methods use them without a null check.
 */
#include "data/query_expression.h"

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
    // With terms a and b and one operator, the second pass has i = 1, not below the count 1, so
    // nothing trails b.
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

void TQueryExpression::VisitFields(TFieldVisitor& v) {
  TSQLObject::VisitFields(v);
  v.List("Terms", Terms.get(), lfPolymorphic);
  v.List("Operators", Operators.get());
  v.Flag("UseParanthesis", UseParanthesis);
  v.Enumeration("Convertor", Convertor, cExpressionConvertorNames);
  v.String("Alias", Alias);
  v.String("ExprString", ExprString);
  // Has to follow the Terms visit, which puts in place the items that get the link.
  if (v.FillsRecord())
    AdoptTerms();
}

}  // namespace qoro
