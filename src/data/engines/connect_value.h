// One value of a SOCI connect string of the "key=value key=value" form that
// the mysql and postgresql backends read: between single quotes, with quotes
// and backslashes escaped by a backslash, so that a password or a database
// name can hold blanks, quotes or "=" without changing what the string says.
#pragma once

#include <string>

namespace qoro {

inline std::string QuotedConnectValue(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\')
      out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace qoro
