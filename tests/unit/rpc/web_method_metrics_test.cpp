// Call counters of the web methods: counts, errors, histogram buckets, and
// the bound on the number of series that callers' names can create.
#include "rpc/web_method_metrics.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qoro {
namespace {

TEST(WebMethodMetrics, CountsCallsErrorsAndCumulativeBuckets) {
  TWebMethodMetrics metrics;
  metrics.Record("json", "ReadEvents", 0.0005, false);
  metrics.Record("json", "readevents", 0.03, true);  // the same operation
  metrics.Record("json", "ReadEvents", 50, false);   // past the last bound
  metrics.Record("soap", "ReadEvents", 0.001, false);
  const auto series = metrics.Snapshot();
  ASSERT_EQ(series.size(), 2u);
  const TWebMethodCallStats& json = series[0];
  EXPECT_EQ(json.Encoding, "json");
  EXPECT_EQ(json.Method, "ReadEvents");  // as first seen
  EXPECT_EQ(json.Requests, 3u);
  EXPECT_EQ(json.Errors, 1u);
  EXPECT_NEAR(json.SecondsSum, 50.0305, 1e-4);
  EXPECT_EQ(json.Buckets[0], 1u);   // <= 0.001
  EXPECT_EQ(json.Buckets[4], 1u);   // <= 0.025
  EXPECT_EQ(json.Buckets[5], 2u);   // <= 0.05
  EXPECT_EQ(json.Buckets[11], 2u);  // <= 10
  EXPECT_EQ(json.Buckets.back(), 3u);
  EXPECT_EQ(series[1].Encoding, "soap");
  EXPECT_EQ(series[1].Buckets[0], 1u);  // a bound is inclusive
}

TEST(WebMethodMetrics, NamesBeyondTheLimitShareOneSeries) {
  TWebMethodMetrics metrics;
  for (std::size_t i = 0; i < cMaxWebMethodSeries + 10; ++i)
    metrics.Record("soap", "Method" + std::to_string(i), 0.001, false);
  metrics.Record("soap", "Method0", 0.001, false);  // an existing series still counts
  const auto series = metrics.Snapshot();
  ASSERT_EQ(series.size(), cMaxWebMethodSeries + 1);
  std::uint64_t other = 0, method0 = 0;
  for (const auto& s : series) {
    if (s.Method == "_other")
      other = s.Requests;
    if (s.Method == "Method0")
      method0 = s.Requests;
  }
  EXPECT_EQ(other, 10u);
  EXPECT_EQ(method0, 2u);
}

TEST(WebMethodMetrics, MeterCountsAnUnwindingCallAsAnError) {
  const auto before = [] {
    for (const auto& s : WebMethodMetrics().Snapshot())
      if (s.Method == "MeterProbe")
        return s;
    return TWebMethodCallStats{};
  };
  const std::string name = "MeterProbe";
  { TWebMethodCallMeter meter("json", name); }
  try {
    TWebMethodCallMeter meter("json", name);
    throw std::runtime_error("refused");
  } catch (const std::runtime_error&) {
  }
  const TWebMethodCallStats stats = before();
  EXPECT_EQ(stats.Requests, 2u);
  EXPECT_EQ(stats.Errors, 1u);
}

}  // namespace
}  // namespace qoro
