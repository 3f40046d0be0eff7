// qoro-server's request reader (hosts/server/request_reader.h) fed the same
// bytes whole and one byte at a time: a request's framing must not depend on
// where the reads split it (a CR at the end of one read and its LF in the
// next, a chunk-size line or a trailer cut anywhere).
#include "request_reader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qoro {
namespace {

// What reading `input` with reads of `piece` bytes gives: one line per
// request ("POST /a body=hello keep") and the refusal's status, if any.
std::vector<std::string> ReadAll(const std::string& input, std::size_t piece) {
  std::vector<std::string> outcome;
  std::string buffered;
  std::size_t offset = 0;
  auto reader = std::make_unique<TRequestReader>(TRequestLimits{});
  for (;;) {
    const std::size_t used = reader->Read(buffered);
    buffered.erase(0, used);
    if (reader->State() == TRequestReader::TState::Failed) {
      outcome.push_back("refused " + std::to_string(reader->FailureStatus()));
      return outcome;
    }
    if (reader->State() == TRequestReader::TState::Complete) {
      const bool keep_alive = reader->KeepAlive();
      TBeastRequest request = reader->TakeRequest();
      outcome.push_back(request.Method + " " + request.Target + " body=" + request.Body +
                        (keep_alive ? " keep" : " close"));
      reader = std::make_unique<TRequestReader>(TRequestLimits{});
      continue;
    }
    if (used > 0 && !buffered.empty())
      continue;  // the header was taken: what follows it is the body's
    if (offset >= input.size())
      return outcome;
    buffered += input.substr(offset, piece);
    offset += piece;
  }
}

struct TSplitCase {
  const char* Input;
  std::vector<std::string> Expected;
};

TEST(RequestReaderTest, FramingDoesNotDependOnHowReadsSplitTheInput) {
  const TSplitCase cases[] = {
      {"POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;ext=\"v\"\r\nhello\r\n1\r\n!\r\n0\r\nTrailer-A: 1\r\n\r\n"
       "GET /b HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       {"POST /a body=hello! keep", "GET /b body= close"}},
      {"POST /c HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabcGET /d HTTP/1.0\r\n\r\n",
       {"POST /c body=abc keep", "GET /d body= close"}},
      {"POST /e HTTP/1.0\r\nHost: h\r\nConnection: keep-alive\r\n"
       "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       {"POST /e body=ok close"}},
      {"POST /f HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\n",
       {"refused 400"}},
      {"POST /g HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nBad Name: x\r\n\r\n",
       {"refused 400"}},
      {"GET /h HTTP/1.1\r\nHost: h\r\r\n\r\n", {"refused 400"}},
  };
  for (const TSplitCase& c : cases) {
    EXPECT_EQ(ReadAll(c.Input, 1), c.Expected) << c.Input;
    EXPECT_EQ(ReadAll(c.Input, 7), c.Expected) << c.Input;
    EXPECT_EQ(ReadAll(c.Input, 1 << 20), c.Expected) << c.Input;
  }
}

TEST(RequestReaderTest, AChunkSizeLineIsCappedBeforeItsEnd) {
  TRequestLimits limits;
  limits.ChunkLineLimit = 64;
  TRequestReader reader(limits);
  const std::string head = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  EXPECT_EQ(reader.Read(head), head.size());
  // The line never ends: the reader refuses once it passes the cap, without
  // waiting for a line end or keeping the extension.
  reader.Read("5;a=" + std::string(60, 'x'));
  EXPECT_EQ(reader.State(), TRequestReader::TState::Body);
  reader.Read(std::string(8, 'x'));
  EXPECT_EQ(reader.State(), TRequestReader::TState::Failed);
  EXPECT_EQ(reader.FailureStatus(), 400);
}

}  // namespace
}  // namespace qoro
