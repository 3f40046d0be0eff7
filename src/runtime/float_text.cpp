/*
 * A double is turned into a sign, a string of decimal digits and a power of ten, rounded on those
 * digits, and then laid out as text. The three public functions share that path: each answers
 * non-finite values first, calls ToDecimal, then RoundTo with the number of digits it needs, and
 * reads the result through DigitAt or directly. Rounding can change the exponent or leave zero, so
 * layout and sign are decided only after it.
 */
#include "runtime/float_text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace qoro {
namespace {

// A value as 0.<Digits> * 10^Exponent; no trailing zeros in Digits; zero
// has no digits.
struct TDecimal {
  bool Negative = false;
  std::string Digits;
  int Exponent = 0;

  bool IsZero() const { return Digits.empty(); }
};

// Zero has one form, no digits and exponent 0, which IsZero and the layout code rely on.
void StripTrailingZeros(TDecimal& d) {
  while (!d.Digits.empty() && d.Digits.back() == '0')
    d.Digits.pop_back();
  if (d.Digits.empty())
    d.Exponent = 0;
}

// 17 significant digits identify every double, so rounding from them gives
// the decimal rounding a reader of the number expects.
TDecimal ToDecimal(double v) {
  TDecimal d;
  d.Negative = std::signbit(v);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.16e", std::fabs(v));
  const char* p = buf;
  // Only digit characters are kept, so the decimal point drops out whichever character the locale
  // uses.
  for (; *p != 'e' && *p != '\0'; ++p) {
    if (*p >= '0' && *p <= '9')
      d.Digits.push_back(*p);
  }
  // printf puts one digit before the point and TDecimal puts none, hence the added 1: 1234.5
  // prints as 1.2345e+03 and becomes digits 12345 with exponent 4.
  d.Exponent = (*p == 'e' ? std::atoi(p + 1) : 0) + 1;
  // Leading zero only for the value zero itself.
  if (!d.Digits.empty() && d.Digits[0] == '0')
    d.Digits.clear();
  StripTrailingZeros(d);
  return d;
}

// Keeps `count` significant digits, rounding half away from zero.
void RoundTo(TDecimal& d, int count) {
  if (d.IsZero() || static_cast<int>(d.Digits.size()) <= count)
    return;
  // A negative count means the value lies more than one place below the last kept digit, so it
  // rounds to zero: 0.004 with one decimal has exponent -2 and count -1.
  if (count < 0) {
    d.Digits.clear();
    d.Exponent = 0;
    return;
  }
  const bool up = d.Digits[count] >= '5';
  d.Digits.resize(count);
  if (up) {
    int i = count - 1;
    while (i >= 0 && d.Digits[i] == '9') {
      d.Digits[i] = '0';
      --i;
    }
    // The carry ran past the first digit: 9.99 kept to two digits turns 99 into 00, then 100 with
    // exponent 2, which is 10. A count of 0 also lands here, so 0.5 without decimals becomes 1.
    if (i < 0) {
      d.Digits.insert(d.Digits.begin(), '1');
      ++d.Exponent;
    } else {
      ++d.Digits[i];
    }
  }
  StripTrailingZeros(d);
}

char DigitAt(const TDecimal& d, int index) {
  return index >= 0 && index < static_cast<int>(d.Digits.size()) ? d.Digits[index] : '0';
}

std::string NonFinite(double v) {
  if (std::isnan(v))
    return "NAN";
  return v < 0 ? "-INF" : "INF";
}

std::string GroupThousands(const std::string& integer_part) {
  std::string out;
  const int n = static_cast<int>(integer_part.size());
  for (int i = 0; i < n; ++i) {
    // A comma goes in wherever a multiple of three digits remains: 1234567 gets one before 4 and
    // one before 5... giving "1,234,567".
    if (i > 0 && (n - i) % 3 == 0)
      out.push_back(',');
    out.push_back(integer_part[i]);
  }
  return out;
}

}  // namespace

std::string FloatToFixed(double v, int decimals, bool thousands) {
  if (!std::isfinite(v))
    return NonFinite(v);
  if (decimals < 0)
    decimals = 0;
  TDecimal d = ToDecimal(v);
  // Digits before the point plus decimals is the number of significant digits to keep.
  RoundTo(d, d.Exponent + decimals);
  std::string integer_part;
  if (d.Exponent <= 0) {
    integer_part = "0";
  } else {
    for (int i = 0; i < d.Exponent; ++i)
      integer_part.push_back(DigitAt(d, i));
  }
  std::string out;
  // The sign is tested after rounding, so -0.001 with two decimals is "0.00" rather than "-0.00".
  if (d.Negative && !d.IsZero())
    out.push_back('-');
  out += thousands ? GroupThousands(integer_part) : integer_part;
  if (decimals > 0) {
    out.push_back('.');
    // Indexes outside Digits read as '0': for 0.05 the exponent is -1, so index -1 gives the 0 and
    // index 0 the 5.
    for (int j = 0; j < decimals; ++j)
      out.push_back(DigitAt(d, d.Exponent + j));
  }
  return out;
}

std::string FloatToExponent(double v, int digits) {
  if (!std::isfinite(v))
    return NonFinite(v);
  if (digits < 1)
    digits = 1;
  TDecimal d = ToDecimal(v);
  RoundTo(d, digits);
  std::string out;
  if (d.Negative && !d.IsZero())
    out.push_back('-');
  out.push_back(DigitAt(d, 0));
  if (digits > 1) {
    out.push_back('.');
    for (int i = 1; i < digits; ++i)
      out.push_back(DigitAt(d, i));
  }
  // Back to one digit before the point, so 1234.5 with three digits is "1.23E+003".
  const int exponent = d.IsZero() ? 0 : d.Exponent - 1;
  char buf[16];
  std::snprintf(buf, sizeof buf, "E%c%03d", exponent < 0 ? '-' : '+', std::abs(exponent));
  return out + buf;
}

std::string FloatToGeneral(double v, int digits) {
  if (!std::isfinite(v))
    return NonFinite(v);
  if (digits < 1)
    digits = 1;
  TDecimal d = ToDecimal(v);
  RoundTo(d, digits);
  if (d.IsZero())
    return "0";
  std::string out;
  if (d.Negative)
    out.push_back('-');
  const int n = static_cast<int>(d.Digits.size());
  // With 15 digits, 1e14 has exponent 15 and stays fixed while 1e15 becomes "1E15"; 0.0001 has
  // exponent -3 and stays fixed while 0.00001 becomes "1E-5".
  if (d.Exponent > digits || d.Exponent < -3) {
    out.push_back(d.Digits[0]);
    if (n > 1)
      out += "." + d.Digits.substr(1);
    out += "E" + std::to_string(d.Exponent - 1);
    return out;
  }
  if (d.Exponent <= 0) {
    out += "0.";
    out.append(-d.Exponent, '0');
    out += d.Digits;
    return out;
  }
  for (int i = 0; i < d.Exponent; ++i)
    out.push_back(DigitAt(d, i));
  if (n > d.Exponent)
    out += "." + d.Digits.substr(d.Exponent);
  return out;
}

}  // namespace qoro
