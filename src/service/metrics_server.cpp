/*
 * Serves the process's and the event store's figures as a page in the Prometheus text format.
 * Execute checks the bearer token when one is configured, takes the listener counts from a shared
 * cache and passes them to FormatMetrics, which lets one writer per subject append to a single
 * string. Each writer announces a metric with Family and then adds its values with Sample, whose
 * labels come from Label. If the store cannot be read, the page is still written, without the
 * listener figures.
 */
#include "service/metrics_server.h"

#include <openssl/crypto.h>

#include <cinttypes>
#include <cstdio>

#include "data/connection_pool.h"
#include "rpc/web_method_metrics.h"
#include "runtime/exceptions.h"
#include "runtime/logger.h"
#include "runtime/strings.h"
#include "service/background_worker.h"
#include "service/delivered_events.h"
#include "service/queue_manager.h"
#include "service/read_waiters.h"
#include "service/service_config.h"
#include "service/store_notices.h"

namespace qoro {

namespace {

// Nine significant digits without trailing zeros, so a bucket bound of 0.005 is written as
// "0.005".
std::string Number(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

// Whole numbers need their own overload: "%.9g" would turn 1234567891 into 1.23456789e+09. A plain
// int argument would be ambiguous between the two, which is why callers convert to std::int64_t
// explicitly.
std::string Number(std::int64_t value) {
  return std::to_string(value);
}

// The format wants these two lines once per metric and ahead of its samples, so call this once,
// before the first Sample of that name.
void Family(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// `labels` is a finished, comma-joined list. Without labels the braces are left out, as in
// "qoro_db_pool_waiting 0".
void Sample(std::string& out, const std::string& name, const std::string& labels,
            const std::string& value) {
  out += name;
  if (!labels.empty())
    out += "{" + labels + "}";
  out += " " + value + "\n";
}

// Escaping happens here, so callers pass raw values: a state of due gives state="due".
std::string Label(const char* name, const std::string& value) {
  return std::string(name) + "=\"" + EscapeLabelValue(value) + "\"";
}

// A null pointer means that the counts could not be read. Only qoro_event_store_up is then
// written, as 0; zeros for the other metrics would look like an empty store.
void WriteListeners(std::string& out, const std::vector<TListenerStats>* listeners) {
  Family(out, "qoro_event_store_up", "gauge", "1 when the listener counts could be read.");
  Sample(out, "qoro_event_store_up", "", listeners != nullptr ? "1" : "0");
  if (listeners == nullptr)
    return;
  Family(out, "qoro_listener_events", "gauge", "Unprocessed events of each listener by state.");
  for (const TListenerStats& row : *listeners) {
    const std::string listener = Label("listener", row.Listener);
    Sample(out, "qoro_listener_events", listener + "," + Label("state", "due"), Number(row.Due));
    Sample(out, "qoro_listener_events", listener + "," + Label("state", "delayed"),
           Number(row.Delayed));
    Sample(out, "qoro_listener_events", listener + "," + Label("state", "held"), Number(row.Held));
  }
  Family(out, "qoro_listener_oldest_due_event_age_seconds", "gauge",
         "Seconds since the oldest due event of each listener was posted (0 when none is due).");
  // The rows are walked again for each metric because the format wants all samples of one metric
  // together.
  for (const TListenerStats& row : *listeners)
    Sample(out, "qoro_listener_oldest_due_event_age_seconds", Label("listener", row.Listener),
           Number(row.OldestDueAgeSeconds));
  Family(out, "qoro_listener_dead_lettered_events", "gauge",
         "Unprocessed events moved from each listener to its dead-letter listener.");
  for (const TListenerStats& row : *listeners)
    Sample(out, "qoro_listener_dead_lettered_events", Label("listener", row.Listener),
           Number(row.DeadLettered));
  Family(out, "qoro_relay_lag_seconds", "gauge",
         "Seconds since the oldest event waiting for relay was posted (0 when none waits).");
  // Events waiting for relay are those of the system listener, so its oldest due age is the lag.
  // It stays 0 when there is no such row.
  double lag = 0;
  for (const TListenerStats& row : *listeners) {
    if (row.Listener == gvSystemListenerName)
      lag = row.OldestDueAgeSeconds;
  }
  Sample(out, "qoro_relay_lag_seconds", "", Number(lag));
}

void WriteDelivered(std::string& out) {
  Family(out, "qoro_listener_delivered_events_total", "counter",
         "Events this process handed to readers of each listener (ReadEvents).");
  for (const auto& [listener, count] : DeliveredEvents().Snapshot())
    Sample(out, "qoro_listener_delivered_events_total", Label("listener", listener),
           std::to_string(count));
}

// Without a worker the counters are still written, as 0 plus whatever was relayed with its post.
void WriteWorker(std::string& out) {
  const TBackgroundWorker* worker = gvBackgroundWorker();
  Family(out, "qoro_relay_passes_total", "counter", "Relay runs of the background worker.");
  Sample(out, "qoro_relay_passes_total", "", Number(worker ? worker->RelayRuns() : 0));
  // Events posted without delay are relayed in their post's transaction;
  // they count here too, and on their own below.
  const std::int64_t with_post = EventsRelayedWithTheirPost();
  // `with_post` is read once and used for both metrics, so they agree on one page: 40 events from
  // the relay and 100 with their post give 140 here and 100 below.
  Family(out, "qoro_relay_events_total", "counter",
         "Events copied from the system listener to their subscribers, by the relay or with "
         "their post.");
  Sample(out, "qoro_relay_events_total", "",
         Number((worker ? worker->RelayedEvents() : 0) + with_post));
  Family(out, "qoro_relay_events_with_post_total", "counter",
         "Events posted without delay, copied to their subscribers in their post's transaction.");
  Sample(out, "qoro_relay_events_with_post_total", "", Number(with_post));
  Family(out, "qoro_worker_passes_total", "counter", "Passes of the background worker.");
  Sample(out, "qoro_worker_passes_total", "", Number(worker ? worker->Passes() : 0));
  // Before the first finished pass the metric is left out entirely, since an age of 0 would read
  // as a pass that has just ended.
  if (worker != nullptr && worker->LastPassEndNs() != 0) {
    const auto ago = std::chrono::steady_clock::now().time_since_epoch() -
                     std::chrono::nanoseconds(worker->LastPassEndNs());
    Family(out, "qoro_worker_last_pass_age_seconds", "gauge",
           "Seconds since the background worker finished its last pass.");
    Sample(out, "qoro_worker_last_pass_age_seconds", "",
           Number(std::chrono::duration<double>(ago).count()));
  }
}

void WriteWebMethods(std::string& out) {
  // One snapshot feeds all the metrics below, so the requests, errors and durations on a page
  // belong together.
  const std::vector<TWebMethodCallStats> calls = WebMethodMetrics().Snapshot();
  Family(out, "qoro_web_method_requests_total", "counter", "Calls of each web method.");
  for (const TWebMethodCallStats& call : calls)
    Sample(out, "qoro_web_method_requests_total",
           Label("method", call.Method) + "," + Label("encoding", call.Encoding),
           std::to_string(call.Requests));
  Family(out, "qoro_web_method_errors_total", "counter",
         "Calls of each web method answered with a fault or error object.");
  for (const TWebMethodCallStats& call : calls)
    Sample(out, "qoro_web_method_errors_total",
           Label("method", call.Method) + "," + Label("encoding", call.Encoding),
           std::to_string(call.Errors));
  Family(out, "qoro_web_method_duration_seconds", "histogram",
         "Time to answer each web method call.");
  for (const TWebMethodCallStats& call : calls) {
    const std::string labels =
        Label("method", call.Method) + "," + Label("encoding", call.Encoding);
    // The index past the last bound is the "+Inf" bucket. Counts are written as they stand, not
    // summed here; Prometheus reads histogram buckets as cumulative, so the snapshot has to supply
    // them that way.
    for (std::size_t i = 0; i < call.Buckets.size(); ++i) {
      const std::string le =
          i < cWebMethodLatencyBounds.size() ? Number(cWebMethodLatencyBounds[i]) : "+Inf";
      Sample(out, "qoro_web_method_duration_seconds_bucket", labels + "," + Label("le", le),
             std::to_string(call.Buckets[i]));
    }
    Sample(out, "qoro_web_method_duration_seconds_sum", labels, Number(call.SecondsSum));
    // In this format the count equals the "+Inf" bucket, so Requests must cover the same calls as
    // the buckets.
    Sample(out, "qoro_web_method_duration_seconds_count", labels, std::to_string(call.Requests));
  }
}

void WriteWaitingReaders(std::string& out) {
  Family(out, "qoro_waiting_readers", "gauge",
         "ReadEvents calls of this process waiting for events (long polling).");
  Sample(out, "qoro_waiting_readers", "", Number(std::int64_t{ReadWaiters().Waiting()}));
  Family(out, "qoro_waiting_readers_limit", "gauge",
         "The most ReadEvents calls of this process that may wait at a time.");
  Sample(out, "qoro_waiting_readers_limit", "", Number(std::int64_t{ReadWaiters().Capacity()}));
  Family(out, "qoro_store_notices_sent_total", "counter",
         "Notices of due events this process sent to the others sharing its store (PostgreSQL).");
  Sample(out, "qoro_store_notices_sent_total", "",
         Number(static_cast<std::int64_t>(StoreNoticesSent())));
  Family(out, "qoro_store_notices_heard_total", "counter",
         "Notices of due events of other processes this process heard (PostgreSQL).");
  Sample(out, "qoro_store_notices_heard_total", "",
         Number(static_cast<std::int64_t>(StoreNoticesHeard())));
}

void WritePool(std::string& out) {
  // A single Stats call keeps the three pool figures from one reading.
  const TDBConnectionPool::TStats pool = GlobalConnectionPool().Stats();
  Family(out, "qoro_db_pool_connections", "gauge", "Open pooled database connections by state.");
  Sample(out, "qoro_db_pool_connections", Label("state", "in_use"),
         Number(std::int64_t{pool.InUse}));
  Sample(out, "qoro_db_pool_connections", Label("state", "idle"), Number(std::int64_t{pool.Idle}));
  Family(out, "qoro_db_pool_waiting", "gauge", "Callers waiting for a pooled connection.");
  Sample(out, "qoro_db_pool_waiting", "", Number(std::int64_t{pool.Waiting}));
}

}  // namespace

// Backslash, double quote and line feed are the characters the format requires to be escaped in a
// label value; unescaped, a quote would end the value early and a line feed would split the
// sample. All other bytes are copied unchanged.
std::string EscapeLabelValue(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// `listeners` may be null and affects only the first writer; the others report on this process and
// need no store query.
std::string FormatMetrics(const std::vector<TListenerStats>* listeners) {
  std::string out;
  WriteListeners(out, listeners);
  WriteDelivered(out);
  WriteWorker(out);
  WriteWebMethods(out);
  WritePool(out);
  WriteWaitingReaders(out);
  return out;
}

TListenerStatsCache& MetricsListenerStatsCache() {
  // One cache for all requests, built on the first call; a cache per request would query the store
  // for every scrape.
  static TListenerStatsCache cache(cListenerStatsMaxAge);
  return cache;
}

std::string MetricsToken() {
  std::shared_ptr<const TAppsServerConfig> config = gvAppsServerConfig();
  // No configuration, no section and no entry all give an empty token, which Execute takes as "no
  // token required".
  if (config == nullptr)
    return "";
  try {
    return config->GetSpecificProp("Operations", "MetricsToken", "");
  } catch (const ETNLException&) {
    return "";  // no [Operations] section
  }
}

bool BearerTokenMatches(const std::string& authorization, const std::string& token) {
  static constexpr char kScheme[] = "Bearer ";
  // sizeof counts the terminating zero, hence the - 1: the scheme with its space is 7 characters.
  constexpr std::size_t kSchemeLength = sizeof kScheme - 1;
  // Comparing the lengths first keeps the reads below within both strings. With a 10-character
  // token only a header of exactly 17 characters goes on.
  if (authorization.size() != kSchemeLength + token.size())
    return false;
  if (!SameText(authorization.substr(0, kSchemeLength), kScheme))
    return false;
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so the response time does not
  // tell how much of the token was right.
  return CRYPTO_memcmp(authorization.data() + kSchemeLength, token.data(), token.size()) == 0;
}

void TMetricsServer::Execute() {
  const std::string token = MetricsToken();
  if (!token.empty() && !BearerTokenMatches(Request.Authorization(), token)) {
    Response.SetStatusCode(401);
    // HTTP requires this header with a 401; it names the scheme the client has to use.
    Response.AddHeader("WWW-Authenticate", "Bearer realm=\"qoro-metrics\"");
    Response.ContentType = "text/plain; charset=utf-8";
    Response.WriteString("The metrics page needs its bearer token.\n");
    return;
  }
  std::vector<TListenerStats> listeners;
  // The flag tells a failed read from a store without listeners: both leave the vector empty, but
  // only the failure is shown as store down.
  bool read = false;
  try {
    listeners = MetricsListenerStatsCache().Get();
    read = true;
  } catch (const std::exception& e) {
    // The error goes to the log and not to the page; the request carries on with the figures that
    // need no store.
    Logger().Error(e, "Listener counts for the metrics page");
  }
  Response.ContentType = "text/plain; version=0.0.4; charset=utf-8";
  Response.WriteString(FormatMetrics(read ? &listeners : nullptr));
}

void RegisterMetricsServerClass() {
  RegisterCustomHttpServerClass("metrics", &CreateHttpServer<TMetricsServer>);
}

}  // namespace qoro
