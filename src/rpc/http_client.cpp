#include "rpc/http_client.h"

#include <curl/curl.h>
#include <zlib.h>

#include <mutex>
#include <vector>

#include "runtime/exceptions.h"
#include "runtime/strings.h"

namespace qoro {

THttpPostProc HttpPostImpl = &HttpPostWithCurl;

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

size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  static_cast<THttpTransfer*>(user)->Body.append(data, size * count);
  return size * count;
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

struct TCurlSList {
  curl_slist* List = nullptr;
  ~TCurlSList() { curl_slist_free_all(List); }
  void Append(const std::string& line) { List = curl_slist_append(List, line.c_str()); }
};

}  // namespace

bool PerformHttpRequest(const std::string& method, const std::string& url,
                        const std::vector<std::string>& headers, const std::string& body,
                        THttpTransfer& result) {
  result = THttpTransfer();
  CURL* curl = ThreadCurlHandle();
  TCurlSList header_list;
  for (const std::string& line : headers)
    header_list.Append(line);
  // The body goes at once; waiting for "100 Continue" only adds a round trip.
  header_list.Append("Expect:");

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
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(cDefaultTimeout));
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

  const CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.ResultCode);
  // The handle outlives this call: drop the pointers into this frame.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  if (code != CURLE_OK) {
    result.Error = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);
    return false;
  }
  return true;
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
                 THttpTransfer& result) {
  return PerformHttpRequest(
      "POST", url,
      {"Content-Type: text/xml; charset=utf-8",
       soap_action.empty() ? std::string("SOAPAction: \"\"") : "SOAPAction: " + soap_action,
       "Accept-Encoding: gzip, deflate"},
      request, result);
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

// Inflates `data` with the given zlib window bits (negative: raw deflate,
// 16 + 15: gzip, 15: zlib). Only a complete stream counts as success.
bool InflateWith(const std::string& data, int window_bits, std::string& out) {
  z_stream stream{};
  if (inflateInit2(&stream, window_bits) != Z_OK)
    return false;
  out.clear();
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  char buffer[16384];
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof(buffer);
    status = inflate(&stream, Z_NO_FLUSH);
    if (status == Z_OK || status == Z_STREAM_END) {
      out.append(buffer, sizeof(buffer) - stream.avail_out);
    }
  }
  inflateEnd(&stream);
  return status == Z_STREAM_END;
}

}  // namespace

bool GunzipText(const std::string& data, std::string& out) {
  return InflateWith(data, 16 + MAX_WBITS, out);
}

bool InflateRawText(const std::string& data, std::string& out) {
  return InflateWith(data, -MAX_WBITS, out);
}

bool InflateZlibText(const std::string& data, std::string& out) {
  return InflateWith(data, MAX_WBITS, out);
}

int HttpPostWithCurl(const std::string& url, const std::string& soap_action,
                     TSoapSSLVersion /*ssl_version*/, std::string& content_encoding,
                     std::string& status_text, std::string& reply, const std::string& request) {
  content_encoding.clear();
  reply.clear();
  THttpTransfer result;
  bool ok = PerformPost(url, soap_action, request, result);
  if (ok && IsRedirect(result.ResultCode)) {
    const std::string target = RedirectTarget(result, url);
    if (!target.empty())
      ok = PerformPost(target, soap_action, request, result);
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

int SendSoapHTTPRequest(const std::string& url, const std::string& soap_action,
                        TSoapSSLVersion ssl_version, std::string& status_text, std::string& reply,
                        const std::string& request) {
  status_text.clear();
  reply.clear();
  if (HttpPostImpl == nullptr)
    return -1;
  std::string content_encoding;
  const int status =
      HttpPostImpl(url, soap_action, ssl_version, content_encoding, status_text, reply, request);
  if (reply.empty())
    return status;
  const std::string encoding = LowerCase(content_encoding);
  std::string plain;
  if (encoding.find("gzip") != std::string::npos) {
    if (!GunzipText(reply, plain)) {
      RaiseError("Unable to decompress the gzip reply from " + url, 0, llError);
    }
    reply = std::move(plain);
  } else if (encoding.find("deflate") != std::string::npos) {
    if (!InflateRawText(reply, plain) && !InflateZlibText(reply, plain)) {
      RaiseError("Unable to decompress the deflate reply from " + url, 0, llError);
    }
    reply = std::move(plain);
  }
  return status;
}

}  // namespace qoro
