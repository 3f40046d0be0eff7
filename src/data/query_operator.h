// An operator between two terms of a query expression.
#pragma once

#include <cstdint>
#include <string>

#include "data/query_object.h"

namespace qoro {

enum TQueryOperatorKind : std::uint8_t {
  okEqual = 0,
  okGreaterThan,
  okLessThan,
  okLessThanEqual,
  okGreaterThanEqual,
  okNotEqual,
  okIN,
  okIS,
  okAS,
  okPlus,
  okMinus,
  okOR,
  okXOR,
  okMultiply,
  okDivide,
  okDIV,
  okFloatDiv,
  okMOD,
  okAND,
  okSHL,
  okSHR,
};
inline constexpr int cQueryOperatorCount = 21;
inline constexpr char cQueryOperatorNames[] =
    "okEqual|okGreaterThan|okLessThan|okLessThanEqual|okGreaterThanEqual|okNotEqual|okIN|okIS|"
    "okAS|okPlus|okMinus|okOR|okXOR|okMultiply|okDivide|okDIV|okFloatDiv|okMOD|okAND|okSHL|okSHR";

// Wire: Symbol (enumeration).
class TQueryOperator : public TSQLObject {
  QORO_SERIALIZABLE(TQueryOperator, TSQLObject)

  TQueryOperatorKind Symbol = okEqual;

  // By ordinal: "=", ">", "<", "<=", ">=", "<>", "In", "Is", "As", "+",
  // "-", "Or", "Xor", "*", "/", "DIV", "/", "MOD", "and", "SHL", "SHR"
  // (okDivide and okFloatDiv both "/"); "unknown" for any other value.
  std::string ToSQL() const override;

  void VisitFields(TFieldVisitor& v) override;
};

QORO_OBJECT_LIST(TQueryOperatorList, TQueryOperator, "_TQueryOperatorList");

}  // namespace qoro
