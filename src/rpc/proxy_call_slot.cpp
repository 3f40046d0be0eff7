/*
 * Counts the proxied calls in progress in one process-wide atomic: the constructor raises it and
 * the destructor lowers it, so a slot is held as long as its object lives.
 */
#include "rpc/proxy_call_slot.h"

#include <algorithm>
#include <atomic>

#include "host/catalog.h"
#include "host/http_response.h"
#include "runtime/exceptions.h"
#include "runtime/strings.h"

namespace qoro {
namespace {

// Proxied calls in progress in this process.
std::atomic<std::int32_t>& CallsInProgress() {
  static std::atomic<std::int32_t> count{0};
  return count;
}

}  // namespace

TProxyCallSlot::TProxyCallSlot(THttpResponse& response) {
  const std::int32_t limit = std::max(1, Catalog().Outbound.MaxProxyCalls);
  // fetch_add returns the count before this call: with a limit of 4, the fourth caller sees 3 and
  // passes, the fifth sees 4 and is refused.
  if (CallsInProgress().fetch_add(1) >= limit) {
    // Given back by hand, because a constructor that throws never has its destructor run.
    CallsInProgress().fetch_sub(1);
    response.SetStatusCode(503);
    RaiseError("Server busy: " + IntToStr(limit) + " proxied calls in progress, try again later",
               503, llWarn);
  }
}

TProxyCallSlot::~TProxyCallSlot() {
  CallsInProgress().fetch_sub(1);
}

std::int32_t TProxyCallSlot::InProgress() {
  return CallsInProgress().load();
}

}  // namespace qoro
