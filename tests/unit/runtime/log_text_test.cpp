/*
 * Checks the escaping of control characters and the masking of session ids for log output.
 */
#include "runtime/log_text.h"

#include <gtest/gtest.h>

namespace qoro {
namespace {

TEST(LogText, ControlCharactersAreEscapedAndEverythingElseKept) {
  struct Case {
    std::string Text;
    std::string Escaped;
  };
  // The explicit length 9 keeps the NUL and the text after it in the string. Backslashes are not
  // doubled.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"a\r\n12:00:00: ERROR forged", "a\\r\\n12:00:00: ERROR forged"},
      {"lone\rcarriage", "lone\\rcarriage"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0bell\a", 9) + "\x1b[2J\x7f", "nul\\x00bell\\x07\\x1B[2J\\x7F"},
      {"C:\\path\\n stays", "C:\\path\\n stays"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(EscapeLogText(c.Text), c.Escaped) << c.Escaped;
}

TEST(LogText, SessionIdsAreMasked) {
  EXPECT_EQ(MaskSessionID("8F3A2C11-0B7E-4D55-9E0A-6C1D2B3A4F5E"), "8F3A****");
  EXPECT_EQ(MaskSessionID("8F3A2C11-0B7E-4D55-9E0A-6C1D2B3A4F5E "), "8F3A****");
  EXPECT_EQ(MaskSessionID("12345678"), "****");
  EXPECT_EQ(MaskSessionID("S-1"), "****");
  // The four kept characters are CR, LF, A and B; cutting comes before escaping, so the visible
  // part is longer than four.
  EXPECT_EQ(MaskSessionID("\r\nAB-CDEFGHIJ"), "\\r\\nAB****");
  EXPECT_EQ(MaskSessionID(""), "");
}

}  // namespace
}  // namespace qoro
