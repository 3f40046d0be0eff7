// Small text helpers with the runtime's fixed conventions: comparisons
// without case use ASCII rules; numbers use "." as decimal separator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qoro {

bool SameText(std::string_view a, std::string_view b);
std::string UpperCase(std::string_view s);
std::string LowerCase(std::string_view s);
std::string Trim(std::string_view s);
std::string IntToStr(std::int64_t v);
// Decimal integer; `def` when the text is not one.
std::int32_t StrToIntDef(std::string_view s, std::int32_t def);
std::int64_t StrToInt64Def(std::string_view s, std::int64_t def);
bool TryStrToFloat(std::string_view s, double& out);
// Shortest decimal form with up to 15 significant digits, "E" exponent for
// very large or small values (the runtime's FloatToStr).
std::string FloatToStr(double v);
// Splits at every `separator`; keeps empty parts.
std::vector<std::string> SplitString(std::string_view s, char separator);
bool StartsText(std::string_view prefix, std::string_view s);
// The first `max_bytes` bytes of `s`, or fewer: never ending inside a UTF-8
// sequence (a cut sequence is left out whole), so that valid UTF-8 stays
// valid. Bytes that are no UTF-8 are counted as they are.
std::string CutUtf8(std::string_view s, std::size_t max_bytes);

}  // namespace qoro
