/*
 * A single left-to-right scan copies plain text and replaces each directive with its converted
 * argument. Format builds a short-lived TDirectiveParser whose Run loop hands each "%" to
 * Directive, which reads index, alignment, width and precision, then lets Convert choose the
 * conversion by type letter. Two cursors carry the state: FPos in the format text and FNextArg in
 * the arguments. A mismatch throws from wherever it is found, so no partial text is returned.
 */
#include "runtime/format.h"

#include <cstdio>

#include "runtime/exceptions.h"
#include "runtime/float_text.h"

namespace qoro {
namespace {

// Precision beyond what a double can carry only adds zeros.
constexpr int cMaxFloatPrecision = 18;

[[noreturn]] void InvalidFormat(std::string_view format) {
  throw EConvertError("Format '" + std::string(format) + "' invalid or incompatible with argument");
}

// One "%[index:][-][width][.precision]type" directive being expanded.
class TDirectiveParser {
 public:
  TDirectiveParser(std::string_view format, const TFormatArgs& args)
      : FFormat(format), FArgs(args) {}

  std::string Run() {
    std::string out;
    out.reserve(FFormat.size() + 16);
    while (FPos < FFormat.size()) {
      const char c = FFormat[FPos];
      if (c != '%') {
        out.push_back(c);
        ++FPos;
        continue;
      }
      ++FPos;
      if (FPos < FFormat.size() && FFormat[FPos] == '%') {
        out.push_back('%');
        ++FPos;
        continue;
      }
      out += Directive();
    }
    return out;
  }

 private:
  // Returns NUL at the end of the text, so callers can test for a character without checking the
  // length first.
  char Peek() const { return FPos < FFormat.size() ? FFormat[FPos] : '\0'; }

  const TFormatArg& Arg(int index) const {
    if (index < 0 || index >= static_cast<int>(FArgs.size()))
      InvalidFormat(FFormat);
    return FArgs[index];
  }

  // A decimal number or "*" (the next argument, which must be an integer);
  // -1 when neither is present.
  int Number() {
    if (Peek() == '*') {
      ++FPos;
      // The star takes its argument before the value does: "%*d" with {5, 42} reads width 5, then
      // formats 42 as "   42".
      const auto* v = std::get_if<std::int64_t>(&Arg(FNextArg++));
      if (v == nullptr)
        InvalidFormat(FFormat);
      return static_cast<int>(*v);
    }
    if (Peek() < '0' || Peek() > '9')
      return -1;
    long n = 0;
    while (Peek() >= '0' && Peek() <= '9') {
      n = n * 10 + (FFormat[FPos++] - '0');
      // Checking after each digit stops the number long before it could overflow.
      if (n > 1000000)
        InvalidFormat(FFormat);
    }
    return static_cast<int>(n);
  }

  std::string Directive() {
    // The first number may be an index or a width, and only a following ":" tells which: "%3:10d"
    // is argument 3 in width 10, "%10d" is just a width.
    int width = Number();
    if (Peek() == ':') {
      ++FPos;
      // Later directives continue from the index set here, so "%1:s %s" prints arguments 1 and 2.
      // A missing index, as in "%:s", means 0.
      FNextArg = width < 0 ? 0 : width;
      width = -1;
    }
    bool left_align = false;
    if (Peek() == '-') {
      left_align = true;
      ++FPos;
    }
    if (width < 0)
      width = Number();
    // -1 means no precision was given, so that each conversion can use its own default; a bare "."
    // means 0.
    int precision = -1;
    if (Peek() == '.') {
      ++FPos;
      precision = Number();
      if (precision < 0)
        precision = 0;
    }
    const char type = Peek();
    if (type == '\0')
      InvalidFormat(FFormat);
    ++FPos;
    std::string text = Convert(type, Arg(FNextArg++), precision);
    // Width only pads and never cuts: a longer text is kept whole.
    if (width > static_cast<int>(text.size())) {
      const std::string pad(width - text.size(), ' ');
      text = left_align ? text + pad : pad + text;
    }
    return text;
  }

  std::string Convert(char type, const TFormatArg& arg, int precision) const {
    switch (type | 0x20) {  // directive letters are read without case
      case 'd':
        return Integer(arg, precision, false);
      case 'u':
        return Integer(arg, precision, true);
      case 'x':
        return Hex(arg, precision);
      case 's': {
        const auto* s = std::get_if<std::string>(&arg);
        if (s == nullptr)
          InvalidFormat(FFormat);
        // For text, precision is a maximum length in bytes: "%.3s" of "abcdef" is "abc".
        if (precision >= 0 && precision < static_cast<int>(s->size()))
          return s->substr(0, precision);
        return *s;
      }
      case 'p': {
        const auto* p = std::get_if<const void*>(&arg);
        if (p == nullptr)
          InvalidFormat(FFormat);
        char buf[32];
        // Two hex digits per byte give the full pointer width, with leading zeros.
        std::snprintf(buf, sizeof buf, "%0*llX", static_cast<int>(2 * sizeof(void*)),
                      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(*p)));
        return buf;
      }
      case 'e':
        return FloatToExponent(Float(arg), Precision(precision, 15));
      case 'f':
        return FloatToFixed(Float(arg), Precision(precision, 2), false);
      case 'g':
        return FloatToGeneral(Float(arg), Precision(precision, 15));
      case 'n':
        return FloatToFixed(Float(arg), Precision(precision, 2), true);
      case 'm': {
        // Currency: "$" before the amount, negative amounts in parentheses.
        const double v = Float(arg);
        const std::string amount = FloatToFixed(v < 0 ? -v : v, Precision(precision, 2), true);
        return v < 0 ? "($" + amount + ")" : "$" + amount;
      }
      default:
        InvalidFormat(FFormat);
    }
  }

  static int Precision(int given, int def) {
    if (given < 0)
      return def;
    return given > cMaxFloatPrecision ? cMaxFloatPrecision : given;
  }

  // Integers are not converted: "%f" with the argument 42 raises, while 42.0 is accepted.
  double Float(const TFormatArg& arg) const {
    const auto* d = std::get_if<double>(&arg);
    if (d == nullptr)
      InvalidFormat(FFormat);
    return *d;
  }

  std::string Integer(const TFormatArg& arg, int precision, bool as_unsigned) const {
    const auto* i = std::get_if<std::int64_t>(&arg);
    if (i == nullptr)
      InvalidFormat(FFormat);
    const bool negative = !as_unsigned && *i < 0;
    std::uint64_t magnitude = static_cast<std::uint64_t>(*i);
    // Negating as unsigned also works for the lowest 64-bit value, whose positive counterpart does
    // not fit in int64_t.
    if (negative)
      magnitude = 0 - magnitude;
    std::string digits = std::to_string(magnitude);
    // Precision is a minimum digit count and excludes the sign, so "%.5d" of -42 is "-00042".
    if (precision > static_cast<int>(digits.size()))
      digits.insert(0, precision - digits.size(), '0');
    return negative ? "-" + digits : digits;
  }

  std::string Hex(const TFormatArg& arg, int precision) const {
    const auto* i = std::get_if<std::int64_t>(&arg);
    if (i == nullptr)
      InvalidFormat(FFormat);
    char buf[32];
    // Negative values show their 64-bit two's complement form: -1 gives sixteen F's, whatever the
    // argument's original integer type.
    std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(*i));
    std::string digits = buf;
    if (precision > static_cast<int>(digits.size()))
      digits.insert(0, precision - digits.size(), '0');
    return digits;
  }

  // The parser owns neither the format text nor the arguments, so both must outlive it.
  std::string_view FFormat;
  const TFormatArgs& FArgs;
  std::size_t FPos = 0;
  int FNextArg = 0;
};

}  // namespace

std::string Format(std::string_view format, const TFormatArgs& args) {
  return TDirectiveParser(format, args).Run();
}

}  // namespace qoro
