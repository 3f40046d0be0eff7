/*
 * Checks date values held as a double: whole days counted from 1899-12-30, with the time of day as
 * the fraction. The tests cover encoding and decoding, conversion to and from Unix seconds, format
 * directives, the system clock, and the shift between UTC and local time.
 */
#include "runtime/date_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

#include "runtime/exceptions.h"

namespace qoro {
namespace {

TEST(DateTime, DayCountsStartAt18991230) {
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", 0.5), "1899-12-30 12:00:00");
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", 1.75), "1899-12-31 18:00:00.000");
  EXPECT_EQ(EncodeDateTime(2020, 5, 17, 0, 0, 0, 0), 43968.0);
  EXPECT_EQ(UnixToDateTime(0), 25569.0);
  // 25570.5 lies 1.5 days after day 25569, the Unix epoch, which makes 129600 seconds.
  EXPECT_EQ(DateTimeToUnix(25570.5), 86400.0 + 43200.0);
  // Before the epoch the fraction is still the time of day.
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn", -1.25), "1899-12-29 06:00");
  // The day part is -1 and the fraction 0.25 is added as 06:00, so the value is not -1 plus a
  // quarter, which would be -0.75.
  EXPECT_EQ(EncodeDateTime(1899, 12, 29, 6, 0, 0, 0), -1.25);
}

TEST(DateTime, EncodeDecodeRoundTripsToTheMillisecond) {
  // The last millisecond of a leap day: rounding up anywhere would carry into 1 March.
  const TDateTime dt = EncodeDateTime(2024, 2, 29, 23, 59, 59, 999);
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(dt, y, mo, d, h, mi, s, ms);
  EXPECT_EQ((std::vector<int>{y, mo, d, h, mi, s, ms}),
            (std::vector<int>{2024, 2, 29, 23, 59, 59, 999}));
  TDateTime out = 123;
  EXPECT_FALSE(TryEncodeDate(2023, 2, 29, out));
  EXPECT_FALSE(TryEncodeDate(2023, 13, 1, out));
  EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0, out));
  // The failed attempts must leave the output value untouched.
  EXPECT_EQ(out, 123);
  EXPECT_THROW(EncodeDateTime(2023, 2, 29, 0, 0, 0, 0), EConvertError);
}

TEST(DateTime, FormatDirectives) {
  const TDateTime dt = EncodeDateTime(2020, 5, 7, 14, 3, 9, 45);  // a Thursday
  const struct {
    const char* Format;
    const char* Expected;
  } cases[] = {
      {"yyyy-mm-dd", "2020-05-07"},
      {"hh:nn:ss", "14:03:09"},
      {"yyyy-mm-dd\"T\"hh:nn:ss.zzz\"Z\"", "2020-05-07T14:03:09.045Z"},
      {"d/m/yy h:n:s z", "7/5/20 14:3:9 45"},
      {"ddd dddd mmm mmmm", "Thu Thursday May May"},
      {"hh:mm", "14:03"},  // "mm" right after an hour means minutes
      {"h am/pm", "2 pm"},
      {"'yyyy'\"-nn\"", "yyyy-nn"},
      {"YYYY-MM-DD", "2020-05-07"},
      {"ddddd", "07/05/2020"},
      {"c", "07/05/2020 14:03:09"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatDateTime(c.Format, dt), c.Expected) << c.Format;
}

TEST(DateTime, NowIsTheSystemClockInUTCAndLocal) {
  const double unix_now = static_cast<double>(std::time(nullptr));
  EXPECT_NEAR(DateTimeToUnix(NowUTC()), unix_now, 5.0);
  // A day has 1440 minutes, and the bias is local time minus UTC, so zones ahead of UTC are
  // positive. The tolerance covers the time between the two clock reads.
  EXPECT_NEAR((Now() - NowUTC()) * 1440.0, LocalTimeBiasMinutes(), 0.1);
}

TEST(DateTime, LocalConversionFollowsTheTimeZone) {
  // A zone with daylight saving: UTC-5 in winter, UTC-4 in summer.
  const char* old_tz = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer from getenv.
  const std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "America/New_York", 1);
  tzset();
  const TDateTime winter = EncodeDateTime(2021, 1, 15, 12, 0, 0, 0);
  const TDateTime summer = EncodeDateTime(2021, 7, 15, 12, 0, 0, 0);
  EXPECT_EQ(FormatDateTime("hh:nn", UTCToLocal(winter)), "07:00");
  EXPECT_EQ(FormatDateTime("hh:nn", UTCToLocal(summer)), "08:00");
  EXPECT_NEAR(LocalToUTC(UTCToLocal(summer)), summer, 1e-9);
  EXPECT_NEAR(LocalToUTC(UTCToLocal(winter)), winter, 1e-9);
  // An unset TZ is restored as unset, since an empty one would mean UTC. The checks above use
  // EXPECT, which does not return early, so this is reached even when they fail.
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace qoro
