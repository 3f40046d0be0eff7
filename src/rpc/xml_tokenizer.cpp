/*
 * Splits XML text into tokens on demand, reading a view of the caller's text and copying only the
 * current token. NextToken skips blanks and then chooses by the next character and by FInTag,
 * which separates markup from content: the start of a tag or declaration sets it, the closing
 * punctuation clears it. ReadTagToken handles the inside of a tag, ReadSpanning the tokens that
 * run to a terminator, and SetToken those of known length. FBlankStart and FTokenStart frame the
 * blanks before a token, and FPos stands behind it.
 */
#include "rpc/xml_tokenizer.h"

#include <algorithm>

#include "runtime/exceptions.h"

namespace qoro {

namespace {

bool IsBlank(char c) {
  // Control bytes count as blanks too. Without the cast, bytes from 0x80 up would be negative
  // where char is signed and would be taken for blanks.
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

bool StartsAt(std::string_view s, std::size_t pos, std::string_view prefix) {
  // The size test comes first because compare throws when pos lies beyond the end.
  return s.size() >= pos + prefix.size() && s.compare(pos, prefix.size(), prefix) == 0;
}

bool IsLineBreak(char c) {
  return c == '\r' || c == '\n';
}

[[noreturn]] void RaiseControlByte(unsigned char byte) {
  static constexpr char cHex[] = "0123456789ABCDEF";
  std::string text = "Control character 0x";
  // The high half of the byte, then the low half: 0x0B gives "0" and "B".
  text += cHex[byte >> 4];
  text += cHex[byte & 0x0F];
  throw EXMLTokenError(text + " is not allowed in XML");
}

}  // namespace

void TXMLParser::Restart(std::string_view text) {
  FText = text;
  // Kept apart from the text itself, because an empty text is valid input while a missing one
  // makes NextToken raise.
  FHasInput = true;
  FPos = 0;
  FTokenStart = 0;
  FBlankStart = 0;
  FInTag = false;
  FToken.clear();
  FKind = TTokenKind::tkNone;
}

void TXMLParser::Reset() {
  FText = std::string_view();
  FHasInput = false;
  FPos = 0;
  FTokenStart = 0;
  FBlankStart = 0;
  FInTag = false;
  FToken.clear();
  FKind = TTokenKind::tkNone;
}

int TXMLParser::TokenLine() const {
  const std::size_t end = std::min(FTokenStart, FText.size());
  int line = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (FText[i] == '\n' || (FText[i] == '\r' && (i + 1 >= FText.size() || FText[i + 1] != '\n')))
      ++line;
  }
  return line;
}

int TXMLParser::TokenColumn() const {
  const std::size_t end = std::min(FTokenStart, FText.size());
  std::size_t line_start = end;
  while (line_start > 0 && !IsLineBreak(FText[line_start - 1]))
    --line_start;
  // Counted in bytes, so a character of two UTF-8 bytes moves the column by two.
  return static_cast<int>(end - line_start);
}

std::string_view TXMLParser::BlanksBefore() const {
  if (FBlankStart >= FTokenStart || FTokenStart > FText.size())
    return std::string_view();
  return FText.substr(FBlankStart, FTokenStart - FBlankStart);
}

std::string TXMLParser::BlanksAsContent(std::string_view blanks) {
  std::string content;
  content.reserve(blanks.size());
  for (std::size_t i = 0; i < blanks.size(); ++i) {
    const char c = blanks[i];
    if (c == '\r') {
      if (i + 1 < blanks.size() && blanks[i + 1] == '\n')
        ++i;
      content.push_back('\n');
      continue;
    }
    const auto u = static_cast<unsigned char>(c);
    // SkipBlanks passes over control bytes silently; they are rejected here, once the blanks are
    // wanted as content.
    if (u < ' ' && c != '\t' && c != '\n')
      RaiseControlByte(u);
    content.push_back(c);
  }
  return content;
}

bool TXMLParser::SkipBlanks() {
  while (FPos < FText.size() && IsBlank(FText[FPos]))
    ++FPos;
  return FPos < FText.size();
}

// Callers have made sure that `length` bytes remain, since FPos moves on by the full length.
void TXMLParser::SetToken(TTokenKind kind, std::size_t length) {
  FTokenStart = FPos;
  FToken.assign(FText.substr(FPos, length));
  FKind = kind;
  FPos += length;
}

// Reads from FPos to the terminator, with each CR LF or lone CR turned into LF. For a quoted value
// skip_prefix is 1, otherwise the opening quote would be found as its own terminator.
void TXMLParser::ReadSpanning(TTokenKind kind, std::string_view terminator, bool include_terminator,
                              std::size_t skip_prefix) {
  FToken.clear();
  FKind = kind;
  const std::size_t start = FPos;
  FTokenStart = start;
  // The terminator is searched for only after the opening marker, so that
  // "<!-->" does not close itself.
  const std::size_t found = FText.find(terminator, std::min(FPos + skip_prefix, FText.size()));
  std::size_t end = FText.size();  // unterminated: the token runs to the end of input
  if (found != std::string_view::npos)
    end = include_terminator ? found + terminator.size() : found;
  FToken.reserve(end - start);
  std::size_t i = start;
  while (i < end) {
    const char c = FText[i];
    if (IsLineBreak(c)) {
      i += (c == '\r' && i + 1 < end && FText[i + 1] == '\n') ? 2 : 1;
      FToken.push_back('\n');
      continue;
    }
    const auto u = static_cast<unsigned char>(c);
    if (u < ' ' && c != '\t') {
      // Both positions move to the offending byte before raising, so that TokenLine and
      // TokenColumn point at it.
      FTokenStart = i;
      FPos = i;
      RaiseControlByte(u);
    }
    FToken.push_back(c);
    ++i;
  }
  FPos = end;
}

void TXMLParser::ReadTagToken() {
  const std::string_view s = FText;
  const char c = s[FPos];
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
      // The opening quote itself serves as the terminator, so a value in double quotes may hold an
      // apostrophe. The token keeps both quotes.
      ReadSpanning(TTokenKind::tkValue, s.substr(FPos, 1), true, 1);
      return;
    default:
      break;
  }
  if (c == '/' && StartsAt(s, FPos, "/>")) {
    FInTag = false;
    SetToken(TTokenKind::tkEmptyTagEnd, 2);
    return;
  }
  if (c == '?' && StartsAt(s, FPos, "?>")) {
    FInTag = false;
    SetToken(TTokenKind::tkDeclEnd, 2);
    return;
  }
  if (IsNameStart(c) || IsDigit(c)) {
    std::size_t end = FPos + 1;
    while (end < s.size() && IsNameChar(s[end]))
      ++end;
    // An unquoted run that starts with a digit is a value, so in width=12 the 12 is one token.
    SetToken(IsDigit(c) ? TTokenKind::tkValue : TTokenKind::tkName, end - FPos);
    return;
  }
  // Taking one byte for anything else ensures that each call moves forward.
  SetToken(TTokenKind::tkSymbol, 1);
}

// The reference returned is to FToken, which the next call overwrites.
const std::string& TXMLParser::NextToken() {
  if (!FHasInput)
    RaiseError("Strings cannot be nil", 0, llError);
  FBlankStart = FPos;
  // FPos stays at the end, so further calls give the end-of-input token again.
  if (!SkipBlanks()) {
    FTokenStart = FPos;
    FToken.assign(1, cXMLEndOfInput);
    FKind = TTokenKind::tkEOF;
    return FToken;
  }
  const std::string_view s = FText;
  if (s[FPos] == '<') {
    // The longer markers are tested before the plain "<", which would otherwise take "<!--" as the
    // start of a tag.
    if (StartsAt(s, FPos, "<![CDATA[")) {
      FInTag = false;
      ReadSpanning(TTokenKind::tkCData, "]]>", true, 9);
    } else if (StartsAt(s, FPos, "<!--")) {
      FInTag = false;
      ReadSpanning(TTokenKind::tkComment, "-->", true, 4);
    } else if (StartsAt(s, FPos, "</")) {
      FInTag = true;
      SetToken(TTokenKind::tkEndTagStart, 2);
    } else if (StartsAt(s, FPos, "<?")) {
      FInTag = true;
      SetToken(TTokenKind::tkDeclStart, 2);
    } else {
      FInTag = true;
      SetToken(TTokenKind::tkTagStart, 1);
    }
  } else if (!FInTag) {
    // Text keeps the blanks it starts with.
    FPos = FBlankStart;
    // In "<a> x</a>" this gives " x". The "<" is not included, so that it starts the next token.
    ReadSpanning(TTokenKind::tkText, "<", false, 0);
    // The leading blanks now belong to the text, so BlanksBefore must not report them a second
    // time.
    FBlankStart = FTokenStart;
  } else {
    ReadTagToken();
  }
  return FToken;
}

// CR LF, CR and LF each end one line, so "a\r\n\nb" gives "a", "" and "b". A break at the very end
// adds no empty line, and an empty text gives no lines.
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
