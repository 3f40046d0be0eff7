/*
 * Checks how a TDBValue converts to text, integer, double and date: null reads as empty text or
 * zero, readable text converts, and text that does not fit raises EConvertError.
 */
#include "data/db_value.h"

#include <gtest/gtest.h>

#include "runtime/exceptions.h"

namespace qoro {
namespace {

TEST(DBValueTest, NullReadsAsEmptyAndZero) {
  TDBValue v;
  EXPECT_TRUE(DBValueIsNull(v));
  EXPECT_EQ(DBValueToString(v), "");
  EXPECT_EQ(DBValueToInt64(v), 0);
  EXPECT_EQ(DBValueToDouble(v), 0.0);
}

TEST(DBValueTest, NumbersAndTextConvert) {
  EXPECT_EQ(DBValueToString(TDBValue{std::int64_t{-42}}), "-42");
  EXPECT_EQ(DBValueToString(TDBValue{2.5}), "2.5");
  EXPECT_EQ(DBValueToInt64(TDBValue{std::string(" 17 ")}), 17);
  EXPECT_EQ(DBValueToInt64(TDBValue{std::string("12.0")}), 12);
  // A double rounds to the nearest integer, while text with a real fraction such as "1.5" is
  // refused below.
  EXPECT_EQ(DBValueToInt64(TDBValue{2.6}), 3);
  EXPECT_DOUBLE_EQ(DBValueToDouble(TDBValue{std::string("1.25")}), 1.25);
  EXPECT_THROW(DBValueToInt64(TDBValue{std::string("abc")}), EConvertError);
  EXPECT_THROW(DBValueToInt64(TDBValue{std::string("1.5")}), EConvertError);
  EXPECT_THROW(DBValueToDouble(TDBValue{std::string("1,5")}), EConvertError);
}

TEST(DBValueTest, DateTimeTextRoundTripsWithMilliseconds) {
  TDateTime dt = EncodeDateTime(2024, 2, 29, 13, 5, 9, 123);
  std::string text = DBDateTimeToText(dt);
  EXPECT_EQ(text, "2024-02-29 13:05:09.123");
  EXPECT_NEAR(DBValueToDateTime(TDBValue{text}), dt, 1e-9);
  // A day has 86,400,000 ms, so 1e-9 is under 0.1 ms; the extra 0.4 ms in .1234 must be cut for
  // this to pass.
  EXPECT_NEAR(DBValueToDateTime(TDBValue{std::string("2024-02-29T13:05:09.1234Z")}), dt, 1e-9);
  EXPECT_NEAR(DBValueToDateTime(TDBValue{std::string("2024-02-29")}),
              EncodeDateTime(2024, 2, 29, 0, 0, 0, 0), 1e-9);
  EXPECT_EQ(DBValueToString(TDBValue{TDBDateTime{dt}}), text);
  // 2024 is a leap year, so February ends at 29 and day 30 is refused.
  EXPECT_THROW(DBValueToDateTime(TDBValue{std::string("2024-02-30 00:00:00")}), EConvertError);
  EXPECT_THROW(DBValueToDateTime(TDBValue{std::string("yesterday")}), EConvertError);
}

}  // namespace
}  // namespace qoro
