#include "request_reader.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>
#include <string>

#include <boost/beast/http.hpp>

namespace qoro {

namespace http = boost::beast::http;

namespace {

bool SameTextAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The methods of HTTP (RFC 9110 and PATCH); method names are case-sensitive.
bool IsKnownMethod(std::string_view method) {
  static constexpr std::array<std::string_view, 9> kMethods = {
      "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};
  return std::find(kMethods.begin(), kMethods.end(), method) != kMethods.end();
}

bool IsTokenChar(unsigned char c) {
  return std::isalnum(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A control character other than horizontal tab.
bool IsControl(unsigned char c) {
  return (c < 0x20 && c != '\t') || c == 0x7F;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// uri-host [ ":" port ] (RFC 9112 3.2, RFC 3986 3.2.2): an IP literal in
// brackets, or a registered name or IPv4 address of unreserved characters,
// percent escapes and sub-delimiters; an empty value is allowed (a target
// without authority).
bool IsValidHostValue(std::string_view value) {
  std::string_view host = value;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1)
      return false;
    for (char c : host.substr(1, close - 1)) {
      const auto u = static_cast<unsigned char>(c);
      if (!std::isxdigit(u) && c != ':' && c != '.' && c != 'v' && c != 'V')
        return false;
    }
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':')
      return false;
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    const std::size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    for (std::size_t i = 0; i < host.size(); ++i) {
      const auto u = static_cast<unsigned char>(host[i]);
      if (host[i] == '%') {
        if (i + 2 >= host.size() || !std::isxdigit(static_cast<unsigned char>(host[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(host[i + 2])))
          return false;
        i += 2;
        continue;
      }
      if (!std::isalnum(u) &&
          std::string_view("-._~!$&'()*+,;=").find(host[i]) == std::string_view::npos)
        return false;
    }
  }
  if (port.size() > 5)
    return false;
  return std::all_of(port.begin(), port.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// The elements of a comma-separated field value, without surrounding
// white space; empty elements are skipped (RFC 9110 5.6.1).
template <typename Visit>
void ForEachListElement(std::string_view value, Visit visit) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view element = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    const std::size_t first = element.find_first_not_of(" \t");
    if (first == std::string_view::npos)
      continue;
    const std::size_t last = element.find_last_not_of(" \t");
    visit(element.substr(first, last - first + 1));
  }
}

}  // namespace

// Beast's parser for the request line and fields only: it stops after the
// header, and the body is framed by TRequestReader.
class TRequestReader::THeaderParser {
 public:
  explicit THeaderParser(std::uint32_t header_limit) {
    Parser.header_limit(header_limit);
    Parser.skip(true);
  }
  http::request_parser<http::empty_body> Parser;
};

TRequestReader::TRequestReader(const TRequestLimits& limits)
    : FLimits(limits), FParser(std::make_unique<THeaderParser>(limits.HeaderLimit)) {}

TRequestReader::~TRequestReader() = default;

void TRequestReader::Fail(int status, const char* reason) {
  FState = TState::Failed;
  FFailureStatus = status;
  FFailureReason = reason;
}

std::size_t TRequestReader::Read(std::string_view input) {
  try {
    switch (FState) {
      case TState::Header:
        return ReadHeader(input);
      case TState::Body:
        return FChunked ? ReadChunkedBody(input) : ReadFixedBody(input);
      case TState::Complete:
      case TState::Failed:
        return 0;
    }
  } catch (const std::length_error&) {
    Fail(431, "Request Header Fields Too Large");
  } catch (...) {
    Fail(400, "Bad Request");
  }
  return 0;
}

std::size_t TRequestReader::ReadHeader(std::string_view input) {
  // Every LF of the header block must end a CR LF pair, and every CR begin
  // one: a bare line end would let a peer that reads it differently see
  // another header.
  const std::size_t scan_end = std::min<std::size_t>(input.size(), FLimits.HeaderLimit);
  bool block_ended = false;
  for (std::size_t i = FHeaderScanned; i < scan_end; ++i) {
    const char c = input[i];
    const bool after_cr = i > 0 && input[i - 1] == '\r';
    if (c == '\n') {
      if (!after_cr) {
        Fail(400, "Bad Request");
        return 0;
      }
      if (i >= 3 && input.substr(i - 3, 4) == "\r\n\r\n") {
        block_ended = true;
        FHeaderScanned = i + 1;
        break;
      }
    } else if (after_cr) {
      Fail(400, "Bad Request");
      return 0;
    }
  }
  if (!block_ended) {
    FHeaderScanned = scan_end;
    // A header block that ends with a CR still waits for its LF.
    if (scan_end > 0 && input[scan_end - 1] == '\r')
      FHeaderScanned = scan_end - 1;
  }
  boost::beast::error_code ec;
  const std::size_t used = FParser->Parser.put(
      boost::asio::buffer(input.data(), block_ended ? FHeaderScanned : input.size()), ec);
  if (ec == http::error::need_more) {
    if (input.size() >= FLimits.HeaderLimit) {
      // No line end within the limit: the request line alone is too long.
      const bool line_ended =
          input.substr(0, FLimits.HeaderLimit).find('\n') != std::string_view::npos;
      line_ended ? Fail(431, "Request Header Fields Too Large") : Fail(414, "URI Too Long");
    }
    return 0;
  }
  if (ec == http::error::header_limit) {
    const bool line_ended =
        input.substr(0, FLimits.HeaderLimit).find('\n') != std::string_view::npos;
    line_ended ? Fail(431, "Request Header Fields Too Large") : Fail(414, "URI Too Long");
    return 0;
  }
  if (ec || !FParser->Parser.is_header_done()) {
    Fail(400, "Bad Request");
    return 0;
  }
  CheckHeader();
  return used;
}

void TRequestReader::CheckHeader() {
  const auto& header = FParser->Parser.get();
  FRequest.Method = std::string(header.method_string());
  FRequest.Target = std::string(header.target());
  FRequest.Version = header.version();
  bool has_transfer_encoding = false;
  bool has_content_length = false;
  bool coding_understood = true;
  unsigned codings = 0;
  unsigned hosts = 0;
  bool host_valid = true;
  for (const auto& field : header) {
    const std::string_view name(field.name_string().data(), field.name_string().size());
    const std::string_view value(field.value().data(), field.value().size());
    FRequest.Headers.emplace_back(std::string(name), std::string(value));
    if (SameTextAscii(name, "Host")) {
      ++hosts;
      host_valid = host_valid && IsValidHostValue(value);
    } else if (SameTextAscii(name, "Transfer-Encoding")) {
      has_transfer_encoding = true;
      ForEachListElement(value, [&](std::string_view coding) {
        ++codings;
        coding_understood = coding_understood && SameTextAscii(coding, "chunked");
      });
    } else if (SameTextAscii(name, "Content-Length")) {
      has_content_length = true;
    } else if (SameTextAscii(name, "Expect")) {
      FExpectsContinue = SameTextAscii(value, "100-continue");
    }
  }
  if (!IsKnownMethod(FRequest.Method)) {
    Fail(501, "Not Implemented");
    return;
  }
  if (hosts > 1 || !host_valid || (hosts == 0 && FRequest.Version >= 11)) {
    Fail(400, "Bad Request");
    return;
  }
  // The only coding read here is chunked, applied once and last; with it,
  // a Content-Length would frame the body a second way.
  if (has_transfer_encoding && (!coding_understood || codings != 1 || has_content_length)) {
    Fail(400, "Bad Request");
    return;
  }
  FRequest.KeepAlive = header.keep_alive() && !(has_transfer_encoding && FRequest.Version < 11);
  if (has_transfer_encoding) {
    FChunked = true;
    FState = TState::Body;
    return;
  }
  if (has_content_length) {
    const auto declared = FParser->Parser.content_length();
    if (!declared) {
      Fail(400, "Bad Request");
      return;
    }
    FContentLength = *declared;
    if (*FContentLength > FLimits.BodyLimit) {
      Fail(413, "Payload Too Large");
      return;
    }
    FChunkLeft = *FContentLength;
  }
  FState = FChunkLeft > 0 ? TState::Body : TState::Complete;
}

std::size_t TRequestReader::ReadFixedBody(std::string_view input) {
  const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(FChunkLeft, input.size()));
  FRequest.Body.append(input.data(), take);
  FChunkLeft -= take;
  if (FChunkLeft == 0)
    FState = TState::Complete;
  return take;
}

bool TRequestReader::TakeChunkSizeDigit(char c) {
  const int digit = HexValue(c);
  if (digit < 0)
    return false;
  // Sixteen digits fill 64 bits; a size that long is over any body limit.
  if (++FChunkDigits > 15) {
    Fail(413, "Payload Too Large");
    return true;
  }
  FChunkLeft = FChunkLeft * 16 + static_cast<unsigned>(digit);
  return true;
}

bool TRequestReader::EndTrailerLine() {
  if (FTrailerLineLength == 0) {
    FState = TState::Complete;
    return true;
  }
  if (!FTrailerColonSeen || FTrailerNameBad) {
    Fail(400, "Bad Request");
    return true;
  }
  FTrailerLineLength = 0;
  FTrailerColonSeen = false;
  return false;
}

std::size_t TRequestReader::ReadChunkedBody(std::string_view input) {
  std::size_t i = 0;
  while (i < input.size() && FState == TState::Body) {
    if (FStep == TChunkStep::Data) {
      const auto take =
          static_cast<std::size_t>(std::min<std::uint64_t>(FChunkLeft, input.size() - i));
      FRequest.Body.append(input.data() + i, take);
      i += take;
      FChunkLeft -= take;
      if (FChunkLeft == 0)
        FStep = TChunkStep::DataCr;
      continue;
    }
    const char c = input[i++];
    const auto u = static_cast<unsigned char>(c);
    switch (FStep) {
      case TChunkStep::Size:
      case TChunkStep::Extension:
        if (++FLineLength > FLimits.ChunkLineLimit) {
          Fail(400, "Bad Request");
          break;
        }
        if (FStep == TChunkStep::Size && TakeChunkSizeDigit(c))
          break;
        if (c == '\r' && FChunkDigits > 0) {
          FStep = TChunkStep::SizeLf;
        } else if (FStep == TChunkStep::Size &&
                   (FChunkDigits == 0 || (c != ';' && c != ' ' && c != '\t'))) {
          Fail(400, "Bad Request");
        } else if (c == '\n' || c == '\r' || IsControl(u)) {
          Fail(400, "Bad Request");
        } else {
          FStep = TChunkStep::Extension;
        }
        break;
      case TChunkStep::SizeLf:
        if (c != '\n') {
          Fail(400, "Bad Request");
        } else if (FChunkLeft == 0) {
          FStep = TChunkStep::Trailer;
        } else if (FChunkLeft > FLimits.BodyLimit - FRequest.Body.size()) {
          Fail(413, "Payload Too Large");
        } else {
          FStep = TChunkStep::Data;
          FLineLength = 0;
          FChunkDigits = 0;
        }
        break;
      case TChunkStep::DataCr:
        c == '\r' ? void(FStep = TChunkStep::DataLf) : Fail(400, "Bad Request");
        break;
      case TChunkStep::DataLf:
        c == '\n' ? void(FStep = TChunkStep::Size) : Fail(400, "Bad Request");
        break;
      case TChunkStep::Trailer:
        if (++FTrailerBytes > FLimits.TrailerLimit) {
          Fail(431, "Request Header Fields Too Large");
        } else if (c == '\r') {
          FStep = TChunkStep::TrailerLf;
        } else if (c == '\n') {
          Fail(400, "Bad Request");
        } else {
          if (!FTrailerColonSeen && c == ':') {
            FTrailerColonSeen = true;
            FTrailerNameBad = FTrailerNameBad || FTrailerLineLength == 0;
          } else if (!FTrailerColonSeen) {
            FTrailerNameBad = FTrailerNameBad || !IsTokenChar(u);
          } else if (IsControl(u)) {
            FTrailerNameBad = true;
          }
          ++FTrailerLineLength;
        }
        break;
      case TChunkStep::TrailerLf:
        if (++FTrailerBytes > FLimits.TrailerLimit) {
          Fail(431, "Request Header Fields Too Large");
        } else if (c != '\n') {
          Fail(400, "Bad Request");
        } else if (!EndTrailerLine()) {
          FStep = TChunkStep::Trailer;
        }
        break;
      case TChunkStep::Data:
        break;
    }
  }
  return i;
}

}  // namespace qoro
