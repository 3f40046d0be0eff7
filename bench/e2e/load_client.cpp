// bench-e2e-client: an end-to-end load on a running qoro-server (with its
// identity service), through the JSON event methods with real sessions.
//
// It signs in (ISLogin), registers one channel and two listeners of its own,
// then runs two phases:
//   1. posting only, for --post-seconds: every connection posts (PostEvents
//      with 10 events per call) while the server's background worker relays;
//   then the readers drain what phase 1 posted (not measured);
//   2. all together, for --seconds: poster threads, each on its own
//      keep-alive connection, go on posting; reader threads (split between
//      the two listeners, each a client of its own) call ReadEvents for up
//      to 500 events and ProcessEvents for what they got (an empty read
//      waits 20 ms before the next); the worker relays.
// Every event's content carries the poster, a sequence number and the
// wall-clock time it was posted. When the time is up the posters stop and
// the readers drain both listeners (at most --drain seconds). It prints
// PostEvents calls/s of both phases, delivered events/s of phase 2 (one
// event read by one listener counts once), p50/p99 latency of each call
// kind, p50/p99 of the delay from posting to reading, and whether every
// posted event of both phases reached both listeners (and how many arrived
// twice).
//
// With --paced-seconds N a third phase follows the drain of phase 2: the
// same load for N seconds, but the posters post at a share of phase 2's
// delivered rate (--paced-percent, 80 by default; spread evenly over
// time), so that the service runs below
// its top rate; it prints "e2e-paced:" lines with that phase's PostEvents
// calls/s, delivered events/s and post-to-read p50/p99.
//
// With --report-every N (seconds) it also prints, every N seconds of phase 2,
// one line "e2e-interval: <seconds since the start of phase 2> <delivered
// events/s> <post-to-read p50 ms> <p99 ms> <PostEvents calls/s>" for that
// interval alone; bench/soak/run.sh reads these lines.
//
// With --wait-time N (1 to 20) the readers long-poll: each ReadEvents asks
// to wait up to N seconds for events, and an empty answer is followed by the
// next call at once. The "ReadEvents" latency lines' n column counts the
// calls, so the two modes compare by delivered events/s and by calls.
//
// With several ports (--port 8081,8082,8083: several instances on one event
// store) the connections are spread over them: poster p and reader r use
// port p, respectively r, modulo their count; setting up uses the first.
//
// Usage: bench-e2e-client --port N[,N...] [--host H] [--connections 16]
//                         [--posters 8] [--post-seconds 10] [--seconds 30]
//                         [--drain 120] [--report-every 0] [--paced-seconds 0]
//                         [--wait-time 0]
// A call that fails is counted and printed, and the thread goes on (a failed
// PostEvents is posted again; events of a failed ProcessEvents come back with
// the next read and may arrive twice).
// Exit status: 0 when every posted event reached both listeners (and none
// twice beyond those of failed ProcessEvents calls), 1 otherwise or on a
// failure to set up, 2 for a bad command line.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using TClock = std::chrono::steady_clock;

constexpr int cEventsPerPost = 10;
constexpr int cReadCount = 500;

struct TOptions {
  std::string Host = "127.0.0.1";
  std::vector<std::string> Ports;
  int Connections = 16;
  int Posters = 8;
  int Seconds = 30;
  int PostSeconds = 10;
  int DrainSeconds = 120;
  int ReportEvery = 0;    // seconds; 0: no interval lines
  int PacedSeconds = 0;   // seconds of the paced phase; 0: none
  int PacedPercent = 80;  // the paced phase's share of phase 2's delivered rate
  int WaitTime = 0;       // ReadEvents' long poll in seconds; 0: poll, 20 ms apart

  // The port of connection `index` (a poster's or a reader's number).
  const std::string& PortFor(int index) const {
    return Ports[static_cast<std::size_t>(index) % Ports.size()];
  }
};

// Microseconds of the wall clock: the one clock the posting and the reading
// side share through the event's content.
std::int64_t WallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One keep-alive HTTP/1.1 connection, used by one thread.
class TConnection {
 public:
  TConnection(const std::string& host, const std::string& port)
      : FHost(host), FPort(port), FStream(FContext) {
    Connect();
  }

  // POSTs a JSON call and returns the parsed answer. Raises on a transport
  // failure, a status other than 200 or a JSON error answer.
  rapidjson::Document Call(const std::string& method, const std::string& body) {
    http::request<http::string_body> request{http::verb::post, "/?cls=json&jsonmethod=" + method,
                                             11};
    request.set(http::field::host, FHost);
    request.set(http::field::content_type, "application/json");
    request.keep_alive(true);
    request.body() = body;
    request.prepare_payload();
    http::write(FStream, request);
    http::response_parser<http::string_body> parser;
    parser.body_limit(std::uint64_t{256} << 20);
    http::read(FStream, FBuffer, parser);
    http::response<http::string_body> response = parser.release();
    if (!response.keep_alive()) {
      beast::error_code ignored;
      FStream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      FStream.close();
      Connect();
    }
    if (response.result_int() != 200) {
      throw std::runtime_error(method + ": HTTP " + std::to_string(response.result_int()) + " " +
                               response.body().substr(0, 200));
    }
    rapidjson::Document document;
    document.Parse(response.body().c_str());
    if (document.HasParseError() || !document.IsObject())
      throw std::runtime_error(method + ": not a JSON object: " + response.body().substr(0, 200));
    if (document.HasMember("__jsonerror__")) {
      const auto& error = document["__jsonerror__"];
      throw std::runtime_error(method + ": " +
                               (error.IsString() ? error.GetString() : std::string("error")));
    }
    return document;
  }

 private:
  void Connect() {
    tcp::resolver resolver(FContext);
    FStream.connect(resolver.resolve(FHost, FPort));
    FStream.socket().set_option(tcp::no_delay(true));
    FBuffer.clear();
  }

  std::string FHost;
  std::string FPort;
  net::io_context FContext;
  beast::tcp_stream FStream;
  beast::flat_buffer FBuffer;
};

// Builds a JSON object text with a writer.
template <class Fill>
std::string JsonObject(Fill&& fill) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  fill(writer);
  writer.EndObject();
  return buffer.GetString();
}

using TWriter = rapidjson::Writer<rapidjson::StringBuffer>;

void Field(TWriter& w, const char* name, const std::string& value) {
  w.Key(name);
  w.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
}

// Latencies of one call kind, in microseconds.
struct TSamples {
  std::vector<double> Values;
  void Add(TClock::duration d) {
    Values.push_back(std::chrono::duration<double, std::micro>(d).count());
  }
  void Merge(const TSamples& other) {
    Values.insert(Values.end(), other.Values.begin(), other.Values.end());
  }
  double Percentile(double p) {
    if (Values.empty())
      return 0;
    std::sort(Values.begin(), Values.end());
    const std::size_t at = std::min(Values.size() - 1, static_cast<std::size_t>(p * Values.size()));
    return Values[at];
  }
};

// Which events one listener received: per poster, how often each sequence
// number arrived. Guarded by Lock.
struct TDelivery {
  std::mutex Lock;
  std::vector<std::vector<std::uint8_t>> Seen;  // [poster][sequence] -> times
  long Unique = 0;
  long Duplicates = 0;
  long UniqueInWindow = 0;
};

struct TShared {
  explicit TShared(int posters) : PostedBy(static_cast<std::size_t>(posters), 0) {
    for (TDelivery& d : Delivery)
      d.Seen.resize(static_cast<std::size_t>(posters));
  }
  std::string Session;
  std::string Channel;
  std::string Listeners[2];
  std::atomic<bool> PostersDone{false};  // every poster has returned
  std::atomic<long> Posted{0};           // events in successful PostEvents calls
  std::atomic<long> Errors{0};
  // Per listener: events of ProcessEvents calls that failed.
  std::atomic<long> FailedProcess[2] = {0, 0};
  TClock::time_point WindowEnd;
  TClock::time_point DrainEnd;
  TDelivery Delivery[2];
  std::mutex ResultLock;  // guards the merged samples below
  // Latencies of calls that ended within the window, and of every call
  // (the drain included).
  TSamples ReadLatency, ProcessLatency, Delay;
  TSamples ReadLatencyAll, ProcessLatencyAll;
  std::string FirstError;  // guarded by ResultLock
  // Per poster: the sequence numbers below this were in answered calls.
  // Guarded by ResultLock.
  std::vector<long> PostedBy;
  // What the current report interval saw (--report-every), guarded by
  // IntervalLock: first deliveries and their post-to-read delays, and
  // successful PostEvents calls.
  std::mutex IntervalLock;
  long IntervalDelivered = 0;
  long IntervalPostCalls = 0;
  TSamples IntervalDelay;
};

void NoteError(TShared& shared, const std::exception& e) {
  shared.Errors++;
  std::lock_guard<std::mutex> lock(shared.ResultLock);
  if (shared.FirstError.empty())
    shared.FirstError = e.what();
}

// One phase of posting: its posters run until Stop; calls answered before
// WindowEnd count.
struct TPostPhase {
  std::atomic<bool> Stop{false};
  // Each poster's time between the starts of two calls; zero: as fast as
  // the answers come.
  TClock::duration CallInterval{};
  TClock::time_point WindowEnd;
  std::atomic<long> Calls{0};  // successful calls within the window
  std::mutex Lock;             // guards the samples
  TSamples Latency, LatencyAll;
};

void Poster(const TOptions& options, TShared& shared, TPostPhase& phase, int poster) {
  TSamples latency, latency_all;
  long sequence = 0;
  {
    // A poster of an earlier phase goes on where it stopped.
    std::lock_guard<std::mutex> lock(shared.ResultLock);
    sequence = shared.PostedBy[static_cast<std::size_t>(poster)];
  }
  std::unique_ptr<TConnection> connection;
  // Paced posters start spread over one interval.
  TClock::time_point next_call = TClock::now() + phase.CallInterval * poster / options.Posters;
  while (!phase.Stop.load()) {
    if (phase.CallInterval > TClock::duration::zero()) {
      std::this_thread::sleep_until(next_call);
      next_call += phase.CallInterval;
      if (phase.Stop.load())
        break;
    }
    const std::string body = JsonObject([&](TWriter& w) {
      Field(w, "SessionID", shared.Session);
      Field(w, "ChannelName", shared.Channel);
      w.Key("Events");
      w.StartArray();
      const std::int64_t now = WallMicros();
      for (int i = 0; i < cEventsPerPost; ++i) {
        const std::string content = "{\"p\":" + std::to_string(poster) +
                                    ",\"s\":" + std::to_string(sequence + i) +
                                    ",\"t\":" + std::to_string(now) + "}";
        w.String(content.c_str(), static_cast<rapidjson::SizeType>(content.size()));
      }
      w.EndArray();
      w.Key("DelayTime");
      w.Int(0);
    });
    try {
      if (!connection)
        connection = std::make_unique<TConnection>(options.Host, options.PortFor(poster));
      const TClock::time_point start = TClock::now();
      connection->Call("PostEvents", body);
      const TClock::time_point end = TClock::now();
      sequence += cEventsPerPost;
      shared.Posted += cEventsPerPost;
      latency_all.Add(end - start);
      if (options.ReportEvery > 0) {
        std::lock_guard<std::mutex> lock(shared.IntervalLock);
        shared.IntervalPostCalls++;
      }
      if (end <= phase.WindowEnd) {
        latency.Add(end - start);
        phase.Calls++;
      }
    } catch (const std::exception& e) {
      // A failed call stored nothing (one transaction), so its sequence
      // numbers are posted again by the next call; the connection is made
      // anew in case it broke.
      NoteError(shared, e);
      connection.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  {
    std::lock_guard<std::mutex> lock(phase.Lock);
    phase.Latency.Merge(latency);
    phase.LatencyAll.Merge(latency_all);
  }
  std::lock_guard<std::mutex> lock(shared.ResultLock);
  shared.PostedBy[static_cast<std::size_t>(poster)] = sequence;
}

void Reader(const TOptions& options, TShared& shared, int l, int reader, bool measured);

// Starts `count` readers, split between the two listeners. With `measured`
// false it waits for them and returns no threads.
std::vector<std::thread> RunReaders(const TOptions& options, TShared& shared, int count,
                                    bool measured) {
  std::vector<std::thread> readers;
  for (int r = 0; r < count; ++r)
    readers.emplace_back(Reader, std::cref(options), std::ref(shared), r % 2, r, measured);
  if (!measured) {
    for (std::thread& t : readers)
      t.join();
    readers.clear();
  }
  return readers;
}

// Runs `count` posters (0 .. count-1) for `seconds`.
void RunPosters(const TOptions& options, TShared& shared, TPostPhase& phase, int count,
                int seconds) {
  phase.WindowEnd = TClock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> posters;
  for (int p = 0; p < count; ++p)
    posters.emplace_back(Poster, std::cref(options), std::ref(shared), std::ref(phase), p);
  std::this_thread::sleep_until(phase.WindowEnd);
  phase.Stop = true;
  for (std::thread& t : posters)
    t.join();
}

// Records the delivery of (poster, sequence) to listener `l`; returns false
// for a repeat.
bool Deliver(TShared& shared, int l, int poster, long sequence, bool in_window) {
  TDelivery& d = shared.Delivery[l];
  std::lock_guard<std::mutex> lock(d.Lock);
  if (poster < 0 || poster >= static_cast<int>(d.Seen.size()) || sequence < 0)
    throw std::runtime_error("an event that no poster of this run posted");
  std::vector<std::uint8_t>& seen = d.Seen[static_cast<std::size_t>(poster)];
  if (static_cast<std::size_t>(sequence) >= seen.size())
    seen.resize(static_cast<std::size_t>(sequence) + 1024, 0);
  if (seen[static_cast<std::size_t>(sequence)]++ > 0) {
    d.Duplicates++;
    return false;
  }
  d.Unique++;
  if (in_window)
    d.UniqueInWindow++;
  return true;
}

long UniqueDelivered(TShared& shared, int l) {
  std::lock_guard<std::mutex> lock(shared.Delivery[l].Lock);
  return shared.Delivery[l].Unique;
}

// Reads and processes listener `l` until every posted event arrived (once
// the posters are done) or the drain time is up. `measured`: whether its
// latencies and delays count.
void Reader(const TOptions& options, TShared& shared, int l, int reader, bool measured) {
  TSamples read_latency, process_latency, delay, read_all, process_all;
  std::unique_ptr<TConnection> connection;
  {
    const std::string read_body = JsonObject([&](TWriter& w) {
      Field(w, "SessionID", shared.Session);
      Field(w, "ListenerName", shared.Listeners[l]);
      w.Key("MessageCount");
      w.Int(cReadCount);
      Field(w, "PlexaId", "reader-" + std::to_string(reader));
      Field(w, "PlexaName", "bench-e2e");
      Field(w, "ComputerName", "loadhost");
      if (options.WaitTime > 0) {
        w.Key("WaitTime");
        w.Int(options.WaitTime);
      }
    });
    for (;;) {
      if (shared.PostersDone.load() && UniqueDelivered(shared, l) >= shared.Posted.load())
        break;
      if (TClock::now() > shared.DrainEnd)
        break;
      if (!connection)
        connection = std::make_unique<TConnection>(options.Host, options.PortFor(reader));
      const TClock::time_point start = TClock::now();
      rapidjson::Document answer;
      try {
        answer = connection->Call("ReadEvents", read_body);
      } catch (const std::exception& e) {
        NoteError(shared, e);
        connection.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      const TClock::time_point end = TClock::now();
      const std::int64_t read_at = WallMicros();
      const bool in_window = end <= shared.WindowEnd;
      if (in_window)
        read_latency.Add(end - start);
      read_all.Add(end - start);
      if (!answer.HasMember("Messages") || !answer["Messages"].IsArray())
        throw std::runtime_error("ReadEvents: no Messages array");
      const auto& messages = answer["Messages"].GetArray();
      if (messages.Empty()) {
        // A long poll has waited already.
        if (options.WaitTime == 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      const std::string process_body = JsonObject([&](TWriter& w) {
        Field(w, "SessionID", shared.Session);
        w.Key("MessageIds");
        w.StartArray();
        for (const auto& m : messages) {
          const auto& id = m["ID"];
          w.String(id.GetString(), id.GetStringLength());
        }
        w.EndArray();
      });
      TSamples batch_delay;
      for (const auto& m : messages) {
        rapidjson::Document content;
        content.Parse(m["Content"].GetString(), m["Content"].GetStringLength());
        if (content.HasParseError() || !content.IsObject() || !content.HasMember("p"))
          throw std::runtime_error("an event content this client did not post");
        const int poster = content["p"].GetInt();
        const long sequence = static_cast<long>(content["s"].GetInt64());
        if (Deliver(shared, l, poster, sequence, in_window)) {
          batch_delay.Values.push_back(static_cast<double>(read_at - content["t"].GetInt64()));
        }
      }
      if (options.ReportEvery > 0 && measured) {
        std::lock_guard<std::mutex> lock(shared.IntervalLock);
        shared.IntervalDelivered += static_cast<long>(batch_delay.Values.size());
        shared.IntervalDelay.Merge(batch_delay);
      }
      delay.Merge(batch_delay);
      const TClock::time_point process_start = TClock::now();
      try {
        connection->Call("ProcessEvents", process_body);
      } catch (const std::exception& e) {
        // The events stay locked to this client and come back with its
        // next ReadEvents: they will count as delivered twice.
        NoteError(shared, e);
        shared.FailedProcess[l] += static_cast<long>(messages.Size());
        connection.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      const TClock::time_point process_end = TClock::now();
      if (process_end <= shared.WindowEnd)
        process_latency.Add(process_end - process_start);
      process_all.Add(process_end - process_start);
    }
  }
  if (!measured)
    return;
  std::lock_guard<std::mutex> lock(shared.ResultLock);
  shared.ReadLatency.Merge(read_latency);
  shared.ProcessLatency.Merge(process_latency);
  shared.ReadLatencyAll.Merge(read_all);
  shared.ProcessLatencyAll.Merge(process_all);
  shared.Delay.Merge(delay);
}

// Prints an interval line every --report-every seconds of phase 2 until
// Stop, for what happened since the last line.
void Reporter(const TOptions& options, TShared& shared, const std::atomic<bool>& stop,
              TClock::time_point start) {
  TClock::time_point next = start;
  for (;;) {
    next += std::chrono::seconds(options.ReportEvery);
    while (TClock::now() < next) {
      if (stop.load())
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    long delivered = 0, calls = 0;
    TSamples delay;
    {
      std::lock_guard<std::mutex> lock(shared.IntervalLock);
      delivered = shared.IntervalDelivered;
      calls = shared.IntervalPostCalls;
      std::swap(delay, shared.IntervalDelay);
      shared.IntervalDelivered = 0;
      shared.IntervalPostCalls = 0;
    }
    const double seconds = options.ReportEvery;
    std::printf("e2e-interval: %.0f %.0f %.1f %.1f %.0f\n",
                std::chrono::duration<double>(next - start).count(), delivered / seconds,
                delay.Percentile(0.5) / 1000, delay.Percentile(0.99) / 1000, calls / seconds);
    std::fflush(stdout);
  }
}

// Phase 2 and 3: `options.Posters` posters (paced by phase.CallInterval)
// and the readers for `seconds`, then the drain. Deliveries within the
// window and the samples of the readers start from zero. Returns the
// seconds the drain took.
double RunTogether(const TOptions& options, TShared& shared, TPostPhase& phase, int seconds,
                   bool report) {
  {
    std::lock_guard<std::mutex> lock(shared.ResultLock);
    for (TSamples* samples : {&shared.ReadLatency, &shared.ProcessLatency, &shared.Delay,
                              &shared.ReadLatencyAll, &shared.ProcessLatencyAll})
      samples->Values.clear();
  }
  for (TDelivery& d : shared.Delivery) {
    std::lock_guard<std::mutex> lock(d.Lock);
    d.UniqueInWindow = 0;
  }
  const TClock::time_point start = TClock::now();
  shared.WindowEnd = start + std::chrono::seconds(seconds);
  shared.DrainEnd = shared.WindowEnd + std::chrono::seconds(options.DrainSeconds);
  shared.PostersDone = false;
  std::vector<std::thread> reader_threads =
      RunReaders(options, shared, options.Connections - options.Posters, true);
  std::atomic<bool> stop_reporting{false};
  std::thread reporter;
  if (report && options.ReportEvery > 0)
    reporter = std::thread(Reporter, std::cref(options), std::ref(shared),
                           std::cref(stop_reporting), start);
  RunPosters(options, shared, phase, options.Posters, seconds);
  stop_reporting = true;
  if (reporter.joinable())
    reporter.join();
  shared.PostersDone = true;
  for (std::thread& t : reader_threads)
    t.join();
  return std::chrono::duration<double>(TClock::now() - shared.WindowEnd).count();
}

long DeliveredInWindow(TShared& shared) {
  long in_window = 0;
  for (TDelivery& d : shared.Delivery) {
    std::lock_guard<std::mutex> lock(d.Lock);
    in_window += d.UniqueInWindow;
  }
  return in_window;
}

// Phase 3: the load again, the posters paced to options.PacedPercent % of
// `delivered_rate`.
void RunPaced(const TOptions& options, TShared& shared, double delivered_rate) {
  // Each posted event is delivered twice (two listeners).
  const double calls_per_second =
      options.PacedPercent / 100.0 * delivered_rate / 2 / cEventsPerPost;
  if (calls_per_second <= 0)
    return;
  std::printf(
      "e2e-paced: %d posters at %.0f PostEvents calls/s in all (%d %% of the delivered "
      "rate above), %d readers, %d s\n",
      options.Posters, calls_per_second, options.PacedPercent,
      options.Connections - options.Posters, options.PacedSeconds);
  std::fflush(stdout);
  TPostPhase paced;
  paced.CallInterval = std::chrono::duration_cast<TClock::duration>(
      std::chrono::duration<double>(options.Posters / calls_per_second));
  RunTogether(options, shared, paced, options.PacedSeconds, false);
  const double window = options.PacedSeconds;
  std::printf(
      "e2e-paced: PostEvents calls/s %.0f, delivered events/s %.0f, ReadEvents calls/s %.0f\n",
      paced.Calls.load() / window, DeliveredInWindow(shared) / window,
      static_cast<double>(shared.ReadLatency.Values.size()) / window);
  std::printf(
      "e2e-paced: post-to-read p50 %.1f ms, p99 %.1f ms; PostEvents p50 %.1f ms, p99 "
      "%.1f ms; ReadEvents p99 %.1f ms; ProcessEvents p99 %.1f ms\n",
      shared.Delay.Percentile(0.5) / 1000, shared.Delay.Percentile(0.99) / 1000,
      paced.Latency.Percentile(0.5) / 1000, paced.Latency.Percentile(0.99) / 1000,
      shared.ReadLatency.Percentile(0.99) / 1000, shared.ProcessLatency.Percentile(0.99) / 1000);
  std::fflush(stdout);
}

void PrintLatency(const char* kind, TSamples& window, TSamples& all) {
  std::printf("e2e:   %-13s %7.1f  %7.1f %7zu %7.1f  %7.1f %7zu\n", kind,
              window.Percentile(0.5) / 1000, window.Percentile(0.99) / 1000, window.Values.size(),
              all.Percentile(0.5) / 1000, all.Percentile(0.99) / 1000, all.Values.size());
}

// "8081,8082" -> {"8081", "8082"}; empty when any item is empty.
std::vector<std::string> SplitPorts(const std::string& list) {
  std::vector<std::string> ports;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    const std::string port = list.substr(start, comma - start);
    if (port.empty())
      return {};
    ports.push_back(port);
    if (comma == std::string::npos)
      return ports;
    start = comma + 1;
  }
}

bool ParseOptions(int argc, char** argv, TOptions& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const std::string value = argv[i + 1];
    const int number = std::atoi(value.c_str());
    if (arg == "--host")
      options.Host = value;
    else if (arg == "--port")
      options.Ports = SplitPorts(value);
    else if (arg == "--connections" && number >= 3)
      options.Connections = number;
    else if (arg == "--posters" && number >= 1)
      options.Posters = number;
    else if (arg == "--seconds" && number >= 1)
      options.Seconds = number;
    else if (arg == "--drain" && number >= 1)
      options.DrainSeconds = number;
    else if (arg == "--post-seconds" && number >= 0)
      options.PostSeconds = number;
    else if (arg == "--report-every" && number >= 0)
      options.ReportEvery = number;
    else if (arg == "--paced-seconds" && number >= 0)
      options.PacedSeconds = number;
    else if (arg == "--paced-percent" && number >= 1 && number <= 100)
      options.PacedPercent = number;
    else if (arg == "--wait-time" && number >= 0 && number <= 20)
      options.WaitTime = number;
    else
      return false;
  }
  return argc % 2 == 1 && !options.Ports.empty() && options.Posters <= options.Connections - 2;
}

int Run(const TOptions& options) {
  const int readers = options.Connections - options.Posters;
  // Every connection posts in the first phase.
  TShared shared(options.Connections);
  TConnection setup(options.Host, options.Ports.front());
  rapidjson::Document login =
      setup.Call("ISLogin", "{\"Username\":\"demo\",\"Password\":\"demo\",\"PasswordEncoded\":0}");
  shared.Session = login["UserAccount"]["SessionID"].GetString();
  const std::string run = std::to_string(WallMicros());
  shared.Channel = "bench-" + run;
  shared.Listeners[0] = "bench-" + run + "-a";
  shared.Listeners[1] = "bench-" + run + "-b";
  setup.Call("RegisterEventChannel", JsonObject([&](TWriter& w) {
               Field(w, "SessionID", shared.Session);
               Field(w, "ChannelName", shared.Channel);
             }));
  for (const std::string& listener : shared.Listeners) {
    setup.Call("RegisterEventListener", JsonObject([&](TWriter& w) {
                 Field(w, "SessionID", shared.Session);
                 Field(w, "ListenerName", listener);
                 w.Key("ChannelNames");
                 w.StartArray();
                 w.String(shared.Channel.c_str());
                 w.EndArray();
               }));
  }

  // Phase 1: every connection posts (the service relays meanwhile).
  TPostPhase post_only;
  if (options.PostSeconds > 0) {
    std::printf("e2e: posting only: %d connections x %d events per call, %d s\n",
                options.Connections, cEventsPerPost, options.PostSeconds);
    std::fflush(stdout);
    RunPosters(options, shared, post_only, options.Connections, options.PostSeconds);
    std::printf("e2e: PostEvents calls/s (posting only) %6.0f  p50 %.1f ms, p99 %.1f ms\n",
                post_only.Calls.load() / static_cast<double>(options.PostSeconds),
                post_only.Latency.Percentile(0.5) / 1000,
                post_only.Latency.Percentile(0.99) / 1000);
  }

  // The backlog of phase 1 is read first, so that phase 2 starts from empty
  // listeners and shows the steady state.
  if (options.PostSeconds > 0) {
    const TClock::time_point drain_start = TClock::now();
    shared.WindowEnd = drain_start;
    shared.DrainEnd = drain_start + std::chrono::seconds(options.DrainSeconds);
    shared.PostersDone = true;
    RunReaders(options, shared, readers, false);
    shared.PostersDone = false;
    std::printf("e2e: the backlog of posting only drained in %.1f s\n",
                std::chrono::duration<double>(TClock::now() - drain_start).count());
  }

  // Phase 2: posters, relay and readers together, then the drain.
  std::printf(
      "e2e: all together: %d connections (%d posters x %d events per call, %d readers on 2 "
      "listeners), %d s, drain at most %d s\n",
      options.Connections, options.Posters, cEventsPerPost, readers, options.Seconds,
      options.DrainSeconds);
  std::fflush(stdout);
  TPostPhase together;
  const double drain = RunTogether(options, shared, together, options.Seconds, true);

  const double window = options.Seconds;
  const double delivered_rate = DeliveredInWindow(shared) / window;
  const double post_rate = together.Calls.load() / window;
  std::printf("e2e: PostEvents calls/s (together) %8.0f  (%ld events posted)\n", post_rate,
              shared.Posted.load());
  std::printf(
      "e2e: delivered events/s           %10.0f  (events read by a listener within the "
      "%d s)\n",
      delivered_rate, options.Seconds);
  std::printf("e2e: latency ms       within the window          whole run (drain too)\n");
  std::printf("e2e:                   p50      p99       n     p50      p99       n\n");
  PrintLatency("PostEvents", together.Latency, together.LatencyAll);
  PrintLatency("ReadEvents", shared.ReadLatency, shared.ReadLatencyAll);
  PrintLatency("ProcessEvents", shared.ProcessLatency, shared.ProcessLatencyAll);
  std::printf("e2e: ReadEvents calls/s %.0f (WaitTime %d)\n",
              static_cast<double>(shared.ReadLatency.Values.size()) / window, options.WaitTime);
  std::printf("e2e:   post-to-read  %7.1f  %7.1f %7zu  (every delivered event)\n",
              shared.Delay.Percentile(0.5) / 1000, shared.Delay.Percentile(0.99) / 1000,
              shared.Delay.Values.size());
  std::printf("e2e: drain took %.1f s; call errors %ld%s%s\n", drain, shared.Errors.load(),
              shared.FirstError.empty() ? "" : "; first: ", shared.FirstError.c_str());
  std::fflush(stdout);

  if (options.PacedSeconds > 0)
    RunPaced(options, shared, delivered_rate);

  const long posted = shared.Posted.load();
  bool complete = true;
  for (int l = 0; l < 2; ++l) {
    TDelivery& d = shared.Delivery[l];
    // Missing: a sequence number a poster's answered calls covered that
    // never arrived.
    long missing = 0;
    for (std::size_t p = 0; p < d.Seen.size(); ++p) {
      const std::vector<std::uint8_t>& seen = d.Seen[p];
      for (long s = 0; s < shared.PostedBy[p]; ++s) {
        if (static_cast<std::size_t>(s) >= seen.size() || seen[static_cast<std::size_t>(s)] == 0)
          ++missing;
      }
    }
    const long failed = shared.FailedProcess[l].load();
    std::printf(
        "e2e: listener %d: %ld of %ld posted events delivered, %ld missing, %ld "
        "delivered twice (%ld were in failed ProcessEvents calls)\n",
        l + 1, d.Unique, posted, missing, d.Duplicates, failed);
    complete = complete && missing == 0 && d.Duplicates <= failed;
  }
  std::printf(
      "e2e: every posted event delivered to both listeners (again only after a failed "
      "ProcessEvents): %s\n",
      complete ? "yes" : "NO");
  std::fflush(stdout);
  return complete ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(
        stderr,
        "usage: bench-e2e-client --port N[,N...] [--host H] [--connections N] [--posters N] "
        "[--post-seconds N] [--seconds N] [--drain N] [--report-every N] "
        "[--paced-seconds N] [--paced-percent P] [--wait-time N]\n");
    return 2;
  }
  try {
    return Run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench-e2e-client: %s\n", e.what());
    return 1;
  }
}
