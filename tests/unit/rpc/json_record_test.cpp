/*
 * Checks how records and lists are turned into JSON and read back. Two sample records, one nested
 * in the other, write their fields in SerializeJSON and take them back in DeSerializeJSON, while
 * the CreateJSON and ReadJSON helpers drive them and handle null arguments. The later tests fix
 * the conversion of single values: what null, empty or absent input becomes, how numbers round,
 * and which input raises. Reading fills objects that already exist, so a record must have built
 * its parts before it is read.
 */
#include "rpc/json_record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "rpc/typed_list.h"
#include "runtime/exceptions.h"

namespace qoro {
namespace {

// The smallest record, with one text field. It serves both as a nested object and as the element
// type of a list.
class TJTag : public TSerializable {
  QORO_SERIALIZABLE(TJTag, TSerializable)
  std::string Name;
  void SerializeJSON(TJSONObject& o) override {
    TSerializable::SerializeJSON(o);
    o.Add("Name", Name);
  }
  void DeSerializeJSON(const TJSONObject& o) override {
    TSerializable::DeSerializeJSON(o);
    // Field gives a null pointer for an absent name and the conversion turns that into NilString,
    // so no check is needed here.
    Name = JSONObjectToString(o.Field("Name"));
  }
};
QORO_OBJECT_LIST(TJTagList, TJTag, "_TJTagList");

// A record in the system's JSON pattern: scalars, a sub-record and a list.
class TJMessage : public TSerializable {
  QORO_SERIALIZABLE(TJMessage, TSerializable)
  std::string ID;
  std::int32_t DelayTime = 0;
  // Holds three states: 0, 1 and 255, which is NilBoolean.
  TBooleanByte Urgent = 0;
  TDateTime SentTime = 0;
  TOwned<TJTag> Main;
  TOwned<TJTagList> Tags;

  // Builds the parts after the base class is ready. DeSerializeJSON passes them on to be filled in
  // place, so they must exist before any read.
  void AutoInitialize() override {
    TSerializable::AutoInitialize();
    Main = New<TJTag>();
    Tags = New<TJTagList>(&TJTag::StaticClass(), true);
  }
  // Undoes AutoInitialize in reverse order: the parts go first, the base class last.
  void AutoFinalize() override {
    Tags.reset();
    Main.reset();
    TSerializable::AutoFinalize();
  }
  // The order of the Add calls is the order of the fields in the text, which the round-trip test
  // compares character by character.
  void SerializeJSON(TJSONObject& o) override {
    TSerializable::SerializeJSON(o);
    o.Add("ID", ID);
    o.Add("DelayTime", DelayTime);
    o.Add("Urgent", Urgent);
    o.Add("SentTime", DateTimeToJSONString(SentTime));
    o.Add("Main", CreateJSONObject(Main.get()));
    o.Add("Tags", CreateJSONList(Tags.get()));
  }
  // Scalars are assigned even when their field is absent, and so become nil values. The nested
  // record and the list are touched only when their field is present.
  void DeSerializeJSON(const TJSONObject& o) override {
    TSerializable::DeSerializeJSON(o);
    ID = JSONObjectToString(o.Field("ID"));
    DelayTime = JSONObjectToInteger(o.Field("DelayTime"));
    Urgent = JSONObjectToBoolean(o.Field("Urgent"));
    SentTime = JSONObjectToDateTime(o.Field("SentTime"));
    if (const TJSONValue* main = o.Field("Main"))
      ReadJSONObject(main->AsObject(), Main.get());
    if (const TJSONValue* tags = o.Field("Tags"))
      ReadJSONList(tags->AsArray(), Tags.get());
  }
};

TEST(JSONRecord, WritesAndReadsTheJSONForm) {
  TOwned<TJMessage> message = New<TJMessage>();
  message->ID = "M1";
  message->DelayTime = 30;
  // A nil boolean goes out as the number 255 and not as null, so the read below cannot get the nil
  // back.
  message->Urgent = NilBoolean;
  message->SentTime = EncodeDateTime(2020, 5, 17, 14, 3, 7, 250);
  message->Main->Name = "main";
  message->Tags->AddNew()->Name = "a";
  message->Tags->AddNew()->Name = "b";

  std::unique_ptr<TJSONObject> json = CreateJSONObject(message.get());
  const std::string text = json->Generate();
  EXPECT_EQ(text, R"({"ID":"M1","DelayTime":30,"Urgent":255,"SentTime":"2020-05-17T14:03:07.250Z",)"
                  R"("Main":{"Name":"main"},"Tags":[{"Name":"a"},{"Name":"b"}]})");

  std::unique_ptr<TJSONValue> parsed = ParseJSON(text);
  ASSERT_NE(parsed, nullptr);
  TOwned<TJMessage> read = New<TJMessage>();
  // This left-over item must be gone after the read, which shows that reading a list replaces its
  // content.
  read->Tags->AddNew()->Name = "stale";
  ReadJSONObject(parsed->AsObject(), read.get());
  EXPECT_EQ(read->ID, "M1");
  EXPECT_EQ(read->DelayTime, 30);
  EXPECT_EQ(read->Urgent, 1);  // 255 is a non-zero number: it reads back as true
  // The time is a floating-point count of days, while the text keeps milliseconds. Half a
  // millisecond of tolerance covers the rounding.
  EXPECT_NEAR(read->SentTime, message->SentTime, 0.5 / cMSecsPerDay);
  EXPECT_EQ(read->Main->Name, "main");
  ASSERT_EQ(read->Tags->Count(), 2);
  EXPECT_EQ(read->Tags->GetItems(0)->Name, "a");
  EXPECT_EQ(read->Tags->GetItems(1)->Name, "b");
}

TEST(JSONRecord, AbsentAndCaseDifferentFieldsAreNotSet) {
  // id, delaytime and urgent differ from the real names only in case. Lookup is exact, so all
  // three count as absent; SentTime is present but empty.
  auto parsed = ParseJSON(R"({"id":"x","delaytime":5,"SentTime":"","urgent":1})");
  ASSERT_NE(parsed, nullptr);
  TOwned<TJMessage> read = New<TJMessage>();
  read->Main->Name = "kept";
  ReadJSONObject(parsed->AsObject(), read.get());
  EXPECT_EQ(read->ID, NilString);
  EXPECT_EQ(read->DelayTime, NilInteger);
  EXPECT_EQ(read->Urgent, NilBoolean);
  EXPECT_EQ(read->SentTime, 0);
  EXPECT_EQ(read->Main->Name, "kept");  // absent sub-record: not read
}

TEST(JSONRecord, ZeroDateTimeIsAnEmptyString) {
  TOwned<TJMessage> message = New<TJMessage>();
  auto json = CreateJSONObject(message.get());
  ASSERT_NE(json->Field("SentTime"), nullptr);
  EXPECT_EQ(json->Field("SentTime")->StringValue(), "");
  EXPECT_EQ(JSONObjectToDateTime(json->Field("SentTime")), 0);
  // Day 0 is 30 December 1899 at midnight, so 0.5 is noon of that day.
  EXPECT_EQ(DateTimeToJSONString(0.5), "1899-12-30T12:00:00.000Z");
  auto null_value = TJSONValue::Null();
  EXPECT_EQ(JSONStringToDateTime(null_value.get()), 0);
  EXPECT_EQ(JSONStringToDateTime(nullptr), 0);
}

TEST(JSONRecord, NilRecordsAndLists) {
  // A null record still gives a usable empty object, so callers can add the result to a parent
  // without a check.
  EXPECT_EQ(CreateJSONObject(nullptr)->Generate(), "{}");
  EXPECT_EQ(CreateJSONList(nullptr)->Generate(), "[]");
  TJSONArray array;
  array.Add(1);
  // The array has an element, so this shows that a null target is skipped and not merely that
  // there was nothing to read.
  EXPECT_NO_THROW(ReadJSONList(array, nullptr));
  EXPECT_NO_THROW(ReadJSONStrings(array, nullptr));
  TJSONObject object;
  EXPECT_NO_THROW(ReadJSONObject(object, nullptr));
}

TEST(JSONRecord, ReadJSONListRefusesElementsThatAreNotObjects) {
  // The first element is valid and the second is not. Elements are read one by one, so "a" stays
  // in the list after the exception: a failed read is not undone.
  auto parsed = ParseJSON(R"([{"Name":"a"},"b"])");
  ASSERT_NE(parsed, nullptr);
  TOwned<TJTagList> tags = New<TJTagList>(&TJTag::StaticClass(), true);
  EXPECT_THROW(ReadJSONList(parsed->AsArray(), tags.get()), EInvalidCast);
  ASSERT_EQ(tags->Count(), 1);
  EXPECT_EQ(tags->GetItems(0)->Name, "a");
}

TEST(JSONRecord, ValueListsAndStrings) {
  TOwned<IntegerList> numbers = New<IntegerList>();
  numbers->Add(3);
  numbers->Add(NilInteger);
  numbers->Add(-1);
  // NilInteger is the lowest 32-bit value and is written as a plain number, not as null.
  EXPECT_EQ(CreateJSONList(numbers.get())->Generate(), "[3,-2147483648,-1]");
  TOwned<StringList> strings = New<StringList>();
  strings->Add("x\"y");
  EXPECT_EQ(CreateJSONList(strings.get())->Generate(), R"(["x\"y"])");

  auto parsed = ParseJSON(R"(["a",1,2.5,true,null])");
  ASSERT_NE(parsed, nullptr);
  strings->Add("stale");
  ReadJSONStrings(parsed->AsArray(), strings.get());
  // The list held two strings before the read and now holds exactly the five from the array.
  // Numbers and booleans become their JSON text, and null becomes an empty string.
  ASSERT_EQ(strings->Count(), 5);
  EXPECT_EQ(strings->GetItems(0), "a");
  EXPECT_EQ(strings->GetItems(1), "1");
  EXPECT_EQ(strings->GetItems(2), "2.5");
  EXPECT_EQ(strings->GetItems(3), "true");
  EXPECT_EQ(strings->GetItems(4), "");

  // A value list reads items through JSONObjectToInteger / JSONObjectToString.
  numbers->SetCount(2);
  auto seven = TJSONValue::String("7");
  numbers->DeSerializeItemJSON(0, seven.get());
  numbers->DeSerializeItemJSON(1, nullptr);
  EXPECT_EQ(numbers->GetItems(0), 7);
  EXPECT_EQ(numbers->GetItems(1), NilInteger);
}

TEST(JSONConversions, Booleans) {
  struct Case {
    std::string json;
    TBooleanByte expected;
  };
  // Text is true only for "1" or the word true in any case. Other non-empty text is false, and "
  // 1" shows that spaces are not trimmed. Any non-zero number is true, while null and empty text
  // give the nil value 255.
  const std::vector<Case> cases = {
      {R"("TRUE")", 1}, {R"("True")", 1}, {R"("true")", 1}, {R"("1")", 1},  {R"("0")", 0},
      {R"("yes")", 0},  {R"(" 1")", 0},   {"true", 1},      {"false", 0},   {"7", 1},
      {"-0.5", 1},      {"0", 0},         {"null", 255},    {R"("")", 255},
  };
  for (const Case& c : cases) {
    auto value = ParseJSON(c.json);
    ASSERT_NE(value, nullptr) << c.json;
    EXPECT_EQ(JSONValueToBoolean(value.get()), c.expected) << c.json;
    EXPECT_EQ(JSONObjectToBoolean(value.get()), c.expected) << c.json;
  }
  EXPECT_EQ(JSONObjectToBoolean(nullptr), 255);
  // An array has no boolean meaning and raises, unlike odd text, which quietly reads as false.
  EXPECT_THROW(JSONValueToBoolean(TJSONArray::Create().get()), EInvalidCast);
}

TEST(JSONConversions, Integers) {
  struct Case {
    std::string json;
    std::int32_t expected;
  };
  // Halves round to the even neighbour: 2.5 gives 2, 3.5 gives 4 and -2.5 gives -2. Text holding a
  // number follows the same rule, so "1.5" gives 2.
  const std::vector<Case> cases = {
      {"42", 42},
      {"-7", -7},
      {"2.5", 2},
      {"3.5", 4},
      {"-2.5", -2},
      {"2.6", 3},
      {R"("15")", 15},
      {R"("-3")", -3},
      {R"("1.5")", 2},
      {"null", NilInteger},
      {R"("")", NilInteger},
      {"true", 1},
      {"false", 0},
      {"2147483647", 2147483647},
  };
  for (const Case& c : cases) {
    auto value = ParseJSON(c.json);
    ASSERT_NE(value, nullptr) << c.json;
    EXPECT_EQ(JSONValueToInteger(value.get()), c.expected) << c.json;
  }
  EXPECT_EQ(JSONObjectToInteger(nullptr), NilInteger);
  // Digits followed by letters are refused as a whole, not read up to the letters. The last two
  // numbers do not fit 32 bits; -2147483649 is just one below the lowest value.
  for (const std::string bad : {R"("abc")", R"("12abc")", "1e12", "-2147483649"}) {
    auto value = ParseJSON(bad);
    ASSERT_NE(value, nullptr);
    EXPECT_THROW(JSONValueToInteger(value.get()), EConvertError) << bad;
  }
  EXPECT_THROW(JSONValueToInteger(TJSONObject::Create().get()), EInvalidCast);
}

TEST(JSONConversions, StringsAndDateTimes) {
  auto object = ParseJSON(R"({"s":"text","n":5,"z":null,"d":"2020-05-17T14:03:07.1Z"})");
  ASSERT_NE(object, nullptr);
  // Refers into object, which therefore has to stay alive for the rest of the test.
  const TJSONObject& o = object->AsObject();
  EXPECT_EQ(JSONObjectToString(o.Field("s")), "text");
  EXPECT_EQ(JSONObjectToString(o.Field("n")), "5");
  EXPECT_EQ(JSONObjectToString(o.Field("z")), NilString);
  EXPECT_EQ(JSONObjectToString(o.Field("missing")), NilString);
  EXPECT_EQ(JSONValueToString(nullptr), NilString);
  // The digits after the point are a fraction of a second, so .1 means 100 milliseconds and not 1.
  EXPECT_NEAR(JSONObjectToDateTime(o.Field("d")), EncodeDateTime(2020, 5, 17, 14, 3, 7, 100),
              0.5 / cMSecsPerDay);
  EXPECT_EQ(JSONObjectToDateTime(o.Field("z")), 0);
  EXPECT_EQ(JSONObjectToDateTime(o.Field("missing")), 0);
  EXPECT_EQ(JSONObjectToDateTime(o.Field("s")), 0);  // not a date-time
}

}  // namespace
}  // namespace qoro
