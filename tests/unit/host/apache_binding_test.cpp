// The Apache binding on a real APR pool and real APR tables. httpd's six
// functions cannot run outside httpd; this program exports stand-ins for
// them (found by the binding through dlsym like the real ones) that serve a
// request body in small pieces and record what the binding sends. The whole
// module inside a real httpd is covered by the end-to-end tests.
#include <apr_general.h>
#include <apr_pools.h>
#include <apr_strings.h>
#include <apr_tables.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host/apache_binding.h"
#include "runtime/exceptions.h"

namespace {

// What the stand-ins know of a request.
struct TStandInRequest {
  std::string Body;
  // Bytes of Body already handed out. A failing read sets it back to 0, so the next attempt gets
  // the body from its start.
  std::size_t Position = 0;
  std::size_t Piece = 3;  // bytes handed out per ap_get_client_block call
  std::size_t MostAskedFor = 0;  // the largest buffer the binding offered
  // The answer of ap_should_client_block. It is independent of Body, so a test of a request
  // without a body has to clear it.
  bool HasBody = true;
  int FailingReads = 0;  // calls that report an error first
  // Goes up once for each attempt at the body, so the tests use it to tell one read from a
  // repeated one.
  int SetupCalls = 0;
  int SetupPolicy = -1;
  // The pointer as the binding passed it, not a copy: its text has to stay alive until the test
  // has compared it.
  const char* ContentType = nullptr;
  std::string Written;
  bool ClientGone = false;
};

TStandInRequest& StandIn(void* request) {
  return *static_cast<TStandInRequest*>(request);
}

}  // namespace

extern "C" {
__attribute__((visibility("default"))) void ap_set_content_type(void* r, const char* type) {
  StandIn(r).ContentType = type;
}
__attribute__((visibility("default"))) int ap_rwrite(const void* buffer, int length, void* r) {
  // The failure value is positive and nothing is appended, so a caller testing only for a negative
  // result would take the write for a success.
  if (StandIn(r).ClientGone)
    return 70014;
  StandIn(r).Written.append(static_cast<const char*>(buffer), length);
  return length;
}
__attribute__((visibility("default"))) int ap_should_client_block(void* r) {
  return StandIn(r).HasBody ? 1 : 0;
}
__attribute__((visibility("default"))) long ap_get_client_block(void* r, char* buffer,
                                                                std::size_t size) {
  TStandInRequest& request = StandIn(r);
  // Noted before the failure branch, so the buffers of failing calls count as well.
  request.MostAskedFor = std::max(request.MostAskedFor, size);
  if (request.FailingReads > 0) {
    --request.FailingReads;
    request.Position = 0;
    return -1;
  }
  // With the body "payload" and a Piece of 3, calls with a large enough buffer return 3, 3, 1 and
  // then 0, which marks the end. As n never exceeds what is left, Position cannot pass the body's
  // size and the subtraction cannot wrap.
  const std::size_t n = std::min({size, request.Piece, request.Body.size() - request.Position});
  std::memcpy(buffer, request.Body.data() + request.Position, n);
  request.Position += n;
  return static_cast<long>(n);
}
// Does nothing, since no test here registers a handler; it exists so that a lookup of the name
// succeeds.
__attribute__((visibility("default"))) void ap_hook_handler(void*, const char* const*,
                                                            const char* const*, int) {}
// Always reports success, so a failed read in these tests can come from ap_get_client_block alone.
__attribute__((visibility("default"))) int ap_setup_client_block(void* r, int policy) {
  ++StandIn(r).SetupCalls;
  StandIn(r).SetupPolicy = policy;
  return 0;
}
}  // extern "C"

namespace qoro {
namespace {

class ApacheBindingTest : public ::testing::Test {
 protected:
  // APR has to be initialized before the first pool is made, and once for the suite is enough.
  static void SetUpTestSuite() { apr_initialize(); }

  void SetUp() override {
    ASSERT_EQ(apr_pool_create(&FPool, nullptr), APR_SUCCESS);
    // Create refuses a record whose size or version is not the expected one, so both are filled in
    // before anything uses the record.
    FRecord.cbSize = sizeof(FRecord);
    FRecord.dwVersion = QORO_APACHE_REQUEST_VERSION;
    FRecord.Request = &FRequest;
    FRecord.Pool = FPool;
    // The record points at the fixture's own variables, which lets a test see the status and
    // status line the binding writes.
    FRecord.Status = &FStatus;
    FRecord.StatusLine = &FStatusLine;
    FRecord.Method = "POST";
    FRecord.Uri = "/qoro/";
    FRecord.Args = "cls=json&jsonmethod=ReadEvents";
    FRecord.Hostname = "example.org";
    // 8 is the starting capacity, not a limit: APR tables grow when a test adds more entries.
    FRecord.HeadersIn = apr_table_make(FPool, 8);
    FRecord.HeadersOut = apr_table_make(FPool, 8);
    FRecord.ErrHeadersOut = apr_table_make(FPool, 8);
    FRecord.SubprocessEnv = apr_table_make(FPool, 8);
  }
  // The tables were made in this pool and go with it. A test's binding is a local variable and is
  // gone before this runs.
  void TearDown() override { apr_pool_destroy(FPool); }

  // Tests fill in FRecord and FRequest first and call this afterwards, because creation already
  // reads the record and sets the content type.
  std::unique_ptr<THttpServerImplementation> Binding() {
    return TApache2ServerImplementation::Create(&FRecord);
  }
  apr_table_t* Table(void* table) { return static_cast<apr_table_t*>(table); }
  // Sets a Content-Length that agrees with the body. Tests about a wrong or absent length set the
  // two by hand.
  void WithBody(const std::string& body) {
    FRequest.Body = body;
    apr_table_set(Table(FRecord.HeadersIn), "Content-Length", std::to_string(body.size()).c_str());
  }
  std::vector<std::string> Values(void* table, const char* key) {
    std::vector<std::string> values;
    // A plain lookup would give just the first value of a repeated key, while apr_table_do visits
    // each one. The callback is a C function pointer, so the lambda captures nothing and gets the
    // vector through its first argument.
    apr_table_do(
        [](void* list, const char*, const char* value) {
          static_cast<std::vector<std::string>*>(list)->push_back(value);
          // A zero here would end the walk after the first value.
          return 1;
        },
        &values, Table(table), key, nullptr);
    return values;
  }

  apr_pool_t* FPool = nullptr;
  TStandInRequest FRequest;
  int FStatus = 200;
  const char* FStatusLine = nullptr;
  // Zeroed at the start, so a field SetUp leaves alone, such as ConnectionAddress, is not garbage.
  QORO_APACHE_REQUEST FRecord{};
};

TEST_F(ApacheBindingTest, CreationSetsTheDefaultContentType) {
  auto binding = Binding();
  ASSERT_NE(FRequest.ContentType, nullptr);
  EXPECT_STREQ(FRequest.ContentType, "text/html");
  EXPECT_TRUE(ApacheCallbacksOK());
}

TEST_F(ApacheBindingTest, RequestWithoutBody) {
  FRequest.HasBody = false;
  auto binding = Binding();
  // Without a body there is no buffer and no closing zero byte to count, so the size is 0 and not
  // 1.
  EXPECT_EQ(binding->GetProperty_BufferSize(), 0);
  EXPECT_EQ(binding->GetProperty_Buffer(), nullptr);
  EXPECT_EQ(binding->GetAsText(), "");
}

TEST_F(ApacheBindingTest, FiveByteBodyIsCopiedOnceWithItsZeroByte) {
  WithBody("hello");
  auto binding = Binding();
  // The size includes the closing zero byte: 5 + 1 = 6, with the zero at index 5. The text leaves
  // it out.
  EXPECT_EQ(binding->GetProperty_BufferSize(), 6);
  EXPECT_EQ(binding->GetProperty_Buffer()[5], 0);
  EXPECT_EQ(binding->GetAsText(), "hello");
  EXPECT_EQ(binding->GetAsText(), "hello");
  EXPECT_EQ(FRequest.SetupCalls, 1);  // copied once for every access
  EXPECT_EQ(FRequest.SetupPolicy, cApacheReadPolicy);
}

TEST_F(ApacheBindingTest, BodyShorterThanItsContentLengthKeepsWhatArrived) {
  FRequest.Body = "abc";
  apr_table_set(Table(FRecord.HeadersIn), "Content-Length", "10");
  auto binding = Binding();
  // The three bytes that came plus the zero byte. The read that returns 0 ends the copy, not the
  // announced 10.
  EXPECT_EQ(binding->GetProperty_BufferSize(), 4);
  EXPECT_EQ(binding->GetAsText(), "abc");
}

TEST_F(ApacheBindingTest, AClaimedLengthFarBeyondTheBodyReservesOnlyWhatArrives) {
  // Under the limit, but a gigabyte the client never sends: the buffer
  // grows by what arrives instead of being made (and zeroed) at that size.
  FRequest.Body = "abc";
  FRequest.Piece = 1 << 20;
  apr_table_set(Table(FRecord.HeadersIn), "Content-Length", "1000000000");
  auto binding = Binding();
  EXPECT_EQ(binding->GetProperty_BufferSize(), 4);
  EXPECT_EQ(binding->GetAsText(), "abc");
  // A binding that trusted the header would have offered a buffer of about 1000000000 bytes in one
  // call, and MostAskedFor would show it.
  EXPECT_LE(FRequest.MostAskedFor, cApacheReadPiece);
}

TEST_F(ApacheBindingTest, FailedReadLeavesTheBodyUncopiedAndTheNextAccessTriesAgain) {
  WithBody("payload");
  FRequest.FailingReads = 1;
  auto binding = Binding();
  // The first access meets the failing read and reports -1. GetAsText then starts over with a
  // second setup call, and the last size, 7 + 1 = 8, comes from that copy without a third.
  EXPECT_EQ(binding->GetProperty_BufferSize(), -1);
  EXPECT_EQ(binding->GetAsText(), "payload");
  EXPECT_EQ(binding->GetProperty_BufferSize(), 8);
  EXPECT_EQ(FRequest.SetupCalls, 2);
}

TEST_F(ApacheBindingTest, AChunkedBodyIsReadWholeAndGivesItsLength) {
  FRequest.Body = std::string(200000, 'c');
  // At no more than 70000 bytes a call, the 200000 bytes need at least three reads, so the binding
  // has to join pieces.
  FRequest.Piece = 70000;
  apr_table_set(Table(FRecord.HeadersIn), "Transfer-Encoding", "chunked");
  auto binding = Binding();
  // The post-size filter asks for the length first: the body is read for it.
  EXPECT_EQ(binding->GetFieldByName("CONTENT_LENGTH"), "200000");
  EXPECT_EQ(binding->GetProperty_BufferSize(), 200001);
  EXPECT_EQ(binding->GetAsText(), FRequest.Body);
  EXPECT_EQ(FRequest.SetupCalls, 1);
}

TEST_F(ApacheBindingTest, AChunkedBodyOverTheLimitIsRefused) {
  // One byte over the limit. With no length announced, the excess shows only while the body is
  // being read.
  FRequest.Body = std::string(static_cast<std::size_t>(cMaxApacheChunkedBody) + 1, 'c');
  FRequest.Piece = 1 << 20;
  apr_table_set(Table(FRecord.HeadersIn), "Transfer-Encoding", "chunked");
  auto binding = Binding();
  EXPECT_THROW(binding->GetProperty_BufferSize(), Exception);
}

TEST_F(ApacheBindingTest, ContentLengthOverTheLimitIsRefusedBeforeAllocating) {
  FRequest.Body = "x";
  // This is 2 to the power of 40. Its low 32 bits are zero, so a length cut to 32 bits would look
  // like an empty body and slip under the limit.
  apr_table_set(Table(FRecord.HeadersIn), "Content-Length", "1099511627776");
  auto binding = Binding();
  EXPECT_THROW(binding->GetProperty_BufferSize(), Exception);
}

TEST_F(ApacheBindingTest, FieldsByName) {
  apr_table_set(Table(FRecord.HeadersIn), "User-Agent", "probe/1.0");
  apr_table_set(Table(FRecord.HeadersIn), "X-Trace", "t1");
  apr_table_set(Table(FRecord.SubprocessEnv), "REMOTE_USER", "alice");
  apr_table_set(Table(FRecord.SubprocessEnv), "REMOTE_ADDR", "10.0.0.7");
  auto binding = Binding();
  const std::pair<const char*, const char*> cases[] = {
      {"HTTP_USER_AGENT", "probe/1.0"},
      {"http_user_agent", "probe/1.0"},  // the name compares in upper case
      {"X-Trace", "t1"},                 // not mapped: the header of that name
      {"REMOTE_ADDR", "10.0.0.7"},       // no such header: the environment
      {"UNMAPPED_REMOTE_USER", "alice"},
      {"SERVER_PORT_SECURE", "0"},
      {"URL", "/qoro/"},
      {"HTTP_HOST", "example.org"},
      {"HTTP_REFERER", ""},  // missing
  };
  for (const auto& [name, expected] : cases)
    EXPECT_EQ(binding->GetFieldByName(name), expected) << name;
  EXPECT_EQ(binding->GetProperty_URL(), "/qoro/");
  EXPECT_EQ(binding->GetProperty_QueryString(), "cls=json&jsonmethod=ReadEvents");
  EXPECT_EQ(binding->GetProperty_RequestMethod(), "POST");
  EXPECT_EQ(binding->GetProperty_PathInfo(), "");
}

TEST_F(ApacheBindingTest, AHeaderNeverStandsInForAServerVariable) {
  // A client may send headers with any name; what the server sets comes
  // from the server alone, also when the server has no value for it.
  const char* const server_names[] = {
      "REMOTE_ADDR",       "remote_addr",     "REMOTE_HOST",
      "REMOTE_PORT",       "REMOTE_USER",     "SERVER_NAME",
      "SERVER_PORT",       "SERVER_ADDR",     "SERVER_PROTOCOL",
      "SERVER_SOFTWARE",   "HTTPS",           "AUTH_TYPE",
      "GATEWAY_INTERFACE", "SCRIPT_NAME",     "QUERY_STRING",
      "REQUEST_METHOD",    "SSL_CLIENT_S_DN", "HTTP_X_FORWARDED_PROTO",
      "HTTP_VIA"};
  // APR tables compare keys without case, so remote_addr replaces the entry of REMOTE_ADDR instead
  // of adding another.
  for (const char* name : server_names)
    apr_table_set(Table(FRecord.HeadersIn), name, "spoofed");
  apr_table_set(Table(FRecord.SubprocessEnv), "REMOTE_ADDR", "192.0.2.9");
  apr_table_set(Table(FRecord.SubprocessEnv), "HTTP_VIA", "1.1 proxy");
  apr_table_set(Table(FRecord.HeadersIn), "SOAPAction", "\"Op\"");
  // Differs from the environment's REMOTE_ADDR on purpose, so the checks below can tell which of
  // the two sources answered.
  FRecord.ConnectionAddress = "192.0.2.8";
  auto binding = Binding();
  for (const char* name : server_names) {
    EXPECT_TRUE(IsApacheServerVariable(name)) << name;
    EXPECT_NE(binding->GetFieldByName(name), "spoofed") << name;
  }
  EXPECT_EQ(binding->GetFieldByName("REMOTE_ADDR"), "192.0.2.9");
  EXPECT_EQ(binding->GetFieldByName("HTTP_VIA"), "1.1 proxy");  // Apache's, from the header
  // Header names and the mapped CGI names still read the headers.
  EXPECT_FALSE(IsApacheServerVariable("HTTP_COOKIE"));
  EXPECT_FALSE(IsApacheServerVariable("SOAPAction"));
  EXPECT_EQ(binding->GetFieldByName("SOAPAction"), "\"Op\"");
  // Trust reads the connection's address.
  EXPECT_EQ(binding->GetProperty_ConnectionAddress(), "192.0.2.8");
}

TEST_F(ApacheBindingTest, SendHeadersSortsTheLinesIntoApachesTables) {
  auto binding = Binding();
  binding->SetProperty_StatusCode(404);
  binding->SendHeaders({"Content-Type: Text/XML; Charset=UTF-8", "Content-Length: 12",
                        "Set-Cookie: a=1", "Set-Cookie: b=2", "Cache-Control: no-store",
                        "Cache-Control: private", "ErrorCode: -1"});
  ASSERT_NE(FStatusLine, nullptr);
  EXPECT_STREQ(FStatusLine, "404 Not Found");
  ASSERT_NE(FRequest.ContentType, nullptr);
  // The value is everything after the colon, leading space included, and the content type is put
  // in lower case.
  EXPECT_STREQ(FRequest.ContentType, " text/xml; charset=utf-8");
  EXPECT_EQ(Values(FRecord.HeadersOut, "Content-Length"), std::vector<std::string>{" 12"});
  // Cookies are added as separate entries, because joining them in one line would change their
  // meaning. Repeated Cache-Control lines are merged with a comma and a space; the second value's
  // own leading space makes the double space expected below.
  EXPECT_EQ(Values(FRecord.ErrHeadersOut, "Set-Cookie"),
            (std::vector<std::string>{" a=1", " b=2"}));
  EXPECT_EQ(Values(FRecord.ErrHeadersOut, "Cache-Control"),
            std::vector<std::string>{" no-store,  private"});
  EXPECT_EQ(Values(FRecord.ErrHeadersOut, "ErrorCode"), std::vector<std::string>{" -1"});
}

TEST_F(ApacheBindingTest, StatusWithoutReasonTextGoesOutAs200OK) {
  auto binding = Binding();
  binding->SetProperty_StatusCode(413);
  binding->SendHeaders({});
  EXPECT_STREQ(FStatusLine, "200 OK");
  EXPECT_EQ(FStatus, 413);
}

TEST_F(ApacheBindingTest, SendDataAndNativeResults) {
  auto binding = Binding();
  EXPECT_TRUE(binding->SendData("abc", 3));
  EXPECT_EQ(FRequest.Written, "abc");
  FRequest.ClientGone = true;
  EXPECT_FALSE(binding->SendData("d", 1));
  EXPECT_EQ(binding->NativeRequestResult(rrOK), 0);
  EXPECT_EQ(binding->NativeRequestResult(rrDone), -2);
  EXPECT_EQ(binding->NativeRequestResult(rrError), -1);
  // rrUnknown has no fixed number: it gives back what was stored in NativeResult.
  binding->NativeResult = 7;
  EXPECT_EQ(binding->NativeRequestResult(rrUnknown), 7);
  TRequestResult result = rrOK;
  // The callback would return 1, yet the answer is false: this binding does not run plug-ins.
  EXPECT_FALSE(binding->HandlePlugin([](void*) -> DWORD { return 1; }, result));
  EXPECT_TRUE(binding->WantRedirects());
}

TEST_F(ApacheBindingTest, LogDataKeepsThePointerItWasGiven) {
  auto binding = Binding();
  EXPECT_EQ(binding->GetProperty_LogData(), nullptr);
  char text[] = "note";
  binding->SetProperty_LogData(text);
  // Compares addresses, so a copy with the same text would fail.
  EXPECT_EQ(binding->GetProperty_LogData(), text);
}

}  // namespace
}  // namespace qoro
