/*
 * Converts a TDBValue to text, an integer, a double or a date-time through visitors with one
 * overload per stored type. Native values are cast or formatted directly, while text goes through
 * parsers that must consume the whole trimmed string, and text they refuse ends in EConvertError.
 * DBDateTimeToText writes the form that ParseDateTimeText reads back.
 */
#include "data/db_value.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "runtime/exceptions.h"
#include "runtime/format.h"
#include "runtime/strings.h"

namespace qoro {
namespace {

std::string IntegerText(std::int64_t v) {
  return std::to_string(v);
}

// std::from_chars rejects a leading "+", so it is removed first. The end check refuses partial
// matches: "12.0" stops at the dot and returns false, as does a number outside the 64-bit range.
bool ParseInt64(const std::string& text, std::int64_t& out) {
  std::string t = Trim(text);
  if (!t.empty() && t[0] == '+')
    t.erase(0, 1);
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  return !t.empty() && ec == std::errc() && end == t.data() + t.size();
}

// Reads "dd" digits at s[pos..pos+len) into `out`.
bool Digits(const std::string& s, std::size_t pos, std::size_t len, int& out) {
  if (pos + len > s.size())
    return false;
  out = 0;
  for (std::size_t i = pos; i < pos + len; ++i) {
    if (s[i] < '0' || s[i] > '9')
      return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool ParseDateTimeText(const std::string& text, TDateTime& out) {
  std::string s = Trim(text);
  // The "Z" is dropped without shifting the time: "10:00:00Z" and "10:00:00" give the same value.
  if (!s.empty() && (s.back() == 'Z' || s.back() == 'z'))
    s.pop_back();
  // The zeros stand when the text is a date alone, which then means midnight.
  int y, mo, d, h = 0, mi = 0, sec = 0, ms = 0;
  // The length test has to come before s[4] and s[7] are read; Digits checks its own bounds.
  if (!Digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d))
    return false;
  if (s.size() > 10) {
    if ((s[10] != ' ' && s[10] != 'T') || !Digits(s, 11, 2, h) || s.size() < 19 || s[13] != ':' ||
        !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, sec))
      return false;
    if (s.size() > 19) {
      if (s[19] != '.' || s.size() == 20)
        return false;
      // Milliseconds from the first three fraction digits, rounded by the
      // fourth; more digits are ignored.
      std::size_t n = s.size() - 20;
      for (std::size_t i = 20; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9')
          return false;
      // Short fractions are padded on the right, so ".5" means 500 ms, not 5.
      std::string frac = s.substr(20, 3);
      while (frac.size() < 3)
        frac += '0';
      Digits(frac, 0, 3, ms);
      // ".1236" gives 123, then 124 because s[23] is "6". ".9996" stays at 999, since a carry
      // would have to run on into the seconds.
      if (n > 3 && s[23] >= '5' && ms < 999)
        ++ms;
    }
  }
  TDateTime date, time;
  // Digits lets month 13 through; the two encoders decide whether the numbers form a real date and
  // time. The output is written only when both accept.
  if (!TryEncodeDate(y, mo, d, date) || !TryEncodeTime(h, mi, sec, ms, time))
    return false;
  out = date + time;
  return true;
}

}  // namespace

std::string DBDateTimeToText(TDateTime dt) {
  return FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", dt);
}

std::string DBValueToString(const TDBValue& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return ""; }
    std::string operator()(std::int64_t i) const { return IntegerText(i); }
    std::string operator()(double d) const { return FloatToStr(d); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(TDBDateTime dt) const { return DBDateTimeToText(dt.Value); }
  };
  return std::visit(Visitor{}, v);
}

std::int64_t DBValueToInt64(const TDBValue& v) {
  struct Visitor {
    std::int64_t operator()(std::monostate) const { return 0; }
    std::int64_t operator()(std::int64_t i) const { return i; }
    // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3. The text "2.5" is refused
    // instead.
    std::int64_t operator()(double d) const { return static_cast<std::int64_t>(std::llround(d)); }
    std::int64_t operator()(const std::string& s) const {
      // The exact parse goes first because a double cannot represent every integer above 2^53.
      std::int64_t out = 0;
      if (ParseInt64(s, out))
        return out;
      // The 9.2e18 bound lies below 2^63 (about 9.223e18), so the cast cannot overflow.
      double d = 0;
      // Engines that keep numbers as text (DECIMAL through ODBC) give "12.0".
      if (TryStrToFloat(Trim(s), d) && d == std::trunc(d) && std::fabs(d) < 9.2e18)
        return static_cast<std::int64_t>(d);
      throw EConvertError(FormatV("'%s' is not a valid integer value", s));
    }
    std::int64_t operator()(TDBDateTime dt) const {
      // Drops the time of day instead of rounding: 45000.75 gives 45000.
      return static_cast<std::int64_t>(std::trunc(dt.Value));
    }
  };
  return std::visit(Visitor{}, v);
}

double DBValueToDouble(const TDBValue& v) {
  struct Visitor {
    double operator()(std::monostate) const { return 0; }
    double operator()(std::int64_t i) const { return static_cast<double>(i); }
    double operator()(double d) const { return d; }
    double operator()(const std::string& s) const {
      double d = 0;
      if (TryStrToFloat(Trim(s), d))
        return d;
      throw EConvertError(FormatV("'%s' is not a valid floating point value", s));
    }
    double operator()(TDBDateTime dt) const { return dt.Value; }
  };
  return std::visit(Visitor{}, v);
}

TDateTime DBValueToDateTime(const TDBValue& v) {
  struct Visitor {
    TDateTime operator()(std::monostate) const { return 0; }
    // A number is taken as the TDateTime value itself, so the integer 45000 is accepted while the
    // text "45000" throws.
    TDateTime operator()(std::int64_t i) const { return static_cast<double>(i); }
    TDateTime operator()(double d) const { return d; }
    TDateTime operator()(const std::string& s) const {
      TDateTime out = 0;
      if (ParseDateTimeText(s, out))
        return out;
      throw EConvertError(FormatV("'%s' is not a valid date and time", s));
    }
    TDateTime operator()(TDBDateTime dt) const { return dt.Value; }
  };
  return std::visit(Visitor{}, v);
}

}  // namespace qoro
