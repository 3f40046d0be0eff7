#include "rpc/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "host/app_ini.h"
#include "runtime/exceptions.h"
#include "runtime/strings.h"

namespace qoro {

THttpPostProc HttpPostImpl = &HttpPostWithCurl;

THttpCallOptions CallOptionsFor(const TOutboundSettings& settings, std::int32_t total_seconds) {
  THttpCallOptions options;
  options.ConnectTimeoutMs = settings.ConnectTimeout * 1000;
  options.TimeoutMs = total_seconds * 1000;
  options.MaxReplySize = settings.MaxReplySize;
  options.MaxDecodedSize = settings.MaxDecodedReplySize;
  return options;
}

TSoapSSLVersion SSLVersionFromText(const std::string& text) {
  if (SameText(text, "lvSSLv2"))
    return lvSSLv2;
  if (SameText(text, "lvSSLv23"))
    return lvSSLv23;
  if (SameText(text, "lvTLSv1"))
    return lvTLSv1;
  return lvSSLv3;
}

namespace {

// libcurl's global set-up must run once before the first handle is made.
void EnsureCurlInitialized() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The calling thread's easy handle. Kept for the life of the thread so that
// its connection cache lets consecutive requests reuse a kept-alive
// connection; curl_easy_reset between requests clears the options but keeps
// the connections.
class TThreadCurlHandle {
 public:
  TThreadCurlHandle() {
    EnsureCurlInitialized();
    FHandle = curl_easy_init();
  }
  ~TThreadCurlHandle() {
    if (FHandle != nullptr)
      curl_easy_cleanup(FHandle);
  }
  TThreadCurlHandle(const TThreadCurlHandle&) = delete;
  TThreadCurlHandle& operator=(const TThreadCurlHandle&) = delete;
  CURL* Get() const { return FHandle; }

 private:
  CURL* FHandle;
};

CURL* ThreadCurlHandle() {
  thread_local TThreadCurlHandle handle;
  if (handle.Get() == nullptr)
    RaiseError("Unable to create an HTTP client", 0, llError);
  curl_easy_reset(handle.Get());
  return handle.Get();
}

// Appends to the body; a body that would pass its bound stops the
// transfer (libcurl reports a write error).
size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  auto* result = static_cast<THttpTransfer*>(user);
  const size_t bytes = size * count;
  if (static_cast<std::int64_t>(result->Body.size() + bytes) > result->BodyLimit)
    return 0;
  result->Body.append(data, bytes);
  return bytes;
}

// Collects the header lines of the last response: a new status line (after
// an interim 100 Continue, for example) starts the list again.
size_t CollectHeader(char* data, size_t size, size_t count, void* user) {
  auto* result = static_cast<THttpTransfer*>(user);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
    line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    result->Headers.clear();
    // "HTTP/1.1 200 OK": the reason is what follows the second blank.
    const size_t first = line.find(' ');
    const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    result->ReasonText = second == std::string::npos ? std::string() : line.substr(second + 1);
  } else if (!line.empty()) {
    result->Headers.push_back(line);
  }
  return size * count;
}

bool IsLoopbackOrUnspecified(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const std::uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
    return (ip >> 24) == 127 || ip == 0;
  }
  if (address->sa_family == AF_INET6) {
    const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&ip) || IN6_IS_ADDR_UNSPECIFIED(&ip))
      return true;
    if (IN6_IS_ADDR_V4MAPPED(&ip)) {
      return ip.s6_addr[12] == 127 || (ip.s6_addr[12] == 0 && ip.s6_addr[13] == 0 &&
                                       ip.s6_addr[14] == 0 && ip.s6_addr[15] == 0);
    }
  }
  return false;
}

// What the socket-opening callback needs: whether loopback is refused, and
// whether it refused a connection.
struct TSocketRule {
  bool RefuseLoopback = false;
  bool Refused = false;
};

// Opens each socket libcurl asks for, after checking the address it is
// about to connect to: a name that resolves to a loopback address is caught
// here, where no later resolution can change it.
curl_socket_t OpenCheckedSocket(void* user, curlsocktype /*purpose*/, curl_sockaddr* address) {
  auto* rule = static_cast<TSocketRule*>(user);
  if (rule->RefuseLoopback && IsLoopbackOrUnspecified(&address->addr)) {
    rule->Refused = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct TCurlSList {
  curl_slist* List = nullptr;
  ~TCurlSList() { curl_slist_free_all(List); }
  void Append(const std::string& line) { List = curl_slist_append(List, line.c_str()); }
};

bool IsHeaderControlCharacter(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < ' ' && c != '\t') || u == 0x7F;
}

// The name of the first line that holds a control character (a CR or LF
// would end the line and begin another header, or the body), or nullopt. A
// tab is allowed: HTTP carries it in values. The name is the line up to its
// colon or its first control character, at most 64 bytes: never the value.
std::optional<std::string> LineWithControlCharacter(const std::vector<std::string>& lines) {
  constexpr std::size_t kMaxShownName = 64;
  for (const std::string& line : lines) {
    const auto bad = std::find_if(line.begin(), line.end(), IsHeaderControlCharacter);
    if (bad == line.end())
      continue;
    const std::size_t end =
        std::min({line.find(':'), static_cast<std::size_t>(bad - line.begin()), kMaxShownName});
    return line.substr(0, std::min(end, line.size()));
  }
  return std::nullopt;
}

}  // namespace

bool PerformHttpRequest(const std::string& method, const std::string& url,
                        const std::vector<std::string>& headers, const std::string& body,
                        THttpTransfer& result, const THttpCallOptions& options) {
  result = THttpTransfer();
  result.BodyLimit = options.MaxReplySize;
  for (const auto* lines : {&headers, &options.ExtraHeaders}) {
    if (const std::optional<std::string> name = LineWithControlCharacter(*lines)) {
      result.Error =
          "The request header '" + *name + "' holds a control character; the request was not sent";
      return false;
    }
  }
  CURL* curl = ThreadCurlHandle();
  TCurlSList header_list;
  for (const std::string& line : headers)
    header_list.Append(line);
  for (const std::string& line : options.ExtraHeaders)
    header_list.Append(line);
  // The body goes at once; waiting for "100 Continue" only adds a round trip.
  header_list.Append("Expect:");
  TSocketRule socket_rule;
  socket_rule.RefuseLoopback = options.RefuseLoopback;

  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (SameText(method, "GET")) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (SameText(method, "HEAD")) {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (!SameText(method, "POST")) {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, UpperCase(method).c_str());
    }
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.List);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.TimeoutMs));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.ConnectTimeoutMs));
  // A reply that announces a length over the bound is refused before its
  // body is read; one without a length stops at the bound (CollectBody).
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.MaxReplySize));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Redirects and content decoding are the caller's business: libcurl must
  // hand back the reply as it came.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // The reply's reason text and header names are read as HTTP/1.1 has them.
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_DEFAULT));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CollectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &OpenCheckedSocket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &socket_rule);
  // A kept-alive connection was checked when it was opened; one opened
  // under another rule must not be reused.
  if (options.RefuseLoopback)
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);

  const CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.ResultCode);
  // The handle outlives this call: drop the pointers into this frame.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, nullptr);
  if (code == CURLE_OK)
    return true;
  if (code == CURLE_FILESIZE_EXCEEDED || code == CURLE_WRITE_ERROR) {
    result.Error =
        "The reply from " + url + " is larger than " + IntToStr(options.MaxReplySize) + " bytes";
  } else if (socket_rule.Refused) {
    result.Error = "Connection to a loopback address refused: " + url;
  } else {
    result.Error = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);
  }
  result.Body.clear();
  return false;
}

std::string THttpTransfer::ContentEncoding() const {
  static const std::string kName = "Content-Encoding: ";
  for (const std::string& line : Headers) {
    if (StartsText(kName, line))
      return Trim(line.substr(kName.size()));
  }
  return std::string();
}

namespace {

bool PerformPost(const std::string& url, const std::string& soap_action, const std::string& request,
                 const THttpCallOptions& options, THttpTransfer& result) {
  return PerformHttpRequest(
      "POST", url,
      {"Content-Type: text/xml; charset=utf-8",
       soap_action.empty() ? std::string("SOAPAction: \"\"") : "SOAPAction: " + soap_action,
       "Accept-Encoding: gzip, deflate"},
      request, result, options);
}

// The value of the first header line that contains "Location: ", with that
// text removed; a relative location is resolved against `base_url`.
std::string RedirectTarget(const THttpTransfer& result, const std::string& base_url) {
  static const std::string kLocation = "Location: ";
  std::string target;
  for (const std::string& line : result.Headers) {
    const size_t at = line.find(kLocation);
    if (at != std::string::npos) {
      target = line.substr(0, at) + line.substr(at + kLocation.size());
      break;
    }
  }
  target = Trim(target);
  if (target.empty())
    return target;
  CURLU* parsed = curl_url();
  std::string resolved = target;
  if (curl_url_set(parsed, CURLUPART_URL, base_url.c_str(), 0) == CURLUE_OK &&
      curl_url_set(parsed, CURLUPART_URL, target.c_str(), 0) == CURLUE_OK) {
    char* text = nullptr;
    if (curl_url_get(parsed, CURLUPART_URL, &text, 0) == CURLUE_OK)
      resolved = text;
    curl_free(text);
  }
  curl_url_cleanup(parsed);
  return resolved;
}

bool IsRedirect(long code) {
  return code == 301 || code == 302 || code == 307;
}

// Scheme, host and port of a URL, lower case, the port made explicit; empty
// when the URL does not parse.
std::string OriginOf(const std::string& url) {
  CURLU* parsed = curl_url();
  std::string origin;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      origin = LowerCase(std::string(scheme) + "://" + host + ":" + port);
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(parsed);
  return origin;
}

// Inflates `data` with the given zlib window bits (negative: raw deflate,
// 16 + 15: gzip, 15: zlib). Only a complete stream counts as success; the
// output stops at `max_size` bytes.
TInflateResult InflateWith(const std::string& data, int window_bits, std::size_t max_size,
                           std::string& out) {
  z_stream stream{};
  if (inflateInit2(&stream, window_bits) != Z_OK)
    return TInflateResult::irCorrupt;
  out.clear();
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  char buffer[16384];
  int status = Z_OK;
  bool too_large = false;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof(buffer);
    status = inflate(&stream, Z_NO_FLUSH);
    if (status == Z_OK || status == Z_STREAM_END) {
      const std::size_t produced = sizeof(buffer) - stream.avail_out;
      if (out.size() + produced > max_size) {
        too_large = true;
        break;
      }
      out.append(buffer, produced);
    }
  }
  inflateEnd(&stream);
  if (too_large)
    return TInflateResult::irTooLarge;
  return status == Z_STREAM_END ? TInflateResult::irOk : TInflateResult::irCorrupt;
}

}  // namespace

void CheckRedirectAllowed(const std::string& from, const std::string& to,
                          const THttpCallOptions& options) {
  if (StartsText("https:", from) && !StartsText("https:", to))
    RaiseError("Redirect not allowed: " + to, 0, llWarn);
  if (options.CheckRedirect) {
    options.CheckRedirect(from, to);
    return;
  }
  const std::string origin = OriginOf(to);
  if (origin.empty() || origin != OriginOf(from))
    RaiseError("Redirect not allowed: " + to, 0, llWarn);
}

TInflateResult GunzipText(const std::string& data, std::string& out, std::size_t max_size) {
  return InflateWith(data, 16 + MAX_WBITS, max_size, out);
}

TInflateResult InflateRawText(const std::string& data, std::string& out, std::size_t max_size) {
  return InflateWith(data, -MAX_WBITS, max_size, out);
}

TInflateResult InflateZlibText(const std::string& data, std::string& out, std::size_t max_size) {
  return InflateWith(data, MAX_WBITS, max_size, out);
}

int HttpPostWithCurl(const std::string& url, const std::string& soap_action,
                     TSoapSSLVersion /*ssl_version*/, std::string& content_encoding,
                     std::string& status_text, std::string& reply, const std::string& request,
                     const THttpCallOptions& options) {
  content_encoding.clear();
  reply.clear();
  THttpTransfer result;
  bool ok = PerformPost(url, soap_action, request, options, result);
  if (ok && IsRedirect(result.ResultCode)) {
    const std::string target = RedirectTarget(result, url);
    if (!target.empty()) {
      try {
        CheckRedirectAllowed(url, target, options);
      } catch (const std::exception& e) {
        status_text = e.what();
        throw;
      }
      ok = PerformPost(target, soap_action, request, options, result);
    }
  }
  if (!ok) {
    status_text = result.Error;
    RaiseError(result.Error, 0, llError);
  }
  reply = std::move(result.Body);
  status_text = result.ReasonText;
  content_encoding = result.ContentEncoding();
  return static_cast<int>(result.ResultCode);
}

namespace {

// Replaces `reply` by its decompressed form; raises when it is not a
// complete stream or passes `max_size`.
void Decompress(const std::string& url, bool gzip, std::size_t max_size, std::string& reply) {
  std::string plain;
  TInflateResult result =
      gzip ? GunzipText(reply, plain, max_size) : InflateRawText(reply, plain, max_size);
  if (!gzip && result == TInflateResult::irCorrupt)
    result = InflateZlibText(reply, plain, max_size);
  if (result == TInflateResult::irTooLarge) {
    RaiseError("The decompressed reply from " + url + " is larger than " +
                   IntToStr(static_cast<std::int64_t>(max_size)) + " bytes",
               0, llError);
  }
  if (result != TInflateResult::irOk) {
    RaiseError(std::string("Unable to decompress the ") + (gzip ? "gzip" : "deflate") +
                   " reply from " + url,
               0, llError);
  }
  reply = std::move(plain);
}

}  // namespace

int SendSoapHTTPRequest(const std::string& url, const std::string& soap_action,
                        TSoapSSLVersion ssl_version, std::string& status_text, std::string& reply,
                        const std::string& request, const THttpCallOptions& options) {
  status_text.clear();
  reply.clear();
  if (HttpPostImpl == nullptr)
    return -1;
  std::string content_encoding;
  const int status = HttpPostImpl(url, soap_action, ssl_version, content_encoding, status_text,
                                  reply, request, options);
  if (reply.empty())
    return status;
  const std::string encoding = LowerCase(content_encoding);
  const auto max_size = static_cast<std::size_t>(std::max<std::int64_t>(0, options.MaxDecodedSize));
  if (encoding.find("gzip") != std::string::npos) {
    Decompress(url, true, max_size, reply);
  } else if (encoding.find("deflate") != std::string::npos) {
    Decompress(url, false, max_size, reply);
  }
  return status;
}

}  // namespace qoro
