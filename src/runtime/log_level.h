// Log levels, ordered from the most verbose to none.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qoro {

enum TLogLevel : std::uint8_t {
  llAll = 0,
  llTrace = 1,
  llDebug = 2,
  llInfo = 3,
  llWarn = 4,
  llError = 5,
  llFatal = 6,
  llOff = 7,
};

// Display names, always five characters (padded with blanks).
inline constexpr std::array<std::string_view, 8> cLogLevelNames = {
    "ALL  ", "TRACE", "DEBUG", "INFO ", "WARN ", "ERROR", "FATAL", "OFF  "};

}  // namespace qoro
