// The one outbound request function that every SOAP and JSON call of the
// library goes through, and the libcurl post function behind it.
//
// SendSoapHTTPRequest posts a request text to a URL with the SOAP headers,
// follows at most one redirect, and hands back the reply decompressed. The
// actual transfer is done by the function installed in HttpPostImpl, which
// is HttpPostWithCurl from library start-up on; tests may install another.
//
// Thread safety: both functions are reentrant. HttpPostWithCurl keeps one
// libcurl easy handle per thread (thread_local) so that consecutive calls of
// one thread to the same server reuse the kept-alive connection; the handle
// is never shared between threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qoro {

// The TLS choice that travels with a call. It is accepted and passed on but
// not applied: libcurl's defaults are used (TLS only, never SSL 2 or 3, the
// peer certificate verified).
enum TSoapSSLVersion : std::uint8_t {
  lvSSLv2 = 0,
  lvSSLv23 = 1,
  lvSSLv3 = 2,
  lvTLSv1 = 3,
};

// Reads a TLS choice from its name, compared without case ("lvTLSv1" gives
// lvTLSv1); any other or empty text gives lvSSLv3.
TSoapSSLVersion SSLVersionFromText(const std::string& text);

// Timeout of one outbound request, in milliseconds (two minutes).
inline constexpr int cDefaultTimeout = 120000;

// One HTTP POST: sends `request` to `url` with the SOAP headers and returns
// the HTTP status code; fills `content_encoding` (the reply's
// Content-Encoding value, empty when none), `status_text` (the reason text)
// and `reply` (the reply body, as received, not decompressed). On a
// transport failure it empties `reply`, puts the error text into
// `status_text` and raises ETNLException with that text.
using THttpPostProc = int (*)(const std::string& url, const std::string& soap_action,
                              TSoapSSLVersion ssl_version, std::string& content_encoding,
                              std::string& status_text, std::string& reply,
                              const std::string& request);

// The installed post function; HttpPostWithCurl unless replaced. Set during
// single-threaded start-up only; read without a lock afterwards.
extern THttpPostProc HttpPostImpl;

// The libcurl post function. The request carries
//   Content-Type: text/xml; charset=utf-8
//   SOAPAction: <action>        (SOAPAction: "" when the action is empty)
//   Accept-Encoding: gzip, deflate
// and times out after cDefaultTimeout. A 301, 302 or 307 reply with a
// "Location: " header is followed once (posting the same body again); a
// second redirect is returned as it is.
int HttpPostWithCurl(const std::string& url, const std::string& soap_action,
                     TSoapSSLVersion ssl_version, std::string& content_encoding,
                     std::string& status_text, std::string& reply, const std::string& request);

// Posts `request` with HttpPostImpl and returns the HTTP status code, or -1
// (with both outputs empty) when no post function is installed. A reply
// whose content encoding contains "gzip" is gunzipped; one that contains
// "deflate" is inflated as raw deflate data, or as zlib data when that
// fails. Errors of the post function propagate; a reply that cannot be
// decompressed raises ETNLException.
int SendSoapHTTPRequest(const std::string& url, const std::string& soap_action,
                        TSoapSSLVersion ssl_version, std::string& status_text, std::string& reply,
                        const std::string& request);

// The outcome of one HTTP exchange.
struct THttpTransfer {
  long ResultCode = 0;               // the HTTP status; 0 when none was received
  std::string ReasonText;            // the status line's reason text
  std::vector<std::string> Headers;  // "Name: value" lines of the response
  std::string Body;                  // as received (not decompressed)
  std::string Error;                 // the transport error, when it failed

  // The value of the first "Content-Encoding: " line (name without case),
  // or empty.
  std::string ContentEncoding() const;
};

// Performs one request on the calling thread's reusable libcurl handle:
// `method` ("GET", "POST", "PUT", ...) with the header lines and, for
// methods other than GET and HEAD, the body. No redirect is followed and
// nothing is decoded. Returns true when a response arrived (whatever its
// status); false, with result.Error set, when the transfer failed. Never
// raises for a transport failure.
bool PerformHttpRequest(const std::string& method, const std::string& url,
                        const std::vector<std::string>& headers, const std::string& body,
                        THttpTransfer& result);

// Decompression helpers used by SendSoapHTTPRequest. Each returns false
// (leaving `out` unspecified) when the data is not a complete stream of
// its format.
bool GunzipText(const std::string& data, std::string& out);
bool InflateRawText(const std::string& data, std::string& out);
bool InflateZlibText(const std::string& data, std::string& out);

}  // namespace qoro
