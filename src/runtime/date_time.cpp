/*
 * Converts between day-count date-times, calendar fields, Unix seconds and local time, and expands
 * format strings. Decoding runs through SplitDateTime, which yields a day number and milliseconds
 * of the day, and then CivilFromDays, which works on days since 1970; encoding takes the reverse
 * path through DaysFromCivil. FormatDateTime decodes the value once into TDateParts, and
 * FormatInto walks the format over those parts, calling itself for shorthand directives. The
 * functions here share only constants, and local time relies on the C library's zone data.
 */
#include "runtime/date_time.h"

#include <chrono>
#include <cmath>
#include <ctime>

#include "runtime/exceptions.h"

namespace qoro {
namespace {

// Days from 1899-12-30 to 1970-01-01.
constexpr double cUnixDateDelta = 25569.0;
// An integer twin of cMSecsPerDay, needed because the split into day and remainder uses integer
// division.
constexpr std::int64_t cMSecsPerDayInt = 86400000;

constexpr const char* cShortMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* cLongMonthNames[] = {"January",   "February", "March",    "April",
                                           "May",       "June",     "July",     "August",
                                           "September", "October",  "November", "December"};
constexpr const char* cShortDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* cLongDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                         "Thursday", "Friday", "Saturday"};

bool IsLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// `month` must be 1 to 12, since it indexes the table unchecked.
int DaysInMonth(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, so a leap day is the last day of
  // its year and shifts no later month.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of a year that starts on 1 March: 1 March gives 0 and 1 January gives 306. The -3 wraps in
  // unsigned arithmetic and still yields m - 3.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, or 146097 days; 719468 is the distance from 0000-03-01 to 1970-01-01.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, using the same March-based years and 400-year eras. For z = 0 the
// era is 4, the year of the era 369 and the day of the year 306, which becomes 1970-01-01.
void CivilFromDays(std::int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far, so that dividing by 365 cannot run into the next year
  // early.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February were counted in the previous year, so they get the year back here.
  year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

// A date-time split into whole days since 1899-12-30 and milliseconds of the
// day. Before 1899-12-30 the whole part counts days back and the fraction
// is still the time of day, as the runtime has always read negative values.
void SplitDateTime(TDateTime dt, std::int64_t& days, std::int64_t& msec_of_day) {
  if (dt >= 0) {
    // Rounding comes before the split, so a value a fraction of a millisecond short of midnight
    // carries into the next day instead of giving 24:00.
    const std::int64_t total = std::llround(dt * cMSecsPerDay);
    days = total / cMSecsPerDayInt;
    msec_of_day = total % cMSecsPerDayInt;
    return;
  }
  // For example, -1.25 gives day -1 and 0.25 of a day, which is 06:00 on 1899-12-29.
  const double whole = std::trunc(dt);
  days = static_cast<std::int64_t>(whole);
  msec_of_day = std::llround((whole - dt) * cMSecsPerDay);
  // Rounding can reach a full day here; it is held at 23:59:59.999 so that the hour stays below
  // 24.
  if (msec_of_day >= cMSecsPerDayInt)
    msec_of_day = cMSecsPerDayInt - 1;
}

// Seconds east of UTC of the local zone at the Unix moment `t`.
long GmtOffsetAt(double unix_seconds) {
  // Floor, not truncation, keeps fractional moments before 1970 in the second they belong to.
  const std::time_t t = static_cast<std::time_t>(std::floor(unix_seconds));
  std::tm parts{};
  if (localtime_r(&t, &parts) == nullptr)
    return 0;
  return parts.tm_gmtoff;
}

// Pads with leading zeros but never cuts: 7 at width 2 gives "07", while 123 at width 1 stays
// "123".
void AppendPadded(std::string& out, int value, int width) {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width)
    digits.insert(0, width - digits.size(), '0');
  out += digits;
}

// Number of repetitions of format[pos] (case-insensitive) starting at pos.
std::size_t RunLength(std::string_view format, std::size_t pos) {
  // Setting bit 0x20 folds ASCII letters to lower case; the caller passes only positions that hold
  // a letter.
  const char c = static_cast<char>(format[pos] | 0x20);
  std::size_t n = 1;
  while (pos + n < format.size() && static_cast<char>(format[pos + n] | 0x20) == c)
    ++n;
  return n;
}

// `prefix` must be in lower case, because only `s` is folded. The "/" in the am/pm directives
// already has bit 0x20 set and so matches itself.
bool StartsWithNoCase(std::string_view s, std::size_t pos, std::string_view prefix) {
  if (pos + prefix.size() > s.size())
    return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if ((s[pos + i] | 0x20) != prefix[i])
      return false;
  }
  return true;
}

struct TDateParts {
  int Year, Month, Day, Hour, Min, Sec, MSec, DayOfWeek;
};

TDateParts PartsOf(TDateTime dt) {
  TDateParts p{};
  DecodeDateTime(dt, p.Year, p.Month, p.Day, p.Hour, p.Min, p.Sec, p.MSec);
  std::int64_t days = 0;
  std::int64_t msec = 0;
  // The split is repeated because DecodeDateTime does not return the day number the weekday needs.
  // Day 0 gives 6, Saturday, and day -1 gives 5; adding 7 keeps the index from going negative.
  SplitDateTime(dt, days, msec);
  // 1899-12-30 was a Saturday.
  p.DayOfWeek = static_cast<int>(((days % 7) + 7 + 6) % 7);
  return p;
}

// Expands `format` for one date-time (the short-hand directives recurse).
void FormatInto(std::string& out, std::string_view format, const TDateParts& p);

// Five or more letters expand a whole date through FormatInto. The recursion ends there, as
// neither of those formats has a run of more than four.
void AppendDayDirective(std::string& out, std::size_t count, const TDateParts& p) {
  switch (count) {
    case 1:
      AppendPadded(out, p.Day, 1);
      break;
    case 2:
      AppendPadded(out, p.Day, 2);
      break;
    case 3:
      out += cShortDayNames[p.DayOfWeek];
      break;
    case 4:
      out += cLongDayNames[p.DayOfWeek];
      break;
    case 5:
      FormatInto(out, "dd/mm/yyyy", p);
      break;
    default:
      FormatInto(out, "dddd, mmmm d, yyyy", p);
      break;
  }
}

void FormatInto(std::string& out, std::string_view format, const TDateParts& p) {
  // A 12-hour clock is used when the format holds an am/pm directive.
  const bool twelve_hour = [&] {
    for (std::size_t i = 0; i < format.size(); ++i) {
      if (StartsWithNoCase(format, i, "am/pm") || StartsWithNoCase(format, i, "a/p") ||
          StartsWithNoCase(format, i, "ampm")) {
        return true;
      }
    }
    return false;
  }();
  // On the 12-hour clock, hours 0 and 12 both show as 12, and 15 shows as 3.
  const int hour = twelve_hour ? (p.Hour % 12 == 0 ? 12 : p.Hour % 12) : p.Hour;
  bool after_hour = false;  // "m" right after an hour means minutes
  std::size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    const char lower = static_cast<char>(c | 0x20);
    if (c == '"' || c == '\'') {
      const std::size_t close = format.find(c, i + 1);
      // Without a closing quote, the rest of the format is copied literally.
      const std::size_t end = close == std::string_view::npos ? format.size() : close;
      out.append(format.substr(i + 1, end - i - 1));
      i = end == format.size() ? end : end + 1;
      continue;
    }
    // The am/pm forms are tested before the letter runs; otherwise their "m" would be taken for a
    // month. The spelling picks the output: "am/pm" gives lower case, "ampm" upper case.
    if (StartsWithNoCase(format, i, "am/pm")) {
      out += p.Hour < 12 ? "am" : "pm";
      i += 5;
      continue;
    }
    if (StartsWithNoCase(format, i, "a/p")) {
      out += p.Hour < 12 ? "a" : "p";
      i += 3;
      continue;
    }
    if (StartsWithNoCase(format, i, "ampm")) {
      out += p.Hour < 12 ? "AM" : "PM";
      i += 4;
      continue;
    }
    const bool is_letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const std::size_t count = is_letter ? RunLength(format, i) : 1;
    bool was_hour = false;
    switch (is_letter ? lower : '\0') {
      case 'y':
        if (count <= 2) {
          AppendPadded(out, p.Year % 100, 2);
        } else {
          AppendPadded(out, p.Year, 4);
        }
        break;
      case 'm':
        // In "yyyy-mm-dd hh:mm" the first "mm" is the month and the second the minutes.
        if (after_hour && count <= 2) {
          AppendPadded(out, p.Min, count == 1 ? 1 : 2);
        } else if (count == 1 || count == 2) {
          AppendPadded(out, p.Month, static_cast<int>(count));
        } else if (count == 3) {
          out += cShortMonthNames[p.Month - 1];
        } else {
          out += cLongMonthNames[p.Month - 1];
        }
        break;
      case 'd':
        AppendDayDirective(out, count, p);
        break;
      case 'h':
        AppendPadded(out, hour, count == 1 ? 1 : 2);
        was_hour = true;
        break;
      case 'n':
        AppendPadded(out, p.Min, count == 1 ? 1 : 2);
        break;
      case 's':
        AppendPadded(out, p.Sec, count == 1 ? 1 : 2);
        break;
      case 'z':
        AppendPadded(out, p.MSec, count >= 3 ? 3 : 1);
        break;
      case 't':
        FormatInto(out, count == 1 ? "hh:nn" : "hh:nn:ss", p);
        break;
      case 'c':
        FormatInto(out, "dd/mm/yyyy", p);
        if (p.Hour != 0 || p.Min != 0 || p.Sec != 0 || p.MSec != 0) {
          out += ' ';
          FormatInto(out, "hh:nn:ss", p);
        }
        break;
      default:
        out.append(format.substr(i, count));
        break;
    }
    // Only letter runs update the flag, so the ":" in "hh:mm" leaves it set.
    if (is_letter)
      after_hour = was_hour;
    i += count;
  }
}

}  // namespace

TDateTime NowUTC() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return cUnixDateDelta + static_cast<double>(ms) / cMSecsPerDay;
}

TDateTime Now() {
  return UTCToLocal(NowUTC());
}

double LocalTimeBiasMinutes() {
  using namespace std::chrono;
  const auto s = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  return static_cast<double>(GmtOffsetAt(static_cast<double>(s))) / 60.0;
}

TDateTime UTCToLocal(TDateTime utc) {
  return utc + static_cast<double>(GmtOffsetAt(DateTimeToUnix(utc))) / 86400.0;
}

TDateTime LocalToUTC(TDateTime local) {
  // The offset depends on the UTC moment being sought; two rounds settle it
  // everywhere but inside the hour a clock change skips or repeats.
  const double first = local - static_cast<double>(GmtOffsetAt(DateTimeToUnix(local))) / 86400.0;
  // The second offset is subtracted from `local`, not from `first`, so it is applied only once.
  return local - static_cast<double>(GmtOffsetAt(DateTimeToUnix(first))) / 86400.0;
}

TDateTime UnixToDateTime(double unix_seconds) {
  return cUnixDateDelta + unix_seconds / 86400.0;
}

double DateTimeToUnix(TDateTime dt) {
  return (dt - cUnixDateDelta) * 86400.0;
}

bool TryEncodeDate(int year, int month, int day, TDateTime& out) {
  // The month is checked before DaysInMonth is called, which keeps the table index in range.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month)) {
    return false;
  }
  out = static_cast<double>(DaysFromCivil(year, month, day)) + cUnixDateDelta;
  return true;
}

bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& out) {
  if (hour < 0 || hour > 23 || min < 0 || min > 59 || sec < 0 || sec > 59 || msec < 0 ||
      msec > 999) {
    return false;
  }
  // 18:00 is 64800000 milliseconds, giving 0.75.
  out = (((hour * 60.0 + min) * 60.0 + sec) * 1000.0 + msec) / cMSecsPerDay;
  return true;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec) {
  TDateTime date = 0;
  TDateTime time = 0;
  if (!TryEncodeDate(year, month, day, date) || !TryEncodeTime(hour, min, sec, msec, time)) {
    throw EConvertError("Invalid argument to date encode");
  }
  // Before 1899-12-30 the time of day still counts forward from midnight.
  return date >= 0 ? date + time : date - time;
}

void DecodeDateTime(TDateTime dt, int& year, int& month, int& day, int& hour, int& min, int& sec,
                    int& msec) {
  std::int64_t days = 0;
  std::int64_t ms = 0;
  SplitDateTime(dt, days, ms);
  // Moves the day number from the 1899-12-30 origin to the 1970 origin that CivilFromDays expects.
  CivilFromDays(days - static_cast<std::int64_t>(cUnixDateDelta), year, month, day);
  hour = static_cast<int>(ms / 3600000);
  min = static_cast<int>(ms / 60000 % 60);
  sec = static_cast<int>(ms / 1000 % 60);
  msec = static_cast<int>(ms % 1000);
}

std::string FormatDateTime(std::string_view format, TDateTime dt) {
  std::string out;
  FormatInto(out, format, PartsOf(dt));
  return out;
}

}  // namespace qoro
