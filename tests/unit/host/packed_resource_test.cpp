/*
 * Checks two layers of one binary format: a file of named entries, and the settings record stored
 * as the data of one entry. Round trips compare what the decoders return with what the encoders
 * were given, while hand-written bytes fix the layout itself. Cut or falsified input must end in
 * EPackedResourceError. Most of the settings tests start from FullSettings, since it fills both
 * optional blocks and so takes the longest path through the codec.
 */
#include "host/packed_resource.h"

#include <gtest/gtest.h>

#include <cstring>

#include "host_test_support.h"

namespace qoro {
namespace {

// Every field away from its default, both optional blocks present.
TGlobalSettings FullSettings() {
  TGlobalSettings s;
  s.PlexaTitle = "Title";
  s.PlexaBrowserCharSet = "iso-8859-1";
  s.PlexaType = 3;
  s.DatabaseName = "events.fdb";
  s.DatabaseSettingsPresent = true;
  // The values follow the field order of the database block; the single boolean sits between the
  // strings.
  s.Database = {"firebird", "sysdba", "secret", "cs", true, "[", "]", ":", "", "UTF8"};
  s.DefaultPageName = "Home";
  s.DefaultiPhonePage = "Phone";
  s.DefaultiPadPage = "Pad";
  s.DefaultMobilePage = "Mobile";
  s.UseFormAsDefaultPage = true;
  s.UseIPhonePage = true;
  s.UseIPadPage = false;
  s.UseMobilePage = true;
  s.EncryptDataInTransit = true;
  s.LogoutIfIdle = true;
  s.UseCompression = true;
  s.ResourcesPackaged = false;
  s.CertificateFile = "cert.pem";
  s.CertificateKeyFile = "key.pem";
  s.IdleTimeBeforeLogout = 15;
  s.HttpPort = 8080;
  s.HttpsPort = 8443;
  s.PageBackground.Color = "#fff";
  s.PageBackground.EffectHeight = 7;
  // The three images differ in each field, so a mix-up between them would fail the comparison. The
  // -1 in the third also shows that the sign survives.
  s.PageBackground.Images[0] = {"a.png", "repeat", "left", "top", 0};
  s.PageBackground.Images[1] = {"b.png", "no-repeat", "center", "middle", 40};
  s.PageBackground.Images[2] = {"c.png", "repeat-x", "right", "bottom", -1};
  s.PageAlignment = 2;
  s.LogStartupSteps = true;
  s.MarginLeft = 1;
  s.MarginTop = 2;
  s.MarginRight = 3;
  s.MarginBottom = 4;
  s.IE6Support = false;
  s.MimeTypes = {{"text/html", "htm"}, {"application/json", "json"}};
  s.PublishedBaseURL = "/app";
  s.DefaultTheme = "Dark";
  // The empty middle line must come back as a line of its own, not vanish.
  s.HTMLHeaderLines = {"<meta a>", "", "<meta b>"};
  s.CompilerVersion = "12.2";
  s.RequiresAppDatabase = false;
  s.PlexaVersionAvailable = true;
  s.Version = {2020, 1, 0, 2};
  s.EnableAnimations = true;
  s.EnableScreenDimming = true;
  s.SharedFrameworkURL = "https://cdn.example/";
  return s;
}

TEST(PackedResourceTest, GlobalSettingsRoundTrip) {
  // The default settings take the path without the optional blocks, the full ones the path with
  // them.
  for (const TGlobalSettings& settings : {FullSettings(), TGlobalSettings{}}) {
    std::string data = EncodeGlobalSettings(settings);
    EXPECT_EQ(DecodeGlobalSettings(data), settings);
  }
}

TEST(PackedResourceTest, LayoutIsLittleEndianWithLengthPrefixedStrings) {
  TGlobalSettings s;
  s.PlexaTitle = "AB";
  s.PlexaBrowserCharSet = "";
  // Four different bytes make the byte order visible: the lowest, 04, must come first.
  s.PlexaType = 0x01020304;
  std::string data = EncodeGlobalSettings(s);
  const std::string expected_start(
      "\x02\x00\x00\x00"
      "AB"
      "\x00\x00\x00\x00"
      "\x04\x03\x02\x01",
      14);
  // Length 4, text 2, empty string 4 and integer 4 make 14 bytes. The expected text needs its
  // explicit length because it contains zeros.
  EXPECT_EQ(data.substr(0, 14), expected_start);
  // Item 5 absent: a zero flag, no database block.
  EXPECT_EQ(data.substr(14, 8), std::string("\x00\x00\x00\x00\x00\x00\x00\x00", 8));
}

TEST(PackedResourceTest, OptionalBlocksAreSkippedWhenAbsent) {
  TGlobalSettings with = FullSettings();
  TGlobalSettings without = with;
  // The blocks are emptied along with their flags, because the decoder leaves skipped blocks at
  // their defaults and the last check compares whole objects.
  without.DatabaseSettingsPresent = false;
  without.Database = {};
  without.PlexaVersionAvailable = false;
  without.Version = {};
  // Ten database strings-or-booleans and four version integers are not written.
  std::size_t database_bytes = 0;
  // Each string costs a four-byte length and its text. Nine strings with 29 characters give 65
  // bytes, the boolean adds 4 and the version 16, so the two encodings differ by 85 bytes.
  for (const std::string* text :
       {&with.Database.DriverID, &with.Database.UserID, &with.Database.Password,
        &with.Database.ConnectionString, &with.Database.IdentifierLeftQuote,
        &with.Database.IdentifierRightQuote, &with.Database.ParameterLeftQuote,
        &with.Database.ParameterRightQuote, &with.Database.CharSet}) {
    database_bytes += 4 + text->size();
  }
  database_bytes += 4;  // the directory flag
  EXPECT_EQ(EncodeGlobalSettings(with).size(),
            EncodeGlobalSettings(without).size() + database_bytes + 16);
  EXPECT_EQ(DecodeGlobalSettings(EncodeGlobalSettings(without)), without);
}

TEST(PackedResourceTest, FileEntriesKeepOrderAndBytes) {
  // The first name with a control byte is split into two literals because "d", "e" and "b" are hex
  // digits and would be read into the escape. The data with a zero inside is given its length, and
  // the last entry has neither extension nor data.
  std::vector<THpkEntryData> entries = {
      {std::string(cGlobalCatalogEntry), "", EncodeGlobalSettings(FullSettings())},
      {"\x02"
       "debug.js",
       ".js", std::string("x\0y", 3)},
      {std::string(cPlexaGUIDEntry), "",
       EncodeCatalogString("0A1B2C3D-0000-4000-8000-00000000000F")},
      {"empty", "", ""},
  };
  std::string file = WritePackedResource(entries);
  std::vector<THpkEntry> read = ReadPackedResource(file);
  ASSERT_EQ(read.size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(read[i].Name, entries[i].Name);
    EXPECT_EQ(read[i].Extension, entries[i].Extension);
    EXPECT_EQ(read[i].Data, entries[i].Data);
  }
  EXPECT_EQ(DecodeCatalogString(read[2].Data), "0A1B2C3D-0000-4000-8000-00000000000F");
  EXPECT_EQ(DecodeGlobalSettings(read[0].Data), FullSettings());
}

TEST(PackedResourceTest, EveryTruncationOfAFileIsRefused) {
  std::string file = test::MakeHpk(FullSettings(), "GUID");
  // The whole file must be accepted first; otherwise the refusals below would prove nothing about
  // the cuts.
  ASSERT_EQ(ReadPackedResource(file).size(), 2u);
  // Counts and lengths promise more bytes than any prefix holds, and the last entry's data ends
  // exactly at the end of the file, so even one missing byte is noticed.
  for (std::size_t length = 0; length < file.size(); ++length) {
    EXPECT_THROW(ReadPackedResource(std::string_view(file.data(), length)), EPackedResourceError)
        << "prefix of " << length << " bytes";
  }
}

TEST(PackedResourceTest, EveryTruncationOfSettingsDataIsRefused) {
  std::string data = EncodeGlobalSettings(FullSettings());
  // A record that stops early is refused at each length; the decoder doesn't fill missing fields
  // at the end with defaults.
  for (std::size_t length = 0; length < data.size(); ++length) {
    EXPECT_THROW(DecodeGlobalSettings(std::string_view(data.data(), length)), EPackedResourceError)
        << "prefix of " << length << " bytes";
  }
}

TEST(PackedResourceTest, MalformedCountsAndLengthsAreRefusedWithTheirOffset) {
  struct TCase {
    std::string Bytes;
    std::string MessagePart;
  };
  // The first count reads as -1 and the second as 1073741824. The third case has one entry whose
  // name length is -2. In the fourth, the empty name and extension take offsets 4 and 8, so the
  // data length of 16 stands at offset 12 with nothing after it.
  const TCase cases[] = {
      {std::string("\xFF\xFF\xFF\xFF", 4), "negative count"},
      {std::string("\x00\x00\x00\x40", 4), "more than the remaining"},
      {std::string("\x01\x00\x00\x00\xFE\xFF\xFF\xFF\x00\x00\x00\x00\x00\x00\x00\x00", 16),
       "entry name at offset 4 has a negative length"},
      {std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x10\x00\x00\x00", 16),
       "entry data at offset 12 has a length of 16 bytes"},
      {std::string("\x01\x00", 2), "entry count at offset 0"},
  };
  for (const TCase& c : cases) {
    try {
      ReadPackedResource(c.Bytes);
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "accepted: " << c.MessagePart;
    } catch (const EPackedResourceError& e) {
      EXPECT_NE(e.Message.find(c.MessagePart), std::string::npos) << e.Message;
    }
  }
}

TEST(PackedResourceTest, ListCountsLargerThanTheDataAreRefusedBeforeSizing) {
  TGlobalSettings s;
  std::string data = EncodeGlobalSettings(s);
  // The MIME type count sits right after item 14; find it by encoding a
  // settings object that differs only there.
  TGlobalSettings one = s;
  one.MimeTypes = {{"", ""}};
  std::string with_one = EncodeGlobalSettings(one);
  std::size_t at = 0;
  // The count is 0 in one encoding and 1 in the other, and its lowest byte comes first, so the
  // first difference is the start of the count. The loop relies on such a difference being there.
  while (data[at] == with_one[at]) {
    ++at;
  }
  std::string huge = data;
  // This is 2130706432, the highest byte last. It is still positive, so a check for negative
  // counts alone would let it through.
  const char count[4] = {'\x00', '\x00', '\x00', '\x7F'};
  std::memcpy(huge.data() + at, count, 4);
  try {
    DecodeGlobalSettings(huge);
    ADD_FAILURE() << "huge MIME type count accepted";
  } catch (const EPackedResourceError& e) {
    EXPECT_NE(e.Message.find("MIME type count"), std::string::npos) << e.Message;
  }
}

TEST(PackedResourceTest, TrailingBytesAreIgnored) {
  // The decoder stops after its last field and the file reader after the counted entries, so
  // neither looks at what follows.
  std::string data = EncodeGlobalSettings(FullSettings()) + "extra";
  EXPECT_EQ(DecodeGlobalSettings(data), FullSettings());
  std::string file = WritePackedResource({{"a", "", "b"}}) + "junk";
  EXPECT_EQ(ReadPackedResource(file).size(), 1u);
}

TEST(PackedResourceTest, MappedFileGivesTheFileBytes) {
  // Declared before the mapping, so the folder is removed after the mapping is gone.
  test::TTempDir dir;
  std::string path = dir / "Qoro.Hpk";
  std::string bytes = test::MakeHpk(FullSettings(), "G");
  test::WriteFile(path, bytes);
  TMappedFile mapped(path);
  EXPECT_EQ(mapped.Bytes(), bytes);

  test::WriteFile(dir / "empty", "");
  // An empty file is valid and gives no bytes, while a missing path or a folder throws. The
  // temporary lives until the end of the statement, long enough for this check.
  EXPECT_TRUE(TMappedFile(dir / "empty").Bytes().empty());
  EXPECT_THROW(TMappedFile(dir / "missing"), EPackedResourceError);
  EXPECT_THROW(TMappedFile(dir.Path()), EPackedResourceError);
}

}  // namespace
}  // namespace qoro
