// The field kinds and rules of rpc/record_fields.h that the captured wire
// forms of the records do not reach: flags, enumerations, texts and
// polymorphic lists, both JSON read rules, the copy, and which walks fill
// the record.
#include "rpc/record_fields.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "rpc/json_record.h"
#include "rpc/json_value.h"
#include "rpc/serializable_registry.h"
#include "rpc/typed_list.h"
#include "rpc/xml_element.h"
#include "runtime/exceptions.h"

namespace qoro {
namespace {

// The ordinals are what JSON carries, so shDim travels as 2. Zero, shLight, is also what a cleared
// or out-of-range value becomes.
enum TRShade : std::uint8_t { shLight, shDark, shDim };
// The position of a name is its ordinal, so this list must stay in the order of the enum.
constexpr char cRShadeNames[] = "shLight|shDark|shDim";

class TRShape : public TSerializable {
  QORO_SERIALIZABLE(TRShape, TSerializable)
  std::string Name;
  void VisitFields(TFieldVisitor& v) override {
    TSerializable::VisitFields(v);
    v.String("Name", Name);
  }
};
QORO_OBJECT_LIST(TRShapeList, TRShape, "_TRShapeList");

class TRCircle : public TRShape {
  QORO_SERIALIZABLE(TRCircle, TRShape)
  std::int32_t Radius = 0;
  // The inherited walk comes first, which puts Name ahead of Radius in the written forms.
  void VisitFields(TFieldVisitor& v) override {
    TRShape::VisitFields(v);
    v.Integer("Radius", Radius);
  }
};

// A record with one field of each kind. Its defaults all differ from the cleared state (Count is 7
// rather than NilInteger, Shade is shDark rather than shLight), so a test can tell a kept field
// from a cleared one.
class TRSample : public TSerializable {
  QORO_SERIALIZABLE(TRSample, TSerializable)
  std::string Name = "name";
  std::int32_t Count = 7;
  bool Visible = true;
  TRShade Shade = shDark;
  std::optional<std::string> Note = "note";
  TOwned<TRShapeList> Shapes;
  int Fills = 0;  // visits by a walker that fills the record

  // Each new record already holds one shape named "first". A read or copy that appended to the
  // list instead of replacing it would therefore show up in the item count.
  void AutoInitialize() override {
    TSerializable::AutoInitialize();
    Shapes = New<TRShapeList>(&TRShape::StaticClass(), true);
    Shapes->AddNew()->Name = "first";
  }
  void VisitFields(TFieldVisitor& v) override {
    TSerializable::VisitFields(v);
    v.String("Name", Name);
    v.Integer("Count", Count);
    v.Flag("Visible", Visible);
    v.Enumeration("Shade", Shade, cRShadeNames);
    // Text works through a getter and setter pair, not a reference, so the unset state of the
    // optional passes through the walk in both directions.
    v.Text("Note", {[this] { return Note; }, [this](auto text) { Note = std::move(text); }});
    v.List("Shapes", Shapes.get(), lfPolymorphic);
    if (v.FillsRecord())
      ++Fills;
  }
};

// Asks the registry itself instead of keeping a flag, so the classes are registered again if the
// registry was emptied in between. TRCircle is registered last, so finding it implies that TRShape
// went in before it.
void RegisterShapes() {
  if (FindRegisteredSerializable("TRCircle", nullptr) == nullptr) {
    RegisterSerializable("TRShape", TRShape::StaticClass());
    RegisterSerializable("TRCircle", TRCircle::StaticClass());
  }
}

// The result holds two shapes, the "first" one from AutoInitialize and then the circle. Name,
// Count and Note keep their defaults, and cFilledJSON spells out exactly this state.
TOwned<TRSample> FilledSample() {
  TOwned<TRSample> s = New<TRSample>();
  s->Visible = false;
  s->Shade = shDim;
  TOwned<TRCircle> circle = New<TRCircle>();
  circle->Name = "round";
  circle->Radius = 3;
  s->Shapes->Add(std::move(circle));
  return s;
}

std::string JSONOf(TSerializable& record) {
  return CreateJSONObject(&record)->Generate();
}

// Members follow the order of VisitFields. The flag is written as 0 and the enumeration as its
// ordinal 2, and each list item starts with its ClassName so that a reader can pick the class to
// create.
const char* const cFilledJSON =
    R"({"Name":"name","Count":7,"Visible":0,"Shade":2,"Note":"note","Shapes":[)"
    R"({"ClassName":"TRShape","Name":"first"},{"ClassName":"TRCircle","Name":"round","Radius":3}]})";

TEST(RecordFields, NewKindsWriteBothForms) {
  RegisterShapes();
  TOwned<TRSample> s = FilledSample();
  EXPECT_EQ(JSONOf(*s), cFilledJSON);
  s->Note.reset();  // an unset text writes nothing
  EXPECT_EQ(JSONOf(*s).find("Note"), std::string::npos);

  TOwned<TXMLElement> xml = New<TXMLElement>("Sample", nullptr, "");
  s->Serialize(*xml);
  const std::string text = xml->Value();
  // XML spells the same values as words, false and shDim, where JSON uses numbers. The class of a
  // list item travels in the xsi:type attribute.
  for (const char* part : {"<Visible>false</Visible>", "<Shade>shDim</Shade>",
                           "<Shapes xsi:type=\"TRCircle\">", "<Radius>3</Radius>"})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  EXPECT_EQ(text.find("Note"), std::string::npos);
  EXPECT_EQ(s->Fills, 0);

  // Read back: the absent text element keeps the value.
  TOwned<TXMLElement> parsed = New<TXMLElement>();
  parsed->SetValue(text);
  TOwned<TRSample> read = New<TRSample>();
  read->DeSerialize(*parsed);
  EXPECT_FALSE(read->Visible);
  EXPECT_EQ(read->Shade, shDim);
  EXPECT_EQ(read->Note, "note");
  // The new record began with its own "first" shape, so a count of 2 rather than 3 shows that
  // reading replaces the items.
  ASSERT_EQ(read->Shapes->Count(), 2);
  EXPECT_EQ(read->Shapes->GetItems(1)->ClassName(), "TRCircle");
  EXPECT_EQ(static_cast<TRCircle*>(read->Shapes->GetItems(1))->Radius, 3);
  EXPECT_EQ(read->Fills, 1);
}

TEST(RecordFields, JSONReadRulesForMissingMembers) {
  RegisterShapes();
  // An absent member and an explicit null must behave alike under either rule, so both documents
  // go through the same checks.
  for (const char* json :
       {"{}",
        R"({"Name":null,"Count":null,"Visible":null,"Shade":null,"Note":null,"Shapes":null})"}) {
    auto parsed = ParseJSON(json);
    ASSERT_NE(parsed, nullptr);
    TOwned<TRSample> cleared = New<TRSample>();
    ReadJSONFields(*cleared, parsed->AsObject(), jrMissingClears);
    EXPECT_EQ(cleared->Name, NilString) << json;
    EXPECT_EQ(cleared->Count, NilInteger) << json;
    EXPECT_FALSE(cleared->Visible) << json;
    EXPECT_EQ(cleared->Shade, shLight) << json;
    EXPECT_EQ(cleared->Note, std::nullopt) << json;
    EXPECT_EQ(cleared->Shapes->Count(), 1) << json;  // a list is never cleared

    TOwned<TRSample> kept = New<TRSample>();
    ReadJSONFields(*kept, parsed->AsObject(), jrMissingKeeps);
    EXPECT_EQ(JSONOf(*kept), JSONOf(*New<TRSample>())) << json;
  }
}

TEST(RecordFields, FlagsAndEnumerationsReadFromJSON) {
  struct TCase {
    const char* JSON;
    TJSONReadRule Rule;
    bool Visible;
    TRShade Shade;
  };
  // A number outside 0 to 2 is still a value, so it reads as shLight even when missing members are
  // kept. Empty text counts as missing, and there the rule decides.
  const TCase cases[] = {
      {R"({"Visible":1,"Shade":0})", jrMissingKeeps, true, shLight},
      {R"({"Visible":"True","Shade":2})", jrMissingKeeps, true, shDim},
      {R"({"Visible":0,"Shade":3})", jrMissingKeeps, false, shLight},   // beyond the values
      {R"({"Visible":0,"Shade":-1})", jrMissingKeeps, false, shLight},  // below them
      {R"({"Visible":"","Shade":""})", jrMissingKeeps, true, shDark},   // nothing: kept
      {R"({"Visible":"","Shade":""})", jrMissingClears, false, shLight},
  };
  for (const TCase& c : cases) {
    auto parsed = ParseJSON(c.JSON);
    ASSERT_NE(parsed, nullptr);
    TOwned<TRSample> s = New<TRSample>();
    ReadJSONFields(*s, parsed->AsObject(), c.Rule);
    EXPECT_EQ(s->Visible, c.Visible) << c.JSON;
    EXPECT_EQ(s->Shade, c.Shade) << c.JSON;
  }
}

TEST(RecordFields, PolymorphicJSONListsSkipWhatDoesNotBelong) {
  RegisterShapes();
  // Three of the five elements survive. The unknown class and TRSample, which is not a TRShape,
  // are dropped without an error, while an absent or null ClassName still yields a shape.
  auto parsed =
      ParseJSON(R"([{"ClassName":"TRCircle","Radius":1},{"ClassName":"TNoSuchClass"},)"
                R"({"ClassName":"TRSample"},{"Name":"plain"},{"ClassName":null,"Name":"null"}])");
  ASSERT_NE(parsed, nullptr);
  TOwned<TRShapeList> shapes = New<TRShapeList>(&TRShape::StaticClass(), true);
  shapes->AddNew()->Name = "stale";
  ReadPolyJSONList(parsed->AsArray(), shapes.get());
  ASSERT_EQ(shapes->Count(), 3);
  EXPECT_EQ(shapes->GetItems(0)->ClassName(), "TRCircle");
  EXPECT_EQ(shapes->GetItems(1)->Name, "plain");
  EXPECT_EQ(shapes->GetItems(2)->Name, "null");

  TJSONArray not_objects;
  not_objects.Add(1);
  // An element that is not an object is an error, unlike an object of the wrong class. With no
  // target list, the same array is ignored.
  EXPECT_THROW(ReadPolyJSONList(not_objects, shapes.get()), EInvalidCast);
  EXPECT_NO_THROW(ReadPolyJSONList(not_objects, nullptr));
  EXPECT_EQ(CreatePolyJSONList(nullptr)->Generate(), "[]");
  TOwned<StringList> texts = New<StringList>();  // not a list of records
  texts->Add("a");
  EXPECT_EQ(CreatePolyJSONList(texts.get())->Generate(), "[]");
}

TEST(RecordFields, CopyTakesEveryKindDeeply) {
  RegisterShapes();
  TOwned<TRSample> source = FilledSample();
  TOwned<TRSample> target = New<TRSample>();
  // The target now holds "first" and "stale"; both must be gone after the copy.
  target->Shapes->AddNew()->Name = "stale";
  CopyFields(*source, *target);
  EXPECT_EQ(JSONOf(*target), cFilledJSON);
  // A copy walks both records, but only the walk over the target counts as filling.
  EXPECT_EQ(target->Fills, 1);
  EXPECT_EQ(source->Fills, 0);
  // The items are fresh objects of their own classes.
  ASSERT_EQ(target->Shapes->Count(), 2);
  EXPECT_NE(target->Shapes->GetItems(1), source->Shapes->GetItems(1));
  EXPECT_EQ(target->Shapes->GetItems(1)->ClassName(), "TRCircle");

  // An unset text unsets the copy's.
  source->Note.reset();
  CopyFields(*source, *target);
  EXPECT_EQ(target->Note, std::nullopt);
}

}  // namespace
}  // namespace qoro
