/*
 * Checks how a catalog finds its root directory, what it takes from the packed resource file, the
 * INI files and the system node file, and how it stops when a needed file is missing or damaged.
 * The cases set up temporary directories and a fake environment, then build a catalog from a copy
 * of that environment, so changes to the environment have to come before the catalog is made.
 * Files are different: a catalog reads them when it is asked, and several cases rewrite a file
 * under a living catalog to show what is read again. Most cases call a single loading step; the
 * one on initialization runs them all and checks their order in the log.
 */
#include "host/catalog.h"

#include <gtest/gtest.h>

#include <map>

#include "host_test_support.h"
#include "runtime/host_hooks.h"
#include "runtime/logger.h"

namespace qoro {
namespace {

using test::TTempDir;

// An environment made of plain values, so that each case decides where the
// root comes from.
struct TFakeEnvironment {
  // Where the system-wide Qoro.ini is looked for.
  std::string ConfigDir;
  // A name that is not in the map reads as an empty string, so a case leaves a variable unset by
  // not adding it.
  std::map<std::string, std::string> Variables;
  std::string LibraryFolder;
  std::string ProgramFolder;

  // The functions in the result hold copies of the fields and no pointer to this object. The
  // result may therefore outlive it, and a later change to a field does not reach a catalog that
  // was already made.
  TCatalogEnvironment Make() const {
    TCatalogEnvironment env;
    env.ConfigDir = ConfigDir;
    auto variables = Variables;
    env.GetEnv = [variables](const std::string& name) {
      auto it = variables.find(name);
      return it == variables.end() ? std::string() : it->second;
    };
    // Local copies, because a lambda that named the members themselves would capture this.
    std::string library = LibraryFolder;
    std::string program = ProgramFolder;
    env.LibraryFolder = [library] { return library; };
    env.ProgramFolder = [program] { return program; };
    return env;
  }
};

// Gives each case its own log, configuration and root directories and an environment that points
// to them. No system INI file exists at first, so the root comes from QORO_ROOT_DIRECTORY until a
// case changes that.
class CatalogTest : public ::testing::Test {
 protected:
  // The log directory is set before the log is initialized, so that the messages of a case go to
  // FLogs, where Log() looks for them.
  void SetUp() override {
    std::string logs = FLogs.Path();
    SetLogDirectoryProvider([logs] { return logs + "/"; });
    InitializeLog();
    FEnv.ConfigDir = FConfig.Path();
    FEnv.Variables["QORO_ROOT_DIRECTORY"] = FRoot.Path();
  }
  // The provider is shared by the whole process and names a directory of this case, so it must not
  // stay behind.
  void TearDown() override { SetLogDirectoryProvider(nullptr); }

  // Takes a snapshot of FEnv on each call. To test another environment, change FEnv and then ask
  // for a new catalog.
  std::unique_ptr<TCatalog> MakeCatalog() { return std::make_unique<TCatalog>(FEnv.Make()); }
  std::string Log() const { return test::ReadLogFiles(FLogs.Path()); }

  TTempDir FLogs;
  TTempDir FConfig;  // stands in for /etc
  TTempDir FRoot;
  TFakeEnvironment FEnv;
};

TEST_F(CatalogTest, RootDirectoryComesFromTheFirstSourceThatGivesOne) {
  struct TCase {
    const char* Name;
    std::string EtcIni;  // text of <config>/Qoro.ini, empty for none
    std::string Env;
    std::string Library;
    std::string Program;
    std::string Expected;
  };
  const TCase cases[] = {
      {"system INI wins", "[Configuration]\nRootDirectory=/srv/ini\n", "/srv/env", "/lib", "/bin",
       "/srv/ini"},
      {"environment next", "[Other]\nX=1\n", "/srv/env/", "/lib", "/bin", "/srv/env"},
      {"library folder next", "", "", "/opt/qoro/lib/", "/bin", "/opt/qoro/lib"},
      {"program folder last", "", "", "", "/usr/local/bin/", "/usr/local/bin"},
      {"long-path prefix and one trailing delimiter go", "", "\\\\?\\/data/qoro//", "", "",
       "/data/qoro/"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new directory for each row, or the INI file of the first row would decide all the others.
    TTempDir config;
    if (!c.EtcIni.empty()) {
      test::WriteFile(config / "Qoro.ini", c.EtcIni);
    }
    TFakeEnvironment env;
    env.ConfigDir = config.Path();
    if (!c.Env.empty()) {
      env.Variables["QORO_ROOT_DIRECTORY"] = c.Env;
    }
    env.LibraryFolder = c.Library;
    env.ProgramFolder = c.Program;
    TCatalog catalog(env.Make());
    EXPECT_EQ(catalog.RootDirectory(), c.Expected);
    // The module name is the root plus "/Qoro" with no further cleaning, so the last row gives
    // "/data/qoro//Qoro".
    EXPECT_EQ(catalog.ModuleFileName(), c.Expected + "/Qoro");
  }
}

// The variable stays set for the rest of the process, which is why its name is used by no other
// case here.
TEST_F(CatalogTest, ProcessEnvironmentUsesEtcAndTheRealVariable) {
  TCatalogEnvironment env = TCatalogEnvironment::Process();
  EXPECT_EQ(env.ConfigDir, "/etc");
  ::setenv("QORO_TEST_CATALOG_VARIABLE", "value", 1);
  EXPECT_EQ(env.GetEnv("QORO_TEST_CATALOG_VARIABLE"), "value");
  EXPECT_FALSE(env.ProgramFolder().empty());
  EXPECT_FALSE(env.LibraryFolder().empty());
}

// Two things make a system application here: a system.node file in the parent of the root, or, as
// at the end of the case, the path of the root alone.
TEST_F(CatalogTest, SystemApplicationAndLogDirectory) {
  // An ordinary application logs below its root.
  auto plain = MakeCatalog();
  EXPECT_FALSE(plain->IsSystemApp());
  EXPECT_EQ(plain->LogDirectory(), FRoot.Path() + "/Log/");
  plain->SetLogDirectory("/var/log/qoro");
  // A delimiter is added to a directory that was set without one.
  EXPECT_EQ(plain->LogDirectory(), "/var/log/qoro/");

  // A system node file next to the root makes a system application, which
  // logs beside its root, and names the node.
  TTempDir parent;
  std::string root = parent / "app";
  test::WriteFile(parent / "system.node", "[General]\nNodeID=node-7\nWindowsUserName=svc\n");
  // The catalog in plain keeps its old root, as it works on its own copy of the environment. Only
  // the next catalog sees this value.
  FEnv.Variables["QORO_ROOT_DIRECTORY"] = root;
  auto system = MakeCatalog();
  EXPECT_TRUE(system->IsSystemApp());
  EXPECT_EQ(system->LogDirectory(), parent.Path() + "/Log/");
  EXPECT_EQ(system->NodeID(), "node-7");

  FEnv.Variables["QORO_ROOT_DIRECTORY"] = "/opt/Tarnel/Agent/qoro";
  EXPECT_TRUE(MakeCatalog()->IsSystemApp());
}

// An empty answer is not remembered, so a node file that appears later is still found by the same
// catalog. The first answer that is not empty is remembered, so the change to "second" goes
// unnoticed.
TEST_F(CatalogTest, NodeIdIsReadAgainWhileEmpty) {
  TTempDir parent;
  FEnv.Variables["QORO_ROOT_DIRECTORY"] = parent / "app";
  auto catalog = MakeCatalog();
  EXPECT_EQ(catalog->NodeID(), "");
  test::WriteFile(parent / "system.node", "[General]\nNodeID=first\n");
  EXPECT_EQ(catalog->NodeID(), "first");
  test::WriteFile(parent / "system.node", "[General]\nNodeID=second\n");
  EXPECT_EQ(catalog->NodeID(), "first");
}

// The same text has to reach the caller in the exception and the operator in the log, there with
// the level FATAL.
TEST_F(CatalogTest, MissingResourceFileIsAFatalStop) {
  auto catalog = MakeCatalog();
  std::string expected =
      "HPK file \"" + FRoot.Path() + "/Qoro.Hpk\" not found! The Plexa will now terminate";
  try {
    catalog->LoadPackedResource();
    // FAIL leaves the test function by returning, not by throwing, so the handler below cannot
    // swallow it.
    FAIL() << "no fatal stop";
  } catch (const EPlexaFatalStop& e) {
    EXPECT_EQ(e.Message, expected);
  }
  EXPECT_NE(Log().find("FATAL " + expected), std::string::npos) << Log();
}

TEST_F(CatalogTest, DamagedResourceFileIsAFatalStopNamingTheProblem) {
  std::string file = test::MakeHpk(test::PlugInSettings(), "G");
  // The three kinds of damage are a file that lacks its last three bytes, one of two bytes, and an
  // empty one. The second needs its length given, since a plain C string would end at the zero
  // byte.
  for (std::string bytes :
       {file.substr(0, file.size() - 3), std::string("\x05\x00", 2), std::string()}) {
    test::WriteFile(FRoot / "Qoro.Hpk", bytes);
    auto catalog = MakeCatalog();
    try {
      catalog->LoadPackedResource();
      // Records the failure and goes on, so that the remaining kinds of damage are still tried.
      ADD_FAILURE() << "accepted " << bytes.size() << " bytes";
    } catch (const EPlexaFatalStop& e) {
      // Only the fixed parts of the message are compared, because the text between them depends on
      // the damage.
      EXPECT_NE(e.Message.find("HPK file \"" + FRoot.Path() + "/Qoro.Hpk\" is damaged: "),
                std::string::npos)
          << e.Message;
      EXPECT_NE(e.Message.find("The Plexa will now terminate"), std::string::npos);
      EXPECT_NE(Log().find(e.Message), std::string::npos);
    }
  }
}

// The file itself is well formed here. It is the value in it that stops the load, and the message
// names that value.
TEST_F(CatalogTest, UnknownPlexaTypeIsRefused) {
  TGlobalSettings settings = test::PlugInSettings();
  settings.PlexaType = 9;
  test::WriteFile(FRoot / "Qoro.Hpk", test::MakeHpk(settings, "G"));
  try {
    MakeCatalog()->LoadPackedResource();
    FAIL() << "no fatal stop";
  } catch (const EPlexaFatalStop& e) {
    EXPECT_NE(e.Message.find("PlexaType 9 is not a known Plexa type"), std::string::npos)
        << e.Message;
  }
}

// Covers values that are taken over as packed and values that the catalog derives from its root,
// such as URLRoot and the database location.
TEST_F(CatalogTest, ResourceFileFillsTheCatalog) {
  TGlobalSettings settings = test::PlugInSettings();
  settings.PlexaType = 2;  // xtIISPlugin
  settings.HttpPort = 8081;
  settings.HttpsPort = 8443;
  settings.PublishedBaseURL = "/events";
  settings.PlexaBrowserCharSet = "windows-1252";
  settings.DatabaseSettingsPresent = true;
  settings.Database.UserID = "packed-user";
  settings.Database.Password = "packed-password";
  settings.PlexaVersionAvailable = true;
  settings.Version = {1, 2, 3, 4};
  test::WriteFile(FRoot / "Qoro.Hpk", test::MakeHpk(settings, "5E1F-GUID"));
  auto catalog = MakeCatalog();
  catalog->LoadPackedResource();
  EXPECT_EQ(catalog->PlexaType, xtIISPlugin);
  EXPECT_EQ(catalog->HttpPort, 8081);
  EXPECT_EQ(catalog->HttpsPort, 8443);
  EXPECT_TRUE(catalog->UseCompression);
  EXPECT_FALSE(catalog->RequiresAppDatabase);
  EXPECT_EQ(catalog->PlexaBrowserCharSet, "windows-1252");
  EXPECT_EQ(catalog->PlexaGUID, "5E1F-GUID");
  EXPECT_EQ(catalog->DefaultLanguage, "en");
  EXPECT_EQ(catalog->URLRoot, FRoot.Path());
  // Built by the catalog as "localhost:" plus its root. The settings cannot contain it, since the
  // root is a temporary directory.
  EXPECT_EQ(catalog->DefaultDatabaseLocation, "localhost:" + FRoot.Path());
  EXPECT_EQ(catalog->DefaultDatabase.UserID, "packed-user");
  EXPECT_TRUE(catalog->PlexaVersionAvailable);
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas into
  // separate macro arguments.
  EXPECT_EQ(catalog->PlexaVersion, (TPlexaVersion{1, 2, 3, 4}));
  // An IIS extension that is not a system application is published below
  // its base URL.
  EXPECT_EQ(catalog->BaseURL(), "/events/");
}

// The node file replaces single values of the packed account, not the account as a whole.
TEST_F(CatalogTest, SystemNodeFileOverridesTheDatabaseAccount) {
  TTempDir parent;
  std::string root = parent / "app";
  FEnv.Variables["QORO_ROOT_DIRECTORY"] = root;
  // This file does two jobs: it supplies the user name, and its place beside the root makes the
  // application a system one. That is why the base URL below is "/", although the type and
  // PublishedBaseURL are those that give "/events/" in the case before.
  test::WriteFile(parent / "system.node", "[General]\nWindowsUserName=node-user\n");
  TGlobalSettings settings = test::PlugInSettings();
  settings.PlexaType = 2;
  settings.PublishedBaseURL = "/events";
  settings.DatabaseSettingsPresent = true;
  settings.Database.UserID = "packed-user";
  settings.Database.Password = "packed-password";
  test::WriteFile(root + "/Qoro.Hpk", test::MakeHpk(settings, "G"));
  auto catalog = MakeCatalog();
  catalog->LoadPackedResource();
  EXPECT_EQ(catalog->DefaultDatabase.UserID, "node-user");
  EXPECT_EQ(catalog->DefaultDatabase.Password, "packed-password");  // key missing: kept
  EXPECT_EQ(catalog->BaseURL(), "/");  // a system application is not published below one
}

// A probe reports an unreachable database by throwing. The class name and message of the exception
// end up in the text of the fatal stop.
void ProbeThatFails(const TDatabaseSettings&, const std::string&, const std::string&) {
  throw EConvertError("database is down");
}

// The probe is a free function without access to the fixture, so it hands over what it saw through
// this variable.
std::string gvProbedLocation;
// Returning without an exception means that the database was reached.
void ProbeThatPasses(const TDatabaseSettings&, const std::string&, const std::string& location) {
  gvProbedLocation = location;
}

// A new catalog is made for each of the three attempts, so none of them can profit from what an
// earlier one has loaded.
TEST_F(CatalogTest, RequiredDatabaseMustBeReachable) {
  TGlobalSettings settings = test::PlugInSettings();
  settings.RequiresAppDatabase = true;
  test::WriteFile(FRoot / "Qoro.Hpk", test::MakeHpk(settings, "G"));
  const std::string cannot =
      "Unable to connect to the Firebird database server; the Plexa will now terminate";

  // With no probe installed a required database counts as unreachable, and the message has no
  // detail to add.
  SetAppDatabaseProbe(nullptr);
  try {
    MakeCatalog()->LoadPackedResource();
    ADD_FAILURE() << "no fatal stop without a probe";
  } catch (const EPlexaFatalStop& e) {
    EXPECT_EQ(e.Message, cannot);
  }

  SetAppDatabaseProbe(&ProbeThatFails);
  try {
    MakeCatalog()->LoadPackedResource();
    ADD_FAILURE() << "no fatal stop with a failing probe";
  } catch (const EPlexaFatalStop& e) {
    EXPECT_EQ(e.Message, cannot + ". EConvertError - database is down");
  }
  EXPECT_NE(Log().find("FATAL " + cannot + ". EConvertError - database is down"),
            std::string::npos);

  SetAppDatabaseProbe(&ProbeThatPasses);
  EXPECT_NO_THROW(MakeCatalog()->LoadPackedResource());
  EXPECT_EQ(gvProbedLocation, "localhost:" + FRoot.Path());
  // The probe is shared by the process, so it is taken out again for the cases that follow.
  SetAppDatabaseProbe(nullptr);
}

TEST_F(CatalogTest, IniFileGivesForwardingPlugInsAndPostLimits) {
  // The entries of [PlexaPlugins] only name further sections, and those hold the name, the path
  // and the place where a plug-in answers. A plug-in needs a Host or a VirtualFolder to be
  // reachable.
  test::WriteFile(FRoot / "Qoro.ini",
                  "[WebForwarding]\n"
                  "old.example.com=https://new.example.com/\n"
                  "\n"
                  "[PlexaPlugins]\n"
                  "1=Reports\n"
                  "2=Broken\n"
                  "3=Admin\n"
                  "\n"
                  "[Reports]\n"
                  "Name=Reports\n"
                  "Path=/opt/reports/Reports.so\n"
                  "Host=reports.example.com\n"
                  "\n"
                  "[Broken]\n"
                  "Name=Broken\n"
                  "Path=/opt/broken.so\n"
                  "\n"
                  "[Admin]\n"
                  "Name=Admin\n"
                  "Path=/opt/admin.so\n"
                  "VirtualFolder=admin\n"
                  "\n"
                  "[PostLimits]\n"
                  "json=2048\n"
                  "SOAP=10\n"
                  "blob=lots\n");
  auto catalog = MakeCatalog();
  catalog->LoadConfigFromIniFile();

  // The host is compared without case, and a host that is not in the table gives an empty string.
  EXPECT_EQ(catalog->FindWebForwarding("OLD.example.com"), "https://new.example.com/");
  EXPECT_EQ(catalog->FindWebForwarding("other.example.com"), "");

  // The section without host and virtual folder is left out.
  ASSERT_TRUE(catalog->HasPlugins);
  std::vector<TPlexaPlugIn*> plugins = catalog->PlexaPlugIns.GetPlugins();
  // Must hold before the elements are used, so it is an assertion that ends the test. With entry 2
  // dropped, entries 1 and 3 become elements 0 and 1.
  ASSERT_EQ(plugins.size(), 2u);
  EXPECT_EQ(plugins[0]->Name(), "Reports");
  EXPECT_EQ(plugins[1]->Name(), "Admin");
  // Reading the INI file only registers a plug-in. Its library is not loaded yet, so the paths
  // above need not exist.
  EXPECT_FALSE(plugins[0]->Loaded());

  // The request's host is matched without case and without its port.
  EXPECT_EQ(catalog->GetPluginPlexa("Reports.Example.com:8080", "/x"), plugins[0]);
  // The folder has to match a whole path segment: "/admin/users" and "/Admin" belong to the
  // plug-in, "/administration" does not.
  EXPECT_EQ(catalog->GetPluginPlexa("www.example.com", "/admin/users?x=1"), plugins[1]);
  EXPECT_EQ(catalog->GetPluginPlexa("www.example.com", "/Admin"), plugins[1]);
  EXPECT_EQ(catalog->GetPluginPlexa("www.example.com", "/administration"), nullptr);
  // Admin has no Host, and an empty request host must not be taken as equal to that.
  EXPECT_EQ(catalog->GetPluginPlexa("", "/x"), nullptr);

  const TPostSubmitLimits& limits = catalog->PostLimits;
  // A limit is the first length that is refused: with json=2048, 2047 bytes pass and 2048 do not.
  EXPECT_FALSE(limits.CanAccept("json", 2048));
  EXPECT_TRUE(limits.CanAccept("JSON", 2047));
  EXPECT_FALSE(limits.CanAccept("soap", 10));        // replaced, found without case
  EXPECT_FALSE(limits.CanAccept("blob", 0));         // not a number: 0
  EXPECT_TRUE(limits.CanAccept("upl", 5242879));     // default kept
  EXPECT_FALSE(limits.CanAccept("other", 1048576));  // falls back to "*"
  EXPECT_TRUE(limits.CanAccept("other", -1));        // no content length
}

TEST_F(CatalogTest, NoIniFileMeansNoPlugInsAndDefaultLimits) {
  auto catalog = MakeCatalog();
  // Set by hand to show that loading clears a stale flag and does not merely leave the initial
  // value alone.
  catalog->HasPlugins = true;
  catalog->LoadConfigFromIniFile();
  EXPECT_FALSE(catalog->HasPlugins);
  EXPECT_EQ(catalog->GetPluginPlexa("any", "/any"), nullptr);
  EXPECT_TRUE(catalog->WebForwardingTable.empty());
  // Without a file the limit for soap is 1048576, again exclusive, so one byte less is accepted.
  EXPECT_FALSE(catalog->PostLimits.CanAccept("soap", 1048576));
  EXPECT_TRUE(catalog->PostLimits.CanAccept("soap", 1048575));
}

// The same catalog loads three times. Each load has to work out its values from the file as it is
// then and from the announced thread count.
TEST_F(CatalogTest, OutboundSettingsComeFromTheIniFileOverTheirDefaults) {
  // Without a file: the defaults, and half the host's announced threads.
  FEnv.Variables["QORO_WORKER_THREADS"] = "6";
  auto catalog = MakeCatalog();
  catalog->LoadConfigFromIniFile();
  // The literals below pin the defaults themselves; the later checks compare with this object to
  // show that a bad value falls back to them.
  const TOutboundSettings defaults;
  EXPECT_EQ(catalog->Outbound.ConnectTimeout, 5);
  EXPECT_EQ(catalog->Outbound.IdentityTimeout, 15);
  EXPECT_EQ(catalog->Outbound.ProxyTimeout, 30);
  EXPECT_EQ(catalog->Outbound.MaxReplySize, 64 << 20);
  EXPECT_EQ(catalog->Outbound.MaxDecodedReplySize, 64 << 20);
  // Derived from the environment: half of the 6 announced threads.
  EXPECT_EQ(catalog->Outbound.MaxProxyCalls, 3);

  // Values that are missing, not numbers or not positive keep the default.
  test::WriteFile(FRoot / "Qoro.ini",
                  "[Outbound]\n"
                  "ConnectTimeout=2\n"
                  "IdentityTimeout=0\n"
                  "ProxyTimeout=-4\n"
                  "MaxReplySize=lots\n"
                  "MaxDecodedReplySize=1000\n");
  catalog->LoadConfigFromIniFile();
  EXPECT_EQ(catalog->Outbound.ConnectTimeout, 2);
  EXPECT_EQ(catalog->Outbound.IdentityTimeout, defaults.IdentityTimeout);
  EXPECT_EQ(catalog->Outbound.ProxyTimeout, defaults.ProxyTimeout);
  EXPECT_EQ(catalog->Outbound.MaxReplySize, defaults.MaxReplySize);
  EXPECT_EQ(catalog->Outbound.MaxDecodedReplySize, 1000);
  // The file does not mention MaxProxyCalls, so the value derived from the 6 threads still
  // applies.
  EXPECT_EQ(catalog->Outbound.MaxProxyCalls, 3);

  test::WriteFile(FRoot / "Qoro.ini", "[Outbound]\nMaxProxyCalls=5\n");
  catalog->LoadConfigFromIniFile();
  // A number in the file wins over the derived 3.
  EXPECT_EQ(catalog->Outbound.MaxProxyCalls, 5);

  // Half the threads, rounded down but at least 1: "16" gives 8, "3" gives 1, and "1" gives 1
  // instead of 0. A count that is empty, not a number or negative gives 8.
  for (const auto& [threads, calls] : std::vector<std::pair<std::string, int>>{
           {"16", 8}, {"1", 1}, {"3", 1}, {"", 8}, {"zero", 8}, {"-2", 8}}) {
    EXPECT_EQ(DefaultMaxProxyCalls(threads), calls) << threads;
  }
}

TEST(PostSubmitLimitsTest, NegativeLimitRefusesEverythingAndNoStarAcceptsEverything) {
  TPostSubmitLimits limits;
  limits.AddLimit("json", -1);
  EXPECT_FALSE(limits.CanAccept("json", 0));
  // A missing content length, passed as -1, gets through an ordinary limit but not a negative one.
  EXPECT_FALSE(limits.CanAccept("json", -1));
  // A kind without an entry of its own gets the limit of "*", which a new object already has.
  ASSERT_NE(limits.FindLimit("unknown"), nullptr);
  EXPECT_EQ(*limits.FindLimit("unknown"), 1048576);
  // Replaces the existing "*" entry, so 5 takes the place of 1048576 at once.
  limits.AddLimit("*", 5);
  EXPECT_TRUE(limits.CanAccept("unknown", 4));
  EXPECT_FALSE(limits.CanAccept("unknown", 5));
}

// BaseURL comes first, then the numbered keys from 0 up to the count less one. The variable is set
// as well but adds nothing, since the file already gives base URLs.
TEST_F(CatalogTest, BaseUrlsFromIniFileInOrder) {
  test::WriteFile(FRoot / "Qoro.ini",
                  "[Configuration]\nBaseURL=main\nBaseURLCount=2\nBaseURL0=first\n"
                  "BaseURL1=second/sub\n");
  FEnv.Variables["QORO_BASE_URL"] = "from-env";
  auto catalog = MakeCatalog();
  EXPECT_EQ(catalog->BaseURLs(), (std::vector<std::string>{"main", "first", "second/sub"}));

  // The result is the configured entry with a delimiter added, not the text of the request, so
  // "/FIRST?x" below gives "first/".
  catalog->DetectCurrentBaseURL("/second/sub/page?cls=json");
  EXPECT_EQ(catalog->BaseURL(), "second/sub/");
  catalog->DetectCurrentBaseURL("/FIRST?x");
  EXPECT_EQ(catalog->BaseURL(), "first/");
  // "first" is only part of a segment here, so nothing matches, and the value found before is
  // reset to "/".
  catalog->DetectCurrentBaseURL("/firstly");
  EXPECT_EQ(catalog->BaseURL(), "/");
}

// The system INI file serves only when the application has none, and the variable only when the
// file that was read names no base URL.
TEST_F(CatalogTest, BaseUrlsFallBackToSystemIniThenEnvironment) {
  test::WriteFile(FConfig / "Qoro.ini", "[Configuration]\nBaseURLCount=1\nBaseURL0=etc\n");
  EXPECT_EQ(MakeCatalog()->BaseURLs(), (std::vector<std::string>{"etc"}));

  // With an application INI file, the system one is not read, even when the
  // application file names no base URL.
  test::WriteFile(FRoot / "Qoro.ini", "[Other]\nX=1\n");
  FEnv.Variables["QORO_BASE_URL"] = "from-env";
  EXPECT_EQ(MakeCatalog()->BaseURLs(), (std::vector<std::string>{"from-env"}));

  // Without base URLs the current one is not touched.
  FEnv.Variables.erase("QORO_BASE_URL");
  auto catalog = MakeCatalog();
  EXPECT_TRUE(catalog->BaseURLs().empty());
  catalog->DetectCurrentBaseURL("/anything");
  EXPECT_EQ(catalog->BaseURL(), "/");
}

// The run mode is asked for through a callback, and only a hosted mode reads the INI file. All the
// other steps are logged in every mode, in the order of the list.
TEST_F(CatalogTest, InitializeLogsItsStepsAndReadsTheIniOnlyInHostedModes) {
  test::WriteFile(FRoot / "Qoro.Hpk", test::MakeHpk(test::PlugInSettings(), "G"));
  test::WriteFile(FRoot / "Qoro.ini",
                  "[PlexaPlugins]\n1=P\n[P]\nName=P\nPath=/p.so\nHost=p.example\n");
  const std::vector<std::string> steps = {
      "Loading Application Resources (HPK)...",
      "Loading Documents catalog data...",
      "Loading Service Connectors catalog data...",
      "Loading locales...",
      "Loading image bundles...",
      "Loading localized data...",
      "Scanning resource files...",
      "Loading document templates...",
      "Loading configuration from ini file...",
      "Catalog initialization complete",
  };
  for (TRunMode mode : {rmPlugIn, rmWorker, rmDebug, rmMaster, rmService}) {
    SCOPED_TRACE(RunModeLabel(mode));
    // The five rounds share one log directory. The tail limits the search to this round, or the
    // INI step of a hosted round would be found in the later ones.
    test::TLogTail tail(FLogs.Path());
    auto catalog = MakeCatalog();
    // The GUID is "G" only once the resource file is loaded, so it shows whether the callback came
    // after that step.
    bool asked_after_hpk = false;
    catalog->Initialize([&] {
      asked_after_hpk = catalog->PlexaGUID == "G";
      return mode;
    });
    EXPECT_TRUE(asked_after_hpk);
    bool hosted = mode == rmPlugIn || mode == rmWorker || mode == rmDebug;
    // The INI file lists one plug-in, so the flag also tells whether the file was read.
    EXPECT_EQ(catalog->HasPlugins, hosted);
    std::string log = tail.Text();
    std::size_t at = 0;
    for (const std::string& step : steps) {
      if (!hosted && step == "Loading configuration from ini file...") {
        // Searched from the start of the text, because this step must not occur anywhere.
        EXPECT_EQ(log.find(step), std::string::npos);
        continue;
      }
      // The search begins at the step found before, so a step that was logged too early is not
      // found. The two spaces belong to the log's format, where INFO takes as much room as FATAL.
      std::size_t found = log.find("INFO  " + step, at);
      ASSERT_NE(found, std::string::npos) << step << "\n" << log;
      at = found;
    }
  }
}

// Leading delimiters and case do not count, and the folder must be followed by the end of the
// text, a "/" or a "?". In "/administration" the character after "admin" is an "i", so it is
// refused. An empty folder matches only an empty text.
TEST(UrlBeginsWithFolderTest, FolderRule) {
  struct TCase {
    const char* Text;
    const char* Folder;
    bool Expected;
  };
  const TCase cases[] = {
      {"/admin", "admin", true},
      {"admin/x", "/admin", true},
      {"/Admin?x=1", "admin", true},
      {"/administration", "admin", false},
      {"/adm", "admin", false},
      {"/a/b/c", "a/b", true},
      {"", "", true},
      {"x", "", false},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(UrlBeginsWithFolder(c.Text, c.Folder), c.Expected) << c.Text << " / " << c.Folder;
  }
}

}  // namespace
}  // namespace qoro
