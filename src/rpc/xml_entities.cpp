#include "rpc/xml_entities.h"

#include <array>

namespace qoro {

std::string SystemXML_EnQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string DeQuote(std::string_view text) {
  struct TEntity {
    std::string_view Name;  // after the ampersand
    char Replacement;
  };
  static constexpr std::array<TEntity, 5> kEntities = {{
      {"amp;", '&'},
      {"lt;", '<'},
      {"gt;", '>'},
      {"apos;", '\''},
      {"quot;", '"'},
  }};
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '&') {
      const std::string_view rest = text.substr(i + 1);
      bool replaced = false;
      for (const TEntity& entity : kEntities) {
        if (rest.substr(0, entity.Name.size()) == entity.Name) {
          out.push_back(entity.Replacement);
          i += 1 + entity.Name.size();
          replaced = true;
          break;
        }
      }
      if (replaced)
        continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

std::size_t GetUnicodeHeaderLength(std::string_view text) {
  auto starts = [&](std::string_view mark) { return text.substr(0, mark.size()) == mark; };
  using namespace std::string_view_literals;
  if (starts("\xEF\xBB\xBF"sv))
    return 3;
  if (starts("\xFF\xFE\x00\x00"sv) || starts("\x00\x00\xFE\xFF"sv))
    return 4;
  if (starts("\xFF\xFE"sv) || starts("\xFE\xFF"sv))
    return 2;
  return 0;
}

}  // namespace qoro
