// The allow-list of the proxy servers.
//
// The SOAP proxy ("spxy"), the JSON proxy ("jpxy") and the HTTP request
// forwarder pass a caller's request on to a URL the caller names. So that
// the library cannot be used to reach arbitrary hosts (internal services,
// metadata endpoints), they forward only to targets whose scheme, host and
// port appear in the application INI file's section "ProxyTargets":
//
//   [ProxyTargets]
//   Identity=https://identity.example.com
//   LocalPlexa=http://127.0.0.1:8081/any/path/is/ignored
//
// Each entry's value is a URL (the names only label the entries); only its
// scheme, host and port count (the port defaults to 80 for http and
// 443 for https). Schemes and hosts compare without case. Any other target,
// and any URL that does not parse as an http or https URL, is refused with
// "Proxy target not allowed: <url>".
//
// Thread safety: a list is immutable after construction; ProxyTargets()
// may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qoro {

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
  // https URLs are skipped.
  explicit TProxyTargetList(const std::vector<std::string>& entries);

  // Splits `url` into scheme, host and port with the same URL parser the
  // outbound client uses. Returns false for anything that is not an
  // absolute http or https URL with a host.
  static bool ParseTarget(const std::string& url, TProxyTarget& target);

  // True when `url` parses and its scheme, host and port are listed.
  bool Allows(const std::string& url) const;

  // Raises ETNLClientException "Proxy target not allowed: <url>" (error
  // code -1, level llWarn) unless Allows(url).
  void CheckAllowed(const std::string& url) const;

  const std::vector<TProxyTarget>& Targets() const { return FTargets; }

 private:
  std::vector<TProxyTarget> FTargets;
};

// The application's allow-list, read from the "ProxyTargets" section of
// the application INI file (Catalog().IniFileName()) each time it is asked
// for: the section is small and proxy calls are rare, and an edited list
// takes effect without a restart. An empty list when the file or the
// section is missing, so that nothing is forwarded.
TProxyTargetList ProxyTargets();

}  // namespace qoro
