// The one outbound request function that every SOAP and JSON call of the
// library goes through, and the libcurl post function behind it.
//
// SendSoapHTTPRequest posts a request text to a URL with the SOAP headers,
// follows at most one redirect (only where the call's options allow it, and
// never from https to http), and hands back the reply decompressed. Each
// call is bounded by its options (THttpCallOptions): connect and total
// time-outs, the reply's size as received and once decompressed. The
// actual transfer is done by the function installed in HttpPostImpl, which
// is HttpPostWithCurl from library start-up on; tests may install another.
//
// Thread safety: both functions are reentrant. HttpPostWithCurl keeps one
// libcurl easy handle per thread (thread_local) so that consecutive calls of
// one thread to the same server reuse the kept-alive connection; the handle
// is never shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

// Timeout of one outbound request, in milliseconds (two minutes), for a
// caller that sets none of its own.
inline constexpr int cDefaultTimeout = 120000;
// Time allowed to make the connection, in milliseconds.
inline constexpr int cDefaultConnectTimeout = 10000;
// Largest reply, as received and once decompressed (64 MiB).
inline constexpr std::int64_t cDefaultMaxReplySize = std::int64_t{64} << 20;

// The bounds and rules of one outbound call. Everything the peer controls
// is bounded: the time to connect and the time of each request (a followed
// redirect makes a second one), the size of the reply as received and after
// decompression, and where a redirect may lead.
struct THttpCallOptions {
  std::int32_t ConnectTimeoutMs = cDefaultConnectTimeout;
  std::int32_t TimeoutMs = cDefaultTimeout;
  std::int64_t MaxReplySize = cDefaultMaxReplySize;
  std::int64_t MaxDecodedSize = cDefaultMaxReplySize;
  // Judges a redirect before it is followed and raises to refuse it. Null:
  // only a redirect to the same scheme, host and port is followed. A
  // redirect from https to http is refused before this is asked.
  std::function<void(const std::string& from, const std::string& to)> CheckRedirect;
  // Refuses to connect to a loopback or unspecified address (127.0.0.0/8,
  // ::1, 0.0.0.0, ::, and their IPv4-mapped forms), whatever name leads
  // there: the address is checked when the socket is opened.
  bool RefuseLoopback = false;
  // Further request header lines ("Name: value").
  std::vector<std::string> ExtraHeaders;
};

struct TOutboundSettings;

// Options from the application's outbound settings (host/app_ini.h): its
// connect time-out and reply bounds, and `total_seconds` for each request.
THttpCallOptions CallOptionsFor(const TOutboundSettings& settings, std::int32_t total_seconds);

// One HTTP POST: sends `request` to `url` with the SOAP headers and returns
// the HTTP status code; fills `content_encoding` (the reply's
// Content-Encoding value, empty when none), `status_text` (the reason text)
// and `reply` (the reply body, as received, not decompressed). On a
// transport failure, a refused redirect or a reply over its bound it empties
// `reply`, puts the error text into `status_text` and raises ETNLException
// with that text (a refusal raised by options.CheckRedirect propagates as
// it is).
using THttpPostProc = int (*)(const std::string& url, const std::string& soap_action,
                              TSoapSSLVersion ssl_version, std::string& content_encoding,
                              std::string& status_text, std::string& reply,
                              const std::string& request, const THttpCallOptions& options);

// The installed post function; HttpPostWithCurl unless replaced. Set during
// single-threaded start-up only; read without a lock afterwards.
extern THttpPostProc HttpPostImpl;

// The libcurl post function. The request carries
//   Content-Type: text/xml; charset=utf-8
//   SOAPAction: <action>        (SOAPAction: "" when the action is empty)
//   Accept-Encoding: gzip, deflate
// and the options' extra header lines, within the options' time-outs (a
// line with a control character is refused, as PerformHttpRequest says). A 301,
// 302 or 307 reply with a "Location: " header is followed once (posting the
// same body again) when the options allow its target; a second redirect is
// returned as it is. A reply body over options.MaxReplySize raises "The
// reply from <url> is larger than <n> bytes".
int HttpPostWithCurl(const std::string& url, const std::string& soap_action,
                     TSoapSSLVersion ssl_version, std::string& content_encoding,
                     std::string& status_text, std::string& reply, const std::string& request,
                     const THttpCallOptions& options = THttpCallOptions());

// Posts `request` with HttpPostImpl and returns the HTTP status code, or -1
// (with both outputs empty) when no post function is installed. A reply
// whose content encoding contains "gzip" is gunzipped; one that contains
// "deflate" is inflated as raw deflate data, or as zlib data when that
// fails. Errors of the post function propagate; a reply that cannot be
// decompressed raises ETNLException, and so does one whose decompressed
// form passes options.MaxDecodedSize ("The decompressed reply from <url>
// is larger than <n> bytes").
int SendSoapHTTPRequest(const std::string& url, const std::string& soap_action,
                        TSoapSSLVersion ssl_version, std::string& status_text, std::string& reply,
                        const std::string& request,
                        const THttpCallOptions& options = THttpCallOptions());

// The outcome of one HTTP exchange.
struct THttpTransfer {
  long ResultCode = 0;               // the HTTP status; 0 when none was received
  std::string ReasonText;            // the status line's reason text
  std::vector<std::string> Headers;  // "Name: value" lines of the response
  std::string Body;                  // as received (not decompressed)
  std::string Error;                 // the transport error, when it failed
  std::int64_t BodyLimit = 0;        // the bound the body was read under

  // The value of the first "Content-Encoding: " line (name without case),
  // or empty.
  std::string ContentEncoding() const;
};

// Performs one request on the calling thread's reusable libcurl handle:
// `method` ("GET", "POST", "PUT", ...) with the header lines (and the
// options' extra lines) and, for methods other than GET and HEAD, the body,
// within the options' time-outs, size bound and address rule. A header line
// that holds a control character (CR, LF or any other below blank but tab,
// or DEL) is not sent, nor anything else: the call fails with "The request
// header '<name>' holds a control character; the request was not sent"
// (a CR LF in a value would add headers of the caller's choosing). No
// redirect is followed and nothing is decoded. Returns true when a whole response
// arrived (whatever its status); false, with result.Error set, when the
// transfer failed, timed out, was refused, or its body passed
// options.MaxReplySize. Never raises for a transport failure.
bool PerformHttpRequest(const std::string& method, const std::string& url,
                        const std::vector<std::string>& headers, const std::string& body,
                        THttpTransfer& result,
                        const THttpCallOptions& options = THttpCallOptions());

// Raises unless a redirect from `from` to `to` may be followed: from https
// only to https ("Redirect not allowed: <to>"), then options.CheckRedirect
// when set, else only to the same scheme, host and port (default ports
// made explicit; "Redirect not allowed: <to>").
void CheckRedirectAllowed(const std::string& from, const std::string& to,
                          const THttpCallOptions& options);

// How decompressing a reply ended.
enum class TInflateResult { irOk, irCorrupt, irTooLarge };

// Decompression helpers used by SendSoapHTTPRequest. Each fills `out` with
// at most `max_size` bytes: irOk for a complete stream of its format that
// fits, irTooLarge as soon as the output would pass `max_size`, irCorrupt
// otherwise (`out` is then unspecified).
TInflateResult GunzipText(const std::string& data, std::string& out, std::size_t max_size);
TInflateResult InflateRawText(const std::string& data, std::string& out, std::size_t max_size);
TInflateResult InflateZlibText(const std::string& data, std::string& out, std::size_t max_size);

}  // namespace qoro
