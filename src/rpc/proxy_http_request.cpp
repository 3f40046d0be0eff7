/*
 * Rebuilds the incoming URL against the host named in ServiceURL, sends the request there and
 * copies the reply body into the response. Run composes the URL, checks it against the allow-list,
 * takes a call slot and sets CallOptions, which SendRequest then reads. The static query helpers
 * split the raw query and encode it again, and Result keeps the last exchange.
 */
#include "rpc/proxy_http_request.h"

#include "host/catalog.h"
#include "host/http_request.h"
#include "host/http_response.h"
#include "host/http_server.h"
#include "host/plexa.h"
#include "rpc/proxy_call_slot.h"
#include "rpc/proxy_targets.h"
#include "runtime/exceptions.h"
#include "runtime/logger.h"
#include "runtime/strings.h"

namespace qoro {

// Scans once, with a flag for being inside quotes; the enclosing quotes are dropped. For example,
// a="x&y"&b=1 gives the parts a=x&y and b=1. A quote that is never closed runs to the end of the
// query.
std::vector<std::string> TProxyHttpRequest::SplitQuery(const std::string& query) {
  std::vector<std::string> parts;
  std::string current;
  bool quoted = false;
  for (size_t i = 0; i < query.size(); ++i) {
    const char c = query[i];
    if (quoted) {
      if (c == '"' && i + 1 < query.size() && query[i + 1] == '"') {
        current += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        current += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == '&') {
      parts.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  // A trailing "&" adds no empty part, but "&&" in the middle does, so callers must expect empty
  // parts.
  if (!current.empty())
    parts.push_back(current);
  return parts;
}

std::string TProxyHttpRequest::BuildForwardQuery(const std::string& query,
                                                 const std::string& request_kind, bool debug_mode) {
  std::vector<std::pair<std::string, std::string>> pairs;
  bool has_cls = false;
  for (const std::string& part : SplitQuery(query)) {
    if (part.empty())
      continue;
    const size_t equals = part.find('=');
    // Without "=", find returns npos and substr takes the whole part as the name; such a part goes
    // out as "name=" with an empty value.
    std::string name = part.substr(0, equals);
    std::string value = equals == std::string::npos ? std::string() : part.substr(equals + 1);
    if (SameText(name, "ServiceURL"))
      continue;
    if (SameText(name, "cls")) {
      // The first "cls" keeps its place and takes request_kind as its value; repeats are dropped
      // so that the target sees exactly one.
      if (has_cls)
        continue;
      has_cls = true;
      value = request_kind;
    } else {
      // Decoded here because the loop below encodes every value: "%20" becomes a space and goes
      // out as "%20" again, not as "%2520".
      value = decodeURIComponent(value);
    }
    pairs.emplace_back(std::move(name), std::move(value));
  }
  if (!has_cls)
    pairs.emplace_back("cls", request_kind);
  std::string result;
  for (const auto& [name, value] : pairs) {
    result += (result.empty() ? "" : "&") + name + "=" + encodeURIComponent(value);
  }
  if (debug_mode)
    result += (result.empty() ? "" : "&") + std::string("dbg=true");
  return "?" + result;
}

void TProxyHttpRequest::Run(THttpServer& server, const std::string& request_kind,
                            const std::string& method, const std::string& body) {
  THttpRequest& request = server.Request;
  const std::string query =
      request_kind.empty()
          ? std::string()
          : BuildForwardQuery(request.RawQuery(), request_kind, Plexa().ServerMode() == rmDebug);
  const bool https = request.Https() || StartsText("https", request.XForwardedProto());
  std::string file_name = request.UrlFileName();
  // The URL below puts its own "/" between ServiceURL and the file name, so a leading one here
  // would be doubled.
  if (!file_name.empty() && file_name.front() == '/')
    file_name.erase(0, 1);
  const std::string url = std::string(https ? "https://" : "http://") +
                          request.GetURLParameterValue("ServiceURL") + "/" + file_name + query;
  const TProxyTargetList targets = ProxyTargets();
  // The check sees the complete URL and comes before the slot, so a refused target never uses up
  // part of the proxies' share.
  targets.CheckAllowed(url);
  // Held until Run returns or throws, which covers the whole exchange in SendRequest.
  TProxyCallSlot slot(server.Response);
  CallOptions = targets.CallOptions(Catalog().Outbound);
  SendRequest(request, url, method, server.Response, body);
}

void TProxyHttpRequest::SendRequest(THttpRequest& /*request*/, const std::string& url,
                                    const std::string& method, THttpResponse& response,
                                    const std::string& body) {
  if (!PerformHttpRequest(method, url, {}, body, Result, CallOptions)) {
    // The log gets the URL and the error text, while the exception carries only the result code.
    Logger().Error("HttpProxy: Error (" + Result.Error + "). Request Url is \"" + url + "\"");
    throw Exception("HttpProxy: Error (" + IntToStr(Result.ResultCode) + ").");
  }
  response.WriteString(Result.Body);
  const std::string encoding = LowerCase(Result.ContentEncoding());
  if (encoding.find("gzip") != std::string::npos || encoding.find("deflate") != std::string::npos) {
    // The body is already compressed: it must go out as it is, and the
    // client must be told how to read it.
    response.BlockCompression = true;
    response.AddHeader("Content-Encoding", Result.ContentEncoding());
  }
}

}  // namespace qoro
