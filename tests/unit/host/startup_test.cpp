// The plug-in start-up of the library as StartupProc, EntryProc and
// ShutdownProc run it: one lifecycle per test program, in a temporary root.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "host/plexa.h"
#include "host_test_support.h"
#include "runtime/logger.h"
#include "runtime/paths.h"

namespace qoro {
namespace {

// Set by the environment's SetUp and null until then, so LogDir and the tests may use it only
// while the environment is up.
test::TTempDir* gvRoot = nullptr;
// The handlers registered in SetUp raise these counters for the whole program. The tests compare
// exact values, so another start or shut-down placed earlier would break them.
int gvStarts = 0;
int gvShutdowns = 0;
TPlexa* gvStartSender = nullptr;

class TStartupEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The directory must exist before its path goes into the environment variable, and both come
    // before InitializeLog, since the tests look for the log below this root.
    gvRoot = new test::TTempDir();
    ::setenv("QORO_ROOT_DIRECTORY", gvRoot->Path().c_str(), 1);
    test::WriteFile(*gvRoot / "Qoro.Hpk",
                    test::MakeHpk(test::PlugInSettings(), "STARTUP-TEST-GUID"));
    InitializeLog();
    // Registered before any test calls StartupPlexa; a handler added after the start would leave
    // gvStarts at 0.
    RegisterPlexaEventHandler("PlexaStart", [](TPlexa& sender) {
      ++gvStarts;
      gvStartSender = &sender;
    });
    RegisterPlexaEventHandler("PlexaShutdown", [](TPlexa&) { ++gvShutdowns; });
  }
  void TearDown() override {
    // The instance goes first, while the directory it worked in still exists.
    FreePlexa();
    delete gvRoot;
  }
};

// The initialiser registers the environment before main runs the tests. GoogleTest takes ownership
// of the object, so nothing here deletes it.
const auto* const gvEnvironment = ::testing::AddGlobalTestEnvironment(new TStartupEnvironment);

std::string LogDir() {
  return gvRoot->Path() + "/Log";
}

// A request as a master Plexa hands it over: an extension control block
// whose callbacks answer from a table and record what the library sends.
struct TFakeRequest {
  // Holds raw pointers into the strings below and, as ConnID, the address of this object. A copied
  // or moved request would still point at the old one.
  EXTENSION_CONTROL_BLOCK Ecb{};
  std::map<std::string, std::string> Variables;
  std::string Method = "GET";
  std::string Query;
  std::string Path = "/";
  std::string ContentType;
  std::string Status;
  std::string Headers;
  std::string Body;

  explicit TFakeRequest(std::string query) : Query(std::move(query)) {
    // The table copies the strings, so changing Method or Path later does not change what
    // GetServerVariable answers.
    Variables = {{"URL", Path},
                 {"SERVER_PROTOCOL", "HTTP/1.1"},
                 {"HTTP_HOST", "127.0.0.1"},
                 {"REQUEST_METHOD", Method},
                 {"QUERY_STRING", Query}};
    Ecb.cbSize = sizeof(Ecb);
    Ecb.ConnID = this;
    Ecb.dwHttpStatusCode = 200;
    Ecb.lpszMethod = Method.data();
    Ecb.lpszQueryString = Query.data();
    Ecb.lpszPathInfo = Path.data();
    Ecb.lpszPathTranslated = Path.data();
    Ecb.lpszContentType = ContentType.data();
    // The size check includes the terminating zero: "GET" needs 4 bytes and reports 4. An unknown
    // name or a short buffer gives 0 and leaves the buffer and the size untouched.
    Ecb.GetServerVariable = [](HCONN c, char* name, void* buffer, DWORD* size) -> BOOL {
      auto& self = *static_cast<TFakeRequest*>(c);
      auto it = self.Variables.find(name);
      if (it == self.Variables.end() || *size < it->second.size() + 1) {
        return 0;
      }
      std::memcpy(buffer, it->second.c_str(), it->second.size() + 1);
      *size = static_cast<DWORD>(it->second.size() + 1);
      return 1;
    };
    // Appends by byte count, so zeros inside the data are kept and several writes join into one
    // body.
    Ecb.WriteClient = [](HCONN c, void* buffer, DWORD* bytes, DWORD) -> BOOL {
      static_cast<TFakeRequest*>(c)->Body.append(static_cast<char*>(buffer), *bytes);
      return 1;
    };
    // Success with 0 bytes tells the library that the request has no body.
    Ecb.ReadClient = [](HCONN, void*, DWORD* size) -> BOOL {
      *size = 0;
      return 1;
    };
    // Just the header request is answered: the status line comes in buffer and the header text in
    // data, which is a character pointer despite its type. Other requests get 0.
    Ecb.ServerSupportFunction = [](HCONN c, DWORD request, void* buffer, DWORD*,
                                   DWORD* data) -> BOOL {
      auto& self = *static_cast<TFakeRequest*>(c);
      if (request == HSE_REQ_SEND_RESPONSE_HEADER) {
        self.Status = buffer ? static_cast<char*>(buffer) : "";
        self.Headers = data ? reinterpret_cast<char*>(data) : "";
        return 1;
      }
      return 0;
    };
  }
};

TEST(StartupTest, StartupRunsOnceAnswersRequestsAndShutsDown) {
  // Opened before the start, so that its text covers what StartupPlexa logs.
  test::TLogTail first(LogDir());
  StartupPlexa();
  TPlexa& plexa = Plexa();
  EXPECT_TRUE(plexa.IsRunning.load());
  EXPECT_EQ(plexa.ServerMode(), rmPlugIn);
  EXPECT_EQ(gvStarts, 1);
  EXPECT_EQ(gvStartSender, &plexa);
  EXPECT_TRUE(DirectoryExists(gvRoot->Path() + "/_QoroCache/STARTUP-TEST-GUID"));
  std::string log = first.Text();
  // The banner comes before the Plexa runs, so it is not logged; the closing
  // line is.
  EXPECT_EQ(log.find("Loading Qoro [version 2020.1.0.2]..."), std::string::npos) << log;
  // Each search begins where the last line was found, so the lines must appear in this order, not
  // merely be present.
  std::size_t at = 0;
  for (const char* line :
       {"INFO  Plexa Starting...", "INFO  Loading Application Resources (HPK)...",
        "INFO  Loading configuration from ini file...", "INFO  Catalog initialization complete",
        "INFO  Server cache validated", "INFO  Calling OnStart event handler (ServerMode=Plugin)",
        "INFO  OnStart event completed  (ServerMode=Plugin)", "INFO  Startup Completed"}) {
    std::size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found;
  }

  // A second start only logs.
  test::TLogTail second(LogDir());
  StartupPlexa();
  EXPECT_EQ(&Plexa(), &plexa);
  EXPECT_EQ(gvStarts, 1);
  std::string again = second.Text();
  EXPECT_NE(again.find("INFO  Loading Qoro [version 2020.1.0.2]..."), std::string::npos) << again;
  EXPECT_NE(again.find("INFO  Startup Completed"), std::string::npos);
  EXPECT_EQ(again.find("Plexa Starting..."), std::string::npos);

  // A connection test is answered with headers only.
  TFakeRequest request("cls=test");
  EXPECT_EQ(PlexaEntryProc(&request.Ecb), static_cast<DWORD>(HSE_STATUS_SUCCESS));
  EXPECT_EQ(request.Status, "200 OK");
  EXPECT_TRUE(request.Body.empty());

  // Shut-down fires the handler each time it runs.
  test::TLogTail stop(LogDir());
  ShutdownPlexa();
  EXPECT_EQ(gvShutdowns, 1);
  std::string stopped = stop.Text();
  at = 0;
  for (const char* line :
       {"INFO  Unloading Plexa...", "INFO  Calling OnShutDown event hander (ServerMode=Plugin)",
        "INFO  OnShutDown event completed (ServerMode=Plugin)",
        "INFO  Plexa Shutdown Completed."}) {
    std::size_t found = stopped.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << stopped;
    at = found;
  }
  ShutdownPlexa();
  EXPECT_EQ(gvShutdowns, 2);
}

TEST(StartupTest, EntryProcWithoutRequestAnswersZero) {
  EXPECT_EQ(PlexaEntryProc(nullptr), 0u);
}

// The host sees only a failed request; why it failed is in the log.
TEST(StartupTest, AnExceptionTheEntrySwallowsIsLogged) {
  // The factory throws before any request object exists, which puts the failure inside the entry
  // procedure itself.
  SetApacheServerImplementationClass([](void*) -> std::unique_ptr<THttpServerImplementation> {
    throw Exception("No address defined for ap_rwrite");
  });
  SetHostedByApacheModule(true);
  test::TLogTail tail(LogDir());
  // Any non-null address will do, because the factory ignores its argument.
  int context = 0;
  EXPECT_EQ(PlexaEntryProc(&context), 0u);
  // The flag outlives the test, so it is put back before the checks.
  SetHostedByApacheModule(false);
  const std::string log = tail.Text();
  EXPECT_NE(log.find("ERROR A request could not be processed: [Exception] No address defined for "
                     "ap_rwrite"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace qoro
