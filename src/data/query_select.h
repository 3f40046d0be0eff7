// A SELECT statement as an object: the select list, the sources (tables,
// joins and sub-selects), the WHERE condition, grouping, ordering, a row
// range and unions, rendered as MySQL SQL by ToSQL.
//
//   TOwned<TQuerySelect> q = New<TQuerySelect>();
//   TQueryTable* t = New<TQueryTable>().release(); ...   // see the tests
//   q->RangeHowMany = 10;
//   q->ToSQL();   // "SELECT ... FROM ... WHERE ... LIMIT 10"
//
// See query_object.h for the wire forms and ownership.
#pragma once

#include <cstdint>
#include <string>

#include "data/query_expression.h"
#include "data/query_field.h"
#include "data/query_object.h"
#include "data/query_table.h"

namespace qoro {

// Wire: TableName (string). Not rendered.
class TQueryCommand : public TSQLObject {
  QORO_SERIALIZABLE(TQueryCommand, TSQLObject)

  std::string TableName;

  void VisitFields(TFieldVisitor& v) override;
};

class TQuerySelectList;

enum TQueryUnionKind : std::uint8_t { ukUnion = 0, ukUnionAll };
inline constexpr int cQueryUnionKindCount = 2;
inline constexpr char cQueryUnionKindNames[] = "ukUnion|ukUnionAll";

// Wire: TableName (from TQueryCommand), SelectExpressions (encoded array),
// Tables (polymorphic: TQueryTable and TQueryJoin), WhereExpression,
// IsDistinct (boolean), RangeStart, RangeHowMany (integers), GroupByList,
// OrderByList, UnionList, SubSelects (encoded arrays), SubselectAlias
// (string), UnionKind (enumeration). ParentQuery is not written; reading
// sets it on the sub-selects and unions.
class TQuerySelect : public TQueryCommand {
  QORO_SERIALIZABLE(TQuerySelect, TQueryCommand)

  TOwned<TQueryExpressionList> SelectExpressions;  // owned, with its items
  TOwned<TQueryTableList> Tables;                  // tables and joins, owned
  TOwned<TQueryExpression> WhereExpression;        // owned
  bool IsDistinct = false;
  std::int32_t RangeStart = -1;
  std::int32_t RangeHowMany = -1;
  TOwned<TQueryFieldList> GroupByList;
  TOwned<TQueryOrderByList> OrderByList;
  TOwned<TQuerySelectList> UnionList;
  TOwned<TQuerySelectList> SubSelects;
  std::string SubselectAlias;
  TQueryUnionKind UnionKind = ukUnion;
  TQuerySelect* ParentQuery = nullptr;  // not owned, not written

  // 1. "SELECT " (+ "DISTINCT " when IsDistinct) + the select expressions
  //    joined by ", ", each "expr" or "expr AS Alias";
  // 2. " FROM " + the plain tables (class exactly TQueryTable, "t" or
  //    "t AS a") and then the sub-selects ("(sql) alias"), all joined by
  //    ", ";
  // 3. each join of Tables in order (TQueryJoin::JoinSQL);
  // 4. " WHERE " + the where expression, when it has a term;
  // 5. " GROUP BY " + the field names joined by ", ", when there are any;
  // 6. " ORDER BY " + the entries (TQueryOrderBy::ToSQL) joined by ", ";
  // 7. " LIMIT n" when RangeHowMany is not -1, then " OFFSET m" when
  //    RangeStart is 0 or more;
  // 8. for each select of UnionList: "<so far> UNION <its SQL>", or
  //    "UNION ALL" for ukUnionAll.
  // Raises what the parts raise ("Unknown join kind: %d", "Unknown
  // reference kind: %d").
  std::string ToSQL() const override;

  void AutoInitialize() override;
  void VisitFields(TFieldVisitor& v) override;

 private:
  std::string FromSQL() const;
  void AdoptSelects();
};

QORO_OBJECT_LIST(TQuerySelectList, TQuerySelect, "_TQuerySelectList");

}  // namespace qoro
