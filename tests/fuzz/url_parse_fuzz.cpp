// Fuzzes request parsing: an arbitrary URL and query string, split from the
// input at its first zero byte, parsed by the request object (parameters,
// old-style URLs, file and document names, the request kind) and turned
// into a response-cache key. Nothing may crash or raise.
#include <cstddef>
#include <cstdint>
#include <string>

#include "../unit/host/fake_ecb.h"
#include "host/http_request.h"
#include "host/response_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string url = split == std::string::npos ? "/" : input.substr(0, split);
  const std::string query = split == std::string::npos ? input : input.substr(split + 1);
  qoro::test::TFakeECB ecb("GET", url, query);
  ecb.Variables["HTTP_USER_AGENT"] = query;
  qoro::TISAPIServerImplementation binding(&ecb.Block);
  qoro::THttpRequest request(binding);
  // Every parameter comes from a non-empty segment of the query.
  if (request.URLParameters.size() > query.size())
    __builtin_trap();
  (void)request.GetTimeZoneOffset();
  (void)request.Query();
  (void)qoro::TResponseCache::RequestToString(request);
  return 0;
}
