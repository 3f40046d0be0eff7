/*
 * Checks the path of an answer from the growing body buffer through headers, compression and
 * sending. Most tests use the ResponseTest fixture, whose fake control block records the status,
 * the headers and the written bytes that ComposeResponse or Flush pass through the binding. The
 * fixture sets the shared Catalog() before each test and puts the plug-in type and the compression
 * switch back afterwards. One test runs its answers in a child process, because they need a
 * different server mode, and reads the resulting records in the parent.
 */
#include "host/http_response.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "../runtime/debug_monitor_receiver.h"
#include "fake_ecb.h"
#include "host/catalog.h"
#include "host/http_request.h"
#include "host/plexa.h"
#include "host/server_implementation.h"
#include "runtime/exceptions.h"
#include "runtime/strings.h"

namespace qoro {
namespace {

using test::TFakeECB;

// Inflates `data` with the window bits of one of the three forms.
std::string Inflate(const std::string& data, int window_bits) {
  z_stream zs{};
  // The sign and size of the window bits pick the format in zlib: -15 reads raw deflate, 15 the
  // zlib form, and 15 + 16 the gzip form.
  EXPECT_EQ(inflateInit2(&zs, window_bits), Z_OK);
  // One call with Z_FINISH needs room for the whole result, so texts of more than 1 MiB would not
  // reach Z_STREAM_END here.
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&zs, Z_FINISH);
  EXPECT_EQ(rc, Z_STREAM_END);
  // Cuts the buffer down to the bytes that were really produced.
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// Takes the bytes before Position, not Size, so it gives the whole body only while the position
// stands at the end. Zero bytes are kept, unlike in GetAsText.
std::string BodyOf(const THttpStream& stream) {
  return std::string(reinterpret_cast<const char*>(stream.Buffer()), stream.Position);
}

TEST(HttpStream, GrowsInPowersOfTwoAndSteps) {
  THttpStream s;
  // An empty write allocates nothing, so the buffer stays null.
  EXPECT_EQ(s.WriteBuffer("", 0), 0);
  EXPECT_EQ(s.Buffer(), nullptr);
  std::string hundred(100, 'a');
  EXPECT_EQ(s.WriteBuffer(hundred.data(), 100), 100);
  EXPECT_EQ(s.BufferSize(), 8192);
  std::string more(9900, 'b');
  // 100 + 9900 = 10000 bytes no longer fit in 8192, so the capacity doubles to 16384 and the first
  // hundred bytes must survive the move.
  s.WriteBuffer(more.data(), 9900);
  EXPECT_EQ(s.Position, 10000);
  EXPECT_EQ(s.Size(), 10000);
  EXPECT_EQ(s.BufferSize(), 16384);
  EXPECT_EQ(BodyOf(s), hundred + more);
  // Rewriting from an earlier position keeps Size.
  s.Position = 0;
  s.WriteString("xy");
  EXPECT_EQ(s.Size(), 10000);
  EXPECT_EQ(s.Position, 2);
  // A negative position makes the write return 0 without an exception.
  s.Position = -1;
  EXPECT_EQ(s.WriteBuffer("a", 1), 0);
  // Clear also gives up the capacity, not just the contents.
  s.Clear();
  EXPECT_EQ(s.BufferSize(), 0);
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(s.GetAsText(), "");
}

TEST(HttpStream, AWritePastOneGibibyteFailsAndDropsTheBody) {
  // The position is moved close to the bound rather than filled, so that
  // the failing write allocates nothing.
  THttpStream s;
  s.WriteString("partial answer");
  // Two bytes from here would end at 1073741823 + 2 = 1073741825, one more than the bound allows.
  s.Position = cMaxStreamSize - 1;
  try {
    s.WriteBuffer("ab", 2);
    // Without this line a write that succeeds would let the test pass.
    FAIL() << "no exception";
  } catch (const ETNLException& e) {
    EXPECT_EQ(e.Message, "Response too large: more than 1073741824 bytes");
  }
  // Buffer, position and size are reset together; a position left near the bound would make the
  // next write fail too.
  EXPECT_EQ(s.Buffer(), nullptr);
  EXPECT_EQ(s.Position, 0);
  EXPECT_EQ(s.Size(), 0);
  // The stream is usable again, for the error answer.
  s.WriteString("error");
  EXPECT_EQ(BodyOf(s), "error");
}

TEST(HttpStream, TextEndsAtZeroAndLinesAtCarriageReturn) {
  THttpStream s;
  s.WritelnString("ab");
  EXPECT_EQ(s.GetAsText(), "ab\r");
  // The zero byte and the "d" are stored, but the text view stops before them. The length is
  // passed because the literal holds a zero.
  s.WriteBuffer("c\0d", 3);
  EXPECT_EQ(s.GetAsText(), "ab\rc");
}

TEST(HttpStream, CompressInTheThreeForms) {
  std::string text;
  // Repetitive lines make the text shrink in all three forms, which the size check below relies
  // on.
  for (int i = 0; i < 2000; ++i)
    text += "line " + IntToStr(i) + "\n";
  const struct {
    const char* encoding;
    int inflate_bits;
  } forms[] = {{"deflate", -15}, {"Z-Deflate", 15}, {"GZIP", 15 + 16}};
  for (const auto& form : forms) {
    THttpStream s;
    s.WriteString(text);
    // The encoding name is matched without case.
    ASSERT_TRUE(s.Compress(form.encoding)) << form.encoding;
    EXPECT_EQ(s.UncompressedSize(), static_cast<std::int32_t>(text.size()));
    EXPECT_LT(s.Size(), static_cast<std::int32_t>(text.size()));
    // After compression the position stands at the end of the new body, so BodyOf returns all of
    // it.
    EXPECT_EQ(s.Position, s.Size());
    EXPECT_EQ(s.BufferSize(), s.Size());
    EXPECT_EQ(Inflate(BodyOf(s), form.inflate_bits), text) << form.encoding;
  }
  // The zlib and gzip forms carry their headers, raw deflate none.
  THttpStream gz;
  gz.WriteString(text);
  gz.Compress("gzip");
  // 1F 8B are the two bytes that open each gzip stream.
  EXPECT_EQ(static_cast<unsigned char>(gz.Buffer()[0]), 0x1F);
  EXPECT_EQ(static_cast<unsigned char>(gz.Buffer()[1]), 0x8B);

  THttpStream other;
  other.WriteString(text);
  // An unsupported encoding returns false and leaves the body as it was, so it can still be sent
  // plain.
  EXPECT_FALSE(other.Compress("br"));
  EXPECT_EQ(BodyOf(other), text);
}

class ResponseTest : public ::testing::Test {
 protected:
  // The catalog is shared by the whole process, so these values are set before each test. The
  // error page prints the compiler version given here.
  void SetUp() override {
    Catalog().PlexaType = xtTarnelPlugin;
    Catalog().UseCompression = true;
    Catalog().CompilerVersion = "gcc";
  }
  // Restores the values other tests start from; CompressionChoice, for one, changes the
  // compression switch midway.
  void TearDown() override {
    Catalog().PlexaType = xtStandAlone;
    Catalog().UseCompression = false;
  }
  // Must stay above binding, which is built from the address of this object's block.
  TFakeECB ecb{"GET", "/x", "cls=json"};
  TISAPIServerImplementation binding{&ecb.Block};
};

TEST_F(ResponseTest, StartsWithDefaults) {
  THttpResponse response(binding);
  EXPECT_EQ(response.StatusCode(), 200);
  EXPECT_EQ(response.Allow, "Post");
  EXPECT_EQ(response.ContentType, "text/html; charset=utf-8");
  EXPECT_EQ(response.ContentLength, -1);
}

// A header with the same name, whatever its case, is replaced in its place and takes the new
// spelling; Set-Cookie is added each time. "Content-Typeface" must not count as "Content-Type", so
// four headers remain. GetHeader returns everything after the colon, with the space, and the first
// match among repeated names.
TEST_F(ResponseTest, HeadersReplaceByNameButCookiesAccumulate) {
  THttpResponse response(binding);
  response.AddHeader("Content-Type", "a");
  response.AddHeader("content-type", "b");
  response.AddHeader("Set-Cookie", "x=1");
  response.AddHeader("set-cookie", "y=2");
  response.AddHeader("Content-Typeface", "c");
  ASSERT_EQ(response.Headers.size(), 4u);
  EXPECT_EQ(response.Headers[0], "content-type: b");
  EXPECT_EQ(response.GetHeader("CONTENT-TYPE"), " b");
  EXPECT_EQ(response.GetHeader("Set-Cookie"), " x=1");
  EXPECT_EQ(response.GetHeader("ETag"), "");
}

TEST_F(ResponseTest, ComposeResponseSendsHeadersThenBody) {
  THttpRequest request(binding);
  THttpResponse response(binding);
  response.Title = "T";
  response.ContentLength = 5;
  response.WriteString("hello");
  // No accepted encoding is set, so the body goes out plain and the given length of 5 still fits
  // it.
  response.ComposeResponse(request);
  EXPECT_EQ(ecb.Status, "200 OK");
  EXPECT_EQ(ecb.HeaderText,
            "Allow: Post\r\nTitle: T\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Content-Length: 5");
  EXPECT_EQ(ecb.Written, "hello");
  EXPECT_TRUE(response.HeadersSent());
}

// Deflate is chosen although the client names gzip first. Inflating with -15 also shows that the
// bytes sent are raw deflate, without a zlib header.
TEST_F(ResponseTest, DeflatePreferredOverGzip) {
  ecb.Variables["HTTP_ACCEPT_ENCODING"] = "gzip, deflate";
  THttpRequest request(binding);
  THttpResponse response(binding);
  const std::string body(5000, 'z');
  response.WriteString(body);
  response.ComposeResponse(request);
  EXPECT_EQ(response.ContentEncoding, "deflate");
  EXPECT_NE(ecb.HeaderText.find("Content-Encoding: deflate"), std::string::npos);
  EXPECT_EQ(Inflate(ecb.Written, -15), body);
}

TEST_F(ResponseTest, CompressionChoice) {
  ecb.Variables["HTTP_ACCEPT_ENCODING"] = "GZIP";
  THttpRequest request(binding);
  THttpResponse response(binding);
  std::string encoding;
  EXPECT_TRUE(response.IsOkToCompress(request, encoding));
  EXPECT_EQ(encoding, "gzip");
  response.ContentType = "Application/PDF";
  EXPECT_FALSE(response.IsOkToCompress(request, encoding));
  // A refusal clears the encoding found by the earlier call, so a caller can't pick up a stale
  // name.
  EXPECT_EQ(encoding, "");
  response.ContentType = "application/pdf; x=1";
  // The content type is compared as a whole, without case: "Application/PDF" is excluded from
  // compression, but the same type with a parameter is not.
  EXPECT_TRUE(response.IsOkToCompress(request, encoding));
  response.BlockCompression = true;
  EXPECT_FALSE(response.IsOkToCompress(request, encoding));
  response.BlockCompression = false;
  Catalog().UseCompression = false;
  EXPECT_FALSE(response.IsOkToCompress(request, encoding));
  ecb.Variables["HTTP_ACCEPT_ENCODING"] = "br";
  Catalog().UseCompression = true;
  EXPECT_FALSE(response.IsOkToCompress(request, encoding));
}

TEST_F(ResponseTest, FlushThenComposeSendsHeadersOnceUncompressed) {
  ecb.Variables["HTTP_ACCEPT_ENCODING"] = "deflate";
  THttpRequest request(binding);
  THttpResponse response(binding);
  response.WriteString("part1");
  // Flush sends the headers, and from then on no Content-Encoding can be announced. The rest
  // therefore goes out plain although the client accepts deflate, and ComposeResponse adds just
  // "part2".
  response.Flush(request);
  response.WriteString("part2");
  response.ComposeResponse(request);
  EXPECT_EQ(ecb.HeaderCalls, 1);
  EXPECT_EQ(ecb.HeaderText.find("Content-Encoding"), std::string::npos);
  EXPECT_EQ(ecb.Written, "part1part2");
  EXPECT_TRUE(ecb.FlushFlagSet);
}

TEST_F(ResponseTest, HeadersOnlyAndDoNotRespond) {
  THttpRequest request(binding);
  {
    THttpResponse response(binding);
    response.WriteString("body");
    response.HeadersOnly = true;
    response.ComposeResponse(request);
    EXPECT_EQ(ecb.HeaderCalls, 1);
    EXPECT_EQ(ecb.Written, "");
  }
  {
    THttpResponse response(binding);
    response.WriteString("body");
    response.DoNotRespond = true;
    response.ComposeResponse(request);
    // Both blocks share one ecb, so a count still at 1 means that this second response sent no
    // headers.
    EXPECT_EQ(ecb.HeaderCalls, 1);
    EXPECT_EQ(ecb.Written, "");
  }
}

TEST_F(ResponseTest, TransmitFileFollowsTheBodyInBlocks) {
  const std::string path = std::string(QORO_BINARY_DIR) + "/hostreq_transmit.bin";
  std::string content(250000, '\0');
  // The pattern runs through all 256 byte values, zeros included, so any handling of the file as
  // text would show.
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>(i * 7);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // response opens it.
  std::ofstream(path, std::ios::binary).write(content.data(), content.size());
  THttpRequest request(binding);
  THttpResponse response(binding);
  response.WriteString("head:");
  response.SetFileToTransmit(path);
  response.ComposeResponse(request);
  EXPECT_EQ(ecb.Written, "head:" + content);
  std::remove(path.c_str());
  // A missing file is reported when it is set, before any part of the answer has been sent.
  EXPECT_THROW(response.SetFileToTransmit(path), std::exception);
}

TEST_F(ResponseTest, ForceFileDownload) {
  THttpResponse response(binding);
  response.ForceFileDownload("a.txt", 12);
  // The leading space is part of what GetHeader returns.
  EXPECT_EQ(response.GetHeader("Content-Disposition"), " attachment; filename=\"a.txt\"");
  EXPECT_EQ(response.GetHeader("Content-Length"), " 12");
  EXPECT_EQ(response.ContentType, "application/octet-stream");
}

TEST_F(ResponseTest, ErrorPageEscapesItsTextsAndEndsLinesWithCR) {
  THttpResponse response(binding);
  response.WriteString("old body");
  response.SetStatusCode(500);
  response.ComposeErrorPage("T<i>", "D & \"q\"", "/x?a=<script>");
  // Composing the page sets the status back from 500 to 200 and replaces the body and content
  // type, so a caller that wants another status must set it afterwards.
  EXPECT_EQ(response.StatusCode(), 200);
  EXPECT_EQ(response.ContentType, "text/html");
  const std::string page = response.GetAsText();
  EXPECT_EQ(page.find("old body"), std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("    <title>T&lt;i&gt;</title>\r"), std::string::npos);
  EXPECT_NE(page.find("  <h2> <i>T&lt;i&gt;</i> </h2></span>\r"), std::string::npos);
  EXPECT_NE(page.find("  <b> Description: </b>D &amp; &quot;q&quot;\r"), std::string::npos);
  EXPECT_NE(page.find("  <b> Requested URL: </b>/x?a=&lt;script&gt;<br><br>\r"), std::string::npos);
  EXPECT_NE(page.find("Server Error in 'Qoro' Application."), std::string::npos);
  EXPECT_NE(page.find("<b>Version Information:</b>&nbsp;gcc\r"), std::string::npos);
  EXPECT_EQ(page.find('\n'), std::string::npos);
  int lines = 0;
  // Lines end with a carriage return alone, so counting these characters counts the lines.
  for (char c : page)
    lines += c == '\r';
  EXPECT_EQ(lines, 28);
  EXPECT_EQ(page.substr(0, 7), "<html>\r");
  EXPECT_EQ(page.substr(page.size() - 8), "</html>\r");
}

TEST_F(ResponseTest, DebugMonitorRecordListsTheExchange) {
  ecb.Variables["HTTP_HOST"] = "h:1";
  ecb.Variables["SERVER_PROTOCOL"] = "HTTP/1.1";
  ecb.Variables["HTTP_USER_AGENT"] = " say \"hi\" ";
  THttpRequest request(binding);
  THttpResponse response(binding);
  response.AddHeader("Cache-Control", "no-store");
  response.WriteString("answer");
  const std::string record = FormatHttpMonitorRecord(request, response, false);
  // A search from the end that may start only at 0 tests for a prefix without looking further into
  // the text.
  EXPECT_EQ(record.rfind("HTTP~$!@$^\"REQ_GET: /x HTTP/1.1\",", 0), 0u);
  EXPECT_NE(record.find(",\"REQ_Query: http://h:1/x?cls=json\","), std::string::npos);
  // The value is trimmed and its double quotes become backquotes, because double quotes enclose
  // the fields of the record.
  EXPECT_NE(record.find(",\"REQ_User-Agent: say `hi`\","), std::string::npos);
  EXPECT_EQ(record.find("REQ_Referer"), std::string::npos);  // empty values are left out
  EXPECT_NE(record.find(",\"RES_Content-length(Uncompressed): 6\","), std::string::npos);
  EXPECT_NE(record.find(",\"RES_Status: 200 OK\","), std::string::npos);
  // The bodies follow the last separator, request first and response after "@@@@". This request
  // has no body, so nothing stands before the mark.
  EXPECT_NE(record.find(",\"RES_Cache-Control: no-store\"~$!@$^@@@@answer"), std::string::npos);
  // The elapsed time differs between two records, so each is cut at its own
  // separator.
  const std::string headers_only = FormatHttpMonitorRecord(request, response, true);
  // The separator is six characters long, hence the + 6.
  EXPECT_EQ(headers_only.substr(headers_only.rfind("~$!@$^") + 6),
            "[Request BODY]@@@@[Response BODY]");
}

// In the debug mode with the HTTP monitor on, each answer sent hands its
// record to the debug monitor; with the monitor off nothing is sent. Runs
// in a fresh child process (the server mode is fixed once asked for), whose
// parent, this test, plays the monitor.
TEST_F(ResponseTest, DebugModeSendsTheMonitorRecord) {
  testing::TDebugMonitorReceiver monitor;
  ASSERT_TRUE(monitor.Bound());
  auto answer_in_debug_mode = [this] {
    Catalog().PlexaType = xtStandAlone;
    TPlexa& plexa = Plexa();
    plexa.SetCommandLine({"-x"});
    // A separate exit code makes a wrong server mode fail the check for 0 below.
    if (plexa.ServerMode() != rmDebug)
      std::_Exit(2);
    struct TCase {
      bool Enabled, HeadersOnly;
    };
    for (const TCase c : {TCase{true, false}, TCase{false, false}, TCase{true, true}}) {
      plexa.HTTPMonitorEnabled = c.Enabled;
      plexa.MonitorHTTPHeadersOnly = c.HeadersOnly;
      THttpRequest request(binding);
      THttpResponse response(binding);
      response.WriteString("answer");
      response.ComposeResponse(request);
    }
    // Ends the child at once; returning from the statement would count as a failed death test.
    std::_Exit(0);
  };
  // This style starts the test program anew. A plain fork would inherit a server mode that an
  // earlier test had already fixed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(answer_in_debug_mode(), ::testing::ExitedWithCode(0), "");
  std::vector<std::string> records;
  // Other kinds of monitor messages may arrive as well, so only the HTTP records are kept.
  for (const std::string& datagram : monitor.Receive()) {
    if (datagram.rfind("HTTP~$!@$^", 0) == 0)
      records.push_back(datagram);
  }
  // Three answers give two records: the middle case has the monitor off.
  ASSERT_EQ(records.size(), 2u);
  // Each record travels with its terminating NUL.
  EXPECT_EQ(records[0].substr(records[0].rfind("~$!@$^") + 6), std::string("@@@@answer\0", 11));
  EXPECT_NE(records[0].find("\"RES_Content-length(Uncompressed): 6\""), std::string::npos);
  // The placeholders and the mark take 14 + 4 + 15 = 33 characters, and the NUL makes 34. Without
  // the length the string would end before the NUL.
  EXPECT_EQ(records[1].substr(records[1].rfind("~$!@$^") + 6),
            std::string("[Request BODY]@@@@[Response BODY]\0", 34));
}

// The age is used for the private and public values and ignored for the other two. The date is
// printed without a time zone shift: 7:08:09 goes in and comes out as GMT.
TEST(CacheControl, Values) {
  EXPECT_EQ(CacheControlValue(ccNoStore, 5), "no-store");
  EXPECT_EQ(CacheControlValue(ccPrivate, 5), "private, max-age=5");
  EXPECT_EQ(CacheControlValue(ccPublic, 60), "public , max-age=60");
  EXPECT_EQ(CacheControlValue(ccNoCache, 5), "no-cache, must-revalidate");
  EXPECT_EQ(FormatHttpDate(EncodeDateTime(2024, 3, 5, 7, 8, 9, 0)),
            "Tue, 05 Mar 2024 07:08:09 GMT");
}

}  // namespace
}  // namespace qoro
