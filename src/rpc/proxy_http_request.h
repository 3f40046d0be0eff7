// The HTTP request forwarder: passes a whole request on to another Plexa
// (the page, script and upload proxy servers of the web UI use it).
//
// The target is the URL parameter "ServiceURL" (host, optional port and
// path, without scheme); the scheme follows the incoming request (https
// when it came over HTTPS or its X-Forwarded-Proto says so). The forwarded
// URL is scheme + ServiceURL + "/" + the incoming file name + the rebuilt
// query. Only targets listed in the application INI file's section
// ProxyTargets are reached (proxy_targets.h).
//
// Thread safety: one object per forwarded request, on the request's thread.
#pragma once

#include <string>
#include <vector>

#include "host/app_ini.h"
#include "rpc/http_client.h"
#include "rpc/proxy_targets.h"

namespace qoro {

class THttpRequest;
class THttpResponse;
class THttpServer;

class TProxyHttpRequest {
 public:
  TProxyHttpRequest() = default;
  TProxyHttpRequest(const TProxyHttpRequest&) = delete;
  TProxyHttpRequest& operator=(const TProxyHttpRequest&) = delete;

  // Forwards the request of `server` with `method` and `body` and copies
  // the reply's body into the server's response. With a non-empty
  // `request_kind` the query is rebuilt (BuildForwardQuery); otherwise
  // none is sent. Raises "Proxy target not allowed: <url>" for an unlisted
  // target, the refusal of TProxyCallSlot when the proxies' share of the
  // request threads is taken, and what SendRequest raises. Sets
  // CallOptions from the allow-list and the catalog's outbound settings.
  void Run(THttpServer& server, const std::string& request_kind, const std::string& method,
           const std::string& body);

  // Performs the request with CallOptions. On a transport failure (time-out,
  // reply over its bound, refused address included) logs "HttpProxy: Error
  // (<socket error>). Request Url is \"<url>\"" at error level and raises
  // "HttpProxy: Error (<result code>)."; otherwise writes the reply body
  // unchanged into `response`. A reply compressed with gzip or deflate
  // keeps its "Content-Encoding" header and is not compressed again.
  void SendRequest(THttpRequest& request, const std::string& url, const std::string& method,
                   THttpResponse& response, const std::string& body);

  // The query sent on: the incoming query's name=value pairs without
  // "ServiceURL", with "cls" set to `request_kind`, each value encoded with
  // encodeURIComponent, joined by "&", "dbg=true" appended in rmDebug mode,
  // prefixed with "?".
  static std::string BuildForwardQuery(const std::string& query, const std::string& request_kind,
                                       bool debug_mode);

  // Splits a query at "&"; a double-quoted part may hold "&", and a doubled
  // quote inside it stands for one quote.
  static std::vector<std::string> SplitQuery(const std::string& query);

  // The bounds of the exchange: by default those of an empty allow-list
  // with the default settings (loopback refused, the proxy's Via line).
  THttpCallOptions CallOptions = TProxyTargetList().CallOptions(TOutboundSettings());
  // The last exchange.
  THttpTransfer Result;
};

}  // namespace qoro
