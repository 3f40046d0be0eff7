// URL component encoding and decoding, and the conversions between UTF-8
// and the application's 8-bit code page (through iconv).
#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "host/catalog.h"
#include "host/http_request.h"
#include "runtime/strings.h"

namespace qoro {
namespace {

constexpr std::int32_t cUtf8CodePage = 65001;
// The 8-bit code page a text that is not UTF-8 is read in when the
// application itself works in UTF-8.
constexpr std::int32_t cDefaultAnsiCodePage = 1252;

struct TCharSetName {
  const char* Name;
  std::int32_t CodePage;
};

constexpr TCharSetName cCharSets[] = {
    {"ISO-8859-1", 28591}, {"WINDOWS-1252", 1252}, {"WINDOWS-1251", 1251}, {"US-ASCII", 20127},
    {"ISO8859_1", 28591},  {"ISO8859_2", 28592},   {"ISO8859_3", 28593},   {"ISO8859_4", 28594},
    {"ISO8859_5", 28595},  {"ISO8859_6", 28596},   {"ISO8859_7", 28597},   {"ISO8859_8", 28598},
    {"ISO8859_9", 28599},  {"ISO8859_13", 28603},  {"WIN1250", 1250},      {"WIN1251", 1251},
    {"WIN1252", 1252},     {"WIN1253", 1253},      {"WIN1254", 1254},      {"WIN1255", 1255},
    {"WIN1256", 1256},     {"WIN1257", 1257},      {"WIN1258", 1258},
};

// The iconv name of a Windows code page.
std::string IconvName(std::int32_t code_page) {
  if (code_page == 20127)
    return "ASCII";
  if (code_page >= 28591 && code_page <= 28599)
    return "ISO-8859-" + IntToStr(code_page - 28590);
  if (code_page == 28603)
    return "ISO-8859-13";
  if (code_page == 28605)
    return "ISO-8859-15";
  return "CP" + IntToStr(code_page);
}

// Length of the valid UTF-8 sequence starting at `i`, or 0.
std::size_t Utf8SequenceLength(const std::string& s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  if (b < 0x80)
    return 1;
  if (b >= 0xC2 && b <= 0xDF)
    return cont(1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    if (!cont(1) || !cont(2))
      return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b == 0xE0 && b1 < 0xA0)
      return 0;  // overlong
    if (b == 0xED && b1 >= 0xA0)
      return 0;  // surrogate
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3))
      return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b == 0xF0 && b1 < 0x90)
      return 0;
    if (b == 0xF4 && b1 >= 0x90)
      return 0;
    return 4;
  }
  return 0;
}

bool IsValidUtf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = Utf8SequenceLength(s, i);
    if (n == 0)
      return false;
    i += n;
  }
  return true;
}

// Converts with iconv. A character the target cannot hold becomes "?" (as
// the platform's conversions substitute it); `ok` is false when iconv does
// not know one of the two character sets.
std::string IconvConvert(const std::string& text, const std::string& from, const std::string& to,
                         bool from_utf8, bool& ok) {
  iconv_t cd = iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    ok = false;
    return text;
  }
  ok = true;
  std::string out;
  out.reserve(text.size() * 2);
  char* in = const_cast<char*>(text.data());
  std::size_t in_left = text.size();
  char buffer[4096];
  while (in_left > 0) {
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    const std::size_t rc = iconv(cd, &in, &in_left, &dst, &dst_left);
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    if (rc != static_cast<std::size_t>(-1))
      continue;
    if (errno == E2BIG)
      continue;
    // EILSEQ or EINVAL: substitute one character and go on.
    out.push_back('?');
    std::size_t skip = 1;
    if (from_utf8) {
      const std::string rest(in, in_left);
      skip = Utf8SequenceLength(rest, 0);
      if (skip == 0)
        skip = 1;
    }
    in += skip;
    in_left -= skip;
  }
  iconv_close(cd);
  return out;
}

std::string ApplicationCharSet() {
  return Catalog().PlexaBrowserCharSet;
}

bool IsUnreservedByte(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
    return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '!':
    case '~':
    case '*':
    case '\'':
    case '(':
    case ')':
      return true;
    default:
      return false;
  }
}

// Hexadecimal digit as the decoder takes it: digits and A-F in either case
// (escapes such as %2b are as common as %2B).
int HexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

}  // namespace

std::int32_t CodePageOfCharSet(const std::string& charset) {
  for (const auto& entry : cCharSets) {
    if (SameText(entry.Name, charset))
      return entry.CodePage;
  }
  const std::int32_t number = StrToIntDef(Trim(charset), -1);
  if (number > 0)
    return number;
  return cUtf8CodePage;
}

std::string Utf8ToNativeString(const std::string& text, const std::string& charset) {
  if (!IsValidUtf8(text))
    return "";
  const std::int32_t code_page = CodePageOfCharSet(charset);
  if (code_page == cUtf8CodePage)
    return text;
  bool ok = false;
  std::string out = IconvConvert(text, "UTF-8", IconvName(code_page), true, ok);
  return ok ? out : text;
}

std::string NativeToUtf8String(const std::string& text, const std::string& charset) {
  std::int32_t code_page = CodePageOfCharSet(charset);
  if (code_page == cUtf8CodePage) {
    if (IsValidUtf8(text))
      return text;
    code_page = cDefaultAnsiCodePage;
  }
  bool ok = false;
  std::string out = IconvConvert(text, IconvName(code_page), "UTF-8", false, ok);
  return ok ? out : text;
}

std::string Utf8ToNativeString(const std::string& text) {
  return Utf8ToNativeString(text, ApplicationCharSet());
}

std::string NativeToUtf8String(const std::string& text) {
  return NativeToUtf8String(text, ApplicationCharSet());
}

std::string encodeURIComponent(const std::string& text) {
  static constexpr char cHex[] = "0123456789ABCDEF";
  const std::string utf8 = NativeToUtf8String(text);
  std::string out;
  out.reserve(utf8.size() * 3);
  for (const char ch : utf8) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreservedByte(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(cHex[c >> 4]);
      out.push_back(cHex[c & 0x0F]);
    }
  }
  return out;
}

std::string decodeURIComponent(const std::string& text) {
  std::string bytes;
  bytes.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
      ++i;
    } else if (c != '%') {
      bytes.push_back(c);
      ++i;
    } else {
      ++i;
      int value = 0;
      int taken = 0;
      while (taken < 2 && i < text.size() && HexValue(text[i]) >= 0) {
        value = value * 16 + HexValue(text[i]);
        ++taken;
        ++i;
      }
      // An incomplete escape stands for a blank; what it did not take is
      // read again as ordinary text.
      bytes.push_back(taken == 2 ? static_cast<char>(value) : ' ');
    }
  }
  return Utf8ToNativeString(bytes);
}

}  // namespace qoro
