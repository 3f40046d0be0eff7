#include "rpc/xml_tokenizer.h"

#include <algorithm>

#include "runtime/exceptions.h"

namespace qoro {

namespace {

bool IsBlank(char c) {
  return static_cast<unsigned char>(c) < '!';
}

bool IsLetter(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Bytes of multi-byte UTF-8 sequences count as letters so that names in
  // any script survive.
  return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u >= 0x80;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsNameStart(char c) {
  return IsLetter(c) || c == '_';
}

bool IsNameChar(char c) {
  return IsLetter(c) || IsDigit(c) || c == '-' || c == '.' || c == ':' || c == '_';
}

bool StartsAt(const std::string& s, std::size_t pos, std::string_view prefix) {
  return s.size() >= pos + prefix.size() && s.compare(pos, prefix.size(), prefix) == 0;
}

// Appends s[from, to) to `out`, leaving out control bytes other than tab.
void AppendFiltered(std::string& out, const std::string& s, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    const auto u = static_cast<unsigned char>(s[i]);
    if (u >= ' ' || u == '\t')
      out.push_back(s[i]);
  }
}

// Number of leading blanks of `s`.
std::size_t LeadingBlanks(const std::string& s) {
  std::size_t n = 0;
  while (n < s.size() && s[n] == ' ')
    ++n;
  return n;
}

}  // namespace

void TXMLParser::Restart(std::vector<std::string> lines) {
  FLines = std::move(lines);
  FHasInput = true;
  FLine = 0;
  FCol = 0;
  FInTag = false;
  FToken.clear();
  FKind = TTokenKind::tkNone;
}

void TXMLParser::Reset() {
  FLines.clear();
  FHasInput = false;
  FLine = 0;
  FCol = 0;
  FInTag = false;
  FToken.clear();
  FKind = TTokenKind::tkNone;
}

int TXMLParser::LineNumber() const {
  if (FLines.empty())
    return 0;
  return static_cast<int>(std::min(FLine, FLines.size() - 1));
}

const std::string& TXMLParser::CurrentLine() const {
  static const std::string kEmpty;
  if (FLines.empty())
    return kEmpty;
  return FLines[static_cast<std::size_t>(LineNumber())];
}

bool TXMLParser::SkipBlanks() {
  while (FLine < FLines.size()) {
    const std::string& s = FLines[FLine];
    while (FCol < s.size() && IsBlank(s[FCol]))
      ++FCol;
    if (FCol < s.size())
      return true;
    ++FLine;
    FCol = 0;
  }
  return false;
}

void TXMLParser::SetToken(TTokenKind kind, std::size_t length) {
  FToken.assign(FLines[FLine], FCol, length);
  FKind = kind;
  FCol += length;
}

void TXMLParser::ReadSpanning(TTokenKind kind, const std::string& terminator,
                              bool include_terminator, std::size_t skip_prefix,
                              std::size_t cdata_column) {
  FToken.clear();
  FKind = kind;
  std::size_t start = FCol;
  // The terminator is searched for only after the opening marker, so that
  // "<!-->" does not close itself.
  std::size_t search_from = FCol + skip_prefix;
  for (;;) {
    const std::string& s = FLines[FLine];
    const std::size_t pos = s.find(terminator, std::max(search_from, start));
    if (pos != std::string::npos) {
      const std::size_t end = include_terminator ? pos + terminator.size() : pos;
      AppendFiltered(FToken, s, start, end);
      FCol = end;
      return;
    }
    AppendFiltered(FToken, s, start, s.size());
    if (FLine + 1 >= FLines.size()) {
      // Unterminated: the token runs to the end of input.
      FLine = FLines.size();
      FCol = 0;
      return;
    }
    ++FLine;
    FToken += "\r\n";
    const std::string& next = FLines[FLine];
    start = 0;
    if (cdata_column != std::string::npos && LeadingBlanks(next) >= cdata_column) {
      start = cdata_column;
    }
    search_from = 0;
  }
}

void TXMLParser::ReadTagToken() {
  const std::string& s = FLines[FLine];
  const char c = s[FCol];
  switch (c) {
    case '>':
      FInTag = false;
      SetToken(TTokenKind::tkTagEnd, 1);
      return;
    case '=':
      SetToken(TTokenKind::tkEquals, 1);
      return;
    case '"':
    case '\'':
      ReadSpanning(TTokenKind::tkValue, std::string(1, c), true, 1, std::string::npos);
      return;
    default:
      break;
  }
  if (c == '/' && StartsAt(s, FCol, "/>")) {
    FInTag = false;
    SetToken(TTokenKind::tkEmptyTagEnd, 2);
    return;
  }
  if (c == '?' && StartsAt(s, FCol, "?>")) {
    FInTag = false;
    SetToken(TTokenKind::tkDeclEnd, 2);
    return;
  }
  if (IsNameStart(c) || IsDigit(c)) {
    std::size_t end = FCol + 1;
    while (end < s.size() && IsNameChar(s[end]))
      ++end;
    SetToken(IsDigit(c) ? TTokenKind::tkValue : TTokenKind::tkName, end - FCol);
    return;
  }
  SetToken(TTokenKind::tkSymbol, 1);
}

const std::string& TXMLParser::NextToken() {
  if (!FHasInput)
    RaiseError("Strings cannot be nil", 0, llError);
  if (!SkipBlanks()) {
    FToken.assign(1, cXMLEndOfInput);
    FKind = TTokenKind::tkEOF;
    return FToken;
  }
  const std::string& s = FLines[FLine];
  if (s[FCol] == '<') {
    if (StartsAt(s, FCol, "<![CDATA[")) {
      FInTag = false;
      ReadSpanning(TTokenKind::tkCData, "]]>", true, 9, FCol);
    } else if (StartsAt(s, FCol, "<!--")) {
      FInTag = false;
      ReadSpanning(TTokenKind::tkComment, "-->", true, 4, std::string::npos);
    } else if (StartsAt(s, FCol, "</")) {
      FInTag = true;
      SetToken(TTokenKind::tkEndTagStart, 2);
    } else if (StartsAt(s, FCol, "<?")) {
      FInTag = true;
      SetToken(TTokenKind::tkDeclStart, 2);
    } else {
      FInTag = true;
      SetToken(TTokenKind::tkTagStart, 1);
    }
  } else if (!FInTag) {
    ReadSpanning(TTokenKind::tkText, "<", false, 0, std::string::npos);
  } else {
    ReadTagToken();
  }
  return FToken;
}

std::vector<std::string> SplitXMLLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (c != '\r' && c != '\n')
      continue;
    lines.emplace_back(text, start, i - start);
    if (c == '\r' && i + 1 < n && text[i + 1] == '\n')
      ++i;
    start = i + 1;
  }
  if (start < n)
    lines.emplace_back(text, start, n - start);
  return lines;
}

}  // namespace qoro
