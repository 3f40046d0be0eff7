// Reads one HTTP/1.1 request from bytes as they arrive, without any socket:
// the server feeds it what it has read, and the fuzz target feeds it raw
// input. The request line and header fields are parsed by Boost.Beast's
// parser; the framing of the body (Content-Length or chunked) is read here,
// strictly, so that a request is either framed one way or refused.
//
// What is refused, with the status the server answers before closing:
//   400  malformed request line or field, a bare LF or a lone CR in the
//        header block, no Host in an HTTP/1.1 request, more than one Host,
//        a Host that is not a host name or address with an optional port;
//        a Transfer-Encoding that is not exactly "chunked" (another coding,
//        chunked applied twice or not last), Transfer-Encoding together
//        with Content-Length, a bad or conflicting Content-Length; a chunk
//        size that is not hexadecimal digits (as "0x5"), a chunk line or
//        trailer line that does not end in CR LF, a chunk-size line (size
//        and extensions) longer than ChunkLineLimit, a malformed trailer
//        field.
//   413  a body over BodyLimit (by Content-Length, or as chunks announce it).
//   414  a request line longer than HeaderLimit.
//   431  a header block over HeaderLimit; a trailer section over
//        TrailerLimit.
//   501  a method that is not one of HTTP's standard methods, spelled in
//        upper case.
// An HTTP/1.0 request with Transfer-Encoding is read (chunked) but its
// connection is closed after the answer. No input makes the reader raise:
// whatever the parser raises becomes a refusal.
//
// Thread safety: none; one reader per connection, used on its strand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "beast_server.h"

namespace qoro {

struct TRequestLimits {
  // The request line and the header fields, with their line ends.
  std::uint32_t HeaderLimit = std::uint32_t{64} << 10;
  // The decoded body.
  std::uint64_t BodyLimit = std::uint64_t{64} << 20;
  // One chunk-size line: the size, its extensions and CR LF.
  std::uint32_t ChunkLineLimit = 4096;
  // The trailer section of a chunked body, with its line ends.
  std::uint32_t TrailerLimit = 8192;
};

class TRequestReader {
 public:
  enum class TState {
    Header,    // the header block is not complete yet
    Body,      // the header is read (see HeaderDone); the body is not complete
    Complete,  // the whole request is read
    Failed,    // refused: see FailureStatus
  };

  explicit TRequestReader(const TRequestLimits& limits);
  ~TRequestReader();
  TRequestReader(const TRequestReader&) = delete;
  TRequestReader& operator=(const TRequestReader&) = delete;

  // Reads from `input`, which must begin with the first byte not used by an
  // earlier call, and returns how many of its bytes belong to this request.
  // While the header is incomplete it uses none (call again with more); the
  // header block then is taken whole. After Complete or Failed it uses
  // none: the bytes left over are the next request's.
  std::size_t Read(std::string_view input);

  TState State() const { return FState; }
  bool HeaderDone() const { return FState == TState::Body || FState == TState::Complete; }

  // After Failed: the status to answer (400, 413, 414, 431, 501) and its
  // reason phrase.
  int FailureStatus() const { return FFailureStatus; }
  const char* FailureReason() const { return FFailureReason; }

  // After the header: the request as read so far (method, target, version,
  // fields; the body grows as it is read). Take it once Complete.
  const TBeastRequest& Request() const { return FRequest; }
  TBeastRequest TakeRequest() { return std::move(FRequest); }
  // The declared body length; empty for a chunked body.
  std::optional<std::uint64_t> ContentLength() const { return FContentLength; }
  bool Chunked() const { return FChunked; }
  // "Expect: 100-continue" was sent.
  bool ExpectsContinue() const { return FExpectsContinue; }
  // Whether the connection may carry another request after this one (the
  // version's default, Connection, and a Transfer-Encoding in HTTP/1.0).
  bool KeepAlive() const { return FRequest.KeepAlive; }

 private:
  class THeaderParser;
  enum class TChunkStep { Size, Extension, SizeLf, Data, DataCr, DataLf, Trailer, TrailerLf };

  std::size_t ReadHeader(std::string_view input);
  void CheckHeader();
  std::size_t ReadFixedBody(std::string_view input);
  std::size_t ReadChunkedBody(std::string_view input);
  bool TakeChunkSizeDigit(char c);
  bool EndTrailerLine();
  void Fail(int status, const char* reason);

  TRequestLimits FLimits;
  std::unique_ptr<THeaderParser> FParser;
  TState FState = TState::Header;
  int FFailureStatus = 0;
  const char* FFailureReason = "";
  TBeastRequest FRequest;
  std::optional<std::uint64_t> FContentLength;
  bool FChunked = false;
  bool FExpectsContinue = false;
  // Header block: bytes already checked for bare line ends.
  std::size_t FHeaderScanned = 0;
  // Chunked body.
  TChunkStep FStep = TChunkStep::Size;
  std::uint64_t FChunkLeft = 0;     // size being read, then data bytes still due
  unsigned FChunkDigits = 0;        // hexadecimal digits of the size so far
  std::uint32_t FLineLength = 0;    // bytes of the current chunk-size line
  std::uint32_t FTrailerBytes = 0;  // bytes of the trailer section so far
  std::uint32_t FTrailerLineLength = 0;
  bool FTrailerColonSeen = false;
  bool FTrailerNameBad = false;
};

}  // namespace qoro
