// Entity quoting and byte-order marks for the XML text form.
//
// Element data is written entity-quoted (only "&", "<" and ">") and text
// read back is unquoted (the five predefined entities). Character
// references and other entities are left as they are: the system does no
// DTD processing. All functions are pure and thread-safe, and run in time
// linear in their input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qoro {

// "&" -> "&amp;", "<" -> "&lt;", ">" -> "&gt;"; nothing else changes.
std::string SystemXML_EnQuote(std::string_view text);

// "&amp;", "&lt;", "&gt;", "&apos;" and "&quot;" become "&", "<", ">", "'"
// and "\"". Other references stay; a replaced text is never unquoted again
// ("&amp;lt;" gives "&lt;").
std::string DeQuote(std::string_view text);

// The length of the byte-order mark at the start of `text`: 3 for EF BB BF,
// 4 for FF FE 00 00 and 00 00 FE FF, 2 for FF FE and FE FF, else 0.
std::size_t GetUnicodeHeaderLength(std::string_view text);

}  // namespace qoro
