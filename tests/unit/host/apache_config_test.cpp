/*
 * Checks the configuration for a stand-alone Apache in two stages: first as text in memory, then
 * as files on disk. SampleInput feeds both: Generated turns it into directive entries and pads
 * them into lines, while StandAloneFilesTest points it at a temporary folder and lets
 * GenerateStandAloneConfiguration write there. In an entry, the mark !@~#$ parts the directive
 * name from its value. Certificates come from a map in the fixture through the FindResource
 * callback, so tests choose which ones exist by filling that map before generating.
 */
#include "host/apache_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "host_test_support.h"

namespace qoro {
namespace {

// The width of a padded directive in the generated list: the longest
// directive name plus 6.
const std::size_t cPlainWidth = std::string("MaxConnectionsPerChild").size() + 6;
// The four spaces of indentation count as part of the name. HTTPS therefore moves the value column
// of the whole file from 22 + 6 = 28 to 25 + 6 = 31, plain directives such as Listen included.
const std::size_t cHttpsWidth = std::string("    SSLCertificateKeyFile").size() + 6;

// Builds a line as the formatter should write it. resize would also cut a name longer than
// `width`, so the width has to cover the name.
std::string Line(const std::string& directive, const std::string& value, std::size_t width) {
  std::string line = directive;
  line.resize(width, ' ');
  return line + value + "\n";
}

// Names an HTTPS port but no certificate, so HTTPS stays off until a test adds both the
// certificate and its key.
TApacheConfigInput SampleInput(const std::string& folder = "/srv/qoro/_QoroCache") {
  TApacheConfigInput input;
  input.RootDirectory = "/srv/qoro";
  input.ConfigFolder = folder;
  input.HttpPort = 8080;
  input.HttpsPort = 8443;
  input.User = "www-data";
  input.Group = "www-data";
  input.ModulesFolder = "/usr/lib/apache2/modules";
  input.ModQoro = "/opt/qoro/mod_qoro.so";
  input.Library = "/opt/qoro/Qoro.so";
  // Deliberately unlike the output: it has CRLF line ends and the handler isapi-isa, while the
  // generated text must have plain newlines and the handler qoro.
  input.DirectoryBlock =
      "<Directory!@~#$\"/srv/qoro\">\r\n    Options!@~#$MultiViews\r\n"
      "    SetHandler!@~#$isapi-isa\r\n</Directory>!@~#$\r\n";
  return input;
}

std::string Generated(const TApacheConfigInput& input) {
  return FormatApacheDirectives(ApacheDirectiveEntries(input));
}

TEST(ApacheConfigTest, GeneratedDirectivesForApache24) {
  const std::size_t width = cPlainWidth;
  const std::string text = Generated(SampleInput());
  // A name without a value is padded as well: </Directory> has 12 characters, so 16 spaces follow
  // it at width 28.
  const std::string expected_lines[] = {
      Line("LoadModule", "mpm_event_module \"/usr/lib/apache2/modules/mod_mpm_event.so\"", width),
      Line("LoadModule", "qoro_module \"/opt/qoro/mod_qoro.so\"", width),
      Line("QoroLibrary", "\"/opt/qoro/Qoro.so\"", width),
      Line("Listen", "127.0.0.1:8080", width),
      Line("ServerRoot", "\"/srv/qoro/\"", width),
      Line("DocumentRoot", "\"/srv/qoro/\"", width),
      Line("TypesConfig", "\"/srv/qoro/_QoroCache/mime.types\"", width),
      Line("ErrorLog", "\"/srv/qoro/_QoroCache/error.log\"", width),
      Line("PidFile", "\"/srv/qoro/_QoroCache/httpd.pid\"", width),
      Line("ScoreBoardFile", "apache_status", width),
      Line("CustomLog", "\"/srv/qoro/_QoroCache/access.log\" combined", width),
      Line("<Files", ".htaccess>", width),
      Line("User", "www-data", width),
      Line("<Directory", "\"/srv/qoro\">", width),
      Line("    SetHandler", "qoro", width),
      "</Directory>" + std::string(width - 12, ' ') + "\n",
      Line("ThreadsPerChild", "500", width),
      Line("LogFormat",
           "\"%h %l %u %t \\\"%r\\\" %>s %b \\\"%{Referer}i\\\" \\\"%{User-Agent}i\\\"\" combined",
           width),
      Line("AddIconByEncoding", "(CMP,/icons/compressed.gif) x-compress x-gzip", width),
      Line("AddLanguage", "cz .cz", width),
      Line("LanguagePriority", "en da nl et fr de el it pt ltz ca es sv", width),
      Line("BrowserMatch", "\"MSIE 4\\.0b2;\" nokeepalive downgrade-1.0 force-response-1.0", width),
  };
  // The search resumes behind the previous match, which enforces the order of the lines but allows
  // others between them. The assertion must stop the test on a miss, because `from` would
  // otherwise be computed from npos.
  std::size_t from = 0;
  for (const std::string& line : expected_lines) {
    std::size_t at = text.find(line, from);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << text;
    from = at + line.size();
  }
  // Directives Apache 2.4 refuses or ignores are not written; no HTTPS
  // without certificates.
  for (const char* absent : {"ServerType", "LockFile", "MaxClients", "DefaultType", "isapi-isa",
                             "Listen                      443", "ssl_module", "8443"}) {
    // These are plain substring searches. The Listen probe is padded to the value column, since
    // with a single space it could not match a generated line.
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
}

TEST(ApacheConfigTest, ModeAccountAndCertificatesChangeTheirLines) {
  struct TCase {
    const char* name;
    // A plain function pointer, so the lambdas can capture nothing and a case depends only on the
    // input it is given.
    void (*change)(TApacheConfigInput&);
    std::size_t width;
    std::vector<std::pair<std::string, std::string>> present;
    std::vector<std::string> absent;
  };
  // Clearing User drops Group too, although Group is still set. The newline before those names
  // ties the search to the start of a line, so User-Agent in the log format is no match.
  const TCase cases[] = {
      {"debug mode",
       [](TApacheConfigInput& i) { i.DebugMode = true; },
       cPlainWidth,
       {{"ThreadsPerChild", "20"}, {"MaxRequestWorkers", "20"}, {"ThreadLimit", "20"}},
       {"500"}},
      {"no account",
       [](TApacheConfigInput& i) { i.User.clear(); },
       cPlainWidth,
       {},
       {"\nUser ", "\nGroup "}},
      {"certificate without key",
       [](TApacheConfigInput& i) { i.CertificateFile = "/srv/qoro/_QoroCache/c.pem"; },
       cPlainWidth,
       {},
       {"SSLEngine", "8443"}},
      {"certificate and key",
       [](TApacheConfigInput& i) {
         // Only the text of the paths matters: the directives are generated although these files
         // need not exist.
         i.CertificateFile = "/c/server.pem";
         i.CertificateKeyFile = "/c/server.key";
       },
       cHttpsWidth,
       {{"Listen", "127.0.0.1:8443"},
        {"LoadModule", "ssl_module \"/usr/lib/apache2/modules/mod_ssl.so\""},
        {"<VirtualHost", "127.0.0.1:8443>"},
        {"    SSLCertificateKeyFile", "\"/c/server.key\""},
        {"    CustomLog",
         "\"/srv/qoro/_QoroCache/ssl_request.log\" \"%t %h %{SSL_PROTOCOL}x %{SSL_CIPHER}x "
         "\\\"%r\\\" %b\""}},
       {}},
  };
  for (const TCase& c : cases) {
    // A fresh input for each case keeps one case's change out of the next.
    TApacheConfigInput input = SampleInput();
    c.change(input);
    std::string text = Generated(input);
    for (const auto& [directive, value] : c.present) {
      std::string line = Line(directive, value, c.width);
      EXPECT_NE(text.find(line), std::string::npos) << c.name << ": " << line << "\n" << text;
    }
    for (const std::string& line : c.absent) {
      EXPECT_EQ(text.find(line), std::string::npos) << c.name << ": " << line;
    }
  }
}

TEST(ApacheConfigTest, FormatPadsToTheLongestNamePlusSix) {
  // The width is 6 + 6 = 12, from "Longer". The comment line has 11 characters but no mark, so it
  // neither widens the column nor gets padded.
  EXPECT_EQ(FormatApacheDirectives({"A!@~#$1", "# a comment", "Longer!@~#$two words", "End!@~#$"}),
            "A           1\n# a comment\nLonger      two words\nEnd         \n");
  EXPECT_EQ(FormatApacheDirectives({}), "");
}

TEST(ApacheConfigTest, MimeTypesAreOneTokenEach) {
  // One leading dot is dropped from the extension, and an extension without a dot passes
  // unchanged.
  EXPECT_EQ(MimeTypesText({{"text/html", ".htm"}, {"application/json", "json"}}),
            "text/html htm\napplication/json json\n");
  // Both parts must be non-empty and free of blanks and control characters, as a newline would
  // start another line in the file. "." is refused because nothing is left once its dot is
  // dropped.
  const TMimeTypeEntry refused[] = {
      {"text/html", ""},          {"", "htm"},        {"text/ html", "htm"},
      {"text/html", "htm\nLoad"}, {"text/html", "."}, {"text/html\r", "htm"},
      {"text/html", "h\x7fm"},
  };
  for (const TMimeTypeEntry& entry : refused) {
    EXPECT_THROW(MimeTypesText({entry}), EStandAloneConfigError)
        << entry.MimeType << " " << entry.Extension;
  }
}

TEST(ApacheConfigTest, CertificateNamesStayInTheFolder) {
  EXPECT_EQ(CertificatePath("/c", "server.pem"), "/c/server.pem");
  // A name has to be a single plain file name: separators and dot names could lead out of the
  // folder, and blanks or newlines would break up a directive.
  for (const char* name : {"", ".", "..", "../server.pem", "/etc/passwd", "a/b", "a b", "a\nb"}) {
    EXPECT_THROW(CertificatePath("/c", name), EStandAloneConfigError) << name;
  }
}

// The members are public because the cases of a derived test reach them through a
// StandAloneFilesTest&, which protected access would not allow.
class StandAloneFilesTest : public ::testing::Test {
 public:
  // Also called by hand between table cases, so it resets the resources, the input and the names.
  // It deletes no files in the temporary folder.
  void SetUp() override {
    FRoot = FDir.Path() + "/root";
    FFolder = FRoot + "/_QoroCache";
    std::filesystem::create_directories(FFolder);
    FResources.clear();
    FInput = SampleInput(FFolder);
    FInput.RootDirectory = FRoot;
    FFiles.MimeTypes = {{"text/html", ".htm"}};
    FFiles.CertificateName = "server.pem";
    FFiles.CertificateKeyName = "server.key";
    // Looks in the map when called, so tests may fill FResources after SetUp. The view points into
    // the map's string and is valid only while that entry stays unchanged; nullopt means missing,
    // as opposed to empty.
    FFiles.FindResource = [this](const std::string& name) -> std::optional<std::string_view> {
      auto found = FResources.find(name);
      if (found == FResources.end()) {
        return std::nullopt;
      }
      return std::string_view(found->second);
    };
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask removes the file type bits, so the result compares directly with 0600.
    return st.st_mode & 07777;
  }
  bool Exists(const std::string& name) const {
    return std::filesystem::exists(FFolder + "/" + name);
  }

  test::TTempDir FDir;
  std::string FRoot, FFolder;
  TApacheConfigInput FInput;
  TStandAloneFiles FFiles;
  std::map<std::string, std::string> FResources;
};

TEST_F(StandAloneFilesTest, WritesEveryFileAndKeepsTheKeyPrivate) {
  FResources = {{"server.pem", "CERTIFICATE"}, {"server.key", "PRIVATE KEY"}};
  // A key file left world-readable by someone else becomes private too.
  test::WriteFile(FFolder + "/server.key", "old");
  ::chmod((FFolder + "/server.key").c_str(), 0644);
  std::string conf = GenerateStandAloneConfiguration(FInput, FFiles);
  EXPECT_EQ(conf, FFolder + "/httpd.conf");
  EXPECT_EQ(test::ReadFile(FFolder + "/Index.htm"), "");
  EXPECT_EQ(test::ReadFile(FFolder + "/mime.types"), "text/html htm\n");
  EXPECT_EQ(test::ReadFile(FFolder + "/server.pem"), "CERTIFICATE");
  EXPECT_EQ(test::ReadFile(FFolder + "/server.key"), "PRIVATE KEY");
  // A mode given when opening a file does not apply to one that already exists, so the old 0644
  // shows whether the permissions are really tightened.
  EXPECT_EQ(Mode(FFolder + "/server.key"), 0600u);
  EXPECT_NE(test::ReadFile(conf).find("\"" + FFolder + "/server.key\""), std::string::npos);
}

TEST_F(StandAloneFilesTest, MissingResourceMeansNoHttpsAndNoCertificateFiles) {
  // The certificate is there but its key is not. They count only as a pair, so the one that was
  // found is not written either.
  FResources = {{"server.pem", "CERTIFICATE"}};
  GenerateStandAloneConfiguration(FInput, FFiles);
  EXPECT_FALSE(Exists("server.pem"));
  EXPECT_FALSE(Exists("server.key"));
  EXPECT_EQ(test::ReadFile(FFolder + "/httpd.conf").find("SSLEngine"), std::string::npos);
}

TEST_F(StandAloneFilesTest, RootHttpdConfReplacesTheDirectives) {
  test::WriteFile(FRoot + "/httpd.conf", "Listen 9000\r\nKeepAlive!@~#$Off\n# end");
  GenerateStandAloneConfiguration(FInput, FFiles);
  // The replacement text is formatted like the generated one: KeepAlive is padded to 9 + 6 = 15,
  // the unmarked Listen line stays as it is, CRLF becomes a newline and the last line gains one.
  EXPECT_EQ(test::ReadFile(FFolder + "/httpd.conf"), "Listen 9000\nKeepAlive      Off\n# end\n");
}

TEST_F(StandAloneFilesTest, OversizedOrUnsafeInputWritesNothing) {
  struct TCase {
    const char* name;
    std::function<void(StandAloneFilesTest&)> arrange;
  };
  const TCase cases[] = {
      {"root httpd.conf over the bound",
       [](StandAloneFilesTest& t) {
         // One byte past the bound, the smallest size that must be refused.
         test::WriteFile(t.FRoot + "/httpd.conf", std::string(cMaxRootHttpdConf + 1, '#'));
       }},
      {"certificate over the bound",
       [](StandAloneFilesTest& t) {
         // The key is short, so the certificate's size alone causes the refusal.
         t.FResources = {{"server.pem", std::string(cMaxCertificateResource + 1, 'C')},
                         {"server.key", "KEY"}};
       }},
      {"certificate name leaving the folder",
       [](StandAloneFilesTest& t) { t.FFiles.CertificateKeyName = "../server.key"; }},
  };
  for (const TCase& c : cases) {
    // Undoes what the previous case did to the names and resources, so that each case fails for
    // its own reason.
    SetUp();
    c.arrange(*this);
    EXPECT_THROW(GenerateStandAloneConfiguration(FInput, FFiles), EStandAloneConfigError) << c.name;
    EXPECT_FALSE(Exists("httpd.conf")) << c.name;
    // SetUp leaves this file in place, and the oversized one would make the later cases throw for
    // the wrong reason. Removing a file that does not exist is no error here.
    std::filesystem::remove(FRoot + "/httpd.conf");
  }
}

TEST_F(StandAloneFilesTest, SymbolicLinkInPlaceOfAFileIsRefused) {
  const std::string target = FDir.Path() + "/elsewhere";
  test::WriteFile(target, "untouched");
  // The target lies outside the configuration folder; its unchanged text shows that nothing was
  // written through the link.
  std::filesystem::create_symlink(target, FFolder + "/mime.types");
  EXPECT_THROW(GenerateStandAloneConfiguration(FInput, FFiles), EStandAloneConfigError);
  EXPECT_EQ(test::ReadFile(target), "untouched");
}

}  // namespace
}  // namespace qoro
