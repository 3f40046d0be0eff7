// The value that crosses the driver layer: a parameter bound to a statement
// or a field read from a result row. It stands in for the driver pack's
// variant and holds nothing, an integer, a floating-point number, a text or
// a date-time.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "runtime/date_time.h"

namespace qoro {

// A date-time as a value of its own, so that it stays apart from a plain
// double inside TDBValue.
struct TDBDateTime {
  TDateTime Value = 0;
  bool operator==(const TDBDateTime&) const = default;
};

// std::monostate is SQL NULL.
using TDBValue = std::variant<std::monostate, std::int64_t, double, std::string, TDBDateTime>;

inline bool DBValueIsNull(const TDBValue& v) {
  return std::holds_alternative<std::monostate>(v);
}

// Conversions with the runtime's conventions ("." as decimal separator).
// NULL reads as "" / 0 / 0.0. A text that is not a number raises
// EConvertError ("'%s' is not a valid integer value" / "... floating point
// value"); a text date-time must be "yyyy-mm-dd[ T]hh:nn:ss[.zzz]" (an
// optional trailing "Z" is accepted) or "yyyy-mm-dd", else EConvertError.
std::string DBValueToString(const TDBValue& v);
std::int64_t DBValueToInt64(const TDBValue& v);
double DBValueToDouble(const TDBValue& v);
TDateTime DBValueToDateTime(const TDBValue& v);

// "yyyy-mm-dd hh:nn:ss.zzz": how date-times are written as text (and bound to
// engines that keep them as text, such as SQLite).
std::string DBDateTimeToText(TDateTime dt);

}  // namespace qoro
