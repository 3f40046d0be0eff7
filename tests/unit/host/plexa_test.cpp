/*
 * Exercises TPlexa as a host object: choosing the server mode, binding and firing events, checking
 * ports, resolving folders and running the whole start-to-stop sequence. A global environment
 * prepares one temporary root with a resource file and a log folder, and the tests then share the
 * process-wide catalog, logger and handler registry. Many checks go through the log: a TLogTail is
 * created just before the action and its text is searched afterwards. The plug-in type and the log
 * directory are put back by the tests or fixture that change them, because later tests start from
 * those values.
 */
#include "host/plexa.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host_test_support.h"
#include "runtime/context_stack.h"
#include "runtime/log_text.h"
#include "runtime/logger.h"
#include "runtime/paths.h"

namespace qoro {
namespace {

// One root for the whole test program: the catalog resolves it once.
test::TTempDir* gvRoot = nullptr;

// Usable only once THostEnvironment::SetUp has run, because gvRoot is null until then.
std::string Root() {
  return gvRoot->Path();
}
// Has no trailing slash, while Catalog().LogDirectory() names the same folder as Root() + "/Log/".
std::string LogDir() {
  return Root() + "/Log";
}

// Replaces only the file on disk. Values already held by the catalog stay as they are until the
// resources are loaded again, so PlexaRunTest::TearDown also sets Catalog().PlexaType by hand.
void WriteRootHpk(std::int32_t plexa_type, std::int32_t http_port = 80,
                  std::int32_t https_port = 443) {
  TGlobalSettings settings = test::PlugInSettings();
  settings.PlexaType = plexa_type;
  settings.HttpPort = http_port;
  settings.HttpsPort = https_port;
  test::WriteFile(Root() + "/Qoro.Hpk", test::MakeHpk(settings, "PLEXA-TEST-GUID"));
}

class THostEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The folder, the environment variable and the resource file must all exist before the first
    // use of the catalog. Set any later, the variable would no longer move the root.
    gvRoot = new test::TTempDir();
    ::setenv("QORO_ROOT_DIRECTORY", gvRoot->Path().c_str(), 1);
    WriteRootHpk(xtTarnelPlugin);
    InitializeLog();
    // Catches a catalog that settled on another root before this point. A fatal failure in a
    // global environment keeps GoogleTest from running the tests, which would otherwise work on
    // the wrong folder.
    ASSERT_EQ(Catalog().RootDirectory(), gvRoot->Path());
  }
  void TearDown() override {
    // The global Plexa is released first, while the root folder its paths refer to is still there.
    FreePlexa();
    delete gvRoot;
  }
};

// Initialising this variable registers the environment before main starts the tests. GoogleTest
// takes ownership of the object and deletes it, so nothing here may do so.
const auto* const gvEnvironment = ::testing::AddGlobalTestEnvironment(new THostEnvironment);

// Exposes the event firing for the tests.
class TTestPlexa : public TPlexa {
 public:
  using TPlexa::FireOnShutdown;
  using TPlexa::FireOnStart;
  // Lets ProjectPlexaTakesOverThePlainOne tell from the object itself which class the factory
  // made.
  std::string ClassName() const override { return "TTestPlexa"; }
};

// A free port right now (bound to port 0 and released).
std::int32_t FreeTcpPort() {
  // Port 0 asks the kernel to choose a free port, and getsockname then reads the choice back. Once
  // the socket is closed another process may take the port, so callers should use it soon.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Bound on all IPv4 addresses, so the chosen port is free on each local interface and not just
  // on loopback.
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t length = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Holds a port busy for its lifetime (listening on 127.0.0.1).
class TBusyPort {
 public:
  // The socket stays open until the destructor, so the port chosen by the kernel remains taken for
  // as long as a test needs it busy.
  TBusyPort() {
    FFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(FFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(FFd, 1);
    socklen_t length = sizeof(addr);
    ::getsockname(FFd, reinterpret_cast<sockaddr*>(&addr), &length);
    FPort = ntohs(addr.sin_port);
  }
  ~TBusyPort() { ::close(FFd); }
  std::int32_t Port() const { return FPort; }

 private:
  int FFd = -1;
  std::int32_t FPort = 0;
};

// Expects `lines` in this order in `log`, each after the previous.
void ExpectInOrder(const std::string& log, const std::vector<std::string>& lines) {
  // The search position moves past each match, so one piece of log text cannot satisfy two
  // entries. Other lines may stand between the expected ones.
  std::size_t at = 0;
  for (const std::string& line : lines) {
    std::size_t found = log.find(line, at);
    // ASSERT_NE returns from this helper only. The calling test is marked as failed but carries on
    // with its next statement.
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    at = found + line.size();
  }
}

// A plug-in type gives rmPlugIn whatever the arguments are. For xtStandAlone the first known
// switch decides, without regard to case: {"-x", "-Z"} gives rmDebug and {"-Z", "-x"} gives
// rmWorker. Unknown arguments such as "-nb" are passed over, and with no known switch the mode is
// rmMaster.
TEST(PlexaTest, ServerModeRule) {
  struct TCase {
    TPlexaType Type;
    std::vector<std::string> Args;
    TRunMode Expected;
  };
  const TCase cases[] = {
      {xtStandAlone, {}, rmMaster},          {xtStandAlone, {"-nb", "foo"}, rmMaster},
      {xtStandAlone, {"-Z"}, rmWorker},      {xtStandAlone, {"-z"}, rmWorker},
      {xtStandAlone, {"-X"}, rmDebug},       {xtStandAlone, {"--NTService"}, rmService},
      {xtStandAlone, {"-x", "-Z"}, rmDebug}, {xtStandAlone, {"-Z", "-x"}, rmWorker},
      {xtIISPlugin, {"-x"}, rmPlugIn},       {xtTarnelPlugin, {}, rmPlugIn},
      {xtApachePlugin, {"-Z"}, rmPlugIn},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(DetermineServerMode(c.Type, c.Args), c.Expected)
        << int(c.Type) << " " << testing::PrintToString(c.Args);
  }
}

TEST(PlexaTest, ServerModeIsCachedOnFirstRequest) {
  TCatalog& catalog = Catalog();
  // The type is shared by the whole program, so it is saved here and put back at the end of the
  // test.
  TPlexaType saved = catalog.PlexaType;
  catalog.PlexaType = xtStandAlone;
  TPlexa plexa;
  plexa.SetCommandLine({"-x"});
  EXPECT_EQ(plexa.ServerMode(), rmDebug);
  // Worked out again, the mode would now be rmPlugIn because of the new type, or rmWorker from the
  // command line alone. The unchanged rmDebug shows that the first answer is kept.
  plexa.SetCommandLine({"-Z"});
  catalog.PlexaType = xtIISPlugin;
  EXPECT_EQ(plexa.ServerMode(), rmDebug);
  catalog.PlexaType = saved;
}

// The same labels appear in the log lines that the firing and run tests compare literally, so
// changing one here means changing those expectations too.
TEST(PlexaTest, ModeLabels) {
  EXPECT_EQ(RunModeLabel(rmMaster), "(ServerMode=Master)");
  EXPECT_EQ(RunModeLabel(rmWorker), "(ServerMode=Worker)");
  EXPECT_EQ(RunModeLabel(rmService), "(ServerMode=Service)");
  EXPECT_EQ(RunModeLabel(rmApacheCmd), "(ServerMode=ApacheCmd)");
  EXPECT_EQ(RunModeLabel(rmDebug), "(ServerMode=Debug)");
  EXPECT_EQ(RunModeLabel(rmPlugIn), "(ServerMode=Plugin)");
}

TEST(PlexaTest, SetEventHandlerBindsByNameWithoutCase) {
  int calls = 0;
  RegisterPlexaEventHandler("CountingStart", [&calls](TPlexa&) { ++calls; });
  TPlexa plexa;
  // Both names differ in case from the registered handler and from the two lookups that follow, so
  // the event name and the handler name are each matched without case.
  plexa.SetEventHandler("onstart", "countingstart");
  ASSERT_TRUE(plexa.EventHandler("OnStart"));
  plexa.EventHandler("ONSTART")(plexa);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(plexa.EventHandler("OnShutdown"));

  // An event outside the list does nothing; an unknown handler unassigns.
  plexa.SetEventHandler("OnSomethingElse", "CountingStart");
  EXPECT_FALSE(plexa.EventHandler("OnSomethingElse"));
  plexa.SetEventHandler("OnStart", "NoSuchHandler");
  EXPECT_FALSE(plexa.EventHandler("OnStart"));

  // Together with OnStart above, these are the names the test expects to be accepted. A name
  // outside the list would leave the lookup empty, as OnSomethingElse did.
  for (const char* name :
       {"OnPrintHTML", "OnPrintHTMLHeader", "OnPrintHTMLBodyStart", "OnPrintHTMLBodyEnd",
        "OnPrintLoadingMessage", "OnBeforeUploadFinalize", "OnShutdown"}) {
    plexa.SetEventHandler(name, "CountingStart");
    EXPECT_TRUE(plexa.EventHandler(name)) << name;
  }
}

TEST(PlexaTest, OnStartFiringLogsAroundTheHandler) {
  TPlexa* sender = nullptr;
  RegisterPlexaEventHandler("RecordingStart", [&sender](TPlexa& p) { sender = &p; });
  TTestPlexa plexa;

  // With no handler bound, firing must not write the "Calling" line. A second tail is opened later
  // so that the two firings are judged separately.
  test::TLogTail unassigned(LogDir());
  plexa.FireOnStart(rmPlugIn);
  EXPECT_EQ(unassigned.Text().find("Calling OnStart event handler"), std::string::npos);

  plexa.SetEventHandler("OnStart", "RecordingStart");
  test::TLogTail tail(LogDir());
  plexa.FireOnStart(rmPlugIn);
  EXPECT_EQ(sender, &plexa);
  // The comparison is exact, including the two spaces before the label in the completed line.
  ExpectInOrder(tail.Text(), {"INFO  Calling OnStart event handler (ServerMode=Plugin)",
                              "INFO  OnStart event completed  (ServerMode=Plugin)"});
}

TEST(PlexaTest, OnStartFailureIsLoggedFatalWithContextAndRaisedAgain) {
  RegisterPlexaEventHandler("FailingStart", [](TPlexa&) {
    // The handler fills the context stack before it fails, so that the exception has a context to
    // carry into the log entry.
    ContextStack().Initialize("Start context");
    ContextStack().Push("Opening the store");
    try {
      RaiseError("store unreachable", 7, llError);
    } catch (...) {
      // The stack is unwound before the exception travels on. The check for "Opening the store"
      // below still succeeds, so the exception holds its own text and does not read the live
      // stack.
      ContextStack().Pop();
      ContextStack().Finalize();
      throw;
    }
  });
  TTestPlexa plexa;
  plexa.SetEventHandler("OnStart", "FailingStart");
  test::TLogTail tail(LogDir());
  // Caught by hand rather than with EXPECT_THROW, because the message and context of the exception
  // are needed to build the expected log entry.
  try {
    plexa.FireOnStart(rmDebug);
    FAIL() << "not raised again";
  } catch (const ETNLException& e) {
    EXPECT_EQ(e.Message, "store unreachable");
    // The entry is one line: its own line breaks are written escaped.
    std::string expected =
        "FATAL Error occurred in OnStart event (ServerMode=Debug):\\r\\n"
        "[ETNLException] store unreachable\\r\\n" +
        EscapeLogText(e.Context);
    EXPECT_NE(tail.Text().find(expected), std::string::npos) << tail.Text();
    EXPECT_NE(e.Context.find("Opening the store"), std::string::npos);
  }
  // A failed handler must not be followed by the completed line, or the log would report a start
  // that never finished.
  EXPECT_EQ(tail.Text().find("OnStart event completed"), std::string::npos);
}

TEST(PlexaTest, OnShutdownFiringAndFailure) {
  int calls = 0;
  RegisterPlexaEventHandler("CountingShutdown", [&calls](TPlexa&) { ++calls; });
  RegisterPlexaEventHandler("FailingShutdown", [](TPlexa&) { throw EConvertError("cannot stop"); });
  TTestPlexa plexa;
  plexa.SetEventHandler("OnShutdown", "CountingShutdown");
  test::TLogTail tail(LogDir());
  plexa.FireOnShutdown(rmWorker);
  EXPECT_EQ(calls, 1);
  // These texts are compared letter by letter, so they have to change together with the ones that
  // FireOnShutdown logs.
  ExpectInOrder(tail.Text(), {"INFO  Calling OnShutDown event hander (ServerMode=Worker)",
                              "INFO  OnShutDown event completed (ServerMode=Worker)"});

  plexa.SetEventHandler("OnShutdown", "FailingShutdown");
  test::TLogTail failing(LogDir());
  // A shutdown failure is logged as ERROR, where a start failure is FATAL. In both cases the
  // exception still reaches the caller.
  EXPECT_THROW(plexa.FireOnShutdown(rmWorker), EConvertError);
  EXPECT_NE(
      failing.Text().find("ERROR Error occurred in OnShutDown event (ServerMode=Worker):\\r\\n"
                          "[EConvertError] cannot stop"),
      std::string::npos)
      << failing.Text();
}

// InstantiateProjectPlexa builds the object with the registered factory, makes it the one that
// Plexa() returns and carries over the settings made on the plain object. The earlier reference
// stays valid, so code that already holds it can go on using it.
TEST(PlexaTest, ProjectPlexaTakesOverThePlainOne) {
  TPlexa& plain = Plexa();
  plain.UseTrayIcon = false;
  plain.AllFormsCanBeTopLevel = false;
  plain.SQLMonitorEnabled = true;
  plain.JSONMonitorEnabled = true;
  plain.Terminated.store(true);
  plain.SetServerName("Events");
  SetProjectPlexaClass([]() -> std::unique_ptr<TPlexa> { return std::make_unique<TTestPlexa>(); });
  TPlexa& project = InstantiateProjectPlexa();
  // The factory is shared by the whole program, so it is cleared at once and cannot serve a later
  // instantiation.
  SetProjectPlexaClass(nullptr);

  EXPECT_NE(&project, &plain);
  EXPECT_EQ(&Plexa(), &project);
  EXPECT_EQ(project.ClassName(), "TTestPlexa");
  EXPECT_FALSE(project.UseTrayIcon);
  EXPECT_FALSE(project.AllFormsCanBeTopLevel);
  EXPECT_TRUE(project.SQLMonitorEnabled);
  EXPECT_TRUE(project.JSONMonitorEnabled);
  // This flag was not touched on the plain object, so it shows that the monitor flags are carried
  // over one by one: SQL and JSON are on, HTTP stays off.
  EXPECT_FALSE(project.HTTPMonitorEnabled);
  EXPECT_TRUE(project.Terminated.load());
  EXPECT_EQ(project.ServerName(), "Events");
  EXPECT_TRUE(project.CacheFolder().empty());
  // The plain Plexa is still alive (requests may hold it).
  EXPECT_FALSE(plain.UseTrayIcon);

  // A Plexa without a server name answers with the application name.
  EXPECT_EQ(TPlexa().ServerName(), "Events");
  // Naming one Plexa also changes the application name, since the fresh TPlexa above answered
  // "Events" without being given it. The empty name brings back "Qoro".
  project.SetServerName("");
  EXPECT_EQ(project.ServerName(), "Qoro");
  // This object remains the global Plexa after the test, so the flag is cleared and later users do
  // not find it already terminated.
  project.Terminated.store(false);
}

TEST(PlexaTest, PortCheck) {
  TCatalog& catalog = Catalog();
  TPlexa plexa;

  // "-d<port>" and "-e<port>" set the ports and nothing is tested.
  catalog.HttpPort = 80;
  catalog.HttpsPort = 443;
  // Switch letters are matched without case. "8085" is a number and becomes the HTTP port; "https"
  // is not, so 443 stays.
  plexa.SetCommandLine({"-D8085", "-ehttps"});
  plexa.CheckPorts();
  EXPECT_EQ(catalog.HttpPort, 8085);
  EXPECT_EQ(catalog.HttpsPort, 443);  // not a number: kept

  // "-i" (service installation) skips everything.
  TBusyPort busy;
  catalog.HttpPort = busy.Port();
  // "-d9000" would set the port to 9000 if it were looked at. The busy port staying in the catalog
  // shows that "-i" wins over it and that no replacement was searched for either.
  plexa.SetCommandLine({"-I", "-d9000"});
  plexa.CheckPorts();
  EXPECT_EQ(catalog.HttpPort, busy.Port());

  // "-d" alone is no port: the ports are tested, and a busy one is replaced.
  std::int32_t free_https = FreeTcpPort();
  // A port known to be free a moment ago, so only the HTTP side should need replacing.
  catalog.HttpsPort = free_https;
  plexa.SetCommandLine({"-d"});
  test::TLogTail tail(LogDir());
  plexa.CheckPorts();
  // The replacement comes from a window of 100 ports, 9119 to 9218. Which one is chosen depends on
  // what the machine has free, so only the bounds are checked.
  EXPECT_GE(catalog.HttpPort, 9119);
  EXPECT_LE(catalog.HttpPort, 9218);
  EXPECT_EQ(catalog.HttpsPort, free_https);
  EXPECT_NE(tail.Text().find("WARN  Specified port (" + std::to_string(busy.Port()) +
                             ") was busy. Using port " + std::to_string(catalog.HttpPort) + "."),
            std::string::npos)
      << tail.Text();
  EXPECT_FALSE(TPlexa::PortIsFree(busy.Port()));
  catalog.HttpPort = 80;
  catalog.HttpsPort = 443;
}

TEST(PlexaTest, CacheFolders) {
  TCatalog& catalog = Catalog();
  catalog.PlexaGUID = "PLEXA-TEST-GUID";
  TPlexa plexa;
  EXPECT_EQ(plexa.GetTarnelCacheFolder(), Root() + "/_QoroCache");
  // Of the paths checked here only this one ends in a slash, and it is the only one that contains
  // the GUID.
  EXPECT_EQ(plexa.TarnelServerCacheFolder(), Root() + "/_QoroCache/PLEXA-TEST-GUID/");
  EXPECT_EQ(plexa.GetConfigDir(), Root() + "/_QoroCache");
  // Answers with the cache folder, not with the folder the logger writes to, which is Root() +
  // "/Log/".
  EXPECT_EQ(plexa.GetLogDir(), Root() + "/_QoroCache");
  EXPECT_EQ(plexa.GetTarnelResourceFolder(), Root() + "/_QoroResources");
  EXPECT_EQ(plexa.GetTarnelBuildFolder(), Root() + "/_QoroBuild");
  plexa.ValidateTarnelServerCache();
  // After validation the folder for this GUID exists on disk and not merely as a path.
  EXPECT_TRUE(DirectoryExists(Root() + "/_QoroCache/PLEXA-TEST-GUID"));
}

TEST(PlexaTest, CustomDataFolderMovesLogsAndCache) {
  test::TTempDir data;
  TPlexa plexa;
  // An empty path means no custom folder: logs and cache keep their places under the root.
  plexa.SetCustomLogAndCacheDirectory("");
  EXPECT_EQ(Catalog().LogDirectory(), Root() + "/Log/");
  EXPECT_EQ(plexa.GetTarnelCacheFolder(), Root() + "/_QoroCache");

  TPlexa moved;
  moved.SetCustomLogAndCacheDirectory(data.Path());
  EXPECT_EQ(Catalog().LogDirectory(), data.Path() + "/logs/Qoro/");
  EXPECT_TRUE(DirectoryExists(data.Path() + "/logs/Qoro"));
  EXPECT_TRUE(DirectoryExists(data.Path() + "/cache"));
  EXPECT_EQ(moved.GetTarnelCacheFolder(), data.Path() + "/cache/_QoroCache");
  // The logger follows the catalog's new directory without being initialised again.
  Logger().Info("written to the data folder");
  EXPECT_NE(test::ReadLogFiles(data.Path() + "/logs/Qoro").find("written to the data folder"),
            std::string::npos);
  // The data folder belongs to this test, so logging has to return to the root before other tests
  // open a tail on LogDir().
  Catalog().SetLogDirectory(Root() + "/Log/");
}

TEST(PlexaTest, CacheFolderThatCannotBeMadeIsAFatalStop) {
  test::TTempDir data;
  // A plain file occupies the name "cache", so no folder can be created below it.
  test::WriteFile(data / "cache", "a file where the folder should be");
  TPlexa plexa;
  plexa.SetCustomLogAndCacheDirectory(data.Path());
  // The call above has already moved the logs into the data folder. They are moved back so that
  // the tail on LogDir() sees the fatal entry.
  Catalog().SetLogDirectory(Root() + "/Log/");
  test::TLogTail tail(LogDir());
  std::string expected = "Cannot create the cache folder (" + data.Path() + "/cache/_QoroCache)!";
  try {
    plexa.ValidateTarnelServerCache();
    FAIL() << "no fatal stop";
  } catch (const EPlexaFatalStop& e) {
    EXPECT_EQ(e.Message, expected);
  }
  // The text in the exception and the text in the log are the same, the latter with the level in
  // front.
  EXPECT_NE(tail.Text().find("FATAL " + expected), std::string::npos) << tail.Text();
}

TEST(PlexaTest, PluginConfigurationBlock) {
  std::string text = PluginConfText();
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Each round cuts one line and moves start past its CR LF. For "a\r\nb\r\n" start goes 0, 3, 6
  // and ends at the size of the text. Characters after the last break would leave start short of
  // the size, which the next check would report.
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "every line ends in CR LF";
  ASSERT_EQ(lines.size(), 8u);
  // The marker stands between a directive and its value. It is also expected after the closing
  // tag, which has no value.
  EXPECT_EQ(lines[0], "<Directory!@~#$\"" + Root() + "\">");
  EXPECT_EQ(lines[1], "    Options!@~#$MultiViews");
  EXPECT_EQ(lines[2], "    AllowOverride!@~#$None");
  EXPECT_EQ(lines[3], "    Order!@~#$allow,deny");
  EXPECT_EQ(lines[4], "    Allow!@~#$from all");
  EXPECT_EQ(lines[5], "    DirectoryIndex!@~#$\"_QoroCache/Index.htm\"");
  EXPECT_EQ(lines[6], "    SetHandler!@~#$isapi-isa");
  EXPECT_EQ(lines[7], "</Directory>!@~#$");
}

// Run in the stand-alone modes: the resource file says xtStandAlone and the
// command line picks the mode.
class PlexaRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registered anew for each test, because the lambdas capture the fixture object and GoogleTest
    // creates a new one every time.
    RegisterPlexaEventHandler("RunStart", [this](TPlexa&) { ++FStarts; });
    RegisterPlexaEventHandler("RunShutdown", [this](TPlexa&) { ++FShutdowns; });
    // Run loads these ports from the resource file, so they have to be free for the port check to
    // leave them alone.
    FHttp = FreeTcpPort();
    FHttps = FreeTcpPort();
    WriteRootHpk(xtStandAlone, FHttp, FHttps);
  }
  // Run leaves the catalog with the stand-alone type, so the file and the loaded value are both
  // set back to the plug-in type that the environment started with.
  void TearDown() override {
    WriteRootHpk(xtTarnelPlugin);
    Catalog().PlexaType = xtTarnelPlugin;
  }

  // Binds the two counting handlers, so that a test can tell from FStarts and FShutdowns which
  // events its mode fires.
  std::unique_ptr<TPlexa> MakePlexa(std::vector<std::string> args) {
    auto plexa = std::make_unique<TPlexa>();
    plexa->SetCommandLine(std::move(args));
    plexa->SetEventHandler("OnStart", "RunStart");
    plexa->SetEventHandler("OnShutdown", "RunShutdown");
    return plexa;
  }

  int FStarts = 0;
  int FShutdowns = 0;
  std::int32_t FHttp = 0;
  std::int32_t FHttps = 0;
};

TEST_F(PlexaRunTest, WorkerModeStartsAndStopsAtOnce) {
  auto plexa = MakePlexa({"-Z"});
  test::TLogTail tail(LogDir());
  plexa->Run();
  // The flag is still true after Run has returned and the shutdown has been logged, so it does not
  // tell whether the sequence is over.
  EXPECT_TRUE(plexa->IsRunning.load());
  EXPECT_EQ(plexa->ServerMode(), rmWorker);
  EXPECT_EQ(FStarts, 1);
  EXPECT_EQ(FShutdowns, 1);
  // Plug-in Plexas are loaded before OnStart and unloaded after OnShutdown, so both handlers run
  // while they are present.
  ExpectInOrder(tail.Text(), {
                                 "INFO  Plexa Starting...",
                                 "INFO  Loading Application Resources (HPK)...",
                                 "INFO  Loading configuration from ini file...",
                                 "INFO  Catalog initialization complete",
                                 "INFO  Server cache validated",
                                 "INFO  Loading plugin Plexas (ServerMode=Worker)...",
                                 "INFO  Calling OnStart event handler (ServerMode=Worker)",
                                 "INFO  OnStart event completed  (ServerMode=Worker)",
                                 "INFO  Signalling worker ready (ServerMode=Worker)...",
                                 "INFO  Calling Apache DLL main proc (ServerMode=Worker)...",
                                 "INFO  Unloading Plexa...",
                                 "INFO  Calling OnShutDown event hander (ServerMode=Worker)",
                                 "INFO  OnShutDown event completed (ServerMode=Worker)",
                                 "INFO  Plexa Shutdown Completed.",
                                 "INFO  Unloading plugin Plexas (ServerMode=Worker)...",
                             });
}

TEST_F(PlexaRunTest, DebugModeChecksPortsAndRunsEveryStep) {
  auto plexa = MakePlexa({"-x"});
  test::TLogTail tail(LogDir());
  plexa->Run();
  // The port check found the configured port free and kept it.
  EXPECT_EQ(Catalog().HttpPort, FHttp);
  EXPECT_EQ(FStarts, 1);
  EXPECT_EQ(FShutdowns, 1);
  // The debug event receiver encloses the rest: it is set up before the plug-in Plexas are loaded
  // and terminated after they are unloaded. The Apache configuration is generated only after
  // OnStart has completed.
  ExpectInOrder(tail.Text(), {
                                 "INFO  Server cache validated",
                                 "INFO  Setting up Debug Event Receiver (ServerMode=Debug)...",
                                 "INFO  Loading plugin Plexas (ServerMode=Debug)...",
                                 "INFO  Calling OnStart event handler (ServerMode=Debug)",
                                 "INFO  Generating Apache configuration file (ServerMode=Debug)...",
                                 "INFO  Calling Apache DLL main proc (ServerMode=Debug)...",
                                 "INFO  Unloading Plexa...",
                                 "INFO  OnShutDown event completed (ServerMode=Debug)",
                                 "INFO  Unloading plugin Plexas (ServerMode=Debug)...",
                                 "INFO  Terminating Debug Event Receiver (ServerMode=Debug)...",
                             });
}

TEST_F(PlexaRunTest, ServiceModeFiresNothing) {
  auto plexa = MakePlexa({"--ntservice"});
  test::TLogTail tail(LogDir());
  plexa->Run();
  // The test calls this itself before it looks for the unload lines. In the worker and debug tests
  // Run alone gets that far.
  plexa->OnTerminate();
  EXPECT_EQ(FStarts, 0);
  EXPECT_EQ(FShutdowns, 0);
  std::string log = tail.Text();
  ExpectInOrder(log, {"INFO  Generating Apache configuration file (ServerMode=Service)...",
                      "INFO  Ccalling Apache DLL main proc (ServerMode=Service)...",
                      "INFO  Unloading Plexa...", "INFO  Plexa Shutdown Completed."});
  // In service mode the ini step is left out, although the worker test expects it.
  EXPECT_EQ(log.find("Loading configuration from ini file"), std::string::npos);
}

TEST_F(PlexaRunTest, MasterModeWithoutTrayWaitsForTerminated) {
  auto plexa = MakePlexa({"-nb"});
  plexa->UseTrayIcon = false;
  // Without a tray icon Run waits until this flag is set, so it has to be true beforehand or the
  // test would hang.
  plexa->Terminated.store(true);  // nothing here would ever set it
  test::TLogTail tail(LogDir());
  plexa->Run();
  // The master only launches the server and the browser; the start event is left to modes such as
  // worker and debug.
  EXPECT_EQ(FStarts, 0);
  ExpectInOrder(tail.Text(), {"INFO  Generating Apache configuration file (ServerMode=Master)...",
                              "INFO  Launching master Apache DLL  (ServerMode=Master)...",
                              "INFO  Launching browser  (ServerMode=Master)..."});
  EXPECT_EQ(tail.Text().find("Installing system tray icon"), std::string::npos);

  auto tray = MakePlexa({"-nb"});
  // The test does not set Terminated this time and still expects Run to return: the tray is
  // requested, reported as not available, and not waited for.
  tray->UseTrayIcon = true;
  test::TLogTail tray_tail(LogDir());
  tray->Run();
  EXPECT_NE(tray_tail.Text().find("INFO  Installing system tray icon  (ServerMode=Master)..."),
            std::string::npos);
  EXPECT_NE(tray_tail.Text().find("WARN  The system tray icon and its menu are not available"),
            std::string::npos);
  // The configuration went to the cache folder, listening where the ports say.
  const std::string conf = tray->ApacheConfigurationFile();
  EXPECT_EQ(conf, tray->GetTarnelCacheFolder() + "/httpd.conf");
  // The newline belongs to the search text, so that port 4000 could not be found inside 40001.
  EXPECT_NE(test::ReadFile(conf).find("127.0.0.1:" + std::to_string(FHttp) + "\n"),
            std::string::npos);
}

// Inside an Apache child (mod_qoro) a stand-alone resource file runs as a
// plug-in and answers through the Apache binding.
TEST_F(PlexaRunTest, ApacheModuleHostRunsStandAloneAsPlugIn) {
  TServerImplementationClass apache = [](void*) -> std::unique_ptr<THttpServerImplementation> {
    return nullptr;
  };
  SetApacheServerImplementationClass(apache);
  SetHostedByApacheModule(true);
  // "-x" would select rmDebug for a stand-alone file. The result rmPlugIn shows that being hosted
  // by the Apache module outweighs the command line.
  auto plexa = MakePlexa({"-x"});
  plexa->Run();
  EXPECT_EQ(plexa->ServerMode(), rmPlugIn);
  // Only the identity of the factory is compared, so it does not matter that it returns null.
  EXPECT_EQ(plexa->ServerImplementationClass(), apache);
  EXPECT_EQ(FStarts, 1);
  // Both settings are process-wide, and left in place they would turn later stand-alone runs into
  // plug-in runs.
  SetHostedByApacheModule(false);
  SetApacheServerImplementationClass(nullptr);
}

}  // namespace
}  // namespace qoro
