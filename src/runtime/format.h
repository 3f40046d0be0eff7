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

// One formatting argument (the runtime's "array of const" element): an
// integer, a float, a text or a pointer. Built implicitly from any of
// them, so argument lists read naturally: {"name", 42, 1.5}. Text literals
// become texts (not pointers); enumerations and bool become integers.
class TFormatArg : public std::variant<std::int64_t, double, std::string, const void*> {
 public:
  using TBase = std::variant<std::int64_t, double, std::string, const void*>;

  TFormatArg(const std::string& s) : TBase(s) {}
  TFormatArg(std::string&& s) : TBase(std::move(s)) {}
  TFormatArg(std::string_view s) : TBase(std::string(s)) {}
  TFormatArg(const char* s) : TBase(std::string(s ? s : "")) {}
  TFormatArg(double d) : TBase(d) {}
  TFormatArg(float d) : TBase(static_cast<double>(d)) {}
  TFormatArg(const void* p) : TBase(p) {}
  template <class I>
  requires std::is_integral_v<I> TFormatArg(I i) : TBase(static_cast<std::int64_t>(i)) {}
  template <class E>
  requires std::is_enum_v<E> TFormatArg(E e) : TBase(static_cast<std::int64_t>(e)) {}
};
using TFormatArgs = std::vector<TFormatArg>;

// Expands `format` with `args`. Thread-safe.
std::string Format(std::string_view format, const TFormatArgs& args);

template <class T>
TFormatArg ToFormatArg(const T& value) {
  return TFormatArg(value);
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
