/*
 * Counts web method calls per encoding and operation and hands out copies of the counters. A call
 * meter takes the time and, when destroyed, passes it to Record, which finds or creates the series
 * under the lock and then updates its atomics without it. Snapshot reads the same series under the
 * shared lock while calls may still be counted.
 */
#include "rpc/web_method_metrics.h"

#include <algorithm>
#include <exception>

#include "runtime/strings.h"

namespace qoro {

namespace {

const std::string kOtherSeries = "_other";

}  // namespace

// The returned reference is used after the lock is released. That works because series are never
// erased and each lives in its own heap block, which stays put when the map grows.
TWebMethodMetrics::TSeries& TWebMethodMetrics::Series(const std::string& encoding,
                                                      const std::string& method) {
  std::string key = encoding + "\n" + LowerCase(method);
  {
    TLockGuard read(FLock, cShared);
    auto it = FSeries.find(key);
    if (it != FSeries.end())
      return *it->second.second;
  }
  TLockGuard write(FLock);
  // The key is looked up again because another thread may have added it between the two locks. The
  // overflow series is added past the limit, one per encoding, so the map can end slightly above
  // 64.
  if (FSeries.size() >= cMaxWebMethodSeries && FSeries.find(key) == FSeries.end())
    key = encoding + "\n" + kOtherSeries;
  auto [it, added] = FSeries.try_emplace(key);
  // The 65th name is shown as "_other", not under the name of the caller that happened to create
  // that series.
  if (added)
    it->second = {key.substr(key.find('\n') + 1) == kOtherSeries ? kOtherSeries : method,
                  std::make_unique<TSeries>()};
  return *it->second.second;
}

void TWebMethodMetrics::Record(const std::string& encoding, const std::string& method,
                               double seconds, bool failed) {
  TSeries& series = Series(encoding, method);
  // Counters only grow; readers may see a call in Requests before its
  // bucket, which a scrape tolerates.
  series.Requests.fetch_add(1, std::memory_order_relaxed);
  if (failed)
    series.Errors.fetch_add(1, std::memory_order_relaxed);
  series.Microseconds.fetch_add(static_cast<std::uint64_t>(std::max(0.0, seconds) * 1e6),
                                std::memory_order_relaxed);
  // Picks the first bound not below the time: 0.003 s goes to index 2 (0.005), exactly 0.005 s
  // does too, and 20 s goes to index 12, the +Inf bucket.
  const auto bound =
      std::lower_bound(cWebMethodLatencyBounds.begin(), cWebMethodLatencyBounds.end(), seconds);
  series.Buckets[static_cast<std::size_t>(bound - cWebMethodLatencyBounds.begin())].fetch_add(
      1, std::memory_order_relaxed);
}

std::vector<TWebMethodCallStats> TWebMethodMetrics::Snapshot() const {
  std::vector<TWebMethodCallStats> result;
  TLockGuard read(FLock, cShared);
  result.reserve(FSeries.size());
  for (const auto& [key, entry] : FSeries) {
    const TSeries& series = *entry.second;
    TWebMethodCallStats stats;
    stats.Encoding = key.substr(0, key.find('\n'));
    stats.Method = entry.first;
    stats.Requests = series.Requests.load(std::memory_order_relaxed);
    stats.Errors = series.Errors.load(std::memory_order_relaxed);
    stats.SecondsSum =
        static_cast<double>(series.Microseconds.load(std::memory_order_relaxed)) / 1e6;
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < stats.Buckets.size(); ++i) {
      // Stored buckets count separately; stored 2, 1, 0 is reported as 2, 3, 3.
      cumulative += series.Buckets[i].load(std::memory_order_relaxed);
      stats.Buckets[i] = cumulative;
    }
    // The +Inf bucket must equal the count a scraper sees.
    stats.Requests = std::max(stats.Requests, cumulative);
    stats.Buckets.back() = stats.Requests;
    result.push_back(std::move(stats));
  }
  return result;
}

TWebMethodMetrics& WebMethodMetrics() {
  static TWebMethodMetrics metrics;
  return metrics;
}

TWebMethodCallMeter::~TWebMethodCallMeter() {
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - FStart;
  try {
    // Comparing counts instead of testing for any exception keeps a meter created during unwinding
    // from reporting a normal call as failed.
    WebMethodMetrics().Record(FEncoding, FMethod, elapsed.count(),
                              std::uncaught_exceptions() > FUncaught);
  } catch (...) {
    // Counting must never turn an answer into a failure.
  }
}

}  // namespace qoro
