// Fuzzes the cookie list: any "Cookie" header text splits into items and
// answers lookups by name without a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "../unit/host/fake_ecb.h"
#include "host/http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const auto items = qoro::SplitCookieText(input);
  if (items.size() > input.size() + 1)
    __builtin_trap();
  qoro::test::TFakeECB ecb("GET", "/", "");
  ecb.Variables["HTTP_COOKIE"] = input;
  qoro::TISAPIServerImplementation binding(&ecb.Block);
  qoro::THttpRequest request(binding);
  for (const std::string& item : request.Cookies()) {
    (void)request.CookieByName(item.substr(0, item.find('=')));
  }
  return 0;
}
