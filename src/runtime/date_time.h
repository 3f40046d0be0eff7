// Date-times as day counts with a fractional day since 1899-12-30 00:00,
// the form every record, statement and log line of the system uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qoro {

using TDateTime = double;

// Milliseconds in a day, and one millisecond as a fraction of a day.
inline constexpr double cMSecsPerDay = 86400000.0;

// The current time, UTC and local (system clock, millisecond precision).
TDateTime NowUTC();
TDateTime Now();
// Minutes to add to UTC to get local time, right now.
double LocalTimeBiasMinutes();
TDateTime UTCToLocal(TDateTime utc);
TDateTime LocalToUTC(TDateTime local);

// Conversions with the Unix clock (seconds since 1970-01-01 UTC).
TDateTime UnixToDateTime(double unix_seconds);
double DateTimeToUnix(TDateTime dt);

// Composes a date-time; returns false (and leaves `out` unchanged) for an
// invalid date or time.
bool TryEncodeDate(int year, int month, int day, TDateTime& out);
bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& out);
// Raises EConvertError ("Invalid argument to date encode") for an invalid
// date or time.
TDateTime EncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec);
void DecodeDateTime(TDateTime dt, int& year, int& month, int& day, int& hour, int& min, int& sec,
                    int& msec);

// Formats with the runtime's date directives: yyyy, yy, mm, m, dd, d, hh, h,
// nn, n, ss, s, zzz, mmm/mmmm (English month names), ddd/dddd (English day
// names); text in double or single quotes is copied literally; any other
// character is copied. Example: FormatDateTime("yyyy-mm-dd", dt).
std::string FormatDateTime(std::string_view format, TDateTime dt);

}  // namespace qoro
