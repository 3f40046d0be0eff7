// Positional text formatting with the runtime's directives: "%s", "%d",
// "%x", "%f", "%g", "%e", "%n", "%m", "%u", "%p", each optionally written
// "%<index>:<width>.<precision><type>" (for example "%0:s", "%3:10d"). A "-"
// before the width left-aligns. "%%" is a literal percent sign. Numbers are
// always written with "." as decimal separator and "," for thousands ("%n").
//
// A directive that does not match its argument's type, or that names a
// missing argument, raises EConvertError ("Format '%s' invalid or
// incompatible with argument").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace qoro {

// One formatting argument (the runtime's "array of const" element).
using TFormatArg = std::variant<std::int64_t, double, std::string, const void*>;
using TFormatArgs = std::vector<TFormatArg>;

// Expands `format` with `args`. Thread-safe.
std::string Format(std::string_view format, const TFormatArgs& args);

inline TFormatArg ToFormatArg(const std::string& s) { return s; }
inline TFormatArg ToFormatArg(std::string_view s) { return std::string(s); }
inline TFormatArg ToFormatArg(const char* s) { return std::string(s ? s : ""); }
inline TFormatArg ToFormatArg(double d) { return d; }
inline TFormatArg ToFormatArg(float d) { return static_cast<double>(d); }
inline TFormatArg ToFormatArg(const void* p) { return p; }
template <class I>
  requires std::is_integral_v<I>
TFormatArg ToFormatArg(I i) {
  return static_cast<std::int64_t>(i);
}


// Convenience: FormatV("...%d...%s", x, "text").
template <class... A>
std::string FormatV(std::string_view format, const A&... args) {
  TFormatArgs list;
  list.reserve(sizeof...(A));
  (list.push_back(ToFormatArg(args)), ...);
  return Format(format, list);
}

}  // namespace qoro
