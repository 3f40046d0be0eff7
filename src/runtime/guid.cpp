#include "runtime/guid.h"

#include <openssl/rand.h>
#include <uuid/uuid.h>

#include <atomic>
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

// The time-ordered GUIDs' stamp: the Unix time in milliseconds shifted
// left by cCounterBits, plus a counter within the millisecond. Process-wide
// and only ever raised (compare-and-swap), so that every stamp is greater
// than the one before it in this process, whatever the threads and even when
// the clock steps back: a counter that runs over borrows the next
// millisecond.
constexpr int cCounterBits = 12;
std::atomic<std::uint64_t> gvLastTimeOrderedStamp{0};

std::uint64_t NextTimeOrderedStamp() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  const std::uint64_t now = ms << cCounterBits;
  std::uint64_t last = gvLastTimeOrderedStamp.load(std::memory_order_relaxed);
  std::uint64_t next;
  do {
    next = now > last ? now : last + 1;
  } while (!gvLastTimeOrderedStamp.compare_exchange_weak(last, next, std::memory_order_relaxed));
  return next;
}

}  // namespace

std::string NewGUID() {
  uuid_t id;
  NewRandomGUID(id);
  return Unparsed(id);
}

std::string NewTimeOrderedGUID() {
  // A random (version 4) GUID already has the variant bits and 122 random
  // ones: its first 48 bits become the time, the next 12 a counter within
  // the millisecond (RFC 9562's "fixed-length dedicated counter"), its
  // version nibble 7.
  uuid_t id;
  NewRandomGUID(id);
  const std::uint64_t stamp = NextTimeOrderedStamp();
  const std::uint64_t ms = stamp >> cCounterBits;
  const unsigned counter = static_cast<unsigned>(stamp & ((1u << cCounterBits) - 1));
  for (int i = 0; i < 6; ++i)
    id[i] = static_cast<unsigned char>(ms >> (8 * (5 - i)));
  id[6] = static_cast<unsigned char>(0x70 | (counter >> 8));
  id[7] = static_cast<unsigned char>(counter & 0xFF);
  return Unparsed(id);
}

}  // namespace qoro
