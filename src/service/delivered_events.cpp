/*
 * Keeps a running total per listener name in a map that only grows. Record finds or makes the
 * counter and adds to it without holding the lock. Snapshot reads the totals while adds may go on.
 */
#include "service/delivered_events.h"

namespace qoro {

namespace {

const std::string kOtherSeries = "_other";

}  // namespace

std::atomic<std::uint64_t>& TDeliveredEvents::Counter(const std::string& listener) {
  {
    TLockGuard read(FLock, cShared);
    auto it = FCounts.find(listener);
    if (it != FCounts.end())
      return *it->second;
  }
  TLockGuard write(FLock);
  // Searched again, as another thread may have added the name between the two locks. With 1024
  // series present, a new name goes to "_other", which can become the 1025th.
  const std::string& key =
      FCounts.size() >= cMaxDeliveredSeries && FCounts.find(listener) == FCounts.end()
          ? kOtherSeries
          : listener;
  auto [it, added] = FCounts.try_emplace(key);
  if (added)
    it->second = std::make_unique<std::atomic<std::uint64_t>>(0);
  // Stays valid after the lock is released: entries are never erased.
  return *it->second;
}

void TDeliveredEvents::Record(const std::string& listener, std::uint64_t count) {
  if (count == 0)
    return;
  Counter(listener).fetch_add(count, std::memory_order_relaxed);
}

std::vector<std::pair<std::string, std::uint64_t>> TDeliveredEvents::Snapshot() const {
  std::vector<std::pair<std::string, std::uint64_t>> result;
  TLockGuard read(FLock, cShared);
  result.reserve(FCounts.size());
  for (const auto& [name, count] : FCounts)
    result.emplace_back(name, count->load(std::memory_order_relaxed));
  return result;
}

TDeliveredEvents& DeliveredEvents() {
  static TDeliveredEvents counts;
  return counts;
}

}  // namespace qoro
