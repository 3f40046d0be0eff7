// The HTTP response and the response stream.
//
// THttpStream is a growable byte buffer (the body of a response, and a
// general-purpose buffer elsewhere). THttpResponse adds everything else that
// goes back to the client: status, header lines, a file streamed after the
// body. Per-request servers write into the response; the dispatcher sends it
// once (ComposeResponse) after the server has finished, compressing the body
// when the client accepts it.
//
// Thread safety: a response belongs to one request and one host thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "runtime/date_time.h"

namespace qoro {

class THttpRequest;
class THttpServer;
class THttpServerImplementation;

// The most bytes a stream holds (1 GiB): the capacity is a power of two
// held in 32 bits.
inline constexpr std::int32_t cMaxStreamSize = std::int32_t{1} << 30;

// A growable byte buffer with a write position.
class THttpStream {
 public:
  THttpStream() = default;
  virtual ~THttpStream();
  THttpStream(const THttpStream&) = delete;
  THttpStream& operator=(const THttpStream&) = delete;

  // Writes `count` bytes at Position, growing the buffer to the smallest
  // power of two not below the end, rounded up to a multiple of 8192.
  // Returns `count`, or 0 when the count or position is negative or nothing
  // is written. A write that would end past cMaxStreamSize releases the
  // content (Clear) and raises ETNLException "Response too large: more
  // than 1073741824 bytes": a body is never cut short silently.
  virtual std::int32_t WriteBuffer(const void* data, std::int32_t count);
  // Writes the text's bytes.
  void WriteString(const std::string& text);
  // Writes the text's bytes and one carriage-return byte (no line feed).
  void WritelnString(const std::string& text);
  // The bytes before Position, up to the first zero byte among them.
  std::string GetAsText() const;
  // Releases the buffer; position, size and capacity become 0.
  void Clear();
  // Replaces the content by its compressed form: "deflate" raw deflate,
  // "z-deflate" a zlib stream, "gzip" a gzip stream (without case).
  // Position, Size and BufferSize become the compressed length. Returns
  // false, changing nothing, for another encoding or when compression
  // fails (logged as a warning).
  bool Compress(const std::string& encoding);

  // Write position; also the number of body bytes to send.
  std::int32_t Position = 0;
  // Highest position ever written.
  std::int32_t Size() const { return FSize; }
  // Allocated capacity.
  std::int32_t BufferSize() const { return FBufferSize; }
  // The bytes; null while empty. Owned by the stream.
  const unsigned char* Buffer() const { return FBuffer.get(); }
  unsigned char* Buffer() { return FBuffer.get(); }
  // Size before compression, or Size while Compress has not run.
  std::int32_t UncompressedSize() const {
    return fUncompressedSize == -1 ? FSize : fUncompressedSize;
  }

 protected:
  void SetCapacity(std::int32_t capacity);

 private:
  std::int32_t FSize = 0;
  std::int32_t FBufferSize = 0;
  std::unique_ptr<unsigned char[]> FBuffer;
  std::int32_t fUncompressedSize = -1;
};

// How browsers may cache a document (the "Cache-Control" value).
enum TBrowserCacheStyle : std::uint8_t {
  ccNoStore = 0,
  ccPrivate = 1,
  ccPublic = 2,
  ccNoCache = 3,
};

class THttpResponse : public THttpStream {
 public:
  // Status 200, "Allow" "Post", content type "text/html; charset=" + the
  // catalog's browser character set. `binding` must outlive the response.
  explicit THttpResponse(THttpServerImplementation& binding);
  ~THttpResponse() override;

  // The per-request server; set when it starts. Not owned.
  THttpServer* HTTPServer = nullptr;
  std::string Allow = "Post";
  std::string DerivedFrom;
  std::string Title;
  std::string ContentVersion;
  // The encoding chosen for compression; empty while uncompressed.
  std::string ContentEncoding;
  std::string ContentType;
  // -1: no "Content-Length" header.
  std::int32_t ContentLength = -1;
  // Send the headers and no body.
  bool HeadersOnly = false;
  THttpServerImplementation& ServerImplementation;
  // Header lines, each "Name: value".
  std::vector<std::string> Headers;
  // Send nothing at all (a plug-in Plexa answered).
  bool DoNotRespond = false;
  // Never compress this response.
  bool BlockCompression = false;

  std::int32_t StatusCode() const;
  // Sets the binding's status.
  void SetStatusCode(std::int32_t code);
  // The binding's status string.
  std::string GetStatusString(const std::string& extension = "") const;
  bool HeadersSent() const { return FHeadersSent; }

  // The text after "name:" of the first header line for `name` (without
  // case), with the blank that follows the colon; empty when absent.
  std::string GetHeader(const std::string& name) const;
  // Adds "name: value". "Set-Cookie" lines are always appended; any other
  // name replaces an existing line of that name (without case) in place.
  void AddHeader(const std::string& name, const std::string& value);
  // Headers for a download: "Content-Disposition" attachment, the length
  // and the content type "application/octet-stream".
  void ForceFileDownload(const std::string& file_name, std::int64_t file_size);
  // Whether this response may be compressed for `request`; `encoding`
  // receives "deflate" or "gzip" (deflate preferred), or empty.
  bool IsOkToCompress(const THttpRequest& request, std::string& encoding) const;
  // Adds the entity headers, compresses the body when asked and allowed,
  // and hands the lines to the binding. At most once; nothing when
  // DoNotRespond.
  void SendHeaders(const THttpRequest* request, bool use_compression);
  // The final send: headers (compressed when allowed), the body, then the
  // transmit file.
  void ComposeResponse(THttpRequest& request);
  // Sends what is there now (headers uncompressed on the first call) and
  // restarts the body at position 0.
  void Flush(THttpRequest& request);
  // Opens `file_name` to be sent after the body, replacing any previous
  // file. Raises ETNLException when the file cannot be opened.
  void SetFileToTransmit(const std::string& file_name);
  void ResetTransmitFile();
  // Writing body bytes cancels a file transmission.
  std::int32_t WriteBuffer(const void* data, std::int32_t count) override;
  // Replaces the body by the error page (status 200, "text/html"). The
  // title, description and URL are HTML-escaped.
  void ComposeErrorPage(const std::string& title, const std::string& description,
                        const std::string& resource_url);

 private:
  void SendBody(THttpRequest& request);
  void SendTransmitFile();
  void HandOverToDebugMonitor(THttpRequest& request);

  struct FileCloser {
    void operator()(std::FILE* f) const {
      if (f)
        std::fclose(f);
    }
  };
  std::unique_ptr<std::FILE, FileCloser> FTransmitFile;
  bool FHeadersSent = false;
};

// The "Cache-Control" value for `style` and `max_age` seconds.
std::string CacheControlValue(TBrowserCacheStyle style, std::int64_t max_age);
// `date` as "ddd, dd mmm yyyy hh:nn:ss GMT".
std::string FormatHttpDate(TDateTime date);
// The debug monitor's record of one exchange: "HTTP~$!@$^", the header
// list, "~$!@$^", the request body, "@@@@" and the response body (empty
// when compressed), or "[Request BODY]@@@@[Response BODY]" instead of the
// bodies when `headers_only`.
std::string FormatHttpMonitorRecord(const THttpRequest& request, const THttpResponse& response,
                                    bool headers_only);
// Escapes &, <, >, " and ' for HTML text and attribute values.
std::string HtmlEscape(const std::string& text);

}  // namespace qoro
