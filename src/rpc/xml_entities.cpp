/*
 * Converts between raw text and XML element text, and checks that text can be carried in XML. The
 * quoting and unquoting functions each make one left-to-right pass and build a new string.
 * Character references are parsed to a code point, tested against the XML character range and only
 * then encoded as UTF-8. The text check decodes UTF-8 itself and applies that same range test, so
 * both directions agree on which characters are allowed. No state is kept between calls.
 */
#include "rpc/xml_entities.h"

#include <array>
#include <cstdio>

namespace qoro {

namespace {

// The most digits a character reference may have (U+10FFFF is 1114111).
constexpr std::size_t kMaxReferenceDigits = 8;

// Does not check its input: DeQuote passes a code point only after IsXMLChar has accepted it,
// which keeps out surrogates and values above U+10FFFF. For example, U+20AC takes the three-byte
// branch and gives E2 82 AC.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int DigitValue(char c, bool hex) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (hex && c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (hex && c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Pads to at least four hex digits, so 1 gives "U+0001". The longest result, "U+" with eight
// digits, fits the buffer with its terminator.
std::string CodePointName(std::uint32_t cp) {
  char text[16];
  std::snprintf(text, sizeof(text), "U+%04X", static_cast<unsigned>(cp));
  return text;
}

// Reads the character reference at the start of `rest` (after the "&#").
// Returns its length up to and including ";" and sets `cp`, or returns 0
// when the text is not a reference.
std::size_t ReadCharacterReference(std::string_view rest, std::uint32_t& cp) {
  const bool hex = !rest.empty() && (rest[0] == 'x' || rest[0] == 'X');
  std::size_t i = hex ? 1 : 0;
  const std::size_t first_digit = i;
  std::uint32_t value = 0;
  while (i < rest.size() && DigitValue(rest[i], hex) >= 0) {
    // Leading zeros count towards the limit. Eight digits cannot overflow 32 bits, since FFFFFFFF
    // just fits; a ninth makes the text no reference.
    if (i - first_digit >= kMaxReferenceDigits)
      return 0;
    value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(DigitValue(rest[i], hex));
    ++i;
  }
  // Refuses "&#;", "&#x;" and digits not closed by a semicolon.
  if (i == first_digit || i >= rest.size() || rest[i] != ';')
    return 0;
  cp = value;
  return i + 1;
}

}  // namespace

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
      case '\r':
        // A parser turns a literal carriage return into a line feed, so only a reference brings it
        // back unchanged.
        out += "&#13;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Replaced text is not scanned again, so "&amp;lt;" becomes "&lt;" and not "<".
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
      if (rest.substr(0, 1) == "#") {
        std::uint32_t cp = 0;
        if (const std::size_t length = ReadCharacterReference(rest.substr(1), cp)) {
          // A well-formed reference to a forbidden character, such as "&#0;", raises an error,
          // while a malformed one stays in the text as written.
          if (!IsXMLChar(cp)) {
            throw EXMLReferenceError("A character reference names " + CodePointName(cp) +
                                     ", which XML cannot carry");
          }
          AppendUtf8(out, cp);
          // The 2 covers "&#"; for "&#65;" the length is 3, so five characters are skipped.
          i += 2 + length;
          continue;
        }
      }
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
    // An ampersand that starts no known entity or reference is copied as it stands.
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
  // Tested before the two-byte marks because FF FE 00 00 also begins with FF FE. The sv suffix
  // keeps the zero bytes, which a plain C string would end at.
  if (starts("\xFF\xFE\x00\x00"sv) || starts("\x00\x00\xFE\xFF"sv))
    return 4;
  if (starts("\xFF\xFE"sv) || starts("\xFE\xFF"sv))
    return 2;
  return 0;
}

bool IsXMLChar(std::uint32_t cp) {
  if (cp < 0x20)
    return cp == 0x09 || cp == 0x0A || cp == 0x0D;
  if (cp <= 0xD7FF)
    return true;
  if (cp < 0xE000)
    return false;
  if (cp <= 0xFFFD)
    return true;
  return cp >= 0x10000 && cp <= 0x10FFFF;
}

// Returns an empty string for acceptable text, otherwise a phrase starting with a verb, to follow
// a subject. Byte positions count from 0 and name the first byte of the bad sequence.
std::string XMLTextProblem(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = 0;
    std::size_t length = 0;
    std::uint32_t min = 0;
    if (lead < 0x80) {
      cp = lead;
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      cp = lead & 0x1F;
      length = 2;
      min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      cp = lead & 0x0F;
      length = 3;
      min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      cp = lead & 0x07;
      length = 4;
      min = 0x10000;
    } else {
      return "is not valid UTF-8 (at byte " + std::to_string(i) + ")";
    }
    if (i + length > text.size())
      return "is not valid UTF-8 (at byte " + std::to_string(i) + ")";
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80)
        return "is not valid UTF-8 (at byte " + std::to_string(i) + ")";
      cp = (cp << 6) | (next & 0x3F);
    }
    // Refuses overlong forms, such as E0 80 80 decoding to 0 below the minimum 0x800, and values
    // past the Unicode range, such as F4 90 80 80. Surrogates count as bad UTF-8 here, before the
    // XML range test.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return "is not valid UTF-8 (at byte " + std::to_string(i) + ")";
    if (!IsXMLChar(cp))
      return "holds " + CodePointName(cp) + ", which XML cannot carry";
    i += length;
  }
  return std::string();
}

}  // namespace qoro
