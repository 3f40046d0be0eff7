/*
 * Checks how typed values become text and come back, using a serializer that stores text in a map
 * and inherits each typed conversion. Records write themselves through the typed calls into that
 * map, and a second record reads from it, so the tests can inspect or plant the text in between.
 * Further tests cover date-time parsing, tag and name matching, the defaults of the plain
 * serializer, the creation and destruction hooks, and the class registry. The hook log and the
 * registry outlive a single test: the hook tests clear the log before use, and the registry
 * fixture empties the registry afterwards.
 */
#include "rpc/serializer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "rpc/serializable_registry.h"
#include "runtime/date_time.h"
#include "runtime/exceptions.h"

namespace qoro {
namespace {

// A serializer that implements only the two string primitives, over a map
// of name -> text (the way the JSON request reader works).
class TMapSerializer : public TSerializer {
 public:
  // An absent name yields empty text, which the typed reads then see. Because value is always
  // assigned, a plain string field is emptied when its name is missing.
  void ReadString(const std::string& name, std::string& value) override {
    auto found = values.find(name);
    value = found == values.end() ? std::string() : found->second;
  }
  void WriteString(const std::string& name, const std::string& value) override {
    values[name] = value;
  }
  std::map<std::string, std::string> values;
};

// Leaving out the time arguments gives midnight.
TDateTime DT(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  return EncodeDateTime(y, mo, d, h, mi, s, ms);
}

// Date-times compare to the millisecond.
bool SameInstant(TDateTime a, TDateTime b) {
  // A TDateTime counts days, so the difference is scaled to milliseconds. Half a millisecond of
  // slack absorbs the rounding of day fractions while still telling neighbouring milliseconds
  // apart.
  return std::fabs(a - b) * cMSecsPerDay < 0.5;
}

// ---- absent-value markers and scalar round trips ----

class TSample : public TSerializable {
  QORO_SERIALIZABLE(TSample, TSerializable)

  std::string ID;
  std::int32_t DelayTime = 0;
  TBooleanByte Active = 0;
  TDateTime SentTime = 0;
  double Ratio = 0;
  float Weight = 0;
  std::int64_t Big = 0;

  // Values are found again by name, so each name here must match the one in DeSerialize exactly.
  void Serialize(TSerializer& s) override {
    TSerializable::Serialize(s);
    s.WriteString("ID", ID);
    s.WriteInteger("DelayTime", DelayTime);
    s.WriteBoolean("Active", Active);
    s.WriteDateTime("SentTime", SentTime);
    s.WriteDouble("Ratio", Ratio);
    s.WriteFloat("Weight", Weight);
    s.WriteInt64("Big", Big);
  }
  void DeSerialize(TSerializer& s) override {
    TSerializable::DeSerialize(s);
    s.ReadString("ID", ID);
    s.ReadInteger("DelayTime", DelayTime);
    s.ReadBoolean("Active", Active);
    s.ReadDateTime("SentTime", SentTime);
    s.ReadDouble("Ratio", Ratio);
    s.ReadFloat("Weight", Weight);
    s.ReadInt64("Big", Big);
  }
};

TEST(SerializerMarkers, NilValuesRoundTripThroughAStringOnlySerializer) {
  TOwned<TSample> written = New<TSample>();
  written->ID = NilString;
  written->DelayTime = NilInteger;
  written->Active = NilBoolean;
  written->SentTime = NilDateTime;
  written->Ratio = NilReal;
  written->Weight = NilRealSingle;
  TMapSerializer s;
  written->Serialize(s);
  // Every nil marker, whatever its type, becomes the same text. Big is left out because 64-bit
  // integers have no marker.
  for (const char* name : {"ID", "DelayTime", "Active", "SentTime", "Ratio", "Weight"}) {
    EXPECT_EQ(s.values[name], NilString) << name;
  }

  // The old values prove that a marker overwrites the field, whereas absent text would leave
  // DelayTime and Active as they were.
  TOwned<TSample> read = New<TSample>();
  read->ID = "old";
  read->DelayTime = 7;
  read->Active = 1;
  read->SentTime = 1000;
  read->DeSerialize(s);
  EXPECT_EQ(read->ID, NilString);
  EXPECT_EQ(read->DelayTime, NilInteger);
  // The integer marker is the lowest 32-bit value, so that number cannot be sent as an ordinary
  // one.
  EXPECT_EQ(read->DelayTime, -2147483648LL);
  EXPECT_EQ(read->Active, 255);
  // An unset date-time is plain zero, the same value as midnight on 1899-12-30.
  EXPECT_EQ(read->SentTime, 0);
  EXPECT_EQ(read->Ratio, NilReal);
  EXPECT_EQ(read->Weight, NilRealSingle);
}

TEST(SerializerMarkers, OrdinaryValuesRoundTrip) {
  TOwned<TSample> written = New<TSample>();
  written->ID = "A-1";
  written->DelayTime = -42;
  written->Active = 1;
  written->SentTime = DT(2020, 5, 17, 14, 3, 7, 250);
  written->Ratio = 0.1;
  written->Weight = 2.5f;
  // This is 2^53 + 1, which a double cannot hold; a conversion that went through floating point
  // would change the last digit.
  written->Big = 9007199254740993LL;
  TMapSerializer s;
  written->Serialize(s);
  EXPECT_EQ(s.values["DelayTime"], "-42");
  EXPECT_EQ(s.values["Active"], "true");
  EXPECT_EQ(s.values["SentTime"], "2020-05-17T14:03:07.250Z");
  EXPECT_EQ(s.values["Ratio"], "0.1");
  EXPECT_EQ(s.values["Weight"], "2.5");
  EXPECT_EQ(s.values["Big"], "9007199254740993");

  TOwned<TSample> read = New<TSample>();
  read->DeSerialize(s);
  EXPECT_EQ(read->ID, "A-1");
  EXPECT_EQ(read->DelayTime, -42);
  EXPECT_EQ(read->Active, 1);
  EXPECT_TRUE(SameInstant(read->SentTime, written->SentTime));
  EXPECT_EQ(read->Ratio, 0.1);
  EXPECT_EQ(read->Weight, 2.5f);
  EXPECT_EQ(read->Big, 9007199254740993LL);
}

TEST(SerializerScalars, ReadIntegerLeavesAbsentAndZeroesBadText) {
  struct Case {
    const char* text;  // nullptr: field absent
    std::int32_t before;
    std::int32_t after;
  };
  // Absent and empty text both keep the 17, while malformed text gives 0. There is no partial
  // parse: "12x" reads as 0, not 12.
  const std::vector<Case> cases = {
      {nullptr, 17, 17},
      {"", 17, 17},
      {"abc", 17, 0},
      {"12x", 17, 0},
      {"42", 17, 42},
      {"-7", 17, -7},
      {"-2147483648", 0, NilInteger},
  };
  for (const Case& c : cases) {
    TMapSerializer s;
    // The null check keeps the field absent and avoids assigning a null pointer to a std::string.
    if (c.text)
      s.values["N"] = c.text;
    std::int32_t value = c.before;
    s.ReadInteger("N", value);
    EXPECT_EQ(value, c.after) << (c.text ? c.text : "(absent)");
  }
  TMapSerializer s;
  s.values["N"] = NilString;
  std::int32_t value = 3;
  s.ReadInteger("N", value);
  EXPECT_EQ(value, NilInteger);
}

TEST(SerializerScalars, BooleansReadCaseSensitivelyAndWriteAnyNonZeroAsTrue) {
  // Only "true" and "1" read as true, and the marker reads as 255. The starting 7 is not among the
  // results, so each case shows that the value was really assigned.
  const std::vector<std::pair<std::string, TBooleanByte>> reads = {
      {"true", 1}, {"1", 1},     {"True", 0}, {"TRUE", 0},
      {"0", 0},    {"false", 0}, {"yes", 0},  {NilString, 255}};
  for (const auto& [text, expected] : reads) {
    TMapSerializer s;
    s.values["B"] = text;
    TBooleanByte value = 7;
    s.ReadBoolean("B", value);
    EXPECT_EQ(value, expected) << text;
  }
  TMapSerializer absent;
  TBooleanByte value = 1;
  absent.ReadBoolean("B", value);
  EXPECT_EQ(value, 1);

  // 255 is the nil marker and so is the one non-zero byte not written as true. A 2 comes back as 1
  // after a round trip.
  const std::vector<std::pair<TBooleanByte, std::string>> writes = {
      {0, "false"}, {1, "true"}, {2, "true"}, {254, "true"}, {255, NilString}};
  for (const auto& [byte, expected] : writes) {
    TMapSerializer s;
    s.WriteBoolean("B", byte);
    EXPECT_EQ(s.values["B"], expected) << int(byte);
  }
}

TEST(SerializerScalars, FloatsUseDotAndShortestForm) {
  TMapSerializer s;
  s.WriteDouble("D", 1.5);
  EXPECT_EQ(s.values["D"], "1.5");
  // The exponent is a capital E with no plus sign and no padding zeros.
  s.WriteDouble("D", 1e20);
  EXPECT_EQ(s.values["D"], "1E20");
  s.WriteDouble("D", NilReal);
  EXPECT_EQ(s.values["D"], NilString);
  s.WriteFloat("F", NilRealSingle);
  EXPECT_EQ(s.values["F"], NilString);

  s.values["D"] = "abc";
  double d = 5;
  s.ReadDouble("D", d);
  EXPECT_EQ(d, 0);
  s.values["F"] = "-0.25";
  float f = 5;
  s.ReadFloat("F", f);
  EXPECT_EQ(f, -0.25f);
}

TEST(SerializerScalars, Int64AndCurrency) {
  TMapSerializer s;
  s.values["I"] = NilString;  // 64-bit integers have no marker
  std::int64_t i = 9;
  s.ReadInt64("I", i);
  EXPECT_EQ(i, 0);

  // Currency is an integer count of ten-thousandths, so "12.5" is 125000. Ties go to the even
  // neighbour: 1.23455 is 12345.5 and becomes 12346, while 1.23445 is 12344.5 and becomes 12344.
  // The last row needs all 19 digits, more than a double carries.
  const std::vector<std::pair<std::string, std::int64_t>> reads = {
      {"12.5", 125000},   {"3", 30000},
      {"-0.0001", -1},    {"1.23456", 12346},
      {"1.23455", 12346}, {"1.23445", 12344},
      {"abc", 0},         {NilString, 0},
      {"1.2.3", 0},       {"922337203685477.5807", INT64_MAX}};
  for (const auto& [text, scaled] : reads) {
    s.values["C"] = text;
    // The odd starting amount shows that bad text and the marker set zero instead of leaving the
    // value.
    TCurrency c = TCurrency::FromScaled(77);
    s.ReadCurrency("C", c);
    EXPECT_EQ(c.Scaled, scaled) << text;
  }
  const std::vector<std::pair<std::int64_t, std::string>> writes = {
      {125000, "12.5"}, {30000, "3"}, {-1, "-0.0001"}, {0, "0"}, {12345678, "1234.5678"}};
  for (const auto& [scaled, text] : writes) {
    s.WriteCurrency("C", TCurrency::FromScaled(scaled));
    EXPECT_EQ(s.values["C"], text);
  }
}

// The two directions fail differently. Writing an ordinal past the end gives the last name,
// reading an unknown name gives 0, and reading an absent field keeps the value.
TEST(SerializerScalars, EnumerationsByName) {
  const std::string names = "osAscending|osDescending|osNone";
  TMapSerializer s;
  s.WriteEnum("E", 1, names);
  EXPECT_EQ(s.values["E"], "osDescending");
  s.WriteEnum("E", 9, names);  // beyond the list: the last name
  EXPECT_EQ(s.values["E"], "osNone");

  std::uint8_t value = 2;
  s.values["E"] = "osDescending";
  s.ReadEnum("E", value, names);
  EXPECT_EQ(value, 1);
  value = 2;
  s.values["E"] = "osdescending";  // case-sensitive: unknown
  s.ReadEnum("E", value, names);
  EXPECT_EQ(value, 0);
  value = 2;
  s.values.erase("E");
  s.ReadEnum("E", value, names);
  EXPECT_EQ(value, 2);
}

// ---- date-times ----

TEST(SerializerDateTime, WritesTheWireForms) {
  TMapSerializer s;
  // Day zero is 1899-12-30, so half a day is noon on that date.
  s.WriteDateTime("T", 0.5);
  EXPECT_EQ(s.values["T"], "1899-12-30T12:00:00.000Z");
  s.WriteDateTime("T", 0);
  EXPECT_EQ(s.values["T"], NilString);
  const TDateTime value = DT(2020, 5, 17, 14, 3, 7, 250);
  // A date alone keeps the trailing T, and a time alone ends in Z without a date part.
  s.WriteDate("T", value);
  EXPECT_EQ(s.values["T"], "2020-05-17T");
  s.WriteTime("T", value);
  EXPECT_EQ(s.values["T"], "14:03:07.250Z");
  // The last millisecond of a day must not round up into the next one.
  s.WriteDateTime("T", DT(2001, 1, 2, 23, 59, 59, 999));
  EXPECT_EQ(s.values["T"], "2001-01-02T23:59:59.999Z");
}

TEST(SerializerDateTime, ParsesTheWireForms) {
  struct Case {
    std::string text;
    int format;
    TDateTime expected;
  };
  // The digits after the dot are a fraction of a second, so ".1" is 100 ms and ".12" is 120 ms. A
  // time without a date lands on day zero, and an offset such as +02:00 does not shift the result.
  // A bad time costs only the time when a date is present; on its own it gives 0.
  const std::vector<Case> cases = {
      {"2020-05-17T14:03:07.250Z", dfDateTime, DT(2020, 5, 17, 14, 3, 7, 250)},
      {"2020-05-17T14:03:07.1Z", dfDateTime, DT(2020, 5, 17, 14, 3, 7, 100)},
      {"2020-05-17T14:03:07", dfDateTime, DT(2020, 5, 17, 14, 3, 7)},
      {"14:03:07", dfDateTime, DT(1899, 12, 30, 14, 3, 7)},
      {"2020-05-17T", dfDateTime, DT(2020, 5, 17)},
      {"2020-05-17", dfDateTime, DT(2020, 5, 17)},
      {"2020-05-17T", dfDate, DT(2020, 5, 17)},
      {"2020-05-17T23:00:00Z", dfDate, DT(2020, 5, 17)},
      {"14:03:07.5Z", dfTime, DT(1899, 12, 30, 14, 3, 7, 500)},
      {"14:03:07.123456Z", dfTime, DT(1899, 12, 30, 14, 3, 7, 123)},
      {"14:03:07.12+02:00", dfTime, DT(1899, 12, 30, 14, 3, 7, 120)},
      {"14:03:07Z", dfTime, DT(1899, 12, 30, 14, 3, 7)},
      {"2020-05-17T25:00:00Z", dfDateTime, DT(2020, 5, 17)},  // bad time: date alone
      {"25:00:00", dfTime, 0},
      {"14:03", dfTime, 0},
      {"", dfTime, 0},
      {"", dfDateTime, 0},
      {"garbage", dfDateTime, 0},
      {"2020-xx-17T", dfDate, 0},
      {NilString, dfDateTime, 0},
      {NilString, dfDate, 0},
  };
  TMapSerializer s;
  for (const Case& c : cases) {
    EXPECT_TRUE(SameInstant(s.StrtoDT(c.text, c.format), c.expected))
        << c.text << " format " << c.format;
  }
}

TEST(SerializerDateTime, EmptyOrInvalidDateGivesTheCurrentLocalTime) {
  TMapSerializer s;
  // An empty date part or an impossible calendar date (month 13, or 29 February in a non-leap
  // year) gives the clock time, whereas letters in the date, as in "2020-xx-17T" above, give 0.
  for (const std::string text : {"T14:00:00", "2020-13-01T", "2021-02-29"}) {
    // The clock is read on both sides of the call because the exact result cannot be known in
    // advance.
    const TDateTime before = Now();
    const TDateTime parsed = s.StrtoDT(text, dfDate);
    const TDateTime after = Now();
    EXPECT_GE(parsed, before) << text;
    EXPECT_LE(parsed, after) << text;
  }
}

TEST(SerializerDateTime, ReadsSetZeroForEmptyText) {
  TMapSerializer s;
  // Date-time reads differ from integer and boolean reads here: a missing field resets the value
  // to 0 instead of keeping it.
  TDateTime value = 123;
  s.ReadDateTime("T", value);
  EXPECT_EQ(value, 0);
  value = 123;
  s.ReadTime("T", value);
  EXPECT_EQ(value, 0);

  s.values["T"] = "2020-05-17T";
  s.ReadDate("T", value);
  EXPECT_TRUE(SameInstant(value, DT(2020, 5, 17)));
  s.values["T"] = "14:03:07";
  s.ReadDateTime("T", value);
  EXPECT_TRUE(SameInstant(value, DT(1899, 12, 30, 14, 3, 7)));
}

// ---- names ----

TEST(SerializerNames, TextHelpers) {
  EXPECT_EQ(Head("Records xsi:type=\"IDS_Tool\""), "Records");
  EXPECT_EQ(Head("Records"), "Records");
  EXPECT_EQ(HeadCh("a|b|c", '|'), "a");
  EXPECT_EQ(HeadCh("abc", '|'), "abc");
  // Parse takes its argument by reference and removes the returned word together with the space
  // after it, so repeated calls walk through the text until it is empty.
  std::string text = "one two three";
  EXPECT_EQ(Parse(text), "one");
  EXPECT_EQ(text, "two three");
  text = "last";
  EXPECT_EQ(Parse(text), "last");
  EXPECT_EQ(text, "");
  // Both the attributes and the namespace prefix are dropped.
  EXPECT_EQ(GetShortName("soap:Body xmlns:a=\"x\""), "Body");
  EXPECT_EQ(GetShortName("Body"), "Body");
  EXPECT_EQ(Blanks(3), "   ");
  EXPECT_EQ(Blanks(0), "");
  EXPECT_EQ(Blanks(-2), "");
}

TEST(SerializerNames, TagsCarryTheAnnotation) {
  TMapSerializer s;
  // A field name may carry an xsi:type attribute. The start tag keeps it unless ShortXMLTag is
  // set; the end tag drops it, since XML allows no attributes there.
  const std::string name = "Records xsi:type=\"IDS_Tool\"";
  EXPECT_EQ(s.StartTag(name), name);
  EXPECT_EQ(s.EndTag(name), "Records");
  s.ShortXMLTag = true;
  EXPECT_EQ(s.StartTag(name), "Records");
  // Indent counts levels, not spaces: 2 gives eight blanks.
  s.Indent = 2;
  EXPECT_EQ(s.GetIndent(), "        ");
}

TEST(SerializerNames, LookupsUseTheHeadAndLocalNames) {
  struct Case {
    const char* lookup;
    const char* element;
    bool matches;
  };
  // The lookup name loses its attributes but keeps its prefix, and is compared with the full
  // element name or its local part. So "Body" finds "soap:Body", but "soap:Body" does not find
  // "Body".
  const std::vector<Case> cases = {
      {"Records xsi:type=\"IDS_Tool\"", "Records", true},
      {"Records", "Records", true},
      {"Body", "soap:Body", true},
      {"soap:Body", "soap:Body", true},
      {"soap:Body", "Body", false},
      {"SOAP-ENV:Body", "soap:Body", false},
      {"body", "Body", false},
      {"Record", "Records", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NameMatches(c.lookup, c.element), c.matches) << c.lookup << " / " << c.element;
  }
}

// ---- base behaviours ----

TEST(SerializerBase, DefaultOperations) {
  // The plain serializer can be created and used. Its reads leave values alone, its writes report
  // false, and ParseError does not throw, so derived classes override just what they support.
  TOwned<TSerializer> s = New<TSerializer>();
  EXPECT_TRUE(s->XMLDateTimeFormat);
  EXPECT_FALSE(s->ShortXMLTag);
  EXPECT_FALSE(s->Encoded);
  EXPECT_EQ(s->Indent, 0);
  EXPECT_EQ(s->GetToken(), "");
  EXPECT_EQ(s->Token(), "");
  EXPECT_EQ(s->Peek(), "");
  std::string line = "kept";
  EXPECT_TRUE(s->GetLine(line));
  EXPECT_FALSE(s->PutLine("x"));
  EXPECT_FALSE(s->Write("x"));
  EXPECT_TRUE(s->ChildExist("anything"));
  EXPECT_NO_THROW(s->ParseError("ignored"));
  EXPECT_EQ(s->ReadPolyObject("X", &TSerializable::StaticClass()), nullptr);
  std::string value = "kept";
  s->ReadString("X", value);
  EXPECT_EQ(value, "kept");
  std::int32_t number = 5;
  s->ReadInteger("X", number);  // the base ReadString yields nothing
  EXPECT_EQ(number, 5);
  EXPECT_EQ(s->TagName(), "XMLTSerializer");
}

// ---- life cycle and class references ----

class TLifeCycle : public TSerializable {
  QORO_SERIALIZABLE(TLifeCycle, TSerializable)
  void AutoInitialize() override {
    // The inherited hook runs first here and last in AutoFinalize, so setup and teardown mirror
    // each other.
    TSerializable::AutoInitialize();
    Log().push_back("init");
    Child = New<TSample>();
  }
  void AutoFinalize() override {
    // Logged before the reset, so the entry shows whether the child was still alive when the hook
    // began.
    Log().push_back(Child ? "finalize with child" : "finalize");
    Child.reset();
    TSerializable::AutoFinalize();
  }
  // One log serves all objects, including those of derived classes, so a test must clear it before
  // counting entries.
  static std::vector<std::string>& Log() {
    static std::vector<std::string> log;
    return log;
  }
  TOwned<TSample> Child;
};

// Adds nothing of its own, which lets the tests tell an exact class match from an inherited one.
class TDerivedLifeCycle : public TLifeCycle {
  QORO_SERIALIZABLE(TDerivedLifeCycle, TLifeCycle)
};

// The pure virtual method makes this class impossible to instantiate, although its class reference
// still exists.
class TAbstractRecord : public TSerializable {
  QORO_SERIALIZABLE(TAbstractRecord, TSerializable)
  virtual void Run() = 0;
};

TEST(SerializableLifeCycle, HooksRunAroundConstructionAndDestruction) {
  TLifeCycle::Log().clear();
  TOwned<TLifeCycle> object = New<TLifeCycle>();
  ASSERT_NE(object->Child, nullptr);
  // The handler runs after AutoFinalize, and the object can still report its own class name at
  // that point.
  object->SetOnDestroy(
      [](TSerializable& o) { TLifeCycle::Log().push_back("notified " + o.ClassName()); });
  object.reset();
  EXPECT_EQ(TLifeCycle::Log(),
            (std::vector<std::string>{"init", "finalize with child", "notified TLifeCycle"}));
}

TEST(SerializableLifeCycle, ClassReferencesCreateInitializedObjects) {
  TLifeCycle::Log().clear();
  const TSerializableClass& cls = TDerivedLifeCycle::StaticClass();
  EXPECT_EQ(cls.ClassName(), "TDerivedLifeCycle");
  EXPECT_TRUE(cls.InheritsFrom(TLifeCycle::StaticClass()));
  EXPECT_TRUE(cls.InheritsFrom(TSerializable::StaticClass()));
  EXPECT_FALSE(TLifeCycle::StaticClass().InheritsFrom(cls));

  // Creation through a class reference runs the same hooks as New. The single "init" entry checked
  // below shows that they run once, even for a derived class.
  TOwned<TSerializable> object = cls.Create();
  // Class references are compared by address.
  EXPECT_EQ(&object->ClassType(), &cls);
  EXPECT_EQ(object->TagName(), "XMLTDerivedLifeCycle");
  TOwned<TLifeCycle> typed = OwnedCast<TLifeCycle>(std::move(object));
  ASSERT_NE(typed, nullptr);
  EXPECT_NE(typed->Child, nullptr);
  EXPECT_EQ(TLifeCycle::Log(), std::vector<std::string>{"init"});

  EXPECT_FALSE(TAbstractRecord::StaticClass().CanCreate());
  EXPECT_THROW(TAbstractRecord::StaticClass().Create(), Exception);
  // A cast to an unrelated class throws; it does not return an empty pointer.
  EXPECT_THROW(OwnedCast<TSample>(TLifeCycle::StaticClass().Create()), EInvalidCast);
}

// ---- registry ----

class TRegistryTest : public ::testing::Test {
 protected:
  // Runs after each test of the fixture, so one test's registrations cannot affect the next.
  void TearDown() override { UnregisterSerializables(); }
};

TEST_F(TRegistryTest, FirstRegistrationWinsAndClassesMatchExactly) {
  RegisterSerializable("Sample", TSample::StaticClass());
  // A repeated name is still stored, which is why the size is 3, but a lookup by name stops at the
  // first entry. The reverse lookup also takes the first match, so TLifeCycle is reported as
  // "Sample" and not "Life".
  RegisterSerializable("Sample", TLifeCycle::StaticClass());
  RegisterSerializable("Life", TLifeCycle::StaticClass());
  ASSERT_EQ(SerializableClasses().size(), 3u);

  EXPECT_EQ(FindRegisteredSerializable("Sample", nullptr), &TSample::StaticClass());
  EXPECT_EQ(FindRegisteredSerializable("Life", nullptr), &TLifeCycle::StaticClass());
  // Names are case-sensitive, and the second argument is what comes back when nothing matches.
  EXPECT_EQ(FindRegisteredSerializable("sample", &TSerializable::StaticClass()),
            &TSerializable::StaticClass());
  EXPECT_EQ(FindRegisteredSerializable("Missing", nullptr), nullptr);

  TOwned<TLifeCycle> life = New<TLifeCycle>();
  TOwned<TDerivedLifeCycle> derived = New<TDerivedLifeCycle>();
  EXPECT_EQ(FindRegisteredExternalName(life.get()), "Sample");
  EXPECT_EQ(FindRegisteredExternalName(derived.get()), "");  // subclasses do not match
  EXPECT_EQ(FindRegisteredExternalName(nullptr), "");

  UnregisterSerializables();
  EXPECT_TRUE(SerializableClasses().empty());
  EXPECT_EQ(FindRegisteredExternalName(life.get()), "");
}

}  // namespace
}  // namespace qoro
