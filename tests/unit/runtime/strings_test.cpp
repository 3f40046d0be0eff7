/*
 * Pins the text helpers at their edges: comparison and case change by ASCII rules, trimming,
 * cutting UTF-8 by bytes, number parsing and splitting. The tests share no state. Bad numbers
 * raise nothing: StrToIntDef and StrToInt64Def answer with the caller's default, TryStrToFloat
 * with false.
 */
#include "runtime/strings.h"

#include <gtest/gtest.h>

namespace qoro {
namespace {

TEST(Strings, CaseInsensitiveComparisonsUseAsciiRules) {
  EXPECT_TRUE(SameText("DataSourceType", "datasourcetype"));
  EXPECT_FALSE(SameText("abc", "abd"));
  EXPECT_FALSE(SameText("abc", "abcd"));
  // The prefix is the first argument; one longer than the text does not match.
  EXPECT_TRUE(StartsText("JSON", "json server"));
  EXPECT_FALSE(StartsText("jsonx", "json"));
  EXPECT_EQ(UpperCase("aZ9-ä"), "AZ9-ä");
  EXPECT_EQ(LowerCase("AbC"), "abc");
}

TEST(Strings, TrimRemovesBlanksAndControlCharacters) {
  EXPECT_EQ(Trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(Trim("   "), "");
  EXPECT_EQ(Trim(""), "");
}

TEST(Strings, CutUtf8NeverSplitsACharacter) {
  const std::string euro = "\xE2\x82\xAC";       // 3 bytes
  const std::string smile = "\xF0\x9F\x98\x80";  // 4 bytes
  // Max counts bytes. The euro sign fills bytes 2 to 4 of its text, so limits 3 and 4 fall back to
  // 2, and 5 takes it whole.
  const struct {
    std::string Text;
    std::size_t Max;
    std::string Expected;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abcdef", 3, "abc"},
      {"ab" + euro, 3, "ab"},
      {"ab" + euro, 4, "ab"},
      {"ab" + euro, 5, "ab" + euro},
      {"a" + smile + "b", 4, "a"},
      {"a" + smile + "b", 5, "a" + smile},
      {euro, 0, ""},
      // Bytes that are no UTF-8 are cut as they are.
      {std::string(6, '\x80'), 4, std::string(4, '\x80')},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CutUtf8(c.Text, c.Max), c.Expected) << c.Text << " " << c.Max;
}

TEST(Strings, IntegerParsing) {
  // The default -1 marks a refusal. Blanks may lead but not follow, and $ or 0x starts a
  // hexadecimal number.
  const struct {
    const char* Text;
    std::int32_t Expected;
  } cases[] = {
      {"42", 42},
      {"-42", -42},
      {"+7", 7},
      {"  5", 5},
      {"$FF", 255},
      {"0x10", 16},
      {"abc", -1},
      {"", -1},
      {"5 ", -1},
      {"12abc", -1},
      {"2147483647", 2147483647},
      {"2147483648", -1},  // out of 32-bit range
  };
  for (const auto& c : cases)
    EXPECT_EQ(StrToIntDef(c.Text, -1), c.Expected) << c.Text;
  EXPECT_EQ(StrToInt64Def("9223372036854775807", 0), INT64_MAX);
  EXPECT_EQ(StrToInt64Def("-9223372036854775808", 0), INT64_MIN);
  EXPECT_EQ(StrToInt64Def("9223372036854775808", 3), 3);
  EXPECT_EQ(IntToStr(-15), "-15");
}

TEST(Strings, FloatParsingAcceptsOnlyPlainDecimalSyntax) {
  double v = 0;
  EXPECT_TRUE(TryStrToFloat(" -1.5E3 ", v));
  EXPECT_EQ(v, -1500.0);
  EXPECT_TRUE(TryStrToFloat(".5", v));
  EXPECT_EQ(v, 0.5);
  EXPECT_TRUE(TryStrToFloat("+2", v));
  EXPECT_EQ(v, 2.0);
  // A known value that shows whether a failed call writes to v.
  v = 7;
  for (const char* bad : {"", "1,5", "inf", "nan", "0x10", "1e", "-", "1.5x"}) {
    EXPECT_FALSE(TryStrToFloat(bad, v)) << bad;
  }
  EXPECT_EQ(v, 7.0);  // untouched on failure
}

TEST(Strings, SplitKeepsEmptyParts) {
  EXPECT_EQ(SplitString("a,,b,", ','), (std::vector<std::string>{"a", "", "b", ""}));
  // Empty text still gives one empty part.
  EXPECT_EQ(SplitString("", ','), (std::vector<std::string>{""}));
}

}  // namespace
}  // namespace qoro
