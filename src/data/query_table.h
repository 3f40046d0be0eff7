// The sources of a select: a table, and a table joined on an expression.
#pragma once

#include <cstdint>
#include <string>

#include "data/query_expression.h"
#include "data/query_object.h"

namespace qoro {

// Wire: TableName, Alias (strings).
class TQueryTable : public TLINQSerializable {
  QORO_SERIALIZABLE(TQueryTable, TLINQSerializable)

  std::string TableName;
  std::string Alias;

  // "TableName" or "TableName AS Alias".
  std::string TableSQL() const;

  void VisitFields(TFieldVisitor& v) override;
};

QORO_OBJECT_LIST(TQueryTableList, TQueryTable, "_TQueryTableList");

enum TQueryJoinKind : std::uint8_t { jkInner = 0, jkOuterLeft, jkOuterRight };
inline constexpr int cQueryJoinKindCount = 3;
inline constexpr char cQueryJoinKindNames[] = "jkInner|jkOuterLeft|jkOuterRight";

// Wire: the fields of TQueryTable, then Kind (enumeration) and Expression
// (a TQueryExpression, made with the join).
class TQueryJoin : public TQueryTable {
  QORO_SERIALIZABLE(TQueryJoin, TQueryTable)

  TQueryJoinKind Kind = jkInner;
  TOwned<TQueryExpression> Expression;  // owned

  // " INNER JOIN t ON expr", " LEFT JOIN ...", " RIGHT JOIN ..."; any other
  // kind raises Exception "Unknown join kind: %d".
  std::string JoinSQL() const;

  void AutoInitialize() override;
  void VisitFields(TFieldVisitor& v) override;
};

}  // namespace qoro
