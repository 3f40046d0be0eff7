// A query expression: terms joined by operators, optionally in
// parentheses and negated.
#pragma once

#include <cstdint>
#include <string>

#include "data/query_object.h"
#include "data/query_operator.h"

namespace qoro {

enum TExpressionConvertor : std::uint8_t { ecMinus = 0, ecPlus, ecNot };
inline constexpr int cExpressionConvertorCount = 3;
inline constexpr char cExpressionConvertorNames[] = "ecMinus|ecPlus|ecNot";

// Wire: Terms (polymorphic list of TSQLObject), Operators (encoded array
// of TQueryOperator), UseParanthesis (boolean), Convertor (enumeration),
// Alias, ExprString (strings). Parent is not written; reading sets it on
// the expressions among the terms.
class TQueryExpression : public TSQLObject {
  QORO_SERIALIZABLE(TQueryExpression, TSQLObject)

  TOwned<TSQLObjectList> Terms;          // owned, with its items
  TOwned<TQueryOperatorList> Operators;  // owned; Operators[i] follows Terms[i]
  bool UseParanthesis = false;
  TExpressionConvertor Convertor = ecPlus;
  std::string Alias;                   // used by the select list ("expr AS Alias")
  std::string ExprString;              // travels on the wire; not rendered
  TQueryExpression* Parent = nullptr;  // not owned, not written

  // "- " (ecMinus) or "NOT " (ecNot) or nothing; "(" when UseParanthesis;
  // each term's SQL, followed by " " + the operator at the same position +
  // " " where there is one; ")" when UseParanthesis. "a = b" for two terms
  // and one operator.
  std::string ToSQL() const override;

  void AutoInitialize() override;
  void VisitFields(TFieldVisitor& v) override;

 private:
  void AdoptTerms();
};

QORO_OBJECT_LIST(TQueryExpressionList, TQueryExpression, "_TQueryExpressionList");

}  // namespace qoro
