#include "data/sql_parameters.h"

#include <cctype>
#include <unordered_map>

#include "runtime/strings.h"

namespace qoro {
namespace {

bool NameStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool NameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Copies a quoted part starting at sql[i] (the opening quote) to `out`;
// returns the index after it. A doubled quote stays inside.
std::size_t CopyQuoted(const std::string& sql, std::size_t i, std::string& out) {
  const char quote = sql[i];
  std::size_t j = i + 1;
  while (j < sql.size()) {
    if (sql[j] == quote) {
      if (j + 1 < sql.size() && sql[j + 1] == quote) {
        j += 2;
        continue;
      }
      ++j;
      break;
    }
    ++j;
  }
  out.append(sql, i, j - i);
  return j;
}

// Copies `sql` to `out`, except that each ":Name" parameter outside quotes
// and comments is replaced by what `replace(name)` returns.
template <class TReplace>
void RewriteSQLParameters(const std::string& sql, std::string& out, TReplace replace) {
  out.reserve(out.size() + sql.size());
  std::size_t i = 0;
  while (i < sql.size()) {
    char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      i = CopyQuoted(sql, i, out);
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      std::size_t end = sql.find('\n', i);
      end = end == std::string::npos ? sql.size() : end;
      out.append(sql, i, end - i);
      i = end;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      std::size_t end = sql.find("*/", i + 2);
      end = end == std::string::npos ? sql.size() : end + 2;
      out.append(sql, i, end - i);
      i = end;
    } else if (c == ':' && i + 1 < sql.size() && (sql[i + 1] == ':' || sql[i + 1] == '=')) {
      out.append(sql, i, 2);
      i += 2;
    } else if (c == ':' && i + 1 < sql.size() && NameStart(sql[i + 1])) {
      std::size_t j = i + 1;
      while (j < sql.size() && NameChar(sql[j]))
        ++j;
      out += replace(sql.substr(i + 1, j - i - 1));
      i = j;
    } else {
      out += c;
      ++i;
    }
  }
}

}  // namespace

TSQLParameterScan ScanSQLParameters(const std::string& sql, const std::string& prefix,
                                    const std::vector<bool>* literal_null) {
  TSQLParameterScan scan;
  // Most statements have a few names, looked up one by one; those that bind
  // a list (a multi-row insert) have hundreds, looked up in a map made once
  // there are more than cLinearNames.
  constexpr std::size_t cLinearNames = 16;
  std::unordered_map<std::string, int> index_of;  // upper-cased name -> index in Names
  auto find_name = [&](const std::string& name) {
    if (index_of.empty()) {
      for (std::size_t n = 0; n < scan.Names.size(); ++n) {
        if (SameText(scan.Names[n], name))
          return static_cast<int>(n);
      }
      return -1;
    }
    const auto found = index_of.find(UpperCase(name));
    return found == index_of.end() ? -1 : found->second;
  };
  auto add_name = [&](const std::string& name) {
    scan.Names.push_back(name);
    if (!index_of.empty()) {
      index_of.emplace(UpperCase(name), static_cast<int>(scan.Names.size() - 1));
    } else if (scan.Names.size() > cLinearNames) {
      for (std::size_t n = 0; n < scan.Names.size(); ++n)
        index_of.emplace(UpperCase(scan.Names[n]), static_cast<int>(n));
    }
    return static_cast<int>(scan.Names.size() - 1);
  };
  RewriteSQLParameters(sql, scan.Rewritten, [&](const std::string& name) {
    int index = find_name(name);
    if (index < 0)
      index = add_name(name);
    const std::size_t occurrence = scan.Occurrences.size();
    scan.Occurrences.push_back(index);
    if (literal_null && index < static_cast<int>(literal_null->size()) && (*literal_null)[index])
      return std::string("NULL");
    return ":" + prefix + std::to_string(occurrence);
  });
  return scan;
}

std::string InlineSQLParameter(const std::string& sql, const std::string& name,
                               const std::string& literal) {
  std::string out;
  RewriteSQLParameters(sql, out, [&](const std::string& found) {
    return SameText(found, name) ? literal : ":" + found;
  });
  return out;
}

std::string UnquotedSqlName(std::string name) {
  if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'' || name.front() == '`') &&
      name.back() == name.front())
    return name.substr(1, name.size() - 2);
  return name;
}

}  // namespace qoro
