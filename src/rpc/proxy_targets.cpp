#include "rpc/proxy_targets.h"

#include <curl/curl.h>

#include <optional>

#include "host/app_ini.h"
#include "host/catalog.h"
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
  if (!target.Host.empty() && target.Host.front() == '[' && target.Host.back() == ']') {
    target.Host = target.Host.substr(1, target.Host.size() - 2);
  }
  return (target.Scheme == "http" || target.Scheme == "https") && !target.Host.empty() &&
         target.Port > 0;
}

TProxyTargetList::TProxyTargetList(const std::vector<std::string>& entries) {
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

TProxyTargetList ProxyTargets() {
  std::vector<std::string> entries;
  if (const std::optional<TIniDocument> ini = TIniDocument::Load(Catalog().IniFileName())) {
    for (const TIniDocument::TLine& line : ini->SectionValues("ProxyTargets")) {
      entries.push_back(line.second);
    }
  }
  return TProxyTargetList(entries);
}

}  // namespace qoro
