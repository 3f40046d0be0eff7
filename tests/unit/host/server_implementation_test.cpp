/*
 * Runs the ISAPI binding against a fake extension control block and checks what reaches the host
 * and what comes back from it. Each test builds a TFakeECB, gives the binding a pointer to its
 * Block, calls the binding, then compares return values with what the fake recorded: status,
 * header text, written bytes and call counts. The fake is declared before the binding so that it
 * outlives the pointer. The catalog's PlexaType is shared state that changes how the binding
 * behaves, so it must be set before the calls that depend on it.
 */
#include "host/server_implementation.h"

#include <gtest/gtest.h>

#include <string>

#include "fake_ecb.h"
#include "host/catalog.h"

namespace qoro {
namespace {

using test::TFakeECB;

class ISAPIBindingTest : public ::testing::Test {
 protected:
  // The catalog outlives a test, so the type is set before each one and put back afterwards; a
  // test may therefore change it midway without cleaning up.
  void SetUp() override { Catalog().PlexaType = xtTarnelPlugin; }
  void TearDown() override { Catalog().PlexaType = xtStandAlone; }
};

TEST_F(ISAPIBindingTest, StatusStringsFollowTheTable) {
  TFakeECB ecb("GET", "/", "");
  TISAPIServerImplementation binding(&ecb.Block);
  // The phrases are matched word for word. Codes without an entry, here 413, 0 and 999, fall back
  // to "200 OK".
  const struct {
    int code;
    const char* expected;
  } cases[] = {
      {100, "100 Continue"},
      {200, "200 OK"},
      {302, "302 Moved Temporarily"},
      {400, "400 Bad Remote Call"},
      {404, "404 Not Found"},
      {406, "406 None Acceptable"},
      {412, "412 Unless True"},
      {500, "500 Internal Server Error"},
      {504, "504 Gateway Timeout"},
      {413, "200 OK"},
      {0, "200 OK"},
      {999, "200 OK"},
  };
  for (const auto& c : cases) {
    binding.SetProperty_StatusCode(c.code);
    EXPECT_EQ(binding.GetStatusString(), c.expected) << c.code;
  }
  binding.SetProperty_StatusCode(404);
  // The extra text follows the table's phrase after a space; it does not replace it.
  EXPECT_EQ(binding.GetStatusString("gone away"), "404 Not Found gone away");
}

TEST_F(ISAPIBindingTest, UnknownStatusGoesOutAs200WhileTheBlockKeepsIt) {
  TFakeECB ecb("GET", "/", "");
  TISAPIServerImplementation binding(&ecb.Block);
  binding.SetProperty_StatusCode(413);
  binding.SendHeaders({"Content-Type: text/html"});
  EXPECT_EQ(ecb.Status, "200 OK");
  EXPECT_EQ(ecb.Block.dwHttpStatusCode, 413u);
}

TEST_F(ISAPIBindingTest, SendHeadersJoinsLinesWithoutTrailingBreak) {
  TFakeECB ecb("GET", "/", "");
  TISAPIServerImplementation binding(&ecb.Block);
  binding.SetProperty_StatusCode(200);
  binding.SendHeaders({"Allow: Post", "Content-Type: text/html"});
  // Both lines travel in one header call, with CRLF only between them.
  EXPECT_EQ(ecb.HeaderCalls, 1);
  EXPECT_EQ(ecb.Status, "200 OK");
  EXPECT_EQ(ecb.HeaderText, "Allow: Post\r\nContent-Type: text/html");
  EXPECT_TRUE(ecb.Written.empty());
}

TEST_F(ISAPIBindingTest, IISExtensionWritesARawHeaderBlock) {
  // Replaces the fixture's type: for xtIISPlugin, SendHeaders skips the header call and writes the
  // status line and headers as plain output, closing with a "Content:" line and a blank line.
  Catalog().PlexaType = xtIISPlugin;
  TFakeECB ecb("GET", "/", "");
  // Filled beforehand so that the empty string at the end proves the binding cleared it.
  std::strcpy(ecb.Block.lpszLogData, "old");
  TISAPIServerImplementation binding(&ecb.Block);
  binding.SetProperty_StatusCode(404);
  binding.SendHeaders({"A: 1", "B: 2"});
  EXPECT_EQ(ecb.HeaderCalls, 0);
  EXPECT_EQ(ecb.Written, "HTTP/1.0 404 Not Found\r\nA: 1\r\nB: 2\r\nContent:\r\n\r\n");
  EXPECT_STREQ(ecb.Block.lpszLogData, "");
}

TEST_F(ISAPIBindingTest, FieldsComeFromServerVariables) {
  TFakeECB ecb("POST", "/app/x.htm", "a=1");
  ecb.Variables["HTTP_USER_AGENT"] = "agent";
  TISAPIServerImplementation binding(&ecb.Block);
  EXPECT_EQ(binding.GetFieldByName("HTTP_USER_AGENT"), "agent");
  EXPECT_EQ(binding.GetFieldByName("HTTP_MISSING"), "");
  EXPECT_EQ(binding.GetProperty_URL(), "/app/x.htm");
  EXPECT_EQ(binding.GetProperty_RequestMethod(), "POST");
  EXPECT_EQ(binding.GetProperty_QueryString(), "a=1");
  // A value longer than the 8192-byte buffer is read again with the size
  // the host asks for (a long cookie); past 1 MiB it reads as empty.
  const std::string cookie = "a=" + std::string(20000, 'x') + "; b=1";
  ecb.Variables["HTTP_COOKIE"] = cookie;
  EXPECT_EQ(binding.GetFieldByName("HTTP_COOKIE"), cookie);
  // The text alone is exactly 1 MiB, 1048576 characters; its terminating zero takes it past the
  // limit.
  ecb.Variables["HTTP_HUGE"] = std::string(std::size_t{1} << 20, 'x');
  EXPECT_EQ(binding.GetFieldByName("HTTP_HUGE"), "");
}

TEST_F(ISAPIBindingTest, GetAsTextReadsTheRestWithReadClient) {
  // Four of the ten body bytes are already in the block, which leaves six for ReadClient.
  TFakeECB ecb("POST", "/", "", "0123456789", 4);
  TISAPIServerImplementation binding(&ecb.Block);
  EXPECT_EQ(binding.GetProperty_BufferSize(), 4);
  EXPECT_EQ(binding.GetAsText(), "0123456789");
  EXPECT_EQ(ecb.ReadClientCalls, 2);  // 3 + 3 bytes
  // Read once and kept.
  EXPECT_EQ(binding.GetAsText(), "0123456789");
  EXPECT_EQ(ecb.ReadClientCalls, 2);
}

TEST_F(ISAPIBindingTest, GetAsTextReadsALargeBody) {
  std::string body(300000, 'a');
  // The repeating alphabet exposes a lost or misplaced piece: 65536 % 26 is 16, so a shift by one
  // read lands on different letters.
  for (std::size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<char>('a' + i % 26);
  TFakeECB ecb("POST", "/", "", body, 49152);
  ecb.ReadChunk = 65536;
  TISAPIServerImplementation binding(&ecb.Block);
  EXPECT_EQ(binding.GetAsText(), body);
}

TEST_F(ISAPIBindingTest, GetAsTextDropsAFinalZeroByteAndStopsAtAShortBody) {
  // The explicit length keeps the zero byte, which a plain literal would lose.
  TFakeECB with_zero("POST", "/", "", std::string("abc\0", 4), 2);
  TISAPIServerImplementation a(&with_zero.Block);
  EXPECT_EQ(a.GetAsText(), "abc");

  // The host announces more than it delivers: what came is returned.
  TFakeECB short_body("POST", "/", "", "abcdef", 2);
  // Announces 10 bytes while only 6 exist, so the read must end without the missing four.
  short_body.Block.cbTotalBytes = 10;
  TISAPIServerImplementation b(&short_body.Block);
  EXPECT_EQ(b.GetAsText(), "abcdef");

  TFakeECB empty("GET", "/", "");
  TISAPIServerImplementation c(&empty.Block);
  EXPECT_EQ(c.GetAsText(), "");
}

DWORD PluginAnswering4(void*) {
  return 4;
}
DWORD PluginAnswering1(void*) {
  return 1;
}
DWORD PluginAnswering7(void* context) {
  static_cast<EXTENSION_CONTROL_BLOCK*>(context)->dwHttpStatusCode = 201;
  return 7;
}

TEST_F(ISAPIBindingTest, HandlePluginMapsTheNativeResult) {
  TFakeECB ecb("GET", "/", "");
  TISAPIServerImplementation binding(&ecb.Block);
  TRequestResult result = rrDone;
  // A null entry point gives false and leaves the result alone; rrDone is the starting value
  // because none of the plug-ins below produces it.
  EXPECT_FALSE(binding.HandlePlugin(nullptr, result));
  EXPECT_EQ(result, rrDone);

  EXPECT_TRUE(binding.HandlePlugin(&PluginAnswering1, result));
  EXPECT_EQ(result, rrOK);
  EXPECT_TRUE(binding.HandlePlugin(&PluginAnswering4, result));
  EXPECT_EQ(result, rrError);
  EXPECT_TRUE(binding.HandlePlugin(&PluginAnswering7, result));
  EXPECT_EQ(result, rrUnknown);
  EXPECT_EQ(ecb.Block.dwHttpStatusCode, 201u);  // the plug-in saw our block

  EXPECT_EQ(binding.NativeRequestResult(rrUnknown), 7);
  EXPECT_EQ(binding.NativeRequestResult(rrError), 4);
  EXPECT_EQ(binding.NativeRequestResult(rrOK), 1);
  // The mapping back is not one to one: rrOK and rrDone both give 1, which HandlePlugin reads as
  // rrOK.
  EXPECT_EQ(binding.NativeRequestResult(rrDone), 1);
}

TEST_F(ISAPIBindingTest, LogDataIsCutToTheBuffer) {
  TFakeECB ecb("GET", "/", "");
  TISAPIServerImplementation binding(&ecb.Block);
  binding.SetProperty_LogData(std::string(200, 'x').c_str());
  // 79 characters and the terminating zero fill the block's 80-byte log buffer.
  EXPECT_EQ(std::string(binding.GetProperty_LogData()), std::string(79, 'x'));
}

TEST_F(ISAPIBindingTest, WantRedirectsAndFlushFlag) {
  TFakeECB ecb("GET", "/", "");
  TISAPIServerImplementation binding(&ecb.Block);
  EXPECT_TRUE(binding.WantRedirects());
  // The existing binding follows this change, so the type is looked up on the call, not fixed at
  // construction.
  Catalog().PlexaType = xtStandAlone;
  EXPECT_FALSE(binding.WantRedirects());
  binding.DisableBuffering();
  EXPECT_TRUE(ecb.FlushFlagSet);
}

}  // namespace
}  // namespace qoro
