// Events handed to readers, per listener, by this process: the count behind
// the console's "delivered per second" and the metrics page's
// qoro_listener_delivered_events_total.
//
// ReadEvents records every event it answers with (the batch it locked and
// the events the client held already, which a client that reads again
// without processing receives again). The counts are this process's: when
// several processes serve one event store, each counts what it handed out,
// and a scraper adds them up.
//
// Listener names come from callers, so the number of series is bounded:
// after cMaxDeliveredSeries distinct names every further name is counted
// under "_other".
//
// Thread-safe: any request thread may record while a page reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/mutex.h"

namespace qoro {

inline constexpr std::size_t cMaxDeliveredSeries = 1024;

class TDeliveredEvents {
 public:
  TDeliveredEvents() = default;
  TDeliveredEvents(const TDeliveredEvents&) = delete;
  TDeliveredEvents& operator=(const TDeliveredEvents&) = delete;

  // Adds `count` events handed to a reader of `listener` (exact name).
  void Record(const std::string& listener, std::uint64_t count);
  // Every listener's total so far, in name order.
  std::vector<std::pair<std::string, std::uint64_t>> Snapshot() const;

 private:
  std::atomic<std::uint64_t>& Counter(const std::string& listener);

  // Guards the map's shape; the counters are atomics, added to under the
  // shared lock.
  mutable TSharedMutex FLock;
  std::map<std::string, std::unique_ptr<std::atomic<std::uint64_t>>> FCounts GUARDED_BY(FLock);
};

// The process-wide counts, made on first use.
TDeliveredEvents& DeliveredEvents();

}  // namespace qoro
