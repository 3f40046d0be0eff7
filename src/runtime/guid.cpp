#include "runtime/guid.h"

#include <openssl/rand.h>
#include <uuid/uuid.h>

#include <chrono>
#include <cstdint>

namespace qoro {
namespace {

std::string Unparsed(const uuid_t id) {
  char text[37];
  uuid_unparse_upper(id, text);
  return std::string(text, 36);
}

// A random (version 4) GUID. The bits come from OpenSSL's generator, which
// keeps a state per thread, seeded from the kernel and reseeded in a forked
// child: libuuid's uuid_generate_random makes two or three system calls per
// GUID, a noticeable share of a busy server's time when every posted event
// needs one.
void NewRandomGUID(uuid_t AId) {
  if (RAND_bytes(AId, sizeof(uuid_t)) != 1) {
    uuid_generate_random(AId);
    return;
  }
  AId[6] = static_cast<unsigned char>(0x40 | (AId[6] & 0x0F));  // version 4
  AId[8] = static_cast<unsigned char>(0x80 | (AId[8] & 0x3F));  // RFC 9562 variant
}

}  // namespace

std::string NewGUID() {
  uuid_t id;
  NewRandomGUID(id);
  return Unparsed(id);
}

std::string NewTimeOrderedGUID() {
  // A random (version 4) GUID already has the variant bits and 122 random
  // ones: its first 48 bits become the time, its version nibble 7.
  uuid_t id;
  NewRandomGUID(id);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  for (int i = 0; i < 6; ++i)
    id[i] = static_cast<unsigned char>(ms >> (8 * (5 - i)));
  id[6] = static_cast<unsigned char>(0x70 | (id[6] & 0x0F));
  return Unparsed(id);
}

}  // namespace qoro
