/*
 * Collects a response body in a growable byte buffer and sends it to the host binding together
 * with the status, the header lines and an optional file. Servers write through WriteBuffer, and
 * ComposeResponse or Flush then sends headers, body and file in that order. Position ties the
 * parts together: it is where the next write lands and also how many bytes SendBody sends, so
 * compression and flushing must both reset it. Compression replaces the body in place and has to
 * happen inside SendHeaders, because the encoding must be announced before the header lines leave.
 * The free functions at the end format header values and the debug monitor's record.
 */
#include "host/http_response.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "host/catalog.h"
#include "host/http_request.h"
#include "host/plexa.h"
#include "host/server_implementation.h"
#include "runtime/debug_out.h"
#include "runtime/exceptions.h"
#include "runtime/logger.h"
#include "runtime/strings.h"

namespace qoro {
namespace {

constexpr std::int32_t cGrowthStep = 8192;
constexpr std::size_t cTransmitBlockSize = 102400;

// The smallest power of two not below `needed`, rounded up to a multiple of
// the growth step.
std::int64_t GrownCapacity(std::int64_t needed) {
  std::int64_t capacity = 1;
  // Doubling keeps the number of reallocations small while a body grows by many little writes. A
  // need of 9000 gives 16384, already a multiple of 8192; a need of 100 gives 128, which the
  // rounding lifts to 8192. Callers must keep the need at or below cMaxStreamSize, so that the
  // result still fits 32 bits.
  while (capacity < needed)
    capacity <<= 1;
  return (capacity + cGrowthStep - 1) / cGrowthStep * cGrowthStep;
}

// zlib's window bits for each encoding: raw deflate, zlib (RFC 1950) or
// gzip (RFC 1952).
bool WindowBitsOf(const std::string& encoding, int& window_bits) {
  if (SameText(encoding, "deflate")) {
    // A negative value tells zlib to write no header or trailer, and adding 16 selects the gzip
    // wrapper; 15 itself is the largest window, 32 KB.
    window_bits = -15;
  } else if (SameText(encoding, "z-deflate")) {
    window_bits = 15;
  } else if (SameText(encoding, "gzip")) {
    window_bits = 15 + 16;
  } else {
    return false;
  }
  return true;
}

// Compresses `data` into `out`; raises ETNLException when zlib fails.
void Deflate(const unsigned char* data, std::size_t size, int window_bits, std::string& out) {
  // Zeroed allocator fields make zlib use its default allocation functions.
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    RaiseError("deflateInit2 failed", 0, llWarn);
  }
  // deflateBound gives the worst-case output size for this stream, so one deflate call with
  // Z_FINISH can complete and no output loop is needed. The string is cut back to the produced
  // length at the end.
  out.resize(deflateBound(&zs, static_cast<uLong>(size)));
  zs.next_in = const_cast<Bytef*>(data);
  zs.avail_in = static_cast<uInt>(size);
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const std::size_t produced = zs.total_out;
  // The stream is ended before the result is tested, so zlib's internal state is also released
  // when the error is raised.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END)
    RaiseError("deflate failed", 0, llWarn);
  out.resize(produced);
}

bool IsUncompressibleType(const std::string& content_type) {
  static const char* const cTypes[] = {"application/pdf", "application/zip",
                                       "application/x-zip-compressed",
                                       "application/x-shockwave-flash"};
  for (const char* type : cTypes) {
    if (SameText(content_type, type))
      return true;
  }
  return false;
}

// Requiring the colon exactly where the name ends stops a prefix from matching: "Content" does not
// match "Content-Length: 5", since a hyphen stands at index 7.
bool HeaderLineIs(const std::string& line, const std::string& name) {
  return line.size() > name.size() && line[name.size()] == ':' &&
         SameText(line.substr(0, name.size()), name);
}

}  // namespace

// --- THttpStream ---------------------------------------------------------------

THttpStream::~THttpStream() = default;

void THttpStream::SetCapacity(std::int32_t capacity) {
  if (capacity == 0) {
    FBuffer.reset();
    FBufferSize = 0;
    return;
  }
  // The new block starts zero-filled and is filled before the old one is let go, so a failed
  // allocation leaves the stream as it was. Pointers obtained earlier from Buffer() become invalid
  // here.
  auto grown = std::make_unique<unsigned char[]>(static_cast<std::size_t>(capacity));
  if (FBuffer && FSize > 0) {
    std::memcpy(grown.get(), FBuffer.get(), static_cast<std::size_t>(std::min(FSize, capacity)));
  }
  FBuffer = std::move(grown);
  FBufferSize = capacity;
}

std::int32_t THttpStream::WriteBuffer(const void* data, std::int32_t count) {
  // The sum is formed in 64 bits because Position and count can each be near the 32-bit maximum.
  // Position is a public field, so a negative value is checked for as well.
  const std::int64_t end = static_cast<std::int64_t>(Position) + count;
  if (Position < 0 || count < 0 || end <= 0)
    return 0;
  if (end > cMaxStreamSize) {
    // The content could never be sent whole: drop it, so that the error
    // answer is not appended to a truncated body, and fail loudly.
    Clear();
    RaiseError("Response too large: more than %d bytes", {std::int64_t{cMaxStreamSize}}, 0,
               llError);
  }
  if (end > FSize) {
    // Only a write past the capacity reallocates. Overwriting earlier bytes after Position was
    // moved back leaves FSize alone, which therefore stays at the highest end reached.
    if (end > FBufferSize)
      SetCapacity(static_cast<std::int32_t>(GrownCapacity(end)));
    FSize = static_cast<std::int32_t>(end);
  }
  std::memcpy(FBuffer.get() + Position, data, static_cast<std::size_t>(count));
  Position = static_cast<std::int32_t>(end);
  return count;
}

void THttpStream::WriteString(const std::string& text) {
  WriteBuffer(text.data(), static_cast<std::int32_t>(text.size()));
}

void THttpStream::WritelnString(const std::string& text) {
  WriteString(text);
  const char cr = '\r';
  WriteBuffer(&cr, 1);
}

std::string THttpStream::GetAsText() const {
  if (!FBuffer || Position <= 0)
    return "";
  // Position can be set by hand beyond the allocated bytes, so the scan is limited to the
  // capacity. With the bytes "abc", a zero and "def" and Position 7, the result is "abc".
  const std::size_t limit = static_cast<std::size_t>(std::min(Position, FBufferSize));
  const auto* bytes = reinterpret_cast<const char*>(FBuffer.get());
  const void* zero = std::memchr(bytes, 0, limit);
  const std::size_t length = zero ? static_cast<const char*>(zero) - bytes : limit;
  return std::string(bytes, length);
}

void THttpStream::Clear() {
  SetCapacity(0);
  Position = 0;
  FSize = 0;
}

bool THttpStream::Compress(const std::string& encoding) {
  // The size is kept before the buffer is replaced, because the monitor record later shows it next
  // to the compressed length.
  fUncompressedSize = FSize;
  int window_bits = 0;
  if (!WindowBitsOf(encoding, window_bits))
    return false;
  try {
    std::string compressed;
    Deflate(FBuffer.get(), static_cast<std::size_t>(FSize), window_bits, compressed);
    const auto length = static_cast<std::int32_t>(compressed.size());
    // The replacement is built completely before any member changes, so an exception up to here
    // leaves the body intact and it can still be sent uncompressed. The minimum of 1 keeps the
    // allocation from having zero length.
    auto buffer = std::make_unique<unsigned char[]>(std::max<std::size_t>(compressed.size(), 1));
    std::memcpy(buffer.get(), compressed.data(), compressed.size());
    FBuffer = std::move(buffer);
    // SendBody sends Position bytes, so Position must shrink with the content; the old value would
    // read past the end of the new, exactly sized buffer.
    Position = length;
    FSize = length;
    FBufferSize = length;
    return true;
  } catch (const std::exception& e) {
    Logger().Warn("Exception at \"%s\": %s", {std::string("THttpStream.Compress"), e.what()});
    return false;
  }
}

// --- THttpResponse ---------------------------------------------------------------

THttpResponse::THttpResponse(THttpServerImplementation& binding)
    : ContentType("text/html; charset=" + Catalog().PlexaBrowserCharSet),
      ServerImplementation(binding) {
  // The status is held by the binding and not by this object, so constructing a response already
  // changes the binding.
  SetStatusCode(200);
}

THttpResponse::~THttpResponse() = default;

std::int32_t THttpResponse::StatusCode() const {
  return ServerImplementation.GetProperty_StatusCode();
}

void THttpResponse::SetStatusCode(std::int32_t code) {
  ServerImplementation.SetProperty_StatusCode(code);
}

std::string THttpResponse::GetStatusString(const std::string& extension) const {
  return ServerImplementation.GetStatusString(extension);
}

std::string THttpResponse::GetHeader(const std::string& name) const {
  for (const std::string& line : Headers) {
    if (HeaderLineIs(line, name))
      return line.substr(name.size() + 1);
  }
  return "";
}

void THttpResponse::AddHeader(const std::string& name, const std::string& value) {
  const std::string line = name + ": " + value;
  // Each cookie needs a header line of its own, so a second "Set-Cookie" must not overwrite the
  // first. For other names the replacement lets a later value win without sending the header
  // twice.
  if (!SameText(name, "Set-Cookie")) {
    for (std::string& existing : Headers) {
      if (HeaderLineIs(existing, name)) {
        existing = line;
        return;
      }
    }
  }
  Headers.push_back(line);
}

void THttpResponse::ForceFileDownload(const std::string& file_name, std::int64_t file_size) {
  AddHeader("Content-Disposition", "attachment; filename=\"" + file_name + "\"");
  // This line goes straight into Headers and leaves the ContentLength field alone; if that field
  // is set to something other than -1, SendHeaders replaces the line. The content type, by
  // contrast, becomes a header line only in SendHeaders.
  AddHeader("Content-Length", IntToStr(file_size));
  ContentType = "application/octet-stream";
}

bool THttpResponse::IsOkToCompress(const THttpRequest& request, std::string& encoding) const {
  encoding.clear();
  if (BlockCompression || !Catalog().UseCompression || IsUncompressibleType(ContentType)) {
    return false;
  }
  // Lower-casing first makes the plain substring search independent of case. For "gzip, deflate"
  // the answer is "deflate", whatever the order in the request.
  const std::string accepted = LowerCase(request.AcceptEncoding());
  if (accepted.find("deflate") != std::string::npos) {
    encoding = "deflate";
  } else if (accepted.find("gzip") != std::string::npos) {
    encoding = "gzip";
  }
  return !encoding.empty();
}

void THttpResponse::SendHeaders(const THttpRequest* request, bool use_compression) {
  // After the first send, later calls from ComposeResponse or Flush fall through here, so a
  // response that was flushed once is never compressed afterwards.
  if (DoNotRespond || FHeadersSent)
    return;
  const std::pair<const char*, const std::string*> entity[] = {
      {"Allow", &Allow},
      {"Derived-From", &DerivedFrom},
      {"Title", &Title},
      {"Content-Version", &ContentVersion},
      {"Content-Type", &ContentType},
  };
  // The fields are added late, so a non-empty one replaces a line of the same name that a server
  // added earlier, while an empty one leaves that line in place.
  for (const auto& [name, value] : entity) {
    if (!value->empty())
      AddHeader(name, *value);
  }
  if (ContentLength != -1)
    AddHeader("Content-Length", IntToStr(ContentLength));
  std::string encoding;
  // The order of the tests matters: the request may be null and must be checked before it is
  // dereferenced, and Compress, which alters the body, runs last. ContentEncoding is set only
  // after it succeeded, so the header never announces an encoding that was not applied.
  if (use_compression && request && Buffer() && IsOkToCompress(*request, encoding) &&
      Compress(encoding)) {
    ContentEncoding = encoding;
    AddHeader("Content-Encoding", ContentEncoding);
  }
  ServerImplementation.SendHeaders(Headers);
  // The flag is set after the binding has taken the lines; if that call throws, the headers still
  // count as unsent.
  FHeadersSent = true;
}

void THttpResponse::HandOverToDebugMonitor(THttpRequest& request) {
  TPlexa& plexa = Plexa();
  if (plexa.ServerMode() != rmDebug || !plexa.HTTPMonitorEnabled)
    return;
  // The record contains the elapsed time, so the timer is stopped before the record is formatted.
  request.Timer.Stop();
  DebugOut(LimitDebugRecord(FormatHttpMonitorRecord(request, *this, plexa.MonitorHTTPHeadersOnly)));
}

void THttpResponse::SendBody(THttpRequest& request) {
  (void)request;
  if (Buffer() && Position > 0)
    ServerImplementation.SendData(Buffer(), Position);
}

void THttpResponse::ComposeResponse(THttpRequest& request) {
  SendHeaders(&request, true);
  if (DoNotRespond || HeadersOnly)
    return;
  // This comes after SendHeaders so that the record shows the final headers and the length after
  // compression.
  HandOverToDebugMonitor(request);
  SendBody(request);
  SendTransmitFile();
}

void THttpResponse::Flush(THttpRequest& request) {
  if (!FHeadersSent)
    SendHeaders(&request, false);
  if (DoNotRespond || HeadersOnly)
    return;
  HandOverToDebugMonitor(request);
  // Data handed over from here on should reach the client as it is produced, so the binding's
  // buffering is switched off before the first SendData.
  ServerImplementation.DisableBuffering();
  if (Buffer()) {
    SendBody(request);
    // The monitor record and SendBody both read Position, so it is reset only after them. The
    // allocated buffer is kept and the next writes reuse it from the start.
    Position = 0;
  }
  SendTransmitFile();
}

void THttpResponse::SetFileToTransmit(const std::string& file_name) {
  // The previous file is closed first, so after a failed open no file is left to transmit.
  ResetTransmitFile();
  std::FILE* file = std::fopen(file_name.c_str(), "rb");
  if (!file) {
    RaiseError("Cannot open file \"%s\". %s", {file_name, std::string(std::strerror(errno))}, 0,
               llError);
  }
  FTransmitFile.reset(file);
}

void THttpResponse::ResetTransmitFile() {
  FTransmitFile.reset();
}

std::int32_t THttpResponse::WriteBuffer(const void* data, std::int32_t count) {
  // WriteString and WritelnString reach this override through the virtual call, so they cancel the
  // file too. Even a write of zero bytes does.
  ResetTransmitFile();
  return THttpStream::WriteBuffer(data, count);
}

void THttpResponse::SendTransmitFile() {
  if (!FTransmitFile)
    return;
  std::FILE* file = FTransmitFile.get();
  if (std::fseek(file, 0, SEEK_END) != 0)
    return;
  const long size = std::ftell(file);
  // A file of size 0 sends nothing and stays open until the response goes.
  if (size <= 0)
    return;
  std::fseek(file, 0, SEEK_SET);
  auto block = std::make_unique<unsigned char[]>(cTransmitBlockSize);
  while (true) {
    // A short read marks the end. A file of 250000 bytes goes out as 102400, 102400 and 45200; one
    // of exactly 204800 needs a third read, which returns 0 and sends nothing.
    const std::size_t got = std::fread(block.get(), 1, cTransmitBlockSize, file);
    if (got > 0)
      ServerImplementation.SendData(block.get(), static_cast<std::int32_t>(got));
    if (got < cTransmitBlockSize)
      break;
  }
  // Closing the file here keeps a later Flush or ComposeResponse from sending it again.
  ResetTransmitFile();
}

void THttpResponse::ComposeErrorPage(const std::string& title, const std::string& description,
                                     const std::string& resource_url) {
  const TCatalog& catalog = Catalog();
  const std::string t = HtmlEscape(title);
  const std::string d = HtmlEscape(description);
  const std::string u = HtmlEscape(resource_url);
  // Output written before the error is dropped, otherwise the page would follow a partial
  // document. The writes below also cancel a pending file transmission. Nothing is sent yet; that
  // is left to ComposeResponse or Flush.
  Clear();
  const std::string lines[] = {
      "<html>",
      "  <head>",
      "    <title>" + t + "</title>",
      "    <style>",
      "      body {font-family:\"Verdana\";font-weight:normal;font-size:.7em;color:black;}",
      "      p    {font-family:\"Verdana\";font-weight:normal;color:black;margin-top: -5px}",
      "      b    {font-family:\"Verdana\";font-weight:bold;color:black;margin-top: -5px}",
      "      H1   {font-family:\"Verdana\";font-weight:normal;font-size:18pt;color:red }",
      "      H2   {font-family:\"Verdana\";font-weight:normal;font-size:14pt;color:maroon }",
      "      pre  {font-family:\"Lucida Console\";font-size: .9em}",
      "         .marker {font-weight: bold; color: black;text-decoration: none;}",
      "         .version {color: gray;}",
      "         .error {margin-bottom: 10px;}",
      "         .expandable { text-decoration:underline; font-weight:bold; color:navy; "
      "cursor:hand; }",
      "    </style>",
      "  </head>",
      "  <body bgcolor=\"white\">",
      "  <span><H1>Server Error in '" + TCatalog::GetApplicationName() +
          "' Application.<hr width=100% size=1 color=silver></H1>",
      "  <h2> <i>" + t + "</i> </h2></span>",
      "  <font face=\"Arial, Helvetica, Geneva, SunSans-Regular, sans-serif \">",
      "  <b> Description: </b>" + d,
      "  <br><br>",
      "  <b> Requested URL: </b>" + u + "<br><br>",
      "  <hr width=100% size=1 color=silver>",
      "  <b>Version Information:</b>&nbsp;" + catalog.CompilerVersion,
      "  </font>",
      "  </body>",
      "</html>",
  };
  for (const std::string& line : lines)
    WritelnString(line);
  SetStatusCode(200);
  ContentType = "text/html";
}

// --- Cache-control helpers ----------------------------------------------------------

std::string CacheControlValue(TBrowserCacheStyle style, std::int64_t max_age) {
  switch (style) {
    case ccNoStore:
      return "no-store";
    case ccPrivate:
      return "private, max-age=" + IntToStr(max_age);
    case ccPublic:
      return "public , max-age=" + IntToStr(max_age);
    case ccNoCache:
      return "no-cache, must-revalidate";
  }
  // A value outside the enumeration gets the strictest answer, so nothing is cached by mistake.
  return "no-store";
}

std::string FormatHttpDate(TDateTime date) {
  // "GMT" is literal text and no time zone conversion takes place, so the caller must pass a UTC
  // time. In this format "nn" stands for the minutes.
  return FormatDateTime("ddd, dd mmm yyyy hh:nn:ss \"GMT\"", date);
}

std::string FormatHttpMonitorRecord(const THttpRequest& request, const THttpResponse& response,
                                    bool headers_only) {
  std::string list;
  // Builds one quoted, comma-separated entry and leaves out blank values. Double quotes inside a
  // value become backticks, because they would otherwise end the entry early. Trimming also
  // removes the blank that GetHeader leaves before a value.
  auto item = [&list](const std::string& name, const std::string& raw_value) {
    std::string value = Trim(raw_value);
    if (value.empty())
      return;
    std::replace(value.begin(), value.end(), '"', '`');
    if (!list.empty())
      list += ",";
    list += "\"" + name + ": " + value + "\"";
  };
  const std::string url = request.Url();
  const std::string query = request.RawQuery();
  item("REQ_" + request.RequestMethod(), url + " " + request.Protocol());
  item("REQ_Accept", request.Accept());
  item("REQ_Referer", request.Referer());
  item("REQ_URL", url);
  item("REQ_Query", std::string(request.Https() ? "https://" : "http://") + request.Host() + url +
                        (query.empty() ? "" : "?" + query));
  item("REQ_Cache-Control", request.CacheControl());
  item("REQ_Accept-Encoding", request.AcceptEncoding());
  item("REQ_Date", request.Date());
  item("REQ_From", request.From());
  item("REQ_Host", request.Host());
  item("REQ_If-Modified-Since", request.IfModifiedSince());
  item("REQ_User-Agent", request.UserAgent());
  item("REQ_Content-Type", request.ContentType());
  item("REQ_Content-Length", request.ContentLength());
  item("REQ_Content-Version", request.ContentVersion());
  item("REQ_Derived-From", request.DerivedFrom());
  item("REQ_Expires", request.Expires());
  item("REQ_Title", request.Title());
  item("REQ_Remote-Addr", request.RemoteAddress());
  item("REQ_Remote-Host", request.RemoteHost());
  item("REQ_Script-Name", request.ScriptName());
  item("REQ_Server-Port", request.ServerPort());
  item("REQ_Connection", request.Connection());
  item("REQ_Cookie", request.Cookie());
  item("REQ_Authorization", request.Authorization());
  item("RES_Allow", response.Allow);
  item("RES_Derived-From", response.DerivedFrom);
  item("RES_Title", response.Title);
  item("RES_Content-Version", response.ContentVersion);
  item("RES_Content-Encoding", response.ContentEncoding);
  item("RES_Content-Type", response.ContentType);
  const bool compressed = !response.ContentEncoding.empty();
  if (compressed) {
    // SendHeaders has already compressed the body, so Position is the compressed length. A body of
    // 9000 bytes packed into 1200 is shown as "1200 (9000)".
    item("RES_Content-length(Compressed)",
         IntToStr(response.Position) + " (" + IntToStr(response.UncompressedSize()) + ")");
  } else {
    item("RES_Content-length(Uncompressed)", IntToStr(response.Position));
  }
  item("RES_Status", response.GetStatusString());
  char seconds[32];
  // Three significant digits are kept: 1234 ms becomes "1.23" and 50 ms becomes "0.05".
  std::snprintf(seconds, sizeof seconds, "%.3g",
                static_cast<double>(request.Timer.ElapsedMilliseconds()) / 1000.0);
  item("RES_Time", seconds);
  item("RES_Cache-Control", response.GetHeader("Cache-Control"));
  item("RES_Last-Modified", response.GetHeader("Last-Modified"));

  std::string record = "HTTP~$!@$^" + list + "~$!@$^";
  if (headers_only)
    return record + "[Request BODY]@@@@[Response BODY]";
  // A compressed body is binary and unreadable in the monitor, so its place stays empty, while the
  // "@@@@" separator is still written.
  return record + request.GetAsText() + "@@@@" + (compressed ? "" : response.GetAsText());
}

std::string HtmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Each input character is looked at once, so the ampersands of inserted entities are not escaped
  // again: "a<b&c" becomes "a&lt;b&amp;c". Text that is already escaped would be escaped a second
  // time, so callers must pass raw text.
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace qoro
