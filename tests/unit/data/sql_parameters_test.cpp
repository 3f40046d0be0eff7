#include "data/sql_parameters.h"

#include <gtest/gtest.h>

#include <string>

namespace qoro {
namespace {

struct ScanCase {
  const char* sql;
  std::vector<std::string> names;
  const char* rewritten;
  std::vector<int> occurrences;
};

class ScanSQLParametersTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanSQLParametersTest, FindsNamesAndRewritesEachOccurrence) {
  const ScanCase& c = GetParam();
  TSQLParameterScan scan = ScanSQLParameters(c.sql, "p");
  EXPECT_EQ(scan.Names, c.names);
  EXPECT_EQ(scan.Rewritten, c.rewritten);
  EXPECT_EQ(scan.Occurrences, c.occurrences);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScanSQLParametersTest,
    ::testing::Values(
        ScanCase{"SELECT 1", {}, "SELECT 1", {}},
        ScanCase{"INSERT INTO t (a, b) VALUES (:GUID, :Name)",
                 {"GUID", "Name"},
                 "INSERT INTO t (a, b) VALUES (:p0, :p1)",
                 {0, 1}},
        // A name used twice, the second time in other letter case, is one
        // parameter bound at both places.
        ScanCase{"UPDATE t SET a=:Id WHERE b=:ID OR c=:x_1",
                 {"Id", "x_1"},
                 "UPDATE t SET a=:p0 WHERE b=:p1 OR c=:p2",
                 {0, 0, 1}},
        // Quoted text, identifiers, comments, casts and assignments are not
        // parameters.
        ScanCase{"SELECT ':a', \"b:c\", `d:e` FROM t -- :f\nWHERE x = :g /* :h */ AND y::int = 1",
                 {"g"},
                 "SELECT ':a', \"b:c\", `d:e` FROM t -- :f\nWHERE x = :p0 /* :h */ AND y::int = 1",
                 {0}},
        ScanCase{"SELECT 'it''s :no' || :yes", {"yes"}, "SELECT 'it''s :no' || :p0", {0}},
        ScanCase{"SET @a := 1, @b = :v", {"v"}, "SET @a := 1, @b = :p0", {0}},
        // A colon before a digit (a time literal outside quotes) is left alone.
        ScanCase{"SELECT 12:30, :_x", {"_x"}, "SELECT 12:30, :p0", {0}},
        // An unterminated quote swallows the rest.
        ScanCase{"SELECT ':a", {}, "SELECT ':a", {}}));

}  // namespace
}  // namespace qoro

namespace qoro {
namespace {

// A list statement with many names, each used again later in other letter
// case: every occurrence is bound to its name's one parameter, past the
// point where the names are looked up in a map instead of one by one.
TEST(ScanSQLParametersListTest, ManyNamesKeepTheirIndexes) {
  constexpr int cNames = 40;
  std::string sql = "INSERT INTO t VALUES ";
  for (int i = 0; i < cNames; ++i)
    sql += (i ? ", (:G" : "(:G") + std::to_string(i) + ", :Shared)";
  for (int i = 0; i < cNames; ++i)
    sql += " :g" + std::to_string(i);
  TSQLParameterScan scan = ScanSQLParameters(sql, "p");
  ASSERT_EQ(scan.Names.size(), static_cast<std::size_t>(cNames + 1));
  EXPECT_EQ(scan.Names[0], "G0");
  EXPECT_EQ(scan.Names[1], "Shared");
  EXPECT_EQ(scan.Names[cNames], "G" + std::to_string(cNames - 1));
  ASSERT_EQ(scan.Occurrences.size(), static_cast<std::size_t>(3 * cNames));
  for (int i = 0; i < cNames; ++i) {
    const int g = i == 0 ? 0 : i + 1;
    EXPECT_EQ(scan.Occurrences[2 * i], g) << i;
    EXPECT_EQ(scan.Occurrences[2 * i + 1], 1) << i;
    EXPECT_EQ(scan.Occurrences[2 * cNames + i], g) << i;
  }
}

TEST(ScanSQLParametersNullTest, FlaggedNamesBecomeLiteralNull) {
  std::vector<bool> nulls = {false, true};
  TSQLParameterScan scan =
      ScanSQLParameters("UPDATE t SET a = :A, b = :B WHERE c = :a OR d = :b", "p", &nulls);
  EXPECT_EQ(scan.Rewritten, "UPDATE t SET a = :p0, b = NULL WHERE c = :p2 OR d = NULL");
  EXPECT_EQ(scan.Occurrences, (std::vector<int>{0, 1, 0, 1}));
}

}  // namespace
}  // namespace qoro

namespace qoro {
namespace {

// One parameter written as a literal: every occurrence of the name in any
// letter case, and nothing that only looks like it.
TEST(InlineSQLParameterTest, WritesTheLiteralForTheNamedParameterOnly) {
  struct TCase {
    const char* Sql;
    const char* Expected;
  };
  const TCase cases[] = {
      {"SELECT GUID FROM t WHERE L = :ListenerGUID LIMIT :EventCount",
       "SELECT GUID FROM t WHERE L = 'x''y' LIMIT :EventCount"},
      {"WHERE a = :listenerguid OR b = :LISTENERGUID", "WHERE a = 'x''y' OR b = 'x''y'"},
      // A longer name, quoted text and comments are left as they are.
      {"WHERE a = :ListenerGUIDs AND b = ':ListenerGUID' -- :ListenerGUID\n",
       "WHERE a = :ListenerGUIDs AND b = ':ListenerGUID' -- :ListenerGUID\n"},
      {"SELECT 1", "SELECT 1"},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(InlineSQLParameter(c.Sql, "ListenerGUID", "'x''y'"), c.Expected) << c.Sql;
}

}  // namespace
}  // namespace qoro
