// Call counters of the web methods: how many calls each operation answered,
// how many of them failed, and how long they took (a latency histogram),
// for the metrics page (service/metrics_server.h).
//
// The SOAP and JSON servers measure every call of an operation they found
// with one TWebMethodCallMeter on the stack around the binding. A call that
// leaves the binding with an exception counts as an error; identity methods
// that report a failure inside their result record end normally and count
// as answered.
//
// Operation names come from callers (the SOAP body, the "jsonmethod"
// parameter) and are looked up without case, so the number of series is
// bounded: after cMaxWebMethodSeries distinct names every further name is
// counted under "_other".
//
// Thread-safe: any request thread may record while the metrics page reads.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/mutex.h"

namespace qoro {

// Upper bounds of the latency buckets, in seconds (the last bucket, +Inf,
// is implied).
inline constexpr std::array<double, 12> cWebMethodLatencyBounds = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 10};
inline constexpr std::size_t cMaxWebMethodSeries = 64;

// One operation's counters, as read by the metrics page.
struct TWebMethodCallStats {
  std::string Method;    // the operation name as first seen
  std::string Encoding;  // "soap" or "json"
  std::uint64_t Requests = 0;
  std::uint64_t Errors = 0;
  double SecondsSum = 0;
  // Cumulative counts per bound of cWebMethodLatencyBounds, then +Inf.
  std::array<std::uint64_t, cWebMethodLatencyBounds.size() + 1> Buckets{};
};

class TWebMethodMetrics {
 public:
  TWebMethodMetrics() = default;
  TWebMethodMetrics(const TWebMethodMetrics&) = delete;
  TWebMethodMetrics& operator=(const TWebMethodMetrics&) = delete;

  // Counts one call of `method` through `encoding` that took `seconds`.
  void Record(const std::string& encoding, const std::string& method, double seconds, bool failed);

  // A copy of every series, ordered by encoding and name.
  std::vector<TWebMethodCallStats> Snapshot() const;

 private:
  struct TSeries {
    std::atomic<std::uint64_t> Requests{0};
    std::atomic<std::uint64_t> Errors{0};
    std::atomic<std::uint64_t> Microseconds{0};
    std::array<std::atomic<std::uint64_t>, cWebMethodLatencyBounds.size() + 1> Buckets{};
  };
  TSeries& Series(const std::string& encoding, const std::string& method);

  // Guards the map's shape; the counters inside are atomics, updated under
  // the shared lock. Keys are "encoding\nname" with the name lower-cased.
  mutable TSharedMutex FLock;
  std::map<std::string, std::pair<std::string, std::unique_ptr<TSeries>>> FSeries GUARDED_BY(FLock);
};

// The process-wide counters, made on first use.
TWebMethodMetrics& WebMethodMetrics();

// Measures one call from construction to destruction; the call failed when
// the destructor runs during stack unwinding.
class TWebMethodCallMeter {
 public:
  TWebMethodCallMeter(const char* encoding, const std::string& method)
      : FEncoding(encoding),
        FMethod(method),
        FStart(std::chrono::steady_clock::now()),
        FUncaught(std::uncaught_exceptions()) {}
  ~TWebMethodCallMeter();
  TWebMethodCallMeter(const TWebMethodCallMeter&) = delete;
  TWebMethodCallMeter& operator=(const TWebMethodCallMeter&) = delete;

 private:
  const char* FEncoding;
  const std::string& FMethod;
  std::chrono::steady_clock::time_point FStart;
  int FUncaught;
};

}  // namespace qoro
