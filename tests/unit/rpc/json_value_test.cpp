#include "rpc/json_value.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "runtime/exceptions.h"

namespace qoro {
namespace {

std::unique_ptr<TJSONValue> ParseOrFail(const std::string& text) {
  std::unique_ptr<TJSONValue> value = ParseJSON(text);
  EXPECT_NE(value, nullptr) << text;
  return value;
}

TEST(JSONObject, KeepsDuplicatesInOrderAndFindsTheFirst) {
  TJSONObject object;
  EXPECT_EQ(object.Add("Name", "first"), 0);
  EXPECT_EQ(object.Add("Other", 5), 1);
  EXPECT_EQ(object.Add("Name", "second"), 2);
  EXPECT_EQ(object.Add("Nothing", std::unique_ptr<TJSONValue>()), -1);
  ASSERT_EQ(object.Count(), 3);
  ASSERT_NE(object.Field("Name"), nullptr);
  EXPECT_EQ(object.Field("Name")->StringValue(), "first");
  EXPECT_EQ(object.Field("name"), nullptr);  // case-sensitive
  EXPECT_EQ(object.Field("Nothing"), nullptr);
  EXPECT_EQ(object.Generate(), R"({"Name":"first","Other":5,"Name":"second"})");
}

TEST(JSONObject, ParsedDuplicatesAnswerTheFirst) {
  auto value = ParseOrFail(R"({"a":1,"b":2,"a":3})");
  const TJSONObject& object = value->AsObject();
  EXPECT_EQ(object.Count(), 3);
  EXPECT_EQ(object.Field("a")->NumberValue(), 1);
  EXPECT_EQ(object.NameAt(2), "a");
  EXPECT_EQ(object.ValueAt(2).NumberValue(), 3);
}

TEST(JSONObject, LargeObjectsFindTheFirstFieldToo) {
  TJSONObject object;
  for (int i = 0; i < 40; ++i)
    object.Add("f" + std::to_string(i), i);
  object.Add("f3", 1000);
  ASSERT_NE(object.Field("f3"), nullptr);
  EXPECT_EQ(object.Field("f3")->NumberValue(), 3);
  EXPECT_EQ(object.Field("f39")->NumberValue(), 39);
  EXPECT_EQ(object.Field("F3"), nullptr);
  object.Add("late", "added after the first lookup");
  object.Add("f0", "duplicate after the first lookup");
  ASSERT_NE(object.Field("late"), nullptr);
  EXPECT_EQ(object.Field("late")->StringValue(), "added after the first lookup");
  EXPECT_EQ(object.Field("f0")->NumberValue(), 0);
}

TEST(JSONGenerate, CompactTextInInsertionOrder) {
  TJSONObject object;
  object.Add("empty array", TJSONArray::Create());
  object.Add("empty object", TJSONObject::Create());
  auto list = TJSONArray::Create();
  list->Add(1);
  list->Add("two");
  list->Add(TJSONValue::Boolean(true));
  list->Add(TJSONValue::Null());
  object.Add("list", std::move(list));
  object.AddNumber("half", 1.5);
  object.AddNumber("big", 1e20);
  object.AddNumber("negative", -3);
  object.Add("flag", true);  // booleans go in as 0 or 1
  object.AddBoolean("real flag", false);
  object.AddNull("nothing");
  EXPECT_EQ(object.Generate(), R"({"empty array":[],"empty object":{},"list":[1,"two",true,null],)"
                               R"("half":1.5,"big":100000000000000000000.0,"negative":-3,"flag":1,)"
                               R"("real flag":false,"nothing":null})");
}

TEST(JSONGenerate, EscapesQuotesBackslashesAndControlsAndKeepsOtherBytes) {
  TJSONObject object;
  object.Add("text", "say \"hi\"\nback\\slash\ttab\x01 caf\xC3\xA9 \xE9");
  EXPECT_EQ(object.Generate(),
            "{\"text\":\"say \\\"hi\\\"\\nback\\\\slash\\ttab\\u0001 caf\xC3\xA9 \xE9\"}");
}

TEST(JSONGenerate, NumbersThatAreNotFiniteBecomeNull) {
  TJSONArray array;
  array.Add(TJSONValue::Number(std::numeric_limits<double>::infinity()));
  array.Add(TJSONValue::Number(std::numeric_limits<double>::quiet_NaN()));
  array.Add(TJSONValue::Number(0.1));
  EXPECT_EQ(array.Generate(), "[null,null,0.1]");
}

TEST(JSONParse, InvalidTextGivesNothing) {
  const std::vector<std::string> invalid = {"",
                                            " ",
                                            "{",
                                            "[1,]",
                                            "{\"a\":}",
                                            "{} x",
                                            "{'a':1}",
                                            "nul",
                                            "[1 2]",
                                            "{\"a\" 1}",
                                            std::string("[\"a\0b\"]", 7),
                                            "\"unterminated"};
  for (const std::string& text : invalid) {
    EXPECT_EQ(ParseJSON(text), nullptr) << text;
  }
}

TEST(JSONParse, BuildsTheTree) {
  auto value =
      ParseOrFail(R"( {"s":"caf\u00e9 \"q\"","n":-12.5,"i":42,"t":true,"f":false,"z":null,)"
                  R"("a":[1,[2],{"x":"y"}],"o":{}} )");
  ASSERT_TRUE(value->IsObject());
  const TJSONObject& o = value->AsObject();
  EXPECT_EQ(o.Field("s")->StringValue(), "caf\xC3\xA9 \"q\"");
  EXPECT_EQ(o.Field("n")->NumberValue(), -12.5);
  EXPECT_EQ(o.Field("i")->NumberValue(), 42);
  EXPECT_TRUE(o.Field("t")->BooleanValue());
  EXPECT_FALSE(o.Field("f")->BooleanValue());
  EXPECT_TRUE(o.Field("z")->IsNull());
  const TJSONArray& a = o.Field("a")->AsArray();
  ASSERT_EQ(a.Count(), 3);
  EXPECT_EQ(a.ChildText(0), "1");
  EXPECT_EQ(a.Child(1).AsArray().Child(0).NumberValue(), 2);
  EXPECT_EQ(a.Child(2).AsObject().Field("x")->StringValue(), "y");
  EXPECT_EQ(o.Field("o")->AsObject().Count(), 0);
  EXPECT_EQ(value->Generate(), R"({"s":"café \"q\"","n":-12.5,"i":42,"t":true,"f":false,"z":null,)"
                               R"("a":[1,[2],{"x":"y"}],"o":{}})");
}

TEST(JSONParse, ScalarsAtTheTopAndLargeNumbers) {
  EXPECT_EQ(ParseOrFail("7")->NumberValue(), 7);
  EXPECT_EQ(ParseOrFail("\"x\"")->StringValue(), "x");
  EXPECT_EQ(ParseOrFail("18446744073709551615")->NumberValue(), 18446744073709551615.0);
  EXPECT_EQ(ParseJSON("1e400"), nullptr);  // beyond a double: not accepted
}

// Long mantissas with large exponents are read correctly rounded (the
// parser's own conversion once read past its table of powers of ten for
// them, a finding of the JSON request fuzz target).
TEST(JSONParse, LongMantissasWithLargeExponentsAreCorrectlyRounded) {
  const std::string sevens(150, '7');
  const struct {
    std::string Text;
    double Expected;
  } cases[] = {
      {sevens + "1E150", std::strtod((sevens + "1E150").c_str(), nullptr)},
      {"0." + sevens + "e-300", std::strtod(("0." + sevens + "e-300").c_str(), nullptr)},
      {"-1" + std::string(40, '0') + "e250", -1e290},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"1E299", 1e299},
  };
  for (const auto& c : cases) {
    auto value = ParseJSON("{\"Number\":" + c.Text + "}");
    ASSERT_NE(value, nullptr) << c.Text;
    EXPECT_EQ(value->AsObject().Field("Number")->NumberValue(), c.Expected) << c.Text;
  }
  // The fuzzer's input: about 7.8e449, beyond a double.
  EXPECT_EQ(ParseJSON("{\"Number\":" + sevens + "1E299}"), nullptr);
}

TEST(JSONParse, NestingIsLimitedTo512Levels) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto deepest = ParseJSON(nested(512));
  ASSERT_NE(deepest, nullptr);
  EXPECT_EQ(deepest->Generate(), nested(512));

  for (int depth : {513, 100000}) {
    try {
      ParseJSON(nested(depth));
      ADD_FAILURE() << "depth " << depth << " was accepted";
    } catch (const EConvertError& e) {
      EXPECT_STREQ(e.what(), "JSON text nested deeper than 512 levels");
    }
  }
  // Deep but unbalanced text is refused the same way, before it is found invalid.
  std::string open_objects;
  for (int i = 0; i < 100000; ++i)
    open_objects += "{\"a\":";
  EXPECT_THROW(ParseJSON(open_objects), EConvertError);
  EXPECT_THROW(ParseJSON(std::string(600, '[') + "{\"a\":"), EConvertError);
}

TEST(JSONParse, ValuesAreBoundedByTheSizeOfTheText) {
  // cJSONBaseNodes values, plus one per cJSONBytesPerNode bytes of text.
  const auto array_of = [](std::size_t count, const std::string& item) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i)
      text += (i ? "," : "") + item;
    return text + "]";
  };
  // "0," is 2 bytes a value: the bound is reached at about
  // base * per_node / (per_node - 2) values.
  const std::size_t fits = (cJSONBaseNodes - 1) * cJSONBytesPerNode / (cJSONBytesPerNode - 2);
  EXPECT_NE(ParseJSON(array_of(fits - 2, "0")), nullptr);
  for (const std::string& item : {std::string("0"), std::string("{}"), std::string("[]"),
                                  std::string("\"\""), std::string("null")}) {
    const std::string text = array_of(4 * cJSONBaseNodes, item);
    try {
      ParseJSON(text);
      ADD_FAILURE() << item << " values were all accepted";
    } catch (const EConvertError& e) {
      EXPECT_EQ(std::string(e.what()),
                "JSON text has more than " +
                    std::to_string(cJSONBaseNodes + text.size() / cJSONBytesPerNode) +
                    " values for its " + std::to_string(text.size()) + " bytes");
    }
  }
  // Object members count as values too.
  std::string object = "{";
  for (std::size_t i = 0; i < 4 * cJSONBaseNodes; ++i)
    object += std::string(i ? "," : "") + "\"\":0";
  EXPECT_THROW(ParseJSON(object + "}"), EConvertError);
  // Long strings cost no more values: a big text of few values is fine.
  EXPECT_NE(ParseJSON("[\"" + std::string(1 << 20, 'x') + "\"]"), nullptr);
}

TEST(JSONValue, ConversionsToTheWrongKindRaise) {
  auto text = TJSONValue::String("abc");
  EXPECT_THROW(text->AsObject(), EInvalidCast);
  EXPECT_THROW(text->AsArray(), EInvalidCast);
  EXPECT_THROW(text->NumberValue(), EInvalidCast);
  EXPECT_THROW(text->BooleanValue(), EInvalidCast);
  TJSONArray array;
  EXPECT_THROW(array.StringValue(), EInvalidCast);
  EXPECT_THROW(array.AsText(), EInvalidCast);
  EXPECT_THROW(array.AsObject(), EInvalidCast);
  EXPECT_EQ(&array.AsArray(), &array);
}

TEST(JSONValue, ScalarContentAsText) {
  EXPECT_EQ(TJSONValue::Null()->AsText(), "");
  EXPECT_EQ(TJSONValue::Boolean(true)->AsText(), "true");
  EXPECT_EQ(TJSONValue::Number(5)->AsText(), "5");
  EXPECT_EQ(TJSONValue::Number(-0.25)->AsText(), "-0.25");
  EXPECT_EQ(TJSONValue::String("x y")->AsText(), "x y");
}

}  // namespace
}  // namespace qoro
