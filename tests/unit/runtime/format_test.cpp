/*
 * Checks the expansion of Format directives and the short text form of floating-point numbers. A
 * table of format, arguments and expected text drives one parameterized test, and separate tests
 * cover pointers, the variadic FormatV and the error raised for directives that do not fit. The
 * expected texts are exact, including padding, rounding and letter case.
 */
#include "runtime/format.h"

#include <gtest/gtest.h>

#include "runtime/exceptions.h"
#include "runtime/strings.h"

namespace qoro {
namespace {

struct TFormatCase {
  const char* Format;
  TFormatArgs Args;
  const char* Expected;
};

class FormatCases : public ::testing::TestWithParam<TFormatCase> {};

TEST_P(FormatCases, Expands) {
  const TFormatCase& c = GetParam();
  EXPECT_EQ(Format(c.Format, c.Args), c.Expected) << "format: " << c.Format;
}

// An index moves the implicit position too: in "%1:s %s %0:s" the first directive takes b, the
// next takes index 2, c, and the last a. A * takes the width from the argument list, so {3, "x"}
// gives two blanks and x. For %e the precision counts all significant digits: .3 yields 1.23, one
// before the point and two after. A value that rounds to zero loses its sign, as -0.001 does.
INSTANTIATE_TEST_SUITE_P(
    Directives, FormatCases,
    ::testing::Values(
        // Strings, positions and the implicit next index.
        TFormatCase{"%s-%s", {"a", "b"}, "a-b"}, TFormatCase{"%1:s %0:s", {"a", "b"}, "b a"},
        TFormatCase{"%1:s %s %0:s", {"a", "b", "c"}, "b c a"}, TFormatCase{"%0:s%0:s", {"x"}, "xx"},
        TFormatCase{"100%%", {}, "100%"}, TFormatCase{"[%5s]", {"ab"}, "[   ab]"},
        TFormatCase{"[%-5s]", {"ab"}, "[ab   ]"}, TFormatCase{"[%.2s]", {"abcdef"}, "[ab]"},
        TFormatCase{"[%0:-4s]", {"x"}, "[x   ]"}, TFormatCase{"[%*s]", {3, "x"}, "[  x]"},
        // Integers.
        TFormatCase{"%d", {-42}, "-42"}, TFormatCase{"%3:10d", {0, 0, 0, 1234}, "      1234"},
        TFormatCase{"%.5d", {-42}, "-00042"}, TFormatCase{"%x", {255}, "FF"},
        TFormatCase{"%.4x", {255}, "00FF"}, TFormatCase{"%u", {7}, "7"},
        TFormatCase{"%d", {std::int64_t{-9223372036854775807 - 1}}, "-9223372036854775808"},
        // Floats: decimal rounding half away from zero.
        TFormatCase{"%f", {1.5}, "1.50"}, TFormatCase{"%.2f", {0.125}, "0.13"},
        TFormatCase{"%.2f", {-0.125}, "-0.13"}, TFormatCase{"%.0f", {2.5}, "3"},
        TFormatCase{"%.3f", {0.0005}, "0.001"}, TFormatCase{"%.1f", {9.96}, "10.0"},
        TFormatCase{"%.2f", {-0.001}, "0.00"}, TFormatCase{"%8.2f", {3.14159}, "    3.14"},
        TFormatCase{"%n", {1234567.891}, "1,234,567.89"}, TFormatCase{"%.0n", {999.5}, "1,000"},
        TFormatCase{"%n", {-1234.5}, "-1,234.50"}, TFormatCase{"%m", {-1234.5}, "($1,234.50)"},
        TFormatCase{"%e", {1234.5}, "1.23450000000000E+003"},
        TFormatCase{"%.3e", {-0.00012345}, "-1.23E-004"}, TFormatCase{"%g", {0.1 + 0.2}, "0.3"},
        TFormatCase{"%g", {1e20}, "1E20"}, TFormatCase{"%g", {0.00001}, "1E-5"},
        TFormatCase{"%g", {0.0001}, "0.0001"}, TFormatCase{"%g", {123.0}, "123"},
        TFormatCase{"%G", {2.5}, "2.5"}));

TEST(Format, PointerIsSixteenUpperCaseHexDigits) {
  // Six hex digits are significant here, so ten zeros must be added in front.
  const void* p = reinterpret_cast<const void*>(std::uintptr_t{0xABCDEF});
  EXPECT_EQ(Format("%p", {p}), "0000000000ABCDEF");
}

TEST(Format, FormatVConvertsItsArguments) {
  EXPECT_EQ(FormatV("%s=%d (%s)", std::string("n"), 5u, "c"), "n=5 (c)");
}

TEST(Format, BadDirectivesRaiseConvertErrorNamingTheFormat) {
  const struct {
    const char* Format;
    TFormatArgs Args;
  } bad[] = {
      {"%d", {"text"}},               // type mismatch
      {"%s", {1}},      {"%f", {1}},  // integers are not floats
      {"%s %s", {"a"}},               // missing argument
      {"%2:s", {"a"}},  {"%q", {1}},  // unknown type
      {"abc %", {}},                  // directive cut off
  };
  for (const auto& b : bad) {
    try {
      Format(b.Format, b.Args);
      // Reached only when Format returned without raising; the loop goes on to the remaining rows.
      ADD_FAILURE() << "no error for " << b.Format;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message,
                std::string("Format '") + b.Format + "' invalid or incompatible with argument");
    }
  }
}

TEST(FloatToStr, UsesFifteenSignificantDigitsAndShortForm) {
  // The double sum is slightly above 0.3, which shows only in the 17th significant digit, so 15
  // digits give 0.3.
  EXPECT_EQ(FloatToStr(0.1 + 0.2), "0.3");
  EXPECT_EQ(FloatToStr(1.0 / 3.0), "0.333333333333333");
  EXPECT_EQ(FloatToStr(-2.0), "-2");
  EXPECT_EQ(FloatToStr(0.0), "0");
  EXPECT_EQ(FloatToStr(123456789012345.0), "123456789012345");
  // 1e15 has 16 digits before the point, one more than the precision, so the exponent form takes
  // over.
  EXPECT_EQ(FloatToStr(1e15), "1E15");
  EXPECT_EQ(FloatToStr(1.5e-10), "1.5E-10");
}

}  // namespace
}  // namespace qoro
