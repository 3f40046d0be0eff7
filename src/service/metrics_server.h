// "cls=metrics": the service's counters in the Prometheus text format
// (version 0.0.4), for a scraper. No session is needed. When
// LocalKeepra.ini sets [Operations] MetricsToken, the page answers only a
// request with "Authorization: Bearer <that token>" (compared in constant
// time); any other gets 401 with "WWW-Authenticate: Bearer" and no figure.
//
//   qoro_listener_events{listener,state}        gauge: unprocessed events
//                                               of each listener by state
//                                               ("due", "delayed", "held")
//   qoro_listener_oldest_due_event_age_seconds  gauge: since the oldest due
//                                               event was posted
//   qoro_listener_delivered_events_total{listener}  counter: events this
//                                               process handed to readers
//                                               (service/delivered_events.h)
//   qoro_event_store_up                         gauge: 1 when the counts
//                                               above could be read
//   qoro_relay_passes_total                     counter: relay runs
//   qoro_relay_events_total                     counter: events relayed
//   qoro_relay_lag_seconds                      gauge: age of the oldest
//                                               event due for relay (the
//                                               system listener's)
//   qoro_worker_passes_total, qoro_worker_last_pass_age_seconds
//   qoro_web_method_requests_total{method,encoding}   counter; encoding
//                                               "soap", "json", or "console"
//                                               for the console's calls
//   qoro_web_method_errors_total{method,encoding}     counter
//   qoro_web_method_duration_seconds{method,encoding} histogram
//   qoro_db_pool_connections{state}             gauge: "in_use", "idle"
//   qoro_db_pool_waiting                        gauge: callers waiting for
//                                               a pooled connection
//
// Cost: the listener counts come from one grouped query, kept for
// cListenerStatsMaxAge, so any number of scrapers cost at most one query
// per that interval; everything else is read from counters in memory.
// When the query fails the listener series are left out and
// qoro_event_store_up is 0; the page still answers 200.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "host/http_server.h"
#include "service/listener_stats.h"

namespace qoro {

inline constexpr std::chrono::milliseconds cListenerStatsMaxAge{2000};

class TMetricsServer : public THttpServer {
 public:
  using THttpServer::THttpServer;
  std::string ClassName() const override { return "TMetricsServer"; }
  void Execute() override;
};

// The listener counts the page shows, kept for cListenerStatsMaxAge; the
// console reads the same, so that both cost one query per interval.
TListenerStatsCache& MetricsListenerStatsCache();

// Whether an Authorization header value is "Bearer " (scheme without case)
// followed by exactly `token`, compared in constant time.
bool BearerTokenMatches(const std::string& authorization, const std::string& token);

// The page's text. `listeners` null means the counts could not be read.
std::string FormatMetrics(const std::vector<TListenerStats>* listeners);

// A label value with "\", '"' and line feeds escaped.
std::string EscapeLabelValue(const std::string& value);

// Adds "metrics" to the custom server classes. Call once at library load.
void RegisterMetricsServerClass();

}  // namespace qoro
