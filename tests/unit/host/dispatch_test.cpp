// Whole requests through the dispatcher, on extension control blocks of our
// own making: EntryProc's work (PlexaEntryProc) -> ISAPI binding ->
// TPlexa::ProcessHttpRequest -> per-request server -> response.
#include "host/dispatch.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_ecb.h"
#include "host/catalog.h"
#include "host/http_server.h"
#include "host/plexa.h"
#include "runtime/context_stack.h"
#include "runtime/exceptions.h"
#include "runtime/log_appender.h"
#include "runtime/log_appender_manager.h"
#include "runtime/logger.h"

namespace qoro {
namespace {

using test::TFakeECB;

// Keeps every logged message.
class TCaptureAppender : public TLogAppender {
 public:
  // Registered for all levels, so that a message missing from Messages was not logged rather than
  // filtered out here.
  TCaptureAppender() : TLogAppender("HostReqCapture", llAll) {}
  void AppendEvent(const TLogEvent& event) override {
    std::lock_guard<std::mutex> lock(Mutex);
    Messages.push_back(event.Message);
  }
  // Static, because the appender is handed over to the log's manager and the tests keep no pointer
  // to it.
  static std::mutex Mutex;
  static std::vector<std::string> Messages;
};
std::mutex TCaptureAppender::Mutex;
std::vector<std::string> TCaptureAppender::Messages;

// Searches the messages of all cases run so far, since the list is never cleared. A text used to
// prove that something was not logged must therefore not occur in another case.
bool AnyLogged(const std::string& part) {
  std::lock_guard<std::mutex> lock(TCaptureAppender::Mutex);
  for (const auto& m : TCaptureAppender::Messages) {
    if (m.find(part) != std::string::npos)
      return true;
  }
  return false;
}

// What the test servers below saw.
int gExecuted = 0;
// Reset before each case, like gExecuted, so a case can compare with exact counts.
int gFilterCalls = 0;
// The answer that CountingFilter gives; false keeps Execute from running.
bool gFilterPasses = true;
// Copied while Execute runs, because the context no longer exists when the request returns.
std::string gContextSeen;

class THelloServer : public THttpServer {
 public:
  using THttpServer::THttpServer;
  std::string ClassName() const override { return "THelloServer"; }
  // The prefix shows that the description in the context comes from the derived class.
  std::string GetContextDescription() override {
    return "HELLO " + THttpServer::GetContextDescription();
  }
  void Execute() override {
    ++gExecuted;
    gContextSeen = ContextStack().AsString();
    // Repeated characters of a known number, which compress well and are easy to compare after
    // inflating.
    Response.WriteString(std::string(4000, 'h'));
  }
};

// The URL parameter picks the way to fail; without it an exception that is not one of the
// runtime's own is thrown.
class TRaisingServer : public THttpServer {
 public:
  using THttpServer::THttpServer;
  std::string ClassName() const override { return "TRaisingServer"; }
  void Execute() override {
    const std::string what = Request.GetURLParameterValue("what");
    // llOff keeps the failure out of the log, while the client still gets its text.
    if (what == "off")
      RaiseError("quiet failure <x>", 0, llOff);
    // The first text goes to the error page and the second to the log.
    if (what == "user")
      RaiseError("shown to the user", "internal detail", 0, llError);
    throw std::runtime_error("plain failure");
  }
};

class TBrokenHandlerServer : public THttpServer {
 public:
  using THttpServer::THttpServer;
  std::string ClassName() const override { return "TBrokenHandlerServer"; }
  void Execute() override { throw Exception("first failure"); }
  // This exception leaves the server's own error handling, so the dispatcher has to deal with it
  // one level up.
  void HandleException(const std::exception&) override { throw Exception("handler failure"); }
};

// Writes a little, then (by moving its position) a body past 1 GiB.
class TOversizeServer : public THttpServer {
 public:
  using THttpServer::THttpServer;
  std::string ClassName() const override { return "TOversizeServer"; }
  void Execute() override {
    // Something to look for in the answer: it must be gone once the error page replaces the body.
    Response.WriteString("partial body");
    // A single byte at the limit is enough to go past it, so the test need not write a gigabyte.
    Response.Position = cMaxStreamSize;
    Response.WriteString("x");
  }
};

bool CountingFilter(THttpServer&, void*) {
  ++gFilterCalls;
  return gFilterPasses;
}

class DispatchTest : public ::testing::Test {
 protected:
  // The registries belong to the process, so they are filled once for the suite. A filter added
  // again for each case would raise the count for one request above 1.
  static void SetUpTestSuite() {
    Logger().Appenders().RegisterAppender(std::make_unique<TCaptureAppender>());
    InitializeHostGlobals();
    RegisterHttpFilter(&CountingFilter, nullptr);
    RegisterCustomHttpServerClass("hello", &CreateHttpServer<THelloServer>);
    RegisterCustomHttpServerClass("raise", &CreateHttpServer<TRaisingServer>);
    RegisterCustomHttpServerClass("broken", &CreateHttpServer<TBrokenHandlerServer>);
    RegisterCustomHttpServerClass("oversize", &CreateHttpServer<TOversizeServer>);
    RegisterHttpServerClass(rkJSON, &CreateHttpServer<THelloServer>);
  }
  // Compression is off by default here, so that the bytes written can be compared as plain text.
  void SetUp() override {
    Catalog().PlexaType = xtTarnelPlugin;
    Catalog().UseCompression = false;
    gExecuted = 0;
    gFilterCalls = 0;
    gFilterPasses = true;
  }
  // The catalog is shared by the process, so the type and the forwarding table are put back for
  // other tests.
  void TearDown() override {
    Catalog().PlexaType = xtStandAlone;
    Catalog().WebForwardingTable.clear();
  }
  // One request through the exported entry's work.
  DWORD Run(TFakeECB& ecb) { return PlexaEntryProc(&ecb.Block); }
};

// The request is answered before any server or filter comes in, so the filter count stays 0.
TEST_F(DispatchTest, TestConnectionAnswersWithHeadersOnly) {
  TFakeECB ecb("GET", "/", "cls=test");
  EXPECT_EQ(Run(ecb), 1u);
  EXPECT_EQ(ecb.HeaderCalls, 1);
  EXPECT_EQ(ecb.Status, "200 OK");
  EXPECT_EQ(ecb.Block.dwHttpStatusCode, 200u);
  EXPECT_NE(ecb.HeaderText.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  EXPECT_EQ(ecb.HeaderText.find("Cache-Control"), std::string::npos);  // no server ran
  EXPECT_EQ(ecb.Written, "");
  EXPECT_EQ(gFilterCalls, 0);
}

// The URL is put into the page as text: "/x<y>" has to appear as "/x&lt;y&gt;". The status stays
// 200 although the page reports an error.
TEST_F(DispatchTest, UnknownKindGetsTheEscapedErrorPage) {
  TFakeECB ecb("GET", "/x<y>", "cls=xyz");
  EXPECT_EQ(Run(ecb), 1u);
  EXPECT_EQ(ecb.Block.dwHttpStatusCode, 200u);
  EXPECT_NE(ecb.Written.find("<title>The resource cannot be found</title>"), std::string::npos);
  EXPECT_NE(ecb.Written.find("could have been removed, had its name changed, or is temporarily "
                             "unavailable. Resource URL:/x&lt;y&gt;"),
            std::string::npos);
  EXPECT_EQ(ecb.Written.find("<y>"), std::string::npos);
  EXPECT_NE(ecb.HeaderText.find("Content-Type: text/html"), std::string::npos);
}

TEST_F(DispatchTest, WebUIKindsAnswerLikeUnknownOnes) {
  TFakeECB ecb("GET", "/page", "");
  Run(ecb);
  EXPECT_NE(ecb.Written.find("The resource cannot be found"), std::string::npos);
}

// The limit is 1048576 bytes and is itself refused, so the two requests differ by one byte.
TEST_F(DispatchTest, PostAtTheLimitIsRefusedOneBelowPasses) {
  TFakeECB at("POST", "/", "cls=dbg", std::string(1048576, 'p'), 49152);
  Run(at);
  EXPECT_NE(at.Written.find("Http Error 413 - Request too large"), std::string::npos);
  EXPECT_STREQ(at.Block.lpszLogData, "Http Error 413 - Request too large");
  // The 413 stands in the page and in the log data only; the HTTP status sent is still 200.
  EXPECT_EQ(at.Block.dwHttpStatusCode, 200u);
  EXPECT_TRUE(AnyLogged("|_MESSAGE: Http Error 413 - Request too large"));

  TFakeECB below("POST", "/", "cls=dbg", std::string(1048575, 'p'), 49152);
  below.ReadChunk = 65536;
  Run(below);
  // The debug console answers with headers only and reads the whole body.
  EXPECT_EQ(below.Written, "");
  EXPECT_EQ(below.HeaderCalls, 1);
  // Shows that part of the body was fetched through the control block's read function instead of
  // being there from the start.
  EXPECT_GT(below.ReadClientCalls, 0);
  EXPECT_STREQ(below.Block.lpszLogData, "");
}

TEST_F(DispatchTest, PostLimitsByKindAndWithoutLength) {
  TFakeECB soap("POST", "/", "cls=hello", std::string(1048576, 's'));
  Run(soap);
  EXPECT_NE(soap.Written.find("Http Error 413"), std::string::npos);
  EXPECT_EQ(gExecuted, 0);

  TFakeECB no_length("POST", "/", "cls=hello", std::string(2000000, 's'), 10);
  // Without this variable there is no length to compare, so a body of 2000000 bytes reaches the
  // server despite the limit.
  no_length.Variables.erase("CONTENT_LENGTH");
  Run(no_length);
  EXPECT_EQ(gExecuted, 1);
}

// The limit does not depend on the method or on its spelling. The counter runs through the whole
// loop, so 0 after it means that none of the five requests reached Execute.
TEST_F(DispatchTest, SizeLimitsHoldForTheBodyOfEveryMethod) {
  for (const char* method : {"PUT", "PATCH", "GET", "DELETE", "post"}) {
    TFakeECB at(method, "/", "cls=hello", std::string(1048576, 's'));
    Run(at);
    EXPECT_NE(at.Written.find("Http Error 413"), std::string::npos) << method;
  }
  EXPECT_EQ(gExecuted, 0);
  TFakeECB below("PUT", "/", "cls=hello", std::string(1048575, 's'));
  Run(below);
  EXPECT_EQ(gExecuted, 1);
}

// The class was registered as "hello" and is asked for as "HELLO", so names are matched without
// case.
TEST_F(DispatchTest, CustomClassRunsInTheFrameWithItsOwnContext) {
  TFakeECB ecb("GET", "/", "cls=HELLO");
  EXPECT_EQ(Run(ecb), 1u);
  EXPECT_EQ(gExecuted, 1);
  EXPECT_EQ(gFilterCalls, 1);
  // rfind with position 0 can match only at the start, which makes this a test of the prefix.
  EXPECT_EQ(gContextSeen.rfind("HELLO HttpServer THelloServer context", 0), 0u);
  EXPECT_EQ(ecb.Written, std::string(4000, 'h'));
  EXPECT_NE(ecb.HeaderText.find("Cache-Control: no-store"), std::string::npos);
  EXPECT_NE(ecb.HeaderText.find("Last-Modified: "), std::string::npos);
  EXPECT_FALSE(ContextStack().IsInitialized());  // finalised with the server
}

// No custom class is named "json", so the class registered for the kind rkJSON is used.
TEST_F(DispatchTest, RegisteredKindClassServesItsKind) {
  TFakeECB ecb("GET", "/", "cls=json");
  Run(ecb);
  EXPECT_EQ(gExecuted, 1);
}

// The cache headers do not depend on Execute: they are sent for a refused request too, with an
// empty body.
TEST_F(DispatchTest, FilterThatRefusesSkipsExecuteButKeepsCacheHeaders) {
  gFilterPasses = false;
  TFakeECB ecb("GET", "/", "cls=hello");
  Run(ecb);
  EXPECT_EQ(gExecuted, 0);
  EXPECT_EQ(ecb.Written, "");
  EXPECT_NE(ecb.HeaderText.find("Cache-Control: no-store"), std::string::npos);
}

TEST_F(DispatchTest, CompressesForClientsThatAcceptIt) {
  Catalog().UseCompression = true;
  TFakeECB ecb("GET", "/", "cls=hello");
  ecb.Variables["HTTP_ACCEPT_ENCODING"] = "gzip, deflate";
  Run(ecb);
  EXPECT_NE(ecb.HeaderText.find("Content-Encoding: deflate"), std::string::npos);
  z_stream zs{};
  // A negative window size tells zlib to expect raw deflate data without header or checksum, which
  // is the form of the body here.
  ASSERT_EQ(inflateInit2(&zs, -15), Z_OK);
  // Twice the expected size, so inflate can finish in one call and a body that is too long would
  // still show up.
  std::string out(8000, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(ecb.Written.data());
  zs.avail_in = static_cast<uInt>(ecb.Written.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  EXPECT_EQ(out, std::string(4000, 'h'));
}

// Tries three failures: a foreign exception, one with separate texts for user and log, and one
// that is not logged.
TEST_F(DispatchTest, ServerFailuresBecomeErrorPagesAndLogLines) {
  TFakeECB plain("GET", "/", "cls=raise");
  Run(plain);
  EXPECT_NE(plain.Written.find("<b> Description: </b>plain failure"), std::string::npos);
  EXPECT_TRUE(AnyLogged("TRaisingServer exception details:\r\n"));

  TFakeECB user("GET", "/", "cls=raise&what=user");
  Run(user);
  // The carriage return right after the text shows that the internal detail was not appended to
  // it.
  EXPECT_NE(user.Written.find("<b> Description: </b>shown to the user\r"), std::string::npos);
  EXPECT_TRUE(AnyLogged("|_MESSAGE: internal detail"));

  TFakeECB off("GET", "/", "cls=raise&what=off");
  Run(off);
  EXPECT_NE(off.Written.find("quiet failure &lt;x&gt;"), std::string::npos);
  EXPECT_FALSE(AnyLogged("quiet failure"));
}

TEST_F(DispatchTest, ABodyPastOneGibibyteIsAnsweredWithAnErrorNotCutShort) {
  TFakeECB ecb("GET", "/", "cls=oversize");
  EXPECT_EQ(Run(ecb), 1u);
  EXPECT_NE(ecb.Written.find("<b> Description: </b>Response too large: more than 1073741824 bytes"),
            std::string::npos);
  // What the server had written before it failed must not be sent ahead of the error page.
  EXPECT_EQ(ecb.Written.find("partial body"), std::string::npos);
  EXPECT_TRUE(AnyLogged("|_MESSAGE: Response too large"));
}

// The page must show the second exception, because the first was lost when the handler itself
// threw.
TEST_F(DispatchTest, FailingServerHandlerFallsBackToThePlexasErrorPage) {
  TFakeECB ecb("GET", "/", "cls=broken");
  EXPECT_EQ(Run(ecb), 1u);
  // The server is gone by then: the Plexa describes the failure itself.
  EXPECT_EQ(ecb.HeaderCalls, 1);
  EXPECT_NE(ecb.Written.find("<b> Description: </b>handler failure\r"), std::string::npos);
}

// The table is searched with the host in lower case and without its port, so "OLD.example:8080"
// finds "old.example". The redirect is sent before a server is made.
TEST_F(DispatchTest, ForwardedHostGetsARedirect) {
  Catalog().WebForwardingTable = {{"old.example", "http://new.example/"}};
  TFakeECB ecb("GET", "/", "cls=hello");
  ecb.Variables["HTTP_HOST"] = "OLD.example:8080";
  EXPECT_EQ(Run(ecb), 1u);
  EXPECT_EQ(ecb.Block.dwHttpStatusCode, 302u);
  EXPECT_NE(ecb.HeaderText.find("location: http://new.example/"), std::string::npos);
  EXPECT_EQ(gExecuted, 0);
}

TEST(ServerClasses, LookupOrder) {
  EXPECT_NE(RegisteredHttpServerClass(rkDebugConsole), nullptr);
  EXPECT_EQ(RegisteredHttpServerClass(rkPage), nullptr);
  EXPECT_EQ(RegisteredHttpServerClass(rkTestConnection), nullptr);
  RegisterCustomHttpServerClass("order", &CreateHttpServer<THelloServer>);
  // The same name in other letters. Lookup ignores case, so both entries fit and their order of
  // registration decides.
  RegisterCustomHttpServerClass("ORDER", &CreateHttpServer<TRaisingServer>);
  // The last entry wins.
  EXPECT_EQ(FindCustomHttpServerClass("Order"), &CreateHttpServer<TRaisingServer>);
  EXPECT_EQ(FindCustomHttpServerClass("other"), nullptr);
  // Both occurrences of $domain are replaced, and $servicedomain is treated as a name of its own.
  EXPECT_EQ(EvaluateSpecialUrl("w", "s", "$domain/$servicedomain/$domain"), "w/s/w");
  EXPECT_GE(HttpFilterCount(), 1u);
}

TEST(HostGlobals, InstanceIdIsAGuid) {
  // 32 hexadecimal digits and 4 hyphens make 36 characters, so there are no braces around it.
  EXPECT_EQ(InstanceID().size(), 36u);
  // The value stays the same from call to call and is not generated anew.
  EXPECT_EQ(InstanceID(), InstanceID());
}

}  // namespace
}  // namespace qoro
