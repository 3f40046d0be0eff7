/*
 * Renders a select's sources: a table as its name with an optional alias, and a join as a whole
 * clause that wraps the same text and adds its ON expression.
 */
#include "data/query_table.h"

#include "runtime/exceptions.h"
#include "runtime/format.h"

namespace qoro {

std::string TQueryTable::TableSQL() const {
  return Alias.empty() ? TableName : TableName + " AS " + Alias;
}

void TQueryTable::VisitFields(TFieldVisitor& v) {
  TLINQSerializable::VisitFields(v);
  v.String("TableName", TableName);
  v.String("Alias", Alias);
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
  // The switch has no default, so a Kind outside the enum, such as 3, leaves kind null and raises
  // here before any text is built.
  if (kind == nullptr)
    throw Exception(FormatV("Unknown join kind: %d", static_cast<std::int64_t>(Kind)));
  return std::string(" ") + kind + " JOIN " + TableSQL() + " ON " + Expression->ToSQL();
}

void TQueryJoin::VisitFields(TFieldVisitor& v) {
  TQueryTable::VisitFields(v);
  v.Enumeration("Kind", Kind, cQueryJoinKindNames);
  v.Object("Expression", Expression.get());
}

}  // namespace qoro
