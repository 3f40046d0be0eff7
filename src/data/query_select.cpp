/*
 * Assembles a SELECT statement clause by clause, asking the expressions, tables, joins and order
 * entries for their own text. ToSQL writes the select list, takes the sources from FromSQL, then
 * adds the optional clauses and finally the unions. Sub-selects and unions are TQuerySelect
 * objects too, so ToSQL recurses through them, and a select must not be reachable from its own
 * lists. The lists are made in AutoInitialize and can be filled from the wire through VisitFields.
 */
#include "data/query_select.h"

#include "runtime/strings.h"

namespace qoro {

// --- TQueryCommand ---------------------------------------------------------

void TQueryCommand::VisitFields(TFieldVisitor& v) {
  TSQLObject::VisitFields(v);
  v.String("TableName", TableName);
}

// --- TQuerySelect ----------------------------------------------------------

namespace {

// Joins `parts` with `separator`.
std::string Joined(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0)
      out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace

void TQuerySelect::AutoInitialize() {
  TQueryCommand::AutoInitialize();
  SelectExpressions = New<TQueryExpressionList>(&TQueryExpression::StaticClass(), true);
  Tables = New<TQueryTableList>(&TQueryTable::StaticClass(), true);
  WhereExpression = New<TQueryExpression>();
  GroupByList = New<TQueryFieldList>(&TQueryField::StaticClass(), true);
  OrderByList = New<TQueryOrderByList>(&TQueryOrderBy::StaticClass(), true);
  UnionList = New<TQuerySelectList>(&TQuerySelect::StaticClass(), true);
  SubSelects = New<TQuerySelectList>(&TQuerySelect::StaticClass(), true);
}

std::string TQuerySelect::FromSQL() const {
  // Plain tables first, then the sub-selects, one ", " between any two,
  // whatever the order of tables and joins in Tables.
  std::vector<std::string> sources;
  for (int i = 0; i < Tables->Count(); ++i) {
    const TQueryTable* table = Tables->GetItems(i);
    // An exact class test, because TQueryJoin derives from TQueryTable: a dynamic_cast would
    // accept joins too and name them both here and in their JOIN clause.
    if (table != nullptr && &table->ClassType() == &TQueryTable::StaticClass())
      sources.push_back(table->TableSQL());
  }
  for (int i = 0; i < SubSelects->Count(); ++i) {
    const TQuerySelect* sub = SubSelects->GetItems(i);
    if (sub != nullptr)
      sources.push_back("(" + sub->ToSQL() + ") " + sub->SubselectAlias);
  }
  std::string sql = " FROM " + Joined(sources, ", ");
  // A second pass over the same list, since the JOIN clauses come after the last comma-separated
  // source.
  for (int i = 0; i < Tables->Count(); ++i) {
    if (const auto* join = dynamic_cast<const TQueryJoin*>(Tables->GetItems(i)))
      sql += join->JoinSQL();
  }
  return sql;
}

std::string TQuerySelect::ToSQL() const {
  std::vector<std::string> columns;
  for (int i = 0; i < SelectExpressions->Count(); ++i) {
    const TQueryExpression* e = SelectExpressions->GetItems(i);
    if (e != nullptr)
      columns.push_back(e->Alias.empty() ? e->ToSQL() : e->ToSQL() + " AS " + e->Alias);
  }
  std::string sql =
      std::string("SELECT ") + (IsDistinct ? "DISTINCT " : "") + Joined(columns, ", ");
  sql += FromSQL();
  // The expression object exists even when there is no condition, so the term count decides
  // whether WHERE is written.
  if (WhereExpression->Terms->Count() > 0)
    sql += " WHERE " + WhereExpression->ToSQL();
  if (GroupByList->Count() > 0) {
    std::vector<std::string> fields;
    for (int i = 0; i < GroupByList->Count(); ++i)
      fields.push_back(GroupByList->GetItems(i)->FieldName);
    sql += " GROUP BY " + Joined(fields, ", ");
  }
  if (OrderByList->Count() > 0) {
    std::vector<std::string> entries;
    for (int i = 0; i < OrderByList->Count(); ++i)
      entries.push_back(OrderByList->GetItems(i)->ToSQL());
    sql += " ORDER BY " + Joined(entries, ", ");
  }
  // A start of 20 with 10 rows gives " LIMIT 10 OFFSET 20"; a start without a row count adds
  // nothing, as OFFSET is written only after a LIMIT.
  if (RangeHowMany != -1) {
    sql += " LIMIT " + IntToStr(RangeHowMany);
    if (RangeStart >= 0)
      sql += " OFFSET " + IntToStr(RangeStart);
  }
  // The keyword comes from the select being appended, not from this one, whose own UnionKind
  // matters only when it sits in another's UnionList.
  for (int i = 0; i < UnionList->Count(); ++i) {
    const TQuerySelect* other = UnionList->GetItems(i);
    if (other != nullptr)
      sql += (other->UnionKind == ukUnionAll ? " UNION ALL " : " UNION ") + other->ToSQL();
  }
  return sql;
}

// Links direct children only; a nested select links its own when its fields are read.
void TQuerySelect::AdoptSelects() {
  for (TQuerySelectList* list : {UnionList.get(), SubSelects.get()}) {
    for (int i = 0; i < list->Count(); ++i) {
      if (TQuerySelect* select = list->GetItems(i))
        select->ParentQuery = this;
    }
  }
}

void TQuerySelect::VisitFields(TFieldVisitor& v) {
  TQueryCommand::VisitFields(v);
  v.List("SelectExpressions", SelectExpressions.get());
  v.List("Tables", Tables.get(), lfPolymorphic);
  v.Object("WhereExpression", WhereExpression.get());
  v.Flag("IsDistinct", IsDistinct);
  v.Integer("RangeStart", RangeStart);
  v.Integer("RangeHowMany", RangeHowMany);
  v.List("GroupByList", GroupByList.get());
  v.List("OrderByList", OrderByList.get());
  v.List("UnionList", UnionList.get());
  v.List("SubSelects", SubSelects.get());
  v.String("SubselectAlias", SubselectAlias);
  v.Enumeration("UnionKind", UnionKind, cQueryUnionKindNames);
  if (v.FillsRecord())
    AdoptSelects();
}

}  // namespace qoro
