/*
 * Escapes control characters so that a text stays on one line, and cuts session identifiers down
 * to a short stub.
 */
#include "runtime/log_text.h"

namespace qoro {

std::string EscapeLogText(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // As an unsigned value, a byte from 128 up passes the printable test instead of counting as
    // negative.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 32 && byte != 127) {
      out.push_back(c);
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      // High digit first: byte 27 becomes "\x1B".
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    }
  }
  return out;
}

std::string MaskSessionID(std::string_view session_id) {
  constexpr std::size_t kShown = 4;
  constexpr std::size_t kShortest = 9;
  if (session_id.empty())
    return std::string();
  if (session_id.size() < kShortest)
    return "****";
  return EscapeLogText(session_id.substr(0, kShown)) + "****";
}

}  // namespace qoro
