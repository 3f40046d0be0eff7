// The console's session rules and the small pieces around them: the token
// bound to a session, cookie lines, the origin test, the metrics page's
// bearer test, the cut of long contents, the dialects' row limits and the
// bounded delivered counts.
#include <gtest/gtest.h>

#include <string>

#include "service/console_queries.h"
#include "service/console_session.h"
#include "service/delivered_events.h"
#include "service/metrics_server.h"

namespace qoro {
namespace {

// The published vector pins the HMAC itself; the second check pins how the token is made from it,
// with a fixed text as the key and the session ID as the message. Changing either changes the
// token of every session.
TEST(ConsoleToken, IsAnHmacSha256) {
  // RFC 4231, test case 2.
  EXPECT_EQ(HmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(ConsoleRequestToken("SESSION-A"),
            HmacSha256Hex("Qoro console request token", "SESSION-A"));
}

// The token depends on nothing but the session ID, so asking again gives the same one. Its 64
// characters are the 256 bits of the hash in hexadecimal.
TEST(ConsoleToken, IsBoundToTheSession) {
  const std::string token = ConsoleRequestToken("7F3A0000-0000-0000-0000-000000000001");
  EXPECT_EQ(token.size(), 64u);
  EXPECT_NE(token, ConsoleRequestToken("7F3A0000-0000-0000-0000-000000000002"));
  EXPECT_EQ(token, ConsoleRequestToken("7F3A0000-0000-0000-0000-000000000001"));
}

// Texts of different length are unequal even when one begins with the other.
TEST(ConsoleToken, SameSecretComparesWholeTexts) {
  EXPECT_TRUE(SameSecret("abc", "abc"));
  EXPECT_FALSE(SameSecret("abc", "abd"));
  EXPECT_FALSE(SameSecret("abc", "ab"));
  EXPECT_FALSE(SameSecret("", "a"));
}

// The third argument adds Secure. The fourth adds Max-Age=0, which makes a browser drop the cookie
// at once.
TEST(ConsoleCookie, CarriesTheStrictAttributes) {
  EXPECT_EQ(ConsoleCookie("KVT_SID_2", "ABC", false, false),
            "KVT_SID_2=ABC; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(ConsoleCookie("KVT_SID_2", "ABC", true, false),
            "KVT_SID_2=ABC; Path=/; HttpOnly; SameSite=Strict; Secure");
  EXPECT_EQ(ConsoleCookie("KVT_SID_2", "", true, true),
            "KVT_SID_2=; Path=/; HttpOnly; SameSite=Strict; Secure; Max-Age=0");
}

TEST(ConsoleCookie, ValuesCannotAddAttributes) {
  EXPECT_EQ(CookieSafe("demo"), "demo");
  // A semicolon would end the value and a line break would end the header, so both are
  // percent-encoded byte by byte: "; " becomes %3B%20 and CR LF becomes %0D%0A.
  EXPECT_EQ(CookieSafe("a; Domain=evil\r\nX: y"), "a%3B%20Domain%3Devil%0D%0AX%3A%20y");
  EXPECT_EQ(CookieSafe("\xC3\xA9"), "%C3%A9");
}

// An Origin header, the Host header it is held against, and whether the two count as the same
// place.
struct TOriginCase {
  const char* Origin;
  const char* Host;
  bool Same;
};

class ConsoleOrigin : public ::testing::TestWithParam<TOriginCase> {};

TEST_P(ConsoleOrigin, MatchesOnlyTheRequestsHost) {
  EXPECT_EQ(SameOriginAsHost(GetParam().Origin, GetParam().Host), GetParam().Same)
      << GetParam().Origin << " against " << GetParam().Host;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleOrigin,
    ::testing::Values(TOriginCase{"http://127.0.0.1:8080", "127.0.0.1:8080", true},
                      TOriginCase{"https://Qoro.Example", "qoro.example", true},
                      TOriginCase{"http://127.0.0.1:8081", "127.0.0.1:8080", false},
                      TOriginCase{"http://qoro.example.evil", "qoro.example", false},
                      TOriginCase{"http://evil/qoro.example", "qoro.example", false},
                      TOriginCase{"null", "qoro.example", false},
                      TOriginCase{"qoro.example", "qoro.example", false},
                      TOriginCase{"http://", "", false}));

// The word Bearer may be in either case, but the token is compared to its last character, so a
// trailing blank is enough to refuse it.
TEST(MetricsBearer, AcceptsOnlyTheExactToken) {
  EXPECT_TRUE(BearerTokenMatches("Bearer s3cret", "s3cret"));
  EXPECT_TRUE(BearerTokenMatches("bearer s3cret", "s3cret"));
  EXPECT_FALSE(BearerTokenMatches("Bearer s3cre", "s3cret"));
  EXPECT_FALSE(BearerTokenMatches("Bearer s3cret ", "s3cret"));
  EXPECT_FALSE(BearerTokenMatches("Basic s3cret", "s3cret"));
  EXPECT_FALSE(BearerTokenMatches("s3cret", "s3cret"));
  EXPECT_FALSE(BearerTokenMatches("", "s3cret"));
}

TEST(ConsolePeek, CutsContentAtACharacterBoundary) {
  EXPECT_EQ(CutUtf8("abc", 5), "abc");
  EXPECT_EQ(CutUtf8("abcdef", 3), "abc");
  // "é" is two bytes: a cut after its first byte keeps neither.
  EXPECT_EQ(CutUtf8("a\xC3\xA9z", 2), "a");
  EXPECT_EQ(CutUtf8("a\xC3\xA9z", 3), "a\xC3\xA9");
  // A four-byte character cut anywhere inside goes whole.
  EXPECT_EQ(CutUtf8("\xF0\x9F\x98\x80!", 3), "");
}

// The query comes without its SELECT, because Firebird and SQL Server put the limit right behind
// that word. Oracle numbers rows before it sorts them, so the ordered query is nested and ROWNUM
// is tested outside. An unknown manager gives an empty text.
TEST(ConsoleQueries, LimitRowsInEachDialect) {
  EXPECT_EQ(FirstRowsSql("TQoroManagerSQLite", "a FROM t ORDER BY a", 5),
            "SELECT a FROM t ORDER BY a LIMIT 5");
  EXPECT_EQ(FirstRowsSql("TQoroManagerMySql", "a FROM t", 5), "SELECT a FROM t LIMIT 5");
  EXPECT_EQ(FirstRowsSql("TQoroManagerPostgreSQL", "a FROM t", 5), "SELECT a FROM t LIMIT 5");
  EXPECT_EQ(FirstRowsSql("TQoroManagerFirebird", "a FROM t", 5), "SELECT FIRST 5 a FROM t");
  EXPECT_EQ(FirstRowsSql("TQoroManagerMSSQL", "a FROM t", 5), "SELECT TOP 5 a FROM t");
  EXPECT_EQ(FirstRowsSql("TQoroManagerOracle", "a FROM t ORDER BY a", 5),
            "SELECT * FROM (SELECT a FROM t ORDER BY a) WHERE ROWNUM <= 5");
  EXPECT_EQ(FirstRowsSql("TQoroManagerOther", "a FROM t", 5), "");
}

TEST(ConsoleQueries, PeekReadsOnlyUnlockedDueRows) {
  for (const char* dialect : {"TQoroManagerSQLite", "TQoroManagerMySql", "TQoroManagerFirebird",
                              "TQoroManagerOracle", "TQoroManagerMSSQL"}) {
    const std::string sql = PeekDueEventsSql(dialect);
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // text begins with SELECT.
    EXPECT_EQ(sql.rfind("SELECT", 0), 0u) << dialect;
    EXPECT_NE(sql.find("e.Processed = 0 AND e.LockBy IS NULL"), std::string::npos) << dialect;
    EXPECT_NE(sql.find(":ListenerName"), std::string::npos) << dialect;
    EXPECT_NE(sql.find(std::to_string(cConsolePeekLimit)), std::string::npos) << dialect;
    EXPECT_EQ(sql.find("UPDATE"), std::string::npos) << dialect;
    EXPECT_EQ(sql.find("FOR UPDATE"), std::string::npos) << dialect;
  }
  EXPECT_EQ(PeekDueEventsSql("TQoroManagerOther"), "");
}

TEST(DeliveredEvents, CountsPerListenerAndBoundsTheSeries) {
  TDeliveredEvents counts;
  counts.Record("billing", 3);
  counts.Record("billing", 2);
  // A count of zero opens no series, so the snapshot below holds billing alone.
  counts.Record("audit", 0);
  auto snapshot = counts.Snapshot();
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0].first, "billing");
  EXPECT_EQ(snapshot[0].second, 5u);

  // Billing already holds one of the cMaxDeliveredSeries places, so the first cMaxDeliveredSeries
  // - 1 names get their own. The other 11 of the cMaxDeliveredSeries + 10 share "_other", which
  // comes on top of the bound. The total still includes every event recorded.
  for (std::size_t i = 0; i < cMaxDeliveredSeries + 10; ++i)
    counts.Record("listener-" + std::to_string(i), 1);
  snapshot = counts.Snapshot();
  EXPECT_EQ(snapshot.size(), cMaxDeliveredSeries + 1);
  std::uint64_t other = 0, total = 0;
  for (const auto& [name, count] : snapshot) {
    total += count;
    if (name == "_other")
      other = count;
  }
  EXPECT_EQ(total, 5u + cMaxDeliveredSeries + 10);
  EXPECT_EQ(other, 11u);  // the names past the bound
}

}  // namespace
}  // namespace qoro
