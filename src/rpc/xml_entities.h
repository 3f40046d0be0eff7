// Entity quoting, character references, byte-order marks and the check of
// what text XML can carry.
//
// Element data is written entity-quoted ("&", "<" and ">", and a carriage
// return as the reference "&#13;" so that it survives the line-break
// normalisation of XML readers) and text read back is unquoted (the five
// predefined entities and decimal or hexadecimal character references).
// Other entities are left as they are: the system does no DTD processing.
// All functions are pure and thread-safe, and run in time linear in their
// input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/exceptions.h"

namespace qoro {

// A character reference that names a character XML 1.0 cannot carry.
class EXMLReferenceError : public Exception {
 public:
  using Exception::Exception;
  std::string ClassName() const override { return "EXMLReferenceError"; }
};

// "&" -> "&amp;", "<" -> "&lt;", ">" -> "&gt;", CR -> "&#13;"; nothing else
// changes.
std::string SystemXML_EnQuote(std::string_view text);

// "&amp;", "&lt;", "&gt;", "&apos;" and "&quot;" become "&", "<", ">", "'"
// and "\""; "&#NNN;" and "&#xHHH;" become the character in UTF-8. A
// reference to a code point that is not an XML 1.0 character (a control
// character other than tab, LF and CR, a surrogate, U+FFFE, U+FFFF, beyond
// U+10FFFF) raises EXMLReferenceError naming it. Other references, and
// text that only looks like one ("&#;", "&#12a;"), stay as they are; a
// replaced text is never unquoted again ("&amp;lt;" gives "&lt;").
std::string DeQuote(std::string_view text);

// The length of the byte-order mark at the start of `text`: 3 for EF BB BF,
// 4 for FF FE 00 00 and 00 00 FE FF, 2 for FF FE and FE FF, else 0.
std::size_t GetUnicodeHeaderLength(std::string_view text);

// Whether `code_point` is a character of XML 1.0: tab, LF, CR, U+0020 to
// U+D7FF, U+E000 to U+FFFD, U+10000 to U+10FFFF.
bool IsXMLChar(std::uint32_t code_point);

// What keeps `text` from travelling in both wire encodings, or "" when
// nothing does: the text must be valid UTF-8 (no overlong forms, no
// surrogates, nothing beyond U+10FFFF) and every character an XML 1.0
// character. The answer reads "is not valid UTF-8 (at byte N)" or "holds
// U+XXXX, which XML cannot carry".
std::string XMLTextProblem(std::string_view text);

}  // namespace qoro
