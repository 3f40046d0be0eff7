#include "data/query_select.h"

#include "rpc/json_record.h"
#include "rpc/serializer.h"
#include "runtime/strings.h"

namespace qoro {

// --- TQueryCommand ---------------------------------------------------------

void TQueryCommand::Serialize(TSerializer& serializer) {
  TSQLObject::Serialize(serializer);
  serializer.WriteString("TableName", TableName);
}

void TQueryCommand::DeSerialize(TSerializer& serializer) {
  TSQLObject::DeSerialize(serializer);
  serializer.ReadString("TableName", TableName);
}

void TQueryCommand::SerializeJSON(TJSONObject& object) {
  TSQLObject::SerializeJSON(object);
  object.Add("TableName", TableName);
}

void TQueryCommand::DeSerializeJSON(const TJSONObject& object) {
  TSQLObject::DeSerializeJSON(object);
  ReadJSONString(object, "TableName", TableName);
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

void ReadJSONArrayMember(const TJSONObject& object, const char* name, TAbstractList* list) {
  if (const TJSONValue* field = object.Field(name))
    ReadJSONList(field->AsArray(), list);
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
    if (table != nullptr && &table->ClassType() == &TQueryTable::StaticClass())
      sources.push_back(table->TableSQL());
  }
  for (int i = 0; i < SubSelects->Count(); ++i) {
    const TQuerySelect* sub = SubSelects->GetItems(i);
    if (sub != nullptr)
      sources.push_back("(" + sub->ToSQL() + ") " + sub->SubselectAlias);
  }
  std::string sql = " FROM " + Joined(sources, ", ");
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
  if (RangeHowMany != -1) {
    sql += " LIMIT " + IntToStr(RangeHowMany);
    if (RangeStart >= 0)
      sql += " OFFSET " + IntToStr(RangeStart);
  }
  for (int i = 0; i < UnionList->Count(); ++i) {
    const TQuerySelect* other = UnionList->GetItems(i);
    if (other != nullptr)
      sql += (other->UnionKind == ukUnionAll ? " UNION ALL " : " UNION ") + other->ToSQL();
  }
  return sql;
}

void TQuerySelect::AdoptSelects() {
  for (TQuerySelectList* list : {UnionList.get(), SubSelects.get()}) {
    for (int i = 0; i < list->Count(); ++i) {
      if (TQuerySelect* select = list->GetItems(i))
        select->ParentQuery = this;
    }
  }
}

void TQuerySelect::Serialize(TSerializer& serializer) {
  TQueryCommand::Serialize(serializer);
  serializer.WriteEncodedArray("SelectExpressions", SelectExpressions.get());
  serializer.WritePolyList("Tables", Tables.get());
  serializer.WriteObject("WhereExpression", WhereExpression.get());
  WriteXMLBoolean(serializer, "IsDistinct", IsDistinct);
  serializer.WriteInteger("RangeStart", RangeStart);
  serializer.WriteInteger("RangeHowMany", RangeHowMany);
  serializer.WriteEncodedArray("GroupByList", GroupByList.get());
  serializer.WriteEncodedArray("OrderByList", OrderByList.get());
  serializer.WriteEncodedArray("UnionList", UnionList.get());
  serializer.WriteEncodedArray("SubSelects", SubSelects.get());
  serializer.WriteString("SubselectAlias", SubselectAlias);
  serializer.WriteEnum("UnionKind", UnionKind, cQueryUnionKindNames);
}

void TQuerySelect::DeSerialize(TSerializer& serializer) {
  TQueryCommand::DeSerialize(serializer);
  serializer.ReadEncodedArray("SelectExpressions", SelectExpressions.get());
  serializer.ReadPolyList("Tables", Tables.get());
  serializer.ReadObject("WhereExpression", WhereExpression.get());
  ReadXMLBoolean(serializer, "IsDistinct", IsDistinct);
  serializer.ReadInteger("RangeStart", RangeStart);
  serializer.ReadInteger("RangeHowMany", RangeHowMany);
  serializer.ReadEncodedArray("GroupByList", GroupByList.get());
  serializer.ReadEncodedArray("OrderByList", OrderByList.get());
  serializer.ReadEncodedArray("UnionList", UnionList.get());
  serializer.ReadEncodedArray("SubSelects", SubSelects.get());
  serializer.ReadString("SubselectAlias", SubselectAlias);
  ReadXMLEnum(serializer, "UnionKind", UnionKind, cQueryUnionKindNames);
  AdoptSelects();
}

void TQuerySelect::SerializeJSON(TJSONObject& object) {
  TQueryCommand::SerializeJSON(object);
  object.Add("SelectExpressions", CreateJSONList(SelectExpressions.get()));
  object.Add("Tables", CreatePolyJSONList(*Tables));
  object.Add("WhereExpression", CreateJSONObject(WhereExpression.get()));
  AddJSONBoolean(object, "IsDistinct", IsDistinct);
  object.Add("RangeStart", RangeStart);
  object.Add("RangeHowMany", RangeHowMany);
  object.Add("GroupByList", CreateJSONList(GroupByList.get()));
  object.Add("OrderByList", CreateJSONList(OrderByList.get()));
  object.Add("UnionList", CreateJSONList(UnionList.get()));
  object.Add("SubSelects", CreateJSONList(SubSelects.get()));
  object.Add("SubselectAlias", SubselectAlias);
  object.Add("UnionKind", static_cast<std::int32_t>(UnionKind));
}

void TQuerySelect::DeSerializeJSON(const TJSONObject& object) {
  TQueryCommand::DeSerializeJSON(object);
  ReadJSONArrayMember(object, "SelectExpressions", SelectExpressions.get());
  if (const TJSONValue* tables = object.Field("Tables"))
    ReadPolyJSONList(tables->AsArray(), *Tables);
  if (const TJSONValue* where = object.Field("WhereExpression"))
    ReadJSONObject(where->AsObject(), WhereExpression.get());
  ReadJSONBoolean(object, "IsDistinct", IsDistinct);
  ReadJSONInteger(object, "RangeStart", RangeStart);
  ReadJSONInteger(object, "RangeHowMany", RangeHowMany);
  ReadJSONArrayMember(object, "GroupByList", GroupByList.get());
  ReadJSONArrayMember(object, "OrderByList", OrderByList.get());
  ReadJSONArrayMember(object, "UnionList", UnionList.get());
  ReadJSONArrayMember(object, "SubSelects", SubSelects.get());
  ReadJSONString(object, "SubselectAlias", SubselectAlias);
  ReadJSONEnum(object, "UnionKind", UnionKind, cQueryUnionKindCount);
  AdoptSelects();
}

}  // namespace qoro
