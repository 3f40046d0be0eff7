// The client's text of a database error: one line, valid UTF-8 that both
// wire encodings carry, bounded.
#include "data/db_error.h"

#include <gtest/gtest.h>

#include <string>

namespace qoro {
namespace {

TEST(DatabaseErrorTextTest, EngineTextBecomesValidUtf8ThatXmlCarries) {
  struct TCase {
    std::string Engine;
    std::string Client;
  };
  const TCase cases[] = {
      {"plain", "plain"},
      {"ünïcödé ✓ 日本 \xF0\x9F\x98\x80", "ünïcödé ✓ 日本 \xF0\x9F\x98\x80"},
      // MariaDB quotes the refused value's bytes as they came.
      {"Incorrect string value: '\xFFNIL\xFF' for column",
       "Incorrect string value: '\\xFFNIL\\xFF' for column"},
      {"cut \xC3", "cut \\xC3"},                     // a sequence cut short
      {"overlong \xC0\xAF", "overlong \\xC0\\xAF"},  // "/" in two bytes
      {"surrogate \xED\xA0\x80", "surrogate \\xED\\xA0\\x80"},
      {"beyond \xF4\x90\x80\x80", "beyond \\xF4\\x90\\x80\\x80"},
      {"stray \x80 byte", "stray \\x80 byte"},
      {"bell \x07 and\ttab", "bell \\x07 and\ttab"},
      {"non-character \xEF\xBF\xBF", "non-character \\xEF\\xBF\\xBF"},
      {"first line\r\nsecond", "first line; second"},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(DatabaseErrorText(1366, "", c.Engine), "Database error 1366: " + c.Client);
}

TEST(DatabaseErrorTextTest, LongTextIsCutAtACharacterBoundary) {
  const std::string text = DatabaseErrorText(1, "HY000", std::string(199, 'a') + "\xC3\xA9 tail");
  EXPECT_EQ(text, "Database error 1 [HY000]: " + std::string(199, 'a') + "...");
}

}  // namespace
}  // namespace qoro
