/*
 * Decides which URLs the proxies may reach and performs the proxied posts. ProxyTargets turns the
 * INI section into a TProxyTargetList, and ParseTarget reduces listed entries and requested URLs
 * alike to scheme, host and port, so Allows compares like with like. ForwardProxiedPost checks the
 * target, takes a slot and then posts, with call options that apply the same list to redirects.
 */
#include "rpc/proxy_targets.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <optional>

#include "host/app_ini.h"
#include "host/catalog.h"
#include "host/http_request.h"
#include "rpc/proxy_call_slot.h"
#include "runtime/exceptions.h"
#include "runtime/strings.h"

namespace qoro {

namespace {

// Reads one part of a parsed URL; empty when absent.
std::string UrlPart(CURLU* url, CURLUPart part, unsigned int flags = 0) {
  char* text = nullptr;
  std::string result;
  if (curl_url_get(url, part, &text, flags) == CURLUE_OK && text != nullptr)
    result = text;
  // libcurl allocated the text, so it is copied into result and released with curl_free, which
  // ignores a null pointer.
  curl_free(text);
  return result;
}

}  // namespace

bool TProxyTargetList::ParseTarget(const std::string& url, TProxyTarget& target) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr)
    return false;
  const bool ok = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  if (ok) {
    target.Scheme = LowerCase(UrlPart(parsed, CURLUPART_SCHEME));
    target.Host = LowerCase(UrlPart(parsed, CURLUPART_HOST));
    target.Port = StrToIntDef(UrlPart(parsed, CURLUPART_PORT, CURLU_DEFAULT_PORT), 0);
  }
  curl_url_cleanup(parsed);
  if (!ok)
    return false;
  // libcurl returns IPv6 hosts in brackets, but inet_pton in IsLoopbackHost accepts only the bare
  // address.
  if (!target.Host.empty() && target.Host.front() == '[' && target.Host.back() == ']') {
    target.Host = target.Host.substr(1, target.Host.size() - 2);
  }
  return (target.Scheme == "http" || target.Scheme == "https") && !target.Host.empty() &&
         target.Port > 0;
}

bool TProxyTargetList::IsLoopbackHost(const std::string& host) {
  const std::string name = LowerCase(host);
  static const std::string kLocalSuffix = ".localhost";
  // The suffix includes its dot, so "app.localhost" matches and "mylocalhost" does not.
  if (name == "localhost" ||
      (name.size() > kLocalSuffix.size() &&
       name.compare(name.size() - kLocalSuffix.size(), kLocalSuffix.size(), kLocalSuffix) == 0)) {
    return true;
  }
  in_addr v4{};
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) {
    const std::uint32_t ip = ntohl(v4.s_addr);
    return (ip >> 24) == 127 || ip == 0;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6))
      return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      return v6.s6_addr[12] == 127 || (v6.s6_addr[12] == 0 && v6.s6_addr[13] == 0 &&
                                       v6.s6_addr[14] == 0 && v6.s6_addr[15] == 0);
    }
  }
  return false;
}

TProxyTargetList::TProxyTargetList(const std::vector<std::string>& entries, bool allow_loopback)
    : FAllowLoopback(allow_loopback) {
  for (const std::string& entry : entries) {
    TProxyTarget target;
    if (ParseTarget(Trim(entry), target))
      FTargets.push_back(target);
  }
}

bool TProxyTargetList::Allows(const std::string& url) const {
  TProxyTarget wanted;
  if (!ParseTarget(url, wanted))
    return false;
  // Tested before the list is searched, so that listing a loopback host is not enough to permit
  // it.
  if (!FAllowLoopback && IsLoopbackHost(wanted.Host))
    return false;
  for (const TProxyTarget& target : FTargets) {
    if (target.Scheme == wanted.Scheme && target.Host == wanted.Host &&
        target.Port == wanted.Port) {
      return true;
    }
  }
  return false;
}

void TProxyTargetList::CheckAllowed(const std::string& url) const {
  if (!Allows(url))
    RaiseClientError("Proxy target not allowed: " + url, -1, llWarn);
}

THttpCallOptions TProxyTargetList::CallOptions(const TOutboundSettings& settings) const {
  THttpCallOptions options = CallOptionsFor(settings, settings.ProxyTimeout);
  // The lambda holds its own copy of the list because the options can outlive this object:
  // TProxyHttpRequest initialises its CallOptions from a temporary list.
  options.CheckRedirect = [list = *this](const std::string&, const std::string& to) {
    list.CheckAllowed(to);
  };
  options.RefuseLoopback = !FAllowLoopback;
  options.ExtraHeaders.push_back(cProxyViaHeader);
  return options;
}

TProxyTargetList ProxyTargets() {
  std::vector<std::string> entries;
  bool allow_loopback = false;
  if (const std::optional<TIniDocument> ini = TIniDocument::Load(Catalog().IniFileName())) {
    for (const TIniDocument::TLine& line : ini->SectionValues("ProxyTargets")) {
      // Only the value "1" turns this on; "true" or "yes" leaves it off. If the key is repeated,
      // the last line decides.
      if (SameText(Trim(line.first), "AllowLoopback"))
        allow_loopback = Trim(line.second) == "1";
      else
        entries.push_back(line.second);
    }
  }
  return TProxyTargetList(entries, allow_loopback);
}

std::string ForwardProxiedPost(const std::string& label, THttpResponse& response,
                               const std::string& url, const std::string& soap_action,
                               TSoapSSLVersion ssl_version, const std::string& body) {
  const TProxyTargetList targets = ProxyTargets();
  targets.CheckAllowed(url);
  // Taken after the allow-list check and released by its destructor, also when the post or the
  // status test below throws.
  TProxyCallSlot slot(response);
  std::string status_text;
  std::string reply;
  const int status = SendSoapHTTPRequest(url, soap_action, ssl_version, status_text, reply, body,
                                         targets.CallOptions(Catalog().Outbound));
  // Integer division keeps the hundreds digit: 204 gives 2 and passes, while 302 gives 3 and
  // raises.
  if (status / 100 != 2)
    throw Exception(label + ": Error (" + IntToStr(status) + " " + status_text + ").");
  return reply;
}

bool IsRelayedRequest(const THttpRequest& request) {
  // A field that is absent or holds only blanks does not count; one non-blank field is enough.
  for (const char* field : {"HTTP_VIA", "HTTP_FORWARDED", "HTTP_X_FORWARDED_FOR"}) {
    if (!Trim(request.GetFieldByName(field)).empty())
      return true;
  }
  return false;
}

}  // namespace qoro
