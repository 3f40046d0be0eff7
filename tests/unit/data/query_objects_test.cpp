// Query objects: the SQL each class renders, the wire forms of every class
// held fixed, and a select's round trip through both wire forms.
#include "data/query_objects.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "../wire_text.h"
#include "rpc/json_record.h"
#include "rpc/json_value.h"
#include "rpc/serializable_registry.h"
#include "rpc/xml_document.h"
#include "rpc/xml_element.h"
#include "runtime/date_time.h"
#include "runtime/exceptions.h"

namespace qoro {
namespace {

// --- builders --------------------------------------------------------------

TOwned<TQueryReference> Ref(TQueryReferenceKind kind, TDBValue value) {
  // Kind and Value are set independently and nothing checks here that they fit. Tests rely on this
  // to pair rkInteger with text, or any kind with a null. The type held by the variant is the
  // caller's choice, hence the explicit std::int64_t{0} at the call sites.
  TOwned<TQueryReference> r = New<TQueryReference>();
  r->Kind = kind;
  r->Value = std::move(value);
  return r;
}

// The name is rendered as it stands, without quotes, so "E.GUID", "*" and a function name such as
// "COUNT" can all be passed.
TOwned<TQueryReference> Id(const std::string& name) {
  return Ref(rkIdentifier, name);
}

// The symbol is stored unchecked, which lets a test cast an ordinal beyond the enumeration into
// it.
TOwned<TQueryOperator> Op(TQueryOperatorKind symbol) {
  TOwned<TQueryOperator> o = New<TQueryOperator>();
  o->Symbol = symbol;
  return o;
}

// `left` `op` `right` as an expression of two terms.
TOwned<TQueryExpression> Binary(TOwned<TSQLObject> left, TQueryOperatorKind op,
                                TOwned<TSQLObject> right) {
  // Terms and operators live in two parallel lists: operator 0 is written after term 0, before
  // term 1. Both operands are moved in, so the caller's pointers are given up and the expression
  // owns the terms. The operands may themselves be expressions, which is how nested conditions are
  // built.
  TOwned<TQueryExpression> e = New<TQueryExpression>();
  e->Terms->Add(std::move(left));
  e->Operators->Add(Op(op));
  e->Terms->Add(std::move(right));
  return e;
}

// One term and no operator. This wraps a reference where an expression is wanted, as in the select
// list; an alias that is not empty is rendered as "AS alias".
TOwned<TQueryExpression> Single(TOwned<TSQLObject> term, const std::string& alias = "") {
  TOwned<TQueryExpression> e = New<TQueryExpression>();
  e->Terms->Add(std::move(term));
  e->Alias = alias;
  return e;
}

// An empty alias leaves out the "AS" part, and the table is then referred to by its own name.
TOwned<TQueryTable> Table(const std::string& name, const std::string& alias = "") {
  TOwned<TQueryTable> t = New<TQueryTable>();
  t->TableName = name;
  t->Alias = alias;
  return t;
}

TOwned<TQueryJoin> Join(TQueryJoinKind kind, const std::string& name, const std::string& alias,
                        const std::string& left, const std::string& right) {
  // A join is kept in the same Tables list as plain tables. New already supplies its Expression,
  // so the condition `left` = `right` is filled in place instead of being assigned.
  TOwned<TQueryJoin> j = New<TQueryJoin>();
  j->TableName = name;
  j->Alias = alias;
  j->Kind = kind;
  j->Expression->Terms->Add(Id(left));
  j->Expression->Operators->Add(Op(okEqual));
  j->Expression->Terms->Add(Id(right));
  return j;
}

// `type` gives ASC or DESC. An empty `table` is allowed and leaves the field name without a
// prefix.
TOwned<TQueryOrderBy> Order(const std::string& table, const std::string& field,
                            TQueryOrderType type) {
  TOwned<TQueryOrderBy> o = New<TQueryOrderBy>();
  o->TableName = table;
  o->FieldName = field;
  o->OrderType = type;
  return o;
}

// SELECT E.GUID FROM tbl_Event AS E
TOwned<TQuerySelect> SimpleSelect() {
  // The parts not set here keep their defaults, among them -1 for both range values, which means
  // no LIMIT and no OFFSET. The function returns a new object on each call, so the result can be
  // moved into a union or a sub-select list.
  TOwned<TQuerySelect> q = New<TQuerySelect>();
  q->SelectExpressions->Add(Single(Id("E.GUID")));
  q->Tables->Add(Table("tbl_Event", "E"));
  return q;
}

// A select that uses every part: select list with aliases and a function,
// tables, sub-select, the three joins, where, group by, order by, range and
// both kinds of union, with every kind of reference.
TOwned<TQuerySelect> RichSelect() {
  // The SQL test, both round trips, the copy test and the "Select" wire case all build on this
  // object. A change here must be carried into cRichSQL and into both captured texts of that case.
  TOwned<TQuerySelect> q = New<TQuerySelect>();
  // The select's own TableName leaves no trace in the expected SQL, whose FROM list comes from
  // Tables and SubSelects. It is set so that the wire forms have a value to carry.
  q->TableName = "tbl_Event";
  q->IsDistinct = true;
  // A reference with parameters renders as a call, here "COUNT( *)". The qualifier is not part of
  // the SQL, so the XML round trip checks it separately.
  TOwned<TQueryReference> count = Id("COUNT");
  count->Parameters->Add(Id("*"));
  count->Qualifier = "agg";
  q->SelectExpressions->Add(Single(std::move(count), "N"));
  q->SelectExpressions->Add(Single(Id("C.Name")));
  // Plain tables and joins are mixed on purpose: tbl_Subscription is added after the three joins,
  // yet the SQL must list it before them, next to tbl_Event.
  q->Tables->Add(Table("tbl_Event", "E"));
  q->Tables->Add(Join(jkInner, "tbl_Channel", "C", "E.ChannelGUID", "C.GUID"));
  q->Tables->Add(Join(jkOuterLeft, "tbl_Client", "L", "E.LockBy", "L.GUID"));
  // This join has no alias, so its condition has to use the full table name, tbl_Listener.GUID.
  q->Tables->Add(Join(jkOuterRight, "tbl_Listener", "", "E.ListenerGUID", "tbl_Listener.GUID"));
  q->Tables->Add(Table("tbl_Subscription"));
  TOwned<TQuerySelect> sub = SimpleSelect();
  // The alias must be set before the move below, after which `sub` no longer holds the select. It
  // is rendered after the closing parenthesis without "AS".
  sub->SubselectAlias = "S";
  q->SubSelects->Add(std::move(sub));

  // (E.Processed = 0 and E.Data <> 'it''s') and E.SentTime >= <date> and
  // E.DelayInterval < 2.5 and NOT (E.Processed In (1))
  TOwned<TQueryExpression> pending =
      Binary(Binary(Id("E.Processed"), okEqual, Ref(rkInteger, std::int64_t{0})), okAND,
             Binary(Id("E.Data"), okNotEqual, Ref(rkStringLiteral, "it's")));
  // The parentheses belong to the outer expression. The two comparisons inside keep the flag off,
  // which gives (a = 0 and b <> 'x') and not a pair around each comparison.
  pending->UseParanthesis = true;
  q->WhereExpression->Terms->Add(std::move(pending));
  // The where expression ends up with four terms and three operators. Each operator is added
  // between two terms here, but it is the index that decides its place: operator 0 follows term 0,
  // and so on.
  q->WhereExpression->Operators->Add(Op(okAND));
  q->WhereExpression->Terms->Add(
      Binary(Id("E.SentTime"), okGreaterThanEqual,
             Ref(rkDateTime, TDBDateTime{EncodeDateTime(2024, 2, 29, 13, 5, 9, 0)})));
  q->WhereExpression->Operators->Add(Op(okAND));
  q->WhereExpression->Terms->Add(Binary(Id("E.DelayInterval"), okLessThan, Ref(rkDouble, 2.5)));
  q->WhereExpression->Operators->Add(Op(okAND));
  TOwned<TQueryExpression> in_list = Single(Ref(rkInteger, std::int64_t{1}));
  // The list's parentheses come from this flag and not from the In operator, which renders as the
  // bare word. Without it the text would be "In 1".
  in_list->UseParanthesis = true;
  TOwned<TQueryExpression> not_done = Binary(Id("E.Processed"), okIN, std::move(in_list));
  // The convertor is written outside the parentheses, giving "NOT (E.Processed In (1))".
  // ExprString does not show in the SQL, so it is checked through the JSON round trip.
  not_done->Convertor = ecNot;
  not_done->UseParanthesis = true;
  not_done->ExprString = "not done";
  q->WhereExpression->Terms->Add(std::move(not_done));

  TOwned<TQueryField> group = New<TQueryField>();
  group->TableName = "C";
  group->FieldName = "Name";
  q->GroupByList->Add(std::move(group));
  q->OrderByList->Add(Order("C", "Name", osDescending));
  q->OrderByList->Add(Order("E", "SentTime", osAscending));
  // RangeHowMany becomes LIMIT and RangeStart becomes OFFSET, hence "LIMIT 10 OFFSET 20".
  q->RangeHowMany = 10;
  q->RangeStart = 20;

  TOwned<TQuerySelect> plain_union = SimpleSelect();
  // The kind is set on the added select and not on the one that holds the list: it chooses the
  // word written in front of that member, UNION here and UNION ALL for the next.
  plain_union->UnionKind = ukUnion;
  q->UnionList->Add(std::move(plain_union));
  TOwned<TQuerySelect> all_union = SimpleSelect();
  all_union->UnionKind = ukUnionAll;
  q->UnionList->Add(std::move(all_union));
  return q;
}

// The clauses follow SQL order and not the order in which RichSelect adds them. In FROM the plain
// tables come first, then the sub-select, then the joins in the order they were added. The quote
// in it's is doubled, and the date is written day first with the matching STR_TO_DATE pattern.
const char* const cRichSQL =
    "SELECT DISTINCT COUNT( *) AS N, C.Name"
    " FROM tbl_Event AS E, tbl_Subscription, (SELECT E.GUID FROM tbl_Event AS E) S"
    " INNER JOIN tbl_Channel AS C ON E.ChannelGUID = C.GUID"
    " LEFT JOIN tbl_Client AS L ON E.LockBy = L.GUID"
    " RIGHT JOIN tbl_Listener ON E.ListenerGUID = tbl_Listener.GUID"
    " WHERE (E.Processed = 0 and E.Data <> 'it''s') and"
    " E.SentTime >= STR_TO_DATE('29.02.2024 13:05:09', '%d.%m.%Y %H:%i:%s') and"
    " E.DelayInterval < 2.5 and NOT (E.Processed In (1))"
    " GROUP BY Name ORDER BY C.Name DESC, E.SentTime ASC LIMIT 10 OFFSET 20"
    " UNION SELECT E.GUID FROM tbl_Event AS E UNION ALL SELECT E.GUID FROM tbl_Event AS E";

// --- rendering -------------------------------------------------------------

TEST(QueryObjectsTest, OperatorsRenderByOrdinal) {
  // The index is the enumeration's ordinal, which is also what the JSON form writes: 18 is "and",
  // 6 is "In". Moving an enumerator would therefore change the wire form as well as fail here.
  // Ordinals 14 and 16 both render as "/".
  const char* const expected[] = {"=",  ">",   "<", "<=",  ">=",  "<>",  "In",
                                  "Is", "As",  "+", "-",   "Or",  "Xor", "*",
                                  "/",  "DIV", "/", "MOD", "and", "SHL", "SHR"};
  for (int i = 0; i < cQueryOperatorCount; ++i)
    EXPECT_EQ(Op(static_cast<TQueryOperatorKind>(i))->ToSQL(), expected[i]) << i;
  // One past the last ordinal gives a placeholder word and no exception, unlike an unknown
  // reference or join kind, which throws.
  EXPECT_EQ(Op(static_cast<TQueryOperatorKind>(cQueryOperatorCount))->ToSQL(), "unknown");
}

TEST(QueryObjectsTest, ReferencesRenderByKind) {
  struct TCase {
    TQueryReferenceKind Kind;
    TDBValue Value;
    const char* SQL;
  };
  // The kind decides the form and the value may be held in more than one type. An integer or a
  // date is accepted as text too, and a null string literal becomes the empty literal. Dates lose
  // their milliseconds: 5 seconds and 600 ms render as 03:04:05, neither rounded up nor written
  // out.
  const TCase cases[] = {
      {rkStringLiteral, std::string("plain"), "'plain'"},
      {rkStringLiteral, std::string("O'Brien's"), "'O''Brien''s'"},
      // A backslash cannot end the literal early in MySQL.
      {rkStringLiteral, std::string("\\' OR 1=1 -- "), "'\\\\'' OR 1=1 -- '"},
      {rkStringLiteral, std::monostate{}, "''"},
      {rkInteger, std::int64_t{-42}, "-42"},
      {rkInteger, std::string("17"), "17"},
      {rkDouble, 0.125, "0.125"},
      {rkDateTime, TDBDateTime{EncodeDateTime(2023, 1, 2, 3, 4, 5, 600)},
       "STR_TO_DATE('02.01.2023 03:04:05', '%d.%m.%Y %H:%i:%s')"},
      {rkDateTime, std::string("2023-12-31 23:59:58"),
       "STR_TO_DATE('31.12.2023 23:59:58', '%d.%m.%Y %H:%i:%s')"},
      {rkIdentifier, std::string("tbl_Event.GUID"), "tbl_Event.GUID"},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(Ref(c.Kind, c.Value)->ToSQL(), c.SQL);
  }
}

// A number reference is written from its number: text that is not one
// never reaches the SQL text, whatever the wire carried.
TEST(QueryObjectsTest, NumberReferencesRefuseTextThatIsNoNumber) {
  struct TCase {
    TQueryReferenceKind Kind;
    const char* Text;
  };
  // The whole text must be a number: "1e3) OR (1=1" starts with a valid one and is still refused,
  // and so are a fraction for an integer and the empty text. "inf" and "nan" are listed because
  // the usual C conversions accept them although they are not SQL numbers.
  const TCase cases[] = {
      {rkInteger, "0 OR 1=1"}, {rkInteger, "1; DROP TABLE tbl_Event"},
      {rkInteger, "1.5"},      {rkInteger, ""},
      {rkDouble, "0 OR 1=1"},  {rkDouble, "1e3) OR (1=1"},
      {rkDouble, "inf"},       {rkDouble, "nan"},
  };
  for (const TCase& c : cases) {
    TOwned<TQueryReference> r = Ref(c.Kind, std::string(c.Text));
    // Building the reference with such text succeeds; the exception comes from rendering.
    EXPECT_THROW(r->ToSQL(), EConvertError) << c.Text;
  }
  // The same through the wire, where a text that does not fit stays text.
  RegisterQueryObjects();
  // Kind 1 is rkInteger.
  std::unique_ptr<TJSONValue> parsed = ParseJSON(R"({"Kind":1,"Value":"0 OR 1=1"})");
  ASSERT_NE(parsed, nullptr);
  TOwned<TQueryReference> wired = New<TQueryReference>();
  // Reading does not throw on the misfit, so the value stays text and the check is left to ToSQL.
  wired->DeSerializeJSON(parsed->AsObject());
  // Asserted first, so that the exception below is known to come from a number reference and not
  // from some other kind.
  ASSERT_EQ(wired->Kind, rkInteger);
  EXPECT_THROW(wired->ToSQL(), EConvertError);
  // Blanks around the number are accepted but not passed on: " 12 " is rendered as "12".
  EXPECT_EQ(Ref(rkInteger, std::string(" 12 "))->ToSQL(), "12");
  EXPECT_EQ(Ref(rkDouble, std::string("2.5"))->ToSQL(), "2.5");
}

// Each parameter is rendered by its own ToSQL, so the identifier stays bare, the number is written
// as digits and the text gets quotes. The expected text has a blank after the opening parenthesis
// and a comma with a blank between parameters.
TEST(QueryObjectsTest, IdentifierWithParametersRendersAsACall) {
  TOwned<TQueryReference> call = Id("COALESCE");
  call->Parameters->Add(Id("DelayInterval"));
  call->Parameters->Add(Ref(rkInteger, std::int64_t{0}));
  call->Parameters->Add(Ref(rkStringLiteral, "x"));
  EXPECT_EQ(call->ToSQL(), "COALESCE( DelayInterval, 0, 'x')");
}

TEST(QueryObjectsTest, UnknownReferenceKindIsRefused) {
  // 7 lies outside the known kinds, whose last is rkIdentifier with ordinal 4.
  TOwned<TQueryReference> r = Ref(static_cast<TQueryReferenceKind>(7), std::int64_t{1});
  try {
    r->ToSQL();
    // FAIL returns from the test when ToSQL comes back normally. Without it a missing exception
    // would go unnoticed, as the only check sits in the catch block.
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, "Unknown reference kind: 7");
  }
}

TEST(QueryObjectsTest, ExpressionsRenderTermsOperatorsAndConvertors) {
  struct TCase {
    TExpressionConvertor Convertor;
    bool Parens;
    const char* SQL;
  };
  // ecPlus writes nothing in front, ecMinus a minus sign and ecNot the word NOT, each of the last
  // two followed by a blank. An unknown convertor is treated like ecPlus and is not refused.
  // Without parentheses NOT simply precedes the first term, so "NOT a + 1" is expected.
  const TCase cases[] = {
      {ecPlus, false, "a + 1"},
      {ecPlus, true, "(a + 1)"},
      {ecMinus, true, "- (a + 1)"},
      {ecNot, false, "NOT a + 1"},
      {static_cast<TExpressionConvertor>(9), false, "a + 1"},
  };
  for (const TCase& c : cases) {
    TOwned<TQueryExpression> e = Binary(Id("a"), okPlus, Ref(rkInteger, std::int64_t{1}));
    e->Convertor = c.Convertor;
    e->UseParanthesis = c.Parens;
    EXPECT_EQ(e->ToSQL(), c.SQL);
  }
  // Fewer operators than terms: the terms without one follow directly.
  TOwned<TQueryExpression> e = Single(Id("a"));
  // Terms are added without an operator, and no blank is put in its place: a and b give "ab".
  e->Terms->Add(Id("b"));
  EXPECT_EQ(e->ToSQL(), "ab");
  // An expression without terms renders as the empty string.
  EXPECT_EQ(New<TQueryExpression>()->ToSQL(), "");
}

// The comparison covers the whole text, so it holds spacing and clause order as well as the
// content of each clause.
TEST(QueryObjectsTest, SelectRendersEveryClause) {
  EXPECT_EQ(RichSelect()->ToSQL(), cRichSQL);
}

TEST(QueryObjectsTest, SelectRangeAndWhereClauses) {
  struct TCase {
    std::int32_t HowMany, Start;
    const char* Tail;
  };
  // Only a negative value means "not set". A start of 0 still writes OFFSET 0, and a count of 0
  // writes LIMIT 0. OFFSET depends on LIMIT: with a count of -1 the start of 20 is dropped and
  // nothing is written at all.
  const TCase cases[] = {
      {10, 20, " LIMIT 10 OFFSET 20"},
      {10, 0, " LIMIT 10 OFFSET 0"},
      {10, -1, " LIMIT 10"},
      {-1, 20, ""},
      {0, -1, " LIMIT 0"},
  };
  for (const TCase& c : cases) {
    TOwned<TQuerySelect> q = SimpleSelect();
    q->RangeHowMany = c.HowMany;
    q->RangeStart = c.Start;
    EXPECT_EQ(q->ToSQL(), std::string("SELECT E.GUID FROM tbl_Event AS E") + c.Tail);
  }
  // A where expression without terms writes no WHERE, whatever else it holds.
  TOwned<TQuerySelect> q = SimpleSelect();
  // The flag and the operator are set first to show that neither is enough to bring up the WHERE
  // clause; the number of terms decides.
  q->WhereExpression->UseParanthesis = true;
  q->WhereExpression->Operators->Add(Op(okAND));
  EXPECT_EQ(q->ToSQL(), "SELECT E.GUID FROM tbl_Event AS E");
  // With one term the clause appears, and what was set before shows up with it. Operator 0 is
  // written after term 0 although no second term follows, which gives "and )" in the expected
  // text.
  q->WhereExpression->Terms->Add(
      Binary(Id("E.Processed"), okEqual, Ref(rkInteger, std::int64_t{1})));
  EXPECT_EQ(q->ToSQL(), "SELECT E.GUID FROM tbl_Event AS E WHERE (E.Processed = 1 and )");
}

// Rendering sorts the sources by sort: tables and sub-selects form the comma list, and joins
// follow it.
TEST(QueryObjectsTest, FromListIsSeparatedWhateverTheOrderOfTables) {
  // A join placed before the tables, and a select whose only sources are a
  // join and sub-selects, still give a valid FROM list.
  TOwned<TQuerySelect> q = New<TQuerySelect>();
  q->SelectExpressions->Add(Single(Id("*")));
  // The join goes in first, at index 0, so output in list order would put INNER JOIN straight
  // after FROM.
  q->Tables->Add(Join(jkInner, "b", "", "a.x", "b.x"));
  q->Tables->Add(Table("a"));
  EXPECT_EQ(q->ToSQL(), "SELECT * FROM a INNER JOIN b ON a.x = b.x");

  // No plain table here: the first sub-select must open the FROM list without a comma before it,
  // and the join must still come after the last sub-select.
  TOwned<TQuerySelect> s = New<TQuerySelect>();
  s->SelectExpressions->Add(Single(Id("*")));
  s->Tables->Add(Join(jkOuterLeft, "b", "", "s1.x", "b.x"));
  for (const char* alias : {"s1", "s2"}) {
    TOwned<TQuerySelect> sub = SimpleSelect();
    sub->SubselectAlias = alias;
    s->SubSelects->Add(std::move(sub));
  }
  EXPECT_EQ(s->ToSQL(),
            "SELECT * FROM (SELECT E.GUID FROM tbl_Event AS E) s1, "
            "(SELECT E.GUID FROM tbl_Event AS E) s2 LEFT JOIN b ON s1.x = b.x");
}

// The dot belongs to the table part, so an empty table name gives "SentTime" and not ".SentTime".
TEST(QueryObjectsTest, OrderByWithoutTableNamesTheFieldAlone) {
  TOwned<TQuerySelect> q = SimpleSelect();
  q->OrderByList->Add(Order("", "SentTime", osDescending));
  EXPECT_EQ(q->ToSQL(), "SELECT E.GUID FROM tbl_Event AS E ORDER BY SentTime DESC");
}

TEST(QueryObjectsTest, UnknownJoinKindIsRefused) {
  TOwned<TQuerySelect> q = SimpleSelect();
  // 5 is beyond jkOuterRight, whose ordinal is 2. Adding the join raises nothing; the kind is
  // looked at when the select is rendered.
  q->Tables->Add(Join(static_cast<TQueryJoinKind>(5), "b", "", "a.x", "b.x"));
  try {
    q->ToSQL();
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, "Unknown join kind: 5");
  }
}

// --- wire forms ------------------------------------------------------------

TEST(QueryObjectsTest, ClassesAreRegisteredUnderTheirNames) {
  RegisterQueryObjects();
  RegisterQueryObjects();  // harmless
  // The array holds pointers to the class descriptors, and the checks below compare those
  // addresses, so a second descriptor with the same name would not count as a match.
  const TSerializableClass* classes[] = {
      &TLINQDataRow::StaticClass(),     &TQueryOrderBy::StaticClass(),
      &TQueryField::StaticClass(),      &TSQLObject::StaticClass(),
      &TQueryOperator::StaticClass(),   &TQueryReference::StaticClass(),
      &TQueryExpression::StaticClass(), &TQueryTable::StaticClass(),
      &TQueryJoin::StaticClass(),       &TQuerySelect::StaticClass()};
  // The count runs over the whole registry and not over the ten classes. An entry repeated by the
  // second RegisterQueryObjects call would therefore raise it above 10, and a class left out would
  // lower it.
  int registered = 0;
  for (const TSerializableRegistration& r : SerializableClasses())
    for (const TSerializableClass* cls : classes)
      if (r._class == cls) {
        EXPECT_EQ(r.ExternalName, cls->ClassName());
        ++registered;
      }
  EXPECT_EQ(registered, 10);
  for (const TSerializableClass* cls : classes) {
    // Lookup by name must lead back to the very same descriptor, since reading a mixed list turns
    // a class name into an object this way.
    EXPECT_EQ(FindRegisteredSerializable(cls->ClassName(), nullptr), cls);
    EXPECT_TRUE(cls->InheritsFrom(TLINQSerializable::StaticClass()));
  }
  // TSQLObject is registered like the others but no object can be made from it; it serves as the
  // common base of terms.
  EXPECT_FALSE(TSQLObject::StaticClass().CanCreate());
}

TEST(QueryObjectsTest, MembersInOrderEnumerationsAsNamesOrOrdinals) {
  RegisterQueryObjects();
  TOwned<TQueryJoin> join = Join(jkOuterRight, "tbl_Client", "L", "a", "b");
  // JSON writes enumerations as ordinals and booleans as 0 or 1: Kind 2 is jkOuterRight and Kind 4
  // is rkIdentifier. Items of Terms carry a ClassName because that list can hold references and
  // expressions; Operators items have none, as they share one class. TableName and Alias precede
  // the join's own members.
  EXPECT_EQ(
      CreateJSONObject(join.get())->Generate(),
      R"({"TableName":"tbl_Client","Alias":"L","Kind":2,"Expression":{"Terms":[)"
      R"({"ClassName":"TQueryReference","Qualifier":"","Kind":4,"Parameters":[],"Value":"a"},)"
      R"({"ClassName":"TQueryReference","Qualifier":"","Kind":4,"Parameters":[],"Value":"b"}],)"
      R"("Operators":[{"Symbol":0}],"UseParanthesis":0,"Convertor":1,"Alias":"",)"
      R"("ExprString":""}})");

  // The same join in XML, where enumerations appear by name, booleans as words, and the class of a
  // term in the xsi:type attribute.
  TOwned<TXMLDocument> xml = New<TXMLDocument>("Join");
  join->Serialize(*xml);
  const std::string text = xml->Value();
  for (const char* part : {"<TableName>tbl_Client</TableName>", "<Kind>jkOuterRight</Kind>",
                           "<Terms xsi:type=\"TQueryReference\">", "<Kind>rkIdentifier</Kind>",
                           "<Symbol>okEqual</Symbol>", "<UseParanthesis>false</UseParanthesis>",
                           "<Convertor>ecPlus</Convertor>"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  // The order is checked by the first occurrence of each tag. The Kind searches include the value
  // because every reference inside the expression has a Kind element too.
  EXPECT_LT(text.find("<TableName>"), text.find("<Alias>"));
  EXPECT_LT(text.find("<Alias>"), text.find("<Kind>jkOuterRight"));
  EXPECT_LT(text.find("<Kind>jkOuterRight"), text.find("<Expression>"));
}

TEST(QueryObjectsTest, SelectSurvivesAnXMLRoundTrip) {
  RegisterQueryObjects();
  TOwned<TQuerySelect> q = RichSelect();
  TOwned<TXMLDocument> written = New<TXMLDocument>("Query");
  q->Serialize(*written);
  TOwned<TXMLDocument> read = New<TXMLDocument>("Query");
  // The text is parsed anew into a second document, so the copy is built from characters alone and
  // shares no elements with the writer.
  read->SetValue(written->Value());
  TOwned<TQuerySelect> copy = New<TQuerySelect>();
  copy->DeSerialize(*read);

  // Equal SQL does not prove a full copy, since TableName and the qualifier are not rendered. They
  // are compared one by one below.
  EXPECT_EQ(copy->ToSQL(), cRichSQL);
  EXPECT_EQ(copy->TableName, "tbl_Event");
  // The parent link is not in the XML. Reading has to set it, and to the new select instead of the
  // one that was written.
  EXPECT_EQ(copy->SubSelects->GetItems(0)->ParentQuery, copy.get());
  // The cast succeeds only if the xsi:type attribute brought back a TQueryReference, as the list
  // itself would accept other kinds of term.
  auto* count =
      dynamic_cast<TQueryReference*>(copy->SelectExpressions->GetItems(0)->Terms->GetItems(0));
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count->Qualifier, "agg");
  // Written again, the copy gives the same text.
  TOwned<TXMLDocument> again = New<TXMLDocument>("Query");
  copy->Serialize(*again);
  EXPECT_EQ(again->Value(), written->Value());
}

TEST(QueryObjectsTest, SelectSurvivesAJSONRoundTrip) {
  RegisterQueryObjects();
  TOwned<TQuerySelect> q = RichSelect();
  const std::string text = CreateJSONObject(q.get())->Generate();
  std::unique_ptr<TJSONValue> parsed = ParseJSON(text);
  ASSERT_NE(parsed, nullptr);
  TOwned<TQuerySelect> copy = New<TQuerySelect>();
  copy->DeSerializeJSON(parsed->AsObject());

  EXPECT_EQ(copy->ToSQL(), cRichSQL);
  // Comparing the texts also covers members that the SQL leaves out.
  EXPECT_EQ(CreateJSONObject(copy.get())->Generate(), text);
  const TQueryExpression* where = copy->WhereExpression.get();
  // Term 3 is the NOT condition, the last of the four. Its Parent link is not part of the JSON, so
  // reading must have set it to the copy's where expression.
  auto* last = dynamic_cast<TQueryExpression*>(where->Terms->GetItems(3));
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->Parent, where);
  EXPECT_EQ(last->ExprString, "not done");
}

// --- captured wire forms ----------------------------------------------------

std::string XMLOf(TSerializable& object, bool encoded) {
  // Fixes the root element name to "Query", the one in the captured texts. `encoded` chooses
  // between the two XML writers.
  return test::XMLOf(object, encoded, "Query");
}
using test::JSONOf;
using test::WithCRLF;

TOwned<TSerializable> FieldCase() {
  TOwned<TQueryField> f = New<TQueryField>();
  f->TableName = "C";
  f->FieldName = "Name";
  // The alias mixes characters that the two forms escape differently. XML text replaces the angle
  // brackets and the ampersand and leaves the quotes; JSON puts a backslash before the quotes and
  // leaves the rest.
  f->Alias = "n <&> \"q\"";
  return f;
}

TOwned<TSerializable> OrderByCase() {
  // Here the class's own member comes first: OrderType stands before TableName and FieldName in
  // both forms.
  return Order("C", "Name", osDescending);
}

TOwned<TSerializable> TableCase() {
  return Table("tbl_Event", "E");
}

TOwned<TSerializable> JoinCase() {
  return Join(jkOuterLeft, "tbl_Client", "L", "E.LockBy", "L.GUID");
}

TOwned<TSerializable> OperatorCase() {
  // The last operator, ordinal 20, so that an enumerator inserted before it changes the captured
  // JSON.
  return Op(okSHR);
}

TOwned<TSerializable> NullReferenceCase() {
  // A null value is left out altogether: neither form has a Value member, which keeps it apart
  // from an empty string. The kind and the qualifier are still written.
  TOwned<TQueryReference> r = Ref(rkDouble, std::monostate{});
  r->Qualifier = "none";
  return r;
}

TOwned<TSerializable> StringReferenceCase() {
  // The single quote goes over the wire unchanged. Doubling it is the work of ToSQL, and doing it
  // here as well would double it twice after a round trip.
  return Ref(rkStringLiteral, "it's <x> & \"y\"");
}

TOwned<TSerializable> IntegerReferenceCase() {
  // The number is below the 32-bit minimum of -2147483648, so a narrower type anywhere on the way
  // would change it. JSON carries it as a quoted string.
  return Ref(rkInteger, std::int64_t{-4200000000});
}

TOwned<TSerializable> DoubleReferenceCase() {
  // 0.1 has no exact binary form. It is written with 17 significant digits, 0.10000000000000001,
  // which is enough to read back the same double.
  return Ref(rkDouble, 0.1);
}

TOwned<TSerializable> DateTimeReferenceCase() {
  // The wire keeps the 250 milliseconds, which the SQL form of a date drops.
  return Ref(rkDateTime, TDBDateTime{EncodeDateTime(2024, 2, 29, 13, 5, 9, 250)});
}

TOwned<TSerializable> CallReferenceCase() {
  // The two parameters are of different classes, a reference and an expression around a reference,
  // so each has to carry its own class name. Parameters are written before Value in both forms.
  TOwned<TQueryReference> call = Id("COALESCE");
  call->Qualifier = "fn";
  call->Parameters->Add(Id("DelayInterval"));
  call->Parameters->Add(Single(Ref(rkInteger, std::int64_t{0})));
  return call;
}

TOwned<TSerializable> ExpressionCase() {
  // An expression as a term of another, with the outer one setting every scalar member to
  // something other than its default. The inner one differs in its parentheses alone.
  TOwned<TQueryExpression> in_list = Single(Ref(rkInteger, std::int64_t{1}));
  in_list->UseParanthesis = true;
  TOwned<TQueryExpression> e = Binary(Id("E.Processed"), okIN, std::move(in_list));
  e->Convertor = ecNot;
  e->UseParanthesis = true;
  e->Alias = "Open";
  e->ExprString = "not done";
  return e;
}

TOwned<TSerializable> SelectCase() {
  return RichSelect();
}

TOwned<TSerializable> DataRowCase() {
  TOwned<TLINQDataRow> row = New<TLINQDataRow>();
  // The cell is there to show that it is not written: the expected forms are an empty element and
  // an empty object.
  row->Cells().Add("not on the wire");
  return row;
}

// One object with its expected texts. Make is a function and not a ready object, so each test
// builds its own and the table holds no query objects, whose classes are registered only in SetUp.
struct TWireCase {
  const char* Name;
  std::function<TOwned<TSerializable>()> Make;
  const char* XML;  // both writers': no field declares a schema type
  // Written on one line, without blanks between members. Empty lists appear as [], also those that
  // leave no element at all in the XML, such as Parameters and Terms.
  const char* JSON;
};

// Captured from the query objects as they were written field by field.
const TWireCase kWireCases[] = {
    {"Field", FieldCase,
     R"golden(<Query>
    <TableName>C</TableName>
    <FieldName>Name</FieldName>
    <Alias>n &lt;&amp;&gt; "q"</Alias>
</Query>
)golden",
     R"golden({"TableName":"C","FieldName":"Name","Alias":"n <&> \"q\""})golden"},
    {"OrderBy", OrderByCase,
     R"golden(<Query>
    <OrderType>osDescending</OrderType>
    <TableName>C</TableName>
    <FieldName>Name</FieldName>
</Query>
)golden",
     R"golden({"OrderType":1,"TableName":"C","FieldName":"Name"})golden"},
    {"Table", TableCase,
     R"golden(<Query>
    <TableName>tbl_Event</TableName>
    <Alias>E</Alias>
</Query>
)golden",
     R"golden({"TableName":"tbl_Event","Alias":"E"})golden"},
    {"Join", JoinCase,
     R"golden(<Query>
    <TableName>tbl_Client</TableName>
    <Alias>L</Alias>
    <Kind>jkOuterLeft</Kind>
    <Expression>
        <Terms xsi:type="TQueryReference">
            <Qualifier />
            <Kind>rkIdentifier</Kind>
            <Value>E.LockBy</Value>
        </Terms>
        <Terms xsi:type="TQueryReference">
            <Qualifier />
            <Kind>rkIdentifier</Kind>
            <Value>L.GUID</Value>
        </Terms>
        <Operators>
            <item>
                <Symbol>okEqual</Symbol>
            </item>
        </Operators>
        <UseParanthesis>false</UseParanthesis>
        <Convertor>ecPlus</Convertor>
        <Alias />
        <ExprString />
    </Expression>
</Query>
)golden",
     R"golden({"TableName":"tbl_Client","Alias":"L","Kind":1,"Expression":{"Terms":[{"ClassName":"TQueryReference","Qualifier":"","Kind":4,"Parameters":[],"Value":"E.LockBy"},{"ClassName":"TQueryReference","Qualifier":"","Kind":4,"Parameters":[],"Value":"L.GUID"}],"Operators":[{"Symbol":0}],"UseParanthesis":0,"Convertor":1,"Alias":"","ExprString":""}})golden"},
    {"Operator", OperatorCase,
     R"golden(<Query>
    <Symbol>okSHR</Symbol>
</Query>
)golden",
     R"golden({"Symbol":20})golden"},
    {"NullReference", NullReferenceCase,
     R"golden(<Query>
    <Qualifier>none</Qualifier>
    <Kind>rkDouble</Kind>
</Query>
)golden",
     R"golden({"Qualifier":"none","Kind":2,"Parameters":[]})golden"},
    {"StringReference", StringReferenceCase,
     R"golden(<Query>
    <Qualifier />
    <Kind>rkStringLiteral</Kind>
    <Value>it's &lt;x&gt; &amp; "y"</Value>
</Query>
)golden",
     R"golden({"Qualifier":"","Kind":0,"Parameters":[],"Value":"it's <x> & \"y\""})golden"},
    {"IntegerReference", IntegerReferenceCase,
     R"golden(<Query>
    <Qualifier />
    <Kind>rkInteger</Kind>
    <Value>-4200000000</Value>
</Query>
)golden",
     R"golden({"Qualifier":"","Kind":1,"Parameters":[],"Value":"-4200000000"})golden"},
    {"DoubleReference", DoubleReferenceCase,
     R"golden(<Query>
    <Qualifier />
    <Kind>rkDouble</Kind>
    <Value>0.10000000000000001</Value>
</Query>
)golden",
     R"golden({"Qualifier":"","Kind":2,"Parameters":[],"Value":"0.10000000000000001"})golden"},
    {"DateTimeReference", DateTimeReferenceCase,
     R"golden(<Query>
    <Qualifier />
    <Kind>rkDateTime</Kind>
    <Value>2024-02-29 13:05:09.250</Value>
</Query>
)golden",
     R"golden({"Qualifier":"","Kind":3,"Parameters":[],"Value":"2024-02-29 13:05:09.250"})golden"},
    {"CallReference", CallReferenceCase,
     R"golden(<Query>
    <Qualifier>fn</Qualifier>
    <Kind>rkIdentifier</Kind>
    <Parameters xsi:type="TQueryReference">
        <Qualifier />
        <Kind>rkIdentifier</Kind>
        <Value>DelayInterval</Value>
    </Parameters>
    <Parameters xsi:type="TQueryExpression">
        <Terms xsi:type="TQueryReference">
            <Qualifier />
            <Kind>rkInteger</Kind>
            <Value>0</Value>
        </Terms>
        <Operators />
        <UseParanthesis>false</UseParanthesis>
        <Convertor>ecPlus</Convertor>
        <Alias />
        <ExprString />
    </Parameters>
    <Value>COALESCE</Value>
</Query>
)golden",
     R"golden({"Qualifier":"fn","Kind":4,"Parameters":[{"ClassName":"TQueryReference","Qualifier":"","Kind":4,"Parameters":[],"Value":"DelayInterval"},{"ClassName":"TQueryExpression","Terms":[{"ClassName":"TQueryReference","Qualifier":"","Kind":1,"Parameters":[],"Value":"0"}],"Operators":[],"UseParanthesis":0,"Convertor":1,"Alias":"","ExprString":""}],"Value":"COALESCE"})golden"},
    {"Expression", ExpressionCase,
     R"golden(<Query>
    <Terms xsi:type="TQueryReference">
        <Qualifier />
        <Kind>rkIdentifier</Kind>
        <Value>E.Processed</Value>
    </Terms>
    <Terms xsi:type="TQueryExpression">
        <Terms xsi:type="TQueryReference">
            <Qualifier />
            <Kind>rkInteger</Kind>
            <Value>1</Value>
        </Terms>
        <Operators />
        <UseParanthesis>true</UseParanthesis>
        <Convertor>ecPlus</Convertor>
        <Alias />
        <ExprString />
    </Terms>
    <Operators>
        <item>
            <Symbol>okIN</Symbol>
        </item>
    </Operators>
    <UseParanthesis>true</UseParanthesis>
    <Convertor>ecNot</Convertor>
    <Alias>Open</Alias>
    <ExprString>not done</ExprString>
</Query>
)golden",
     R"golden({"Terms":[{"ClassName":"TQueryReference","Qualifier":"","Kind":4,"Parameters":[],"Value":"E.Processed"},{"ClassName":"TQueryExpression","Terms":[{"ClassName":"TQueryReference","Qualifier":"","Kind":1,"Parameters":[],"Value":"1"}],"Operators":[],"UseParanthesis":1,"Convertor":1,"Alias":"","ExprString":""}],"Operators":[{"Symbol":6}],"UseParanthesis":1,"Convertor":2,"Alias":"Open","ExprString":"not done"})golden"},
    {"Select", SelectCase,
     R"golden(<Query>
    <TableName>tbl_Event</TableName>
    <SelectExpressions>
        <item>
            <Terms xsi:type="TQueryReference">
                <Qualifier>agg</Qualifier>
                <Kind>rkIdentifier</Kind>
                <Parameters xsi:type="TQueryReference">
                    <Qualifier />
                    <Kind>rkIdentifier</Kind>
                    <Value>*</Value>
                </Parameters>
                <Value>COUNT</Value>
            </Terms>
            <Operators />
            <UseParanthesis>false</UseParanthesis>
            <Convertor>ecPlus</Convertor>
            <Alias>N</Alias>
            <ExprString />
        </item>
        <item>
            <Terms xsi:type="TQueryReference">
                <Qualifier />
                <Kind>rkIdentifier</Kind>
                <Value>C.Name</Value>
            </Terms>
            <Operators />
            <UseParanthesis>false</UseParanthesis>
            <Convertor>ecPlus</Convertor>
            <Alias />
            <ExprString />
        </item>
    </SelectExpressions>
    <Tables xsi:type="TQueryTable">
        <TableName>tbl_Event</TableName>
        <Alias>E</Alias>
    </Tables>
    <Tables xsi:type="TQueryJoin">
        <TableName>tbl_Channel</TableName>
        <Alias>C</Alias>
        <Kind>jkInner</Kind>
        <Expression>
            <Terms xsi:type="TQueryReference">
                <Qualifier />
                <Kind>rkIdentifier</Kind>
                <Value>E.ChannelGUID</Value>
            </Terms>
            <Terms xsi:type="TQueryReference">
                <Qualifier />
                <Kind>rkIdentifier</Kind>
                <Value>C.GUID</Value>
            </Terms>
            <Operators>
                <item>
                    <Symbol>okEqual</Symbol>
                </item>
            </Operators>
            <UseParanthesis>false</UseParanthesis>
            <Convertor>ecPlus</Convertor>
            <Alias />
            <ExprString />
        </Expression>
    </Tables>
    <Tables xsi:type="TQueryJoin">
        <TableName>tbl_Client</TableName>
        <Alias>L</Alias>
        <Kind>jkOuterLeft</Kind>
        <Expression>
            <Terms xsi:type="TQueryReference">
                <Qualifier />
                <Kind>rkIdentifier</Kind>
                <Value>E.LockBy</Value>
            </Terms>
            <Terms xsi:type="TQueryReference">
                <Qualifier />
                <Kind>rkIdentifier</Kind>
                <Value>L.GUID</Value>
            </Terms>
            <Operators>
                <item>
                    <Symbol>okEqual</Symbol>
                </item>
            </Operators>
            <UseParanthesis>false</UseParanthesis>
            <Convertor>ecPlus</Convertor>
            <Alias />
            <ExprString />
        </Expression>
    </Tables>
    <Tables xsi:type="TQueryJoin">
        <TableName>tbl_Listener</TableName>
        <Alias />
        <Kind>jkOuterRight</Kind>
        <Expression>
            <Terms xsi:type="TQueryReference">
                <Qualifier />
                <Kind>rkIdentifier</Kind>
                <Value>E.ListenerGUID</Value>
            </Terms>
            <Terms xsi:type="TQueryReference">
                <Qualifier />
                <Kind>rkIdentifier</Kind>
                <Value>tbl_Listener.GUID</Value>
            </Terms>
            <Operators>
                <item>
                    <Symbol>okEqual</Symbol>
                </item>
            </Operators>
            <UseParanthesis>false</UseParanthesis>
            <Convertor>ecPlus</Convertor>
            <Alias />
            <ExprString />
        </Expression>
    </Tables>
    <Tables xsi:type="TQueryTable">
        <TableName>tbl_Subscription</TableName>
        <Alias />
    </Tables>
    <WhereExpression>
        <Terms xsi:type="TQueryExpression">
            <Terms xsi:type="TQueryExpression">
                <Terms xsi:type="TQueryReference">
                    <Qualifier />
                    <Kind>rkIdentifier</Kind>
                    <Value>E.Processed</Value>
                </Terms>
                <Terms xsi:type="TQueryReference">
                    <Qualifier />
                    <Kind>rkInteger</Kind>
                    <Value>0</Value>
                </Terms>
                <Operators>
                    <item>
                        <Symbol>okEqual</Symbol>
                    </item>
                </Operators>
                <UseParanthesis>false</UseParanthesis>
                <Convertor>ecPlus</Convertor>
                <Alias />
                <ExprString />
            </Terms>
            <Terms xsi:type="TQueryExpression">
                <Terms xsi:type="TQueryReference">
                    <Qualifier />
                    <Kind>rkIdentifier</Kind>
                    <Value>E.Data</Value>
                </Terms>
                <Terms xsi:type="TQueryReference">
                    <Qualifier />
                    <Kind>rkStringLiteral</Kind>
                    <Value>it's</Value>
                </Terms>
                <Operators>
                    <item>
                        <Symbol>okNotEqual</Symbol>
                    </item>
                </Operators>
                <UseParanthesis>false</UseParanthesis>
                <Convertor>ecPlus</Convertor>
                <Alias />
                <ExprString />
            </Terms>
            <Operators>
                <item>
                    <Symbol>okAND</Symbol>
                </item>
            </Operators>
            <UseParanthesis>true</UseParanthesis>
            <Convertor>ecPlus</Convertor>
            <Alias />
            <ExprString />
        </Terms>
        <Terms xsi:type="TQueryExpression">
            <Terms xsi:type="TQueryReference">
                <Qualifier />
                <Kind>rkIdentifier</Kind>
                <Value>E.SentTime</Value>
            </Terms>
            <Terms xsi:type="TQueryReference">
                <Qualifier />
                <Kind>rkDateTime</Kind>
                <Value>2024-02-29 13:05:09.000</Value>
            </Terms>
            <Operators>
                <item>
                    <Symbol>okGreaterThanEqual</Symbol>
                </item>
            </Operators>
            <UseParanthesis>false</UseParanthesis>
            <Convertor>ecPlus</Convertor>
            <Alias />
            <ExprString />
        </Terms>
        <Terms xsi:type="TQueryExpression">
            <Terms xsi:type="TQueryReference">
                <Qualifier />
                <Kind>rkIdentifier</Kind>
                <Value>E.DelayInterval</Value>
            </Terms>
            <Terms xsi:type="TQueryReference">
                <Qualifier />
                <Kind>rkDouble</Kind>
                <Value>2.5</Value>
            </Terms>
            <Operators>
                <item>
                    <Symbol>okLessThan</Symbol>
                </item>
            </Operators>
            <UseParanthesis>false</UseParanthesis>
            <Convertor>ecPlus</Convertor>
            <Alias />
            <ExprString />
        </Terms>
        <Terms xsi:type="TQueryExpression">
            <Terms xsi:type="TQueryReference">
                <Qualifier />
                <Kind>rkIdentifier</Kind>
                <Value>E.Processed</Value>
            </Terms>
            <Terms xsi:type="TQueryExpression">
                <Terms xsi:type="TQueryReference">
                    <Qualifier />
                    <Kind>rkInteger</Kind>
                    <Value>1</Value>
                </Terms>
                <Operators />
                <UseParanthesis>true</UseParanthesis>
                <Convertor>ecPlus</Convertor>
                <Alias />
                <ExprString />
            </Terms>
            <Operators>
                <item>
                    <Symbol>okIN</Symbol>
                </item>
            </Operators>
            <UseParanthesis>true</UseParanthesis>
            <Convertor>ecNot</Convertor>
            <Alias />
            <ExprString>not done</ExprString>
        </Terms>
        <Operators>
            <item>
                <Symbol>okAND</Symbol>
            </item>
            <item>
                <Symbol>okAND</Symbol>
            </item>
            <item>
                <Symbol>okAND</Symbol>
            </item>
        </Operators>
        <UseParanthesis>false</UseParanthesis>
        <Convertor>ecPlus</Convertor>
        <Alias />
        <ExprString />
    </WhereExpression>
    <IsDistinct>true</IsDistinct>
    <RangeStart>20</RangeStart>
    <RangeHowMany>10</RangeHowMany>
    <GroupByList>
        <item>
            <TableName>C</TableName>
            <FieldName>Name</FieldName>
            <Alias />
        </item>
    </GroupByList>
    <OrderByList>
        <item>
            <OrderType>osDescending</OrderType>
            <TableName>C</TableName>
            <FieldName>Name</FieldName>
        </item>
        <item>
            <OrderType>osAscending</OrderType>
            <TableName>E</TableName>
            <FieldName>SentTime</FieldName>
        </item>
    </OrderByList>
    <UnionList>
        <item>
            <TableName />
            <SelectExpressions>
                <item>
                    <Terms xsi:type="TQueryReference">
                        <Qualifier />
                        <Kind>rkIdentifier</Kind>
                        <Value>E.GUID</Value>
                    </Terms>
                    <Operators />
                    <UseParanthesis>false</UseParanthesis>
                    <Convertor>ecPlus</Convertor>
                    <Alias />
                    <ExprString />
                </item>
            </SelectExpressions>
            <Tables xsi:type="TQueryTable">
                <TableName>tbl_Event</TableName>
                <Alias>E</Alias>
            </Tables>
            <WhereExpression>
                <Operators />
                <UseParanthesis>false</UseParanthesis>
                <Convertor>ecPlus</Convertor>
                <Alias />
                <ExprString />
            </WhereExpression>
            <IsDistinct>false</IsDistinct>
            <RangeStart>-1</RangeStart>
            <RangeHowMany>-1</RangeHowMany>
            <GroupByList />
            <OrderByList />
            <UnionList />
            <SubSelects />
            <SubselectAlias />
            <UnionKind>ukUnion</UnionKind>
        </item>
        <item>
            <TableName />
            <SelectExpressions>
                <item>
                    <Terms xsi:type="TQueryReference">
                        <Qualifier />
                        <Kind>rkIdentifier</Kind>
                        <Value>E.GUID</Value>
                    </Terms>
                    <Operators />
                    <UseParanthesis>false</UseParanthesis>
                    <Convertor>ecPlus</Convertor>
                    <Alias />
                    <ExprString />
                </item>
            </SelectExpressions>
            <Tables xsi:type="TQueryTable">
                <TableName>tbl_Event</TableName>
                <Alias>E</Alias>
            </Tables>
            <WhereExpression>
                <Operators />
                <UseParanthesis>false</UseParanthesis>
                <Convertor>ecPlus</Convertor>
                <Alias />
                <ExprString />
            </WhereExpression>
            <IsDistinct>false</IsDistinct>
            <RangeStart>-1</RangeStart>
            <RangeHowMany>-1</RangeHowMany>
            <GroupByList />
            <OrderByList />
            <UnionList />
            <SubSelects />
            <SubselectAlias />
            <UnionKind>ukUnionAll</UnionKind>
        </item>
    </UnionList>
    <SubSelects>
        <item>
            <TableName />
            <SelectExpressions>
                <item>
                    <Terms xsi:type="TQueryReference">
                        <Qualifier />
                        <Kind>rkIdentifier</Kind>
                        <Value>E.GUID</Value>
                    </Terms>
                    <Operators />
                    <UseParanthesis>false</UseParanthesis>
                    <Convertor>ecPlus</Convertor>
                    <Alias />
                    <ExprString />
                </item>
            </SelectExpressions>
            <Tables xsi:type="TQueryTable">
                <TableName>tbl_Event</TableName>
                <Alias>E</Alias>
            </Tables>
            <WhereExpression>
                <Operators />
                <UseParanthesis>false</UseParanthesis>
                <Convertor>ecPlus</Convertor>
                <Alias />
                <ExprString />
            </WhereExpression>
            <IsDistinct>false</IsDistinct>
            <RangeStart>-1</RangeStart>
            <RangeHowMany>-1</RangeHowMany>
            <GroupByList />
            <OrderByList />
            <UnionList />
            <SubSelects />
            <SubselectAlias>S</SubselectAlias>
            <UnionKind>ukUnion</UnionKind>
        </item>
    </SubSelects>
    <SubselectAlias />
    <UnionKind>ukUnion</UnionKind>
</Query>
)golden",
     R"golden({"TableName":"tbl_Event","SelectExpressions":[{"Terms":[{"ClassName":"TQueryReference","Qualifier":"agg","Kind":4,"Parameters":[{"ClassName":"TQueryReference","Qualifier":"","Kind":4,"Parameters":[],"Value":"*"}],"Value":"COUNT"}],"Operators":[],"UseParanthesis":0,"Convertor":1,"Alias":"N","ExprString":""},{"Terms":[{"ClassName":"TQueryReference","Qualifier":"","Kind":4,"Parameters":[],"Value":"C.Name"}],"Operators":[],"UseParanthesis":0,"Convertor":1,"Alias":"","ExprString":""}],"Tables":[{"ClassName":"TQueryTable","TableName":"tbl_Event","Alias":"E"},{"ClassName":"TQueryJoin","TableName":"tbl_Channel","Alias":"C","Kind":0,"Expression":{"Terms":[{"ClassName":"TQueryReference","Qualifier":"","Kind":4,"Parameters":[],"Value":"E.ChannelGUID"},{"ClassName":"TQueryReference","Qualifier":"","Kind":4,"Parameters":[],"Value":"C.GUID"}],"Operators":[{"Symbol":0}],"UseParanthesis":0,"Convertor":1,"Alias":"","ExprString":""}},{"ClassName":"TQueryJoin","TableName":"tbl_Client","Alias":"L","Kind":1,"Expression":{"Terms":[{"ClassName":"TQueryReference","Qualifier":"","Kind":4,"Parameters":[],"Value":"E.LockBy"},{"ClassName":"TQueryReference","Qualifier":"","Kind":4,"Parameters":[],"Value":"L.GUID"}],"Operators":[{"Symbol":0}],"UseParanthesis":0,"Convertor":1,"Alias":"","ExprString":""}},{"ClassName":"TQueryJoin","TableName":"tbl_Listener","Alias":"","Kind":2,"Expression":{"Terms":[{"ClassName":"TQueryReference","Qualifier":"","Kind":4,"Parameters":[],"Value":"E.ListenerGUID"},{"ClassName":"TQueryReference","Qualifier":"","Kind":4,"Parameters":[],"Value":"tbl_Listener.GUID"}],"Operators":[{"Symbol":0}],"UseParanthesis":0,"Convertor":1,"Alias":"","ExprString":""}},{"ClassName":"TQueryTable","TableName":"tbl_Subscription","Alias":""}],"WhereExpression":{"Terms":[{"ClassName":"TQueryExpression","Terms":[{"ClassName":"TQueryExpression","Terms":[{"ClassName":"TQueryReference","Qualifier":"","Kind":4,"Parameters":[],"Value":"E.Processed"},{"ClassName":"TQueryReference","Qualifier":"","Kind":1,"Parameters":[],"Value":"0"}],"Operators":[{"Symbol":0}],"UseParanthesis":0,"Convertor":1,"Alias":"","ExprString":""},{"ClassName":"TQueryExpression","Terms":[{"ClassName":"TQueryReference","Qualifier":"","Kind":4,"Parameters":[],"Value":"E.Data"},{"ClassName":"TQueryReference","Qualifier":"","Kind":0,"Parameters":[],"Value":"it's"}],"Operators":[{"Symbol":5}],"UseParanthesis":0,"Convertor":1,"Alias":"","ExprString":""}],"Operators":[{"Symbol":18}],"UseParanthesis":1,"Convertor":1,"Alias":"","ExprString":""},{"ClassName":"TQueryExpression","Terms":[{"ClassName":"TQueryReference","Qualifier":"","Kind":4,"Parameters":[],"Value":"E.SentTime"},{"ClassName":"TQueryReference","Qualifier":"","Kind":3,"Parameters":[],"Value":"2024-02-29 13:05:09.000"}],"Operators":[{"Symbol":4}],"UseParanthesis":0,"Convertor":1,"Alias":"","ExprString":""},{"ClassName":"TQueryExpression","Terms":[{"ClassName":"TQueryReference","Qualifier":"","Kind":4,"Parameters":[],"Value":"E.DelayInterval"},{"ClassName":"TQueryReference","Qualifier":"","Kind":2,"Parameters":[],"Value":"2.5"}],"Operators":[{"Symbol":2}],"UseParanthesis":0,"Convertor":1,"Alias":"","ExprString":""},{"ClassName":"TQueryExpression","Terms":[{"ClassName":"TQueryReference","Qualifier":"","Kind":4,"Parameters":[],"Value":"E.Processed"},{"ClassName":"TQueryExpression","Terms":[{"ClassName":"TQueryReference","Qualifier":"","Kind":1,"Parameters":[],"Value":"1"}],"Operators":[],"UseParanthesis":1,"Convertor":1,"Alias":"","ExprString":""}],"Operators":[{"Symbol":6}],"UseParanthesis":1,"Convertor":2,"Alias":"","ExprString":"not done"}],"Operators":[{"Symbol":18},{"Symbol":18},{"Symbol":18}],"UseParanthesis":0,"Convertor":1,"Alias":"","ExprString":""},"IsDistinct":1,"RangeStart":20,"RangeHowMany":10,"GroupByList":[{"TableName":"C","FieldName":"Name","Alias":""}],"OrderByList":[{"OrderType":1,"TableName":"C","FieldName":"Name"},{"OrderType":0,"TableName":"E","FieldName":"SentTime"}],"UnionList":[{"TableName":"","SelectExpressions":[{"Terms":[{"ClassName":"TQueryReference","Qualifier":"","Kind":4,"Parameters":[],"Value":"E.GUID"}],"Operators":[],"UseParanthesis":0,"Convertor":1,"Alias":"","ExprString":""}],"Tables":[{"ClassName":"TQueryTable","TableName":"tbl_Event","Alias":"E"}],"WhereExpression":{"Terms":[],"Operators":[],"UseParanthesis":0,"Convertor":1,"Alias":"","ExprString":""},"IsDistinct":0,"RangeStart":-1,"RangeHowMany":-1,"GroupByList":[],"OrderByList":[],"UnionList":[],"SubSelects":[],"SubselectAlias":"","UnionKind":0},{"TableName":"","SelectExpressions":[{"Terms":[{"ClassName":"TQueryReference","Qualifier":"","Kind":4,"Parameters":[],"Value":"E.GUID"}],"Operators":[],"UseParanthesis":0,"Convertor":1,"Alias":"","ExprString":""}],"Tables":[{"ClassName":"TQueryTable","TableName":"tbl_Event","Alias":"E"}],"WhereExpression":{"Terms":[],"Operators":[],"UseParanthesis":0,"Convertor":1,"Alias":"","ExprString":""},"IsDistinct":0,"RangeStart":-1,"RangeHowMany":-1,"GroupByList":[],"OrderByList":[],"UnionList":[],"SubSelects":[],"SubselectAlias":"","UnionKind":1}],"SubSelects":[{"TableName":"","SelectExpressions":[{"Terms":[{"ClassName":"TQueryReference","Qualifier":"","Kind":4,"Parameters":[],"Value":"E.GUID"}],"Operators":[],"UseParanthesis":0,"Convertor":1,"Alias":"","ExprString":""}],"Tables":[{"ClassName":"TQueryTable","TableName":"tbl_Event","Alias":"E"}],"WhereExpression":{"Terms":[],"Operators":[],"UseParanthesis":0,"Convertor":1,"Alias":"","ExprString":""},"IsDistinct":0,"RangeStart":-1,"RangeHowMany":-1,"GroupByList":[],"OrderByList":[],"UnionList":[],"SubSelects":[],"SubselectAlias":"S","UnionKind":0}],"SubselectAlias":"","UnionKind":0})golden"},
    {"DataRow", DataRowCase,
     R"golden(<Query />
)golden",
     R"golden({})golden"},
};

// Runs both tests below once for each entry of kWireCases.
class QueryWireFormsTest : public ::testing::TestWithParam<TWireCase> {
 protected:
  // Registration comes before every case because reading a list of mixed classes needs to find
  // each class by its written name. Repeating it for each case is harmless.
  void SetUp() override { RegisterQueryObjects(); }
};

// The captured texts fix two list layouts. Lists of mixed classes repeat their own tag, once per
// item with xsi:type, and vanish when empty. Lists of one class have a wrapper with "item"
// elements and stay as an empty tag. A mismatch here means the wire format changed for existing
// peers too.
TEST_P(QueryWireFormsTest, WritesTheCapturedText) {
  const TWireCase& c = GetParam();
  TOwned<TSerializable> object = c.Make();
  // The writers end lines with CR and LF, while the raw strings in the table are kept with plain
  // line feeds, so the expected text is converted. The next check expects the same text from the
  // other writer.
  EXPECT_EQ(XMLOf(*object, false), WithCRLF(c.XML));
  EXPECT_EQ(XMLOf(*object, true), WithCRLF(c.XML));
  EXPECT_EQ(JSONOf(*object), c.JSON);
}

TEST_P(QueryWireFormsTest, ReadsBackWhatItWrote) {
  const TWireCase& c = GetParam();
  // The object made here dies at the end of the statement. The reference stays valid because
  // ClassType returns the class's static descriptor and not a part of the object.
  const TSerializableClass& cls = c.Make()->ClassType();
  // The input text is the same in both rounds; the flag changes only the writer used for the
  // comparison.
  for (bool encoded : {false, true}) {
    TOwned<TXMLElement> xml = New<TXMLElement>();
    xml->SetValue(WithCRLF(c.XML));
    // The object is made through its class descriptor, without naming the type, so one test body
    // serves every case. It starts with default values, and what matches afterwards was read from
    // the text.
    TOwned<TSerializable> from_xml = cls.Create();
    from_xml->DeSerialize(*xml);
    EXPECT_EQ(XMLOf(*from_xml, encoded), WithCRLF(c.XML));
  }
  std::unique_ptr<TJSONValue> parsed = ParseJSON(c.JSON);
  ASSERT_NE(parsed, nullptr);
  TOwned<TSerializable> from_json = cls.Create();
  // The same check from the JSON side. Starting from a second new object keeps values read from
  // XML from hiding a member that JSON failed to set.
  from_json->DeSerializeJSON(parsed->AsObject());
  EXPECT_EQ(JSONOf(*from_json), c.JSON);
}

// The case name becomes part of the test name, so it must be unique in the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(QueryObjects, QueryWireFormsTest, ::testing::ValuesIn(kWireCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// CopyTo walks the same field list: the copy writes the same text, owns
// fresh items of their own classes, keeps the values' types and links its
// sub-selects and terms to itself.
TEST(QueryObjectsTest, CopyToCopiesDeeply) {
  RegisterQueryObjects();
  TOwned<TQuerySelect> q = RichSelect();
  TOwned<TQuerySelect> copy = New<TQuerySelect>();
  // The target is not empty: this table must be gone afterwards, so copying has to replace a list
  // and not append to it.
  copy->Tables->Add(Table("stale"));
  q->CopyTo(*copy);
  // The wire texts cover the members that SQL does not show, and the SQL check covers the
  // rendering.
  EXPECT_EQ(XMLOf(*copy, false), XMLOf(*q, false));
  EXPECT_EQ(JSONOf(*copy), JSONOf(*q));
  EXPECT_EQ(copy->ToSQL(), cRichSQL);

  // Back links must lead to the copy. A link to the source would dangle once the source is
  // destroyed.
  EXPECT_EQ(copy->SubSelects->GetItems(0)->ParentQuery, copy.get());
  EXPECT_EQ(copy->UnionList->GetItems(1)->ParentQuery, copy.get());
  TQueryExpression* where = copy->WhereExpression.get();
  // Different addresses show that the where expression was duplicated and not shared.
  ASSERT_NE(where, q->WhereExpression.get());
  auto* first = dynamic_cast<TQueryExpression*>(where->Terms->GetItems(0));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Parent, where);
  // Term 1 of the where expression is the SentTime comparison, and term 1 within it is the date.
  auto* date = dynamic_cast<TQueryReference*>(
      static_cast<TQueryExpression*>(where->Terms->GetItems(1))->Terms->GetItems(1));
  ASSERT_NE(date, nullptr);
  // The variant's type is checked because the SQL would not show a change: a date held as text
  // renders in the same form.
  EXPECT_TRUE(std::holds_alternative<TDBDateTime>(date->Value));

  // The source is now emptied and altered; index 1 is the tbl_Channel join. The copy's SQL stays
  // the same only if it owns its terms and tables.
  q->WhereExpression->Terms->FreeAll();
  q->Tables->GetItems(1)->TableName = "changed";
  EXPECT_EQ(copy->ToSQL(), cRichSQL);

  // A null value stays null in the copy.
  TOwned<TQueryReference> null_ref = Ref(rkInteger, std::monostate{});
  // The target starts with 5, so that a copy which skips nulls would leave the old number behind
  // and fail.
  TOwned<TQueryReference> ref_copy = Ref(rkInteger, std::int64_t{5});
  null_ref->CopyTo(*ref_copy);
  EXPECT_TRUE(DBValueIsNull(ref_copy->Value));
}

TEST(QueryObjectsTest, ReadingKeepsWhatIsAbsentAndSkipsUnknownClasses) {
  RegisterQueryObjects();
  TOwned<TQuerySelect> q = SimpleSelect();
  // Both values differ from their defaults, so that a member kept by reading can be told from one
  // that was reset.
  q->RangeHowMany = 5;
  q->UnionKind = ukUnionAll;
  // The four entries of Tables each test one rule: a join by its class name, a name that is not
  // registered, a registered class that is no table, and an item without a ClassName.
  std::unique_ptr<TJSONValue> parsed =
      ParseJSON(R"({"TableName":"t","Tables":[{"ClassName":"TQueryJoin","TableName":"j","Kind":1},)"
                R"({"ClassName":"TNoSuchClass"},{"ClassName":"TQueryField","TableName":"f"},)"
                R"({"TableName":"plain"}],"IsDistinct":1,"UnionKind":7})");
  ASSERT_NE(parsed, nullptr);
  q->DeSerializeJSON(parsed->AsObject());
  EXPECT_EQ(q->TableName, "t");
  EXPECT_EQ(q->RangeHowMany, 5);                // absent: kept
  EXPECT_EQ(q->SelectExpressions->Count(), 1);  // absent list: kept
  EXPECT_TRUE(q->IsDistinct);
  // 7 is not a union kind. The value falls to ukUnion, ordinal 0, and does not stay at the
  // ukUnionAll set above.
  EXPECT_EQ(q->UnionKind, ukUnion);  // out of range: the first value
  // Two of the four items remain. The table that SimpleSelect had put in is gone as well, so a
  // list that is present replaces the old content, while an absent one is left alone.
  ASSERT_EQ(q->Tables->Count(), 2);  // unknown and foreign classes skipped
  EXPECT_EQ(q->Tables->GetItems(0)->ClassName(), "TQueryJoin");
  EXPECT_EQ(dynamic_cast<TQueryJoin*>(q->Tables->GetItems(0))->Kind, jkOuterLeft);
  // Comparing descriptor addresses tests the exact class: an item without a ClassName becomes the
  // list's own item class, a plain TQueryTable and not one derived from it.
  EXPECT_EQ(&q->Tables->GetItems(1)->ClassType(), &TQueryTable::StaticClass());
  EXPECT_EQ(q->Tables->GetItems(1)->TableName, "plain");

  // XML: an absent enumeration keeps its value too.
  TOwned<TXMLDocument> xml = New<TXMLDocument>("Query");
  // The element names the table and nothing else, so the values checked below, apart from
  // TableName, must survive from the JSON reading.
  xml->SetValue("<Query><TableName>x</TableName></Query>");
  q->DeSerialize(*xml);
  EXPECT_EQ(q->TableName, "x");
  EXPECT_EQ(q->RangeHowMany, 5);
  EXPECT_EQ(q->UnionKind, ukUnion);
}

}  // namespace
}  // namespace qoro
