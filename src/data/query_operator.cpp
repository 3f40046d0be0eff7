/*
 * Turns an operator's ordinal into SQL text by table lookup and carries Symbol on the wire.
 */
#include "data/query_operator.h"

#include <array>

namespace qoro {

namespace {

// Indexed by TQueryOperatorKind, so the entries must keep the enum's order: okNotEqual, 5, finds
// "<>".
constexpr std::array<const char*, cQueryOperatorCount> cOperatorSQL = {
    "=",  ">",   "<", "<=", ">=",  "<>", "In",  "Is",  "As",  "+",  "-",
    "Or", "Xor", "*", "/",  "DIV", "/",  "MOD", "and", "SHL", "SHR"};

}  // namespace

std::string TQueryOperator::ToSQL() const {
  const auto ordinal = static_cast<std::size_t>(Symbol);
  return ordinal < cOperatorSQL.size() ? cOperatorSQL[ordinal] : "unknown";
}

void TQueryOperator::VisitFields(TFieldVisitor& v) {
  TSQLObject::VisitFields(v);
  v.Enumeration("Symbol", Symbol, cQueryOperatorNames);
}

}  // namespace qoro
