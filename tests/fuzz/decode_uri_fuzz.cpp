// Fuzzes decodeURIComponent and encodeURIComponent: any input decodes
// without a crash, and every valid UTF-8 text survives an encode-decode
// round trip unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  (void)qoro::decodeURIComponent(input);
  // A text that is valid UTF-8 converts to itself in the UTF-8 code page.
  if (qoro::Utf8ToNativeString(input, "utf-8") == input) {
    const std::string encoded = qoro::encodeURIComponent(input);
    if (qoro::decodeURIComponent(encoded) != input)
      __builtin_trap();
  }
  (void)qoro::Utf8ToNativeString(input, "ISO-8859-1");
  (void)qoro::NativeToUtf8String(input, "WIN1251");
  return 0;
}
