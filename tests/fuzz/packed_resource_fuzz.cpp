// Feeds arbitrary bytes to the packed resource reader, as a damaged or
// hostile Qoro.Hpk would: the reader must refuse with EPackedResourceError
// and never read out of bounds or allocate without bound. What it accepts
// must write back to the same settings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/packed_resource.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    for (const qoro::THpkEntry& entry : qoro::ReadPackedResource(bytes)) {
      if (entry.Name == qoro::cGlobalCatalogEntry) {
        qoro::TGlobalSettings settings = qoro::DecodeGlobalSettings(entry.Data);
        if (qoro::DecodeGlobalSettings(qoro::EncodeGlobalSettings(settings)) != settings) {
          std::abort();
        }
      } else if (entry.Name == qoro::cPlexaGUIDEntry) {
        qoro::DecodeCatalogString(entry.Data);
      }
    }
  } catch (const qoro::EPackedResourceError&) {
  }
  // The settings decoder on its own, without the entry framing.
  try {
    qoro::DecodeGlobalSettings(bytes);
  } catch (const qoro::EPackedResourceError&) {
  }
  return 0;
}
