/*
 * Checks reading of ini text from a string and from a file: lookup, typed values, listing of
 * sections and keys, and defaults. The first tests share one sample that repeats a key and a
 * section on purpose, while the file test writes its own file, reads it back and then removes it
 * to try the missing case.
 */
#include "runtime/ini_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace qoro {
namespace {

// The sample holds Port three times in differing case, twice in the first [Services] and once
// where [services] is continued after [Database]. The first value, 8080, has to win over 9090 and
// 1.
const char* const cSample =
    "; comment\r\n"
    "[Services]\r\n"
    "IdentityServiceURL = https://id.example/soap \r\n"
    "Port=8080\r\n"
    "port=9090\r\n"
    "Ratio=2.5\r\n"
    "Enabled=1\r\n"
    "Flag=true\r\n"
    "Text=a;b # c\r\n"
    "\r\n"
    "[Database]\r\n"
    "DataSourceType=SQLite\r\n"
    "[services]\r\n"
    "Extra=x\r\n"
    "Port=1\r\n";

TEST(IniFile, LookupIgnoresCaseAndTheFirstOccurrenceWins) {
  const TIniFile ini = TIniFile::FromString(cSample);
  EXPECT_EQ(ini.ReadString("SERVICES", "identityserviceurl", ""), "https://id.example/soap");
  EXPECT_EQ(ini.ReadInteger("services", "PORT", 0), 8080);
  EXPECT_EQ(ini.ReadString("Services", "Extra", ""), "x");  // repeated section continues
  EXPECT_EQ(ini.ReadString("Services", "Text", ""), "a;b # c");
  EXPECT_EQ(ini.ReadString("Services", "Missing", "def"), "def");
  EXPECT_EQ(ini.ReadString("Nowhere", "Port", "def"), "def");
}

TEST(IniFile, TypedReads) {
  const TIniFile ini = TIniFile::FromString(cSample);
  EXPECT_EQ(ini.ReadFloat("Services", "Ratio", 0), 2.5);
  EXPECT_EQ(ini.ReadFloat("Services", "IdentityServiceURL", -1), -1);
  // 2.5 is no integer, so the default 7 is returned instead of a truncated 2.
  EXPECT_EQ(ini.ReadInteger("Services", "Ratio", 7), 7);
  EXPECT_TRUE(ini.ReadBool("Services", "Enabled", false));
  // Booleans are integers; a word falls back to the default.
  EXPECT_FALSE(ini.ReadBool("Services", "Flag", false));
  // Trying both defaults shows that the word itself has no influence.
  EXPECT_TRUE(ini.ReadBool("Services", "Flag", true));
}

TEST(IniFile, SectionsAndKeysKeepFileOrder) {
  const TIniFile ini = TIniFile::FromString(cSample);
  // The repeated [services] adds no second entry, and the spelling of the first one is kept.
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"Services", "Database"}));
  EXPECT_EQ(ini.ReadSection("services"),
            (std::vector<std::string>{"IdentityServiceURL", "Port", "Ratio", "Enabled", "Flag",
                                      "Text", "Extra"}));
  EXPECT_EQ(ini.ReadSectionValues("Database"), (std::vector<std::string>{"DataSourceType=SQLite"}));
  EXPECT_TRUE(ini.SectionExists("DATABASE"));
  // A prefix of a section name is not a match.
  EXPECT_FALSE(ini.SectionExists("Data"));
  EXPECT_TRUE(ini.ValueExists("database", "datasourcetype"));
  EXPECT_FALSE(ini.ValueExists("Database", "Port"));
  EXPECT_TRUE(ini.ReadSection("Nowhere").empty());
}

TEST(IniFile, ReadsFilesWithLongLinesAndTreatsAMissingFileAsEmpty) {
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("qoro_ini_test_" + std::to_string(getpid()) + ".ini");
  const std::string long_value(5000, 'v');
  {
    // The inner scope closes the stream, which flushes the text before TIniFile opens the file.
    std::ofstream out(path);
    out << "[A]\nlong=" << long_value << "\n  indented = kept as a key\n";
  }
  const TIniFile ini(path.string());
  EXPECT_EQ(ini.FileName(), path.string());
  EXPECT_EQ(ini.ReadString("A", "long", ""), long_value);
  EXPECT_EQ(ini.ReadString("A", "indented", ""), "kept as a key");
  std::filesystem::remove(path);

  // The same path, now without a file, must give defaults and no error.
  const TIniFile missing(path.string());
  EXPECT_TRUE(missing.ReadSections().empty());
  EXPECT_EQ(missing.ReadString("A", "long", "def"), "def");
}

}  // namespace
}  // namespace qoro

namespace qoro {
namespace {

TEST(IniFileSectionsTest, SectionWithoutKeysExistsInItsPlace) {
  TIniFile ini = TIniFile::FromString("[A]\nx=1\n[Empty]\n[B]\ny=2\n");
  EXPECT_TRUE(ini.SectionExists("empty"));
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"A", "Empty", "B"}));
  EXPECT_EQ(ini.ReadString("B", "y", ""), "2");
}

}  // namespace
}  // namespace qoro
