// Fuzzes the decompression of outbound replies: arbitrary bytes inflated as
// gzip, raw deflate and zlib data under a small output bound. Nothing may
// crash, and no output may pass the bound whatever the input claims.
#include <cstddef>
#include <cstdint>
#include <string>

#include "rpc/http_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kBound = 1 << 16;
  const std::string input(reinterpret_cast<const char*>(data), size);
  for (auto* inflate : {&qoro::GunzipText, &qoro::InflateRawText, &qoro::InflateZlibText}) {
    std::string out;
    const qoro::TInflateResult result = inflate(input, out, kBound);
    if (out.size() > kBound || (result == qoro::TInflateResult::irOk && size == 0))
      __builtin_trap();
  }
  return 0;
}
