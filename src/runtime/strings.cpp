#include "runtime/strings.h"

#include <charconv>
#include <limits>

#include "runtime/float_text.h"

namespace qoro {
namespace {

char AsciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}
char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Blanks and control characters, which Trim removes.
bool IsTrimmed(char c) {
  // Without the cast, bytes above 127 would be negative where char is signed, and Trim would eat
  // parts of UTF-8 characters.
  return static_cast<unsigned char>(c) <= ' ';
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The runtime's integer syntax: leading blanks, an optional sign, then
// decimal digits or hexadecimal digits after "$" or "0x".
bool TryParseInt64(std::string_view s, std::int64_t& out) {
  std::size_t i = 0;
  while (i < s.size() && s[i] == ' ')
    ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+'))
    negative = s[i++] == '-';
  int base = 10;
  if (i < s.size() && s[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // Nothing is left after the blanks, sign or prefix, as in "", "-", "$" or "0x".
  if (i >= s.size())
    return false;
  std::uint64_t magnitude = 0;
  const char* first = s.data() + i;
  const char* last = s.data() + s.size();
  // Parsing into an unsigned type accepts no further sign, so "--5" fails; so do trailing
  // characters, even blanks, and values beyond 64 bits.
  auto [end, ec] = std::from_chars(first, last, magnitude, base);
  if (ec != std::errc() || end != last)
    return false;
  if (negative) {
    // The negative side reaches one further than the positive: 9223372036854775808 is valid only
    // with a minus.
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      return false;
    }
    // Negating while unsigned avoids signed overflow for the lowest value.
    out = static_cast<std::int64_t>(0 - magnitude);
    return true;
  }
  if (base == 16) {  // hexadecimal covers the full 64 bits, as two's complement
    // Sixteen F digits after "$" therefore give -1.
    out = static_cast<std::int64_t>(magnitude);
    return true;
  }
  if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return false;
  out = static_cast<std::int64_t>(magnitude);
  return true;
}

}  // namespace

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i]))
      return false;
  }
  return true;
}

std::string UpperCase(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = AsciiUpper(c);
  return out;
}

std::string LowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = AsciiLower(c);
  return out;
}

std::string CutUtf8(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes)
    return std::string(s);
  // Back off over continuation bytes to the lead byte of the sequence that
  // the cut would split; at most three of them belong to one character.
  std::size_t end = max_bytes;
  std::size_t steps = 0;
  while (end > 0 && steps < 3 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) {
    --end;
    ++steps;
  }
  if ((static_cast<unsigned char>(s[end]) & 0xC0) == 0x80)
    end = max_bytes;  // no UTF-8 around the cut: bytes as they are
  return std::string(s.substr(0, end));
}

std::string Trim(std::string_view s) {
  std::size_t first = 0;
  std::size_t last = s.size();
  while (first < last && IsTrimmed(s[first]))
    ++first;
  while (last > first && IsTrimmed(s[last - 1]))
    --last;
  return std::string(s.substr(first, last - first));
}

std::string IntToStr(std::int64_t v) {
  return std::to_string(v);
}

std::int32_t StrToIntDef(std::string_view s, std::int32_t def) {
  std::int64_t v = 0;
  if (!TryParseInt64(s, v))
    return def;
  // The range is checked on the 64-bit value, so "$FFFFFFFF" is 4294967295 here and yields def,
  // not -1.
  if (v < std::numeric_limits<std::int32_t>::min() ||
      v > std::numeric_limits<std::int32_t>::max()) {
    return def;
  }
  return static_cast<std::int32_t>(v);
}

std::int64_t StrToInt64Def(std::string_view s, std::int64_t def) {
  std::int64_t v = 0;
  return TryParseInt64(s, v) ? v : def;
}

// Leaves `out` untouched unless the whole text converts. Checking the syntax first keeps out words
// such as "inf" and "nan", which from_chars would accept.
bool TryStrToFloat(std::string_view s, double& out) {
  const std::string text = Trim(s);
  // Plain decimal syntax only: [sign] digits [. digits] [E [sign] digits].
  std::size_t i = 0;
  const std::size_t n = text.size();
  if (i < n && (text[i] == '+' || text[i] == '-'))
    ++i;
  // from_chars takes no leading "+", so conversion starts after the sign, which is applied at the
  // end.
  const std::size_t mantissa_start = i;
  std::size_t digit_count = 0;
  while (i < n && IsDigit(text[i]))
    ++i, ++digit_count;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && IsDigit(text[i]))
      ++i, ++digit_count;
  }
  // Digits on both sides of the point count together: "5." and ".5" pass, "." does not.
  if (digit_count == 0)
    return false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-'))
      ++i;
    const std::size_t exponent_start = i;
    while (i < n && IsDigit(text[i]))
      ++i;
    if (i == exponent_start)
      return false;
  }
  if (i != n)
    return false;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data() + mantissa_start, text.data() + n, value);
  // Well-formed text can still fail here when the value is out of range, as "1e999" is.
  if (ec != std::errc() || end != text.data() + n)
    return false;
  out = text[0] == '-' ? -value : value;
  return true;
}

std::string FloatToStr(double v) {
  return FloatToGeneral(v, 15);
}

std::vector<std::string> SplitString(std::string_view s, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The extra turn at i == s.size() closes the last part, so "a,,b" gives "a", "" and "b", and an
  // empty text gives one empty part.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == separator) {
      parts.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool StartsText(std::string_view prefix, std::string_view s) {
  // The length test comes first so that a shorter text fails; an empty prefix matches any text.
  return s.size() >= prefix.size() && SameText(prefix, s.substr(0, prefix.size()));
}

}  // namespace qoro
