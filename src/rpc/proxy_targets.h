// The allow-list of the proxy servers, and what marks a proxied request.
//
// The SOAP proxy ("spxy"), the JSON proxy ("jpxy") and the HTTP request
// forwarder pass a caller's request on to a URL the caller names. So that
// the library cannot be used to reach arbitrary hosts (internal services,
// metadata endpoints), they forward only to targets whose scheme, host and
// port appear in the application INI file's section "ProxyTargets":
//
//   [ProxyTargets]
//   Identity=https://identity.example.com
//   Reports=http://reports.example.com:8081/any/path/is/ignored
//
// Each entry's value is a URL (the names only label the entries); only its
// scheme, host and port count (the port defaults to 80 for http and
// 443 for https). Schemes and hosts compare without case. Any other target,
// and any URL that does not parse as an http or https URL, is refused with
// "Proxy target not allowed: <url>". A redirect sent by a target is checked
// in the same way before it is followed, and never leads from https to
// http.
//
// Loopback. A target on this machine's loopback interface (127.0.0.0/8,
// ::1, "localhost") or the unspecified address (0.0.0.0, ::) is refused
// even when it is listed, unless the section also says
//
//   AllowLoopback=1
//
// (the key is not an entry). The rule holds for the address actually
// connected to, so a name that resolves to a loopback address is refused
// too. Loopback callers are trusted by some operations (PostEventsInternal
// skips its session check for them), and the proxies must not lend that
// trust to their callers.
//
// The mark. Every proxied request carries the header line cProxyViaHeader
// ("Via", as HTTP asks of a proxy). A request that came through a proxy, or
// a relay of any kind (a "Via", "Forwarded" or "X-Forwarded-For" header),
// is not trusted by its peer address: IsRelayedRequest. Such headers need
// no stripping from outside requests, since they only ever take trust
// away.
//
// Thread safety: a list is immutable after construction; ProxyTargets()
// may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rpc/http_client.h"

namespace qoro {

class THttpRequest;
class THttpResponse;
struct TOutboundSettings;

// The header line every proxied request carries.
inline constexpr char cProxyViaHeader[] = "Via: 1.1 qoro-proxy";

// One permitted scheme, host and port.
struct TProxyTarget {
  std::string Scheme;  // lower case: "http" or "https"
  std::string Host;    // lower case, IPv6 addresses without brackets
  std::int32_t Port = 0;
};

class TProxyTargetList {
 public:
  TProxyTargetList() = default;
  // Builds the list from entry texts; entries that do not parse as http or
  // https URLs are skipped. With `allow_loopback` false, loopback and
  // unspecified hosts are refused even when listed.
  explicit TProxyTargetList(const std::vector<std::string>& entries, bool allow_loopback = false);

  // Splits `url` into scheme, host and port with the same URL parser the
  // outbound client uses. Returns false for anything that is not an
  // absolute http or https URL with a host.
  static bool ParseTarget(const std::string& url, TProxyTarget& target);
  // True for "localhost" (and names below it), a 127.0.0.0/8 or 0.0.0.0
  // address, ::1, :: and their IPv4-mapped forms.
  static bool IsLoopbackHost(const std::string& host);

  // True when `url` parses, its scheme, host and port are listed, and its
  // host is not a loopback host (unless AllowLoopback).
  bool Allows(const std::string& url) const;

  // Raises ETNLClientException "Proxy target not allowed: <url>" (error
  // code -1, level llWarn) unless Allows(url).
  void CheckAllowed(const std::string& url) const;

  // The options of a proxied call: the settings' connect time-out,
  // ProxyTimeout for each request and reply bounds; redirects checked
  // against this list; loopback addresses refused at connect time unless
  // AllowLoopback; the header line cProxyViaHeader.
  THttpCallOptions CallOptions(const TOutboundSettings& settings) const;

  const std::vector<TProxyTarget>& Targets() const { return FTargets; }
  bool AllowLoopback() const { return FAllowLoopback; }

 private:
  std::vector<TProxyTarget> FTargets;
  bool FAllowLoopback = false;
};

// The application's allow-list, read from the "ProxyTargets" section of
// the application INI file (Catalog().IniFileName()) each time it is asked
// for: the section is small and proxy calls are rare, and an edited list
// takes effect without a restart. An empty list when the file or the
// section is missing, so that nothing is forwarded.
TProxyTargetList ProxyTargets();

// One call of the SOAP or the JSON proxy: checks `url` against
// ProxyTargets(), holds a TProxyCallSlot of `response` while it posts `body`
// with SendSoapHTTPRequest (the SOAPAction `soap_action`, the list's call
// options for Catalog().Outbound) and returns the reply. Raises the
// allow-list refusal, the slot's refusal, the transport error, or Exception
// "<label>: Error (<status> <status text>)." when the target answers with a
// status outside 2xx.
std::string ForwardProxiedPost(const std::string& label, THttpResponse& response,
                               const std::string& url, const std::string& soap_action,
                               TSoapSSLVersion ssl_version, const std::string& body);

// True when the request says it was relayed: it has a "Via", "Forwarded"
// or "X-Forwarded-For" header. Its peer address is then the relay's, and
// must not be trusted as the caller's.
bool IsRelayedRequest(const THttpRequest& request);

}  // namespace qoro
