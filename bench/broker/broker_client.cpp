// bench-broker-client: the end-to-end load of bench/e2e in the shape of a
// durable message broker, so that Qoro's figures can be set beside a
// broker's on the same machine in the same run.
//
// Over AMQP 0-9-1 (rabbitmq-c) on a running broker:
//   - one fanout exchange bound to two durable queues (the two listeners of
//     bench/e2e), declared afresh and purged;
//   - --publishers threads (2), each on its own connection in confirm mode,
//     publish persistent messages of --size bytes (100) and keep at most
//     --confirm-window (500) messages unconfirmed; a message counts as
//     posted once the broker confirmed it (it is on disk by then);
//   - one consumer per queue, each on its own connection, with a prefetch of
//     --prefetch (500), acknowledging every --ack-every (500) messages at once
//     (multiple) and whatever is left when its queue runs dry.
// Publishing runs for --seconds; then the consumers drain (at most --drain
// seconds). Every message carries its publisher, a sequence number and the
// wall-clock time it was published, so the client checks that every
// confirmed message reached both queues and measures publish-to-consume.
//
// It prints confirmed messages/s published, delivered messages/s within the
// window (one message consumed from one queue counts once, as bench/e2e
// counts an event read by one listener), publish-to-consume p50/p99 and
// whether every confirmed message was consumed from both queues.
//
// Usage: bench-broker-client --port N [--host H] [--seconds 30] [--drain 60]
//          [--publishers 2] [--size 100] [--confirm-window 500]
//          [--prefetch 500] [--ack-every 500]
// Exit status: 0 when every confirmed message reached both queues, 1
// otherwise or on an AMQP failure, 2 for a bad command line.
#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

constexpr const char* cExchange = "qoro-bench-fanout";
constexpr const char* cQueues[2] = {"qoro-bench-a", "qoro-bench-b"};
constexpr amqp_channel_t cChannel = 1;

struct TOptions {
  std::string Host = "127.0.0.1";
  int Port = 0;
  int Seconds = 30;
  int Drain = 60;
  int Publishers = 2;
  int Size = 100;
  int ConfirmWindow = 500;
  int Prefetch = 500;
  int AckEvery = 500;
};

std::int64_t WallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The header every message starts with; the rest of its --size bytes is
// padding.
struct TStamp {
  std::int32_t Publisher;
  std::int64_t Sequence;
  std::int64_t Micros;
} __attribute__((packed));

void Check(amqp_rpc_reply_t reply, const char* what) {
  if (reply.reply_type == AMQP_RESPONSE_NORMAL)
    return;
  std::string text = what;
  if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
    text += ": ";
    text += amqp_error_string2(reply.library_error);
  } else if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION) {
    text += ": refused by the broker";
  }
  throw std::runtime_error(text);
}

void CheckStatus(int status, const char* what) {
  if (status < 0)
    throw std::runtime_error(std::string(what) + ": " + amqp_error_string2(status));
}

// One AMQP connection with channel 1 open; used by one thread.
class TAmqp {
 public:
  explicit TAmqp(const TOptions& options) : FConnection(amqp_new_connection()) {
    amqp_socket_t* socket = amqp_tcp_socket_new(FConnection);
    if (socket == nullptr)
      throw std::runtime_error("amqp_tcp_socket_new failed");
    CheckStatus(amqp_socket_open(socket, options.Host.c_str(), options.Port), "connect");
    Check(amqp_login(FConnection, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest"),
          "login");
    amqp_channel_open(FConnection, cChannel);
    Check(amqp_get_rpc_reply(FConnection), "channel.open");
  }
  ~TAmqp() {
    amqp_channel_close(FConnection, cChannel, AMQP_REPLY_SUCCESS);
    amqp_connection_close(FConnection, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(FConnection);
  }
  TAmqp(const TAmqp&) = delete;
  TAmqp& operator=(const TAmqp&) = delete;
  amqp_connection_state_t Get() const { return FConnection; }

 private:
  amqp_connection_state_t FConnection;
};

void DeclareTopology(const TOptions& options) {
  TAmqp amqp(options);
  amqp_exchange_declare(amqp.Get(), cChannel, amqp_cstring_bytes(cExchange),
                        amqp_cstring_bytes("fanout"), 0, 1, 0, 0, amqp_empty_table);
  Check(amqp_get_rpc_reply(amqp.Get()), "exchange.declare");
  for (const char* queue : cQueues) {
    amqp_queue_declare(amqp.Get(), cChannel, amqp_cstring_bytes(queue), 0, 1, 0, 0,
                       amqp_empty_table);
    Check(amqp_get_rpc_reply(amqp.Get()), "queue.declare");
    amqp_queue_bind(amqp.Get(), cChannel, amqp_cstring_bytes(queue), amqp_cstring_bytes(cExchange),
                    amqp_empty_bytes, amqp_empty_table);
    Check(amqp_get_rpc_reply(amqp.Get()), "queue.bind");
    amqp_queue_purge(amqp.Get(), cChannel, amqp_cstring_bytes(queue));
    Check(amqp_get_rpc_reply(amqp.Get()), "queue.purge");
  }
}

struct TShared {
  explicit TShared(int publishers) : Seen{Bitmaps(publishers), Bitmaps(publishers)} {}
  static std::vector<std::vector<std::uint8_t>> Bitmaps(int n) {
    return std::vector<std::vector<std::uint8_t>>(static_cast<std::size_t>(n));
  }
  std::atomic<bool> Stop{false};
  std::atomic<bool> PublishersDone{false};
  std::atomic<long> Confirmed{0};
  std::atomic<long> ConfirmedInWindow{0};
  TClock::time_point WindowEnd;
  TClock::time_point DrainEnd;
  std::mutex Lock;                                 // guards everything below
  std::vector<std::vector<std::uint8_t>> Seen[2];  // [queue][publisher][sequence]
  std::vector<long> ConfirmedBy;                   // per publisher: 0..n-1 confirmed
  long Unique[2] = {0, 0};
  long Duplicates[2] = {0, 0};
  long InWindow = 0;
  std::vector<double> Delay;  // microseconds
  std::string FirstError;
};

void NoteError(TShared& shared, const std::exception& e) {
  std::lock_guard<std::mutex> lock(shared.Lock);
  if (shared.FirstError.empty())
    shared.FirstError = e.what();
}

// Waits for the next basic.ack of a channel in confirm mode; returns the
// delivery tag it confirms up to and whether it covers every earlier tag.
std::uint64_t WaitConfirm(amqp_connection_state_t c, bool& multiple) {
  for (;;) {
    amqp_frame_t frame;
    CheckStatus(amqp_simple_wait_frame(c, &frame), "waiting for a confirm");
    if (frame.frame_type != AMQP_FRAME_METHOD)
      continue;
    if (frame.payload.method.id == AMQP_BASIC_ACK_METHOD) {
      const auto* ack = static_cast<amqp_basic_ack_t*>(frame.payload.method.decoded);
      multiple = ack->multiple != 0;
      return ack->delivery_tag;
    }
    if (frame.payload.method.id == AMQP_BASIC_NACK_METHOD)
      throw std::runtime_error("the broker refused a message (basic.nack)");
    if (frame.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD ||
        frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD)
      throw std::runtime_error("the broker closed the channel");
  }
}

void Publisher(const TOptions& options, TShared& shared, int publisher) {
  try {
    TAmqp amqp(options);
    amqp_confirm_select(amqp.Get(), cChannel);
    Check(amqp_get_rpc_reply(amqp.Get()), "confirm.select");
    amqp_basic_properties_t props;
    std::memset(&props, 0, sizeof(props));
    props._flags = AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.delivery_mode = 2;  // persistent
    std::string body(static_cast<std::size_t>(std::max<int>(options.Size, sizeof(TStamp))), 'x');
    std::uint64_t published = 0;  // delivery tags run from 1
    std::uint64_t confirmed = 0;
    auto take_confirm = [&] {
      bool multiple = false;
      const std::uint64_t tag = WaitConfirm(amqp.Get(), multiple);
      const std::uint64_t now_confirmed = multiple ? tag : std::max(confirmed, tag);
      // Single acks may come out of order in theory; the broker acks in
      // order on one channel, so the highest tag seen is what is confirmed.
      const long added = static_cast<long>(now_confirmed - confirmed);
      confirmed = now_confirmed;
      shared.Confirmed += added;
      if (TClock::now() <= shared.WindowEnd)
        shared.ConfirmedInWindow += added;
    };
    while (!shared.Stop.load()) {
      const TStamp stamp{publisher, static_cast<std::int64_t>(published), WallMicros()};
      std::memcpy(body.data(), &stamp, sizeof(stamp));
      amqp_bytes_t bytes{body.size(), body.data()};
      CheckStatus(amqp_basic_publish(amqp.Get(), cChannel, amqp_cstring_bytes(cExchange),
                                     amqp_empty_bytes, 0, 0, &props, bytes),
                  "basic.publish");
      ++published;
      while (published - confirmed >= static_cast<std::uint64_t>(options.ConfirmWindow))
        take_confirm();
    }
    while (confirmed < published)
      take_confirm();
    std::lock_guard<std::mutex> lock(shared.Lock);
    shared.ConfirmedBy[static_cast<std::size_t>(publisher)] = static_cast<long>(confirmed);
  } catch (const std::exception& e) {
    NoteError(shared, e);
  }
}

long UniqueOf(TShared& shared, int q) {
  std::lock_guard<std::mutex> lock(shared.Lock);
  return shared.Unique[q];
}

void Consumer(const TOptions& options, TShared& shared, int q) {
  try {
    TAmqp amqp(options);
    amqp_basic_qos(amqp.Get(), cChannel, 0, static_cast<std::uint16_t>(options.Prefetch), 0);
    Check(amqp_get_rpc_reply(amqp.Get()), "basic.qos");
    amqp_basic_consume(amqp.Get(), cChannel, amqp_cstring_bytes(cQueues[q]), amqp_empty_bytes, 0, 0,
                       0, amqp_empty_table);
    Check(amqp_get_rpc_reply(amqp.Get()), "basic.consume");
    std::vector<double> delay;
    std::uint64_t last_tag = 0;
    int unacked = 0;
    auto ack = [&] {
      if (unacked == 0)
        return;
      CheckStatus(amqp_basic_ack(amqp.Get(), cChannel, last_tag, 1), "basic.ack");
      unacked = 0;
    };
    for (;;) {
      if (shared.PublishersDone.load() && UniqueOf(shared, q) >= shared.Confirmed.load())
        break;
      if (TClock::now() > shared.DrainEnd)
        break;
      amqp_maybe_release_buffers(amqp.Get());
      amqp_envelope_t envelope;
      timeval timeout{0, 20000};
      const amqp_rpc_reply_t reply = amqp_consume_message(amqp.Get(), &envelope, &timeout, 0);
      if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
          reply.library_error == AMQP_STATUS_TIMEOUT) {
        ack();  // the queue ran dry: acknowledge what is held
        continue;
      }
      Check(reply, "consuming");
      const std::int64_t now = WallMicros();
      const bool in_window = TClock::now() <= shared.WindowEnd;
      TStamp stamp{};
      if (envelope.message.body.len >= sizeof(stamp))
        std::memcpy(&stamp, envelope.message.body.bytes, sizeof(stamp));
      last_tag = envelope.delivery_tag;
      amqp_destroy_envelope(&envelope);
      {
        std::lock_guard<std::mutex> lock(shared.Lock);
        if (stamp.Publisher < 0 || stamp.Publisher >= options.Publishers || stamp.Sequence < 0)
          throw std::runtime_error("a message that no publisher of this run sent");
        auto& seen = shared.Seen[q][static_cast<std::size_t>(stamp.Publisher)];
        const auto at = static_cast<std::size_t>(stamp.Sequence);
        if (at >= seen.size())
          seen.resize(at + 4096, 0);
        if (seen[at]++ > 0) {
          shared.Duplicates[q]++;
        } else {
          shared.Unique[q]++;
          if (in_window)
            shared.InWindow++;
          delay.push_back(static_cast<double>(now - stamp.Micros));
        }
      }
      if (++unacked >= options.AckEvery)
        ack();
    }
    ack();
    std::lock_guard<std::mutex> lock(shared.Lock);
    shared.Delay.insert(shared.Delay.end(), delay.begin(), delay.end());
  } catch (const std::exception& e) {
    NoteError(shared, e);
  }
}

double Percentile(std::vector<double>& values, double p) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

bool ParseOptions(int argc, char** argv, TOptions& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const std::string value = argv[i + 1];
    const int n = std::atoi(value.c_str());
    if (arg == "--host")
      o.Host = value;
    else if (arg == "--port" && n > 0 && n < 65536)
      o.Port = n;
    else if (arg == "--seconds" && n >= 1)
      o.Seconds = n;
    else if (arg == "--drain" && n >= 1)
      o.Drain = n;
    else if (arg == "--publishers" && n >= 1 && n <= 64)
      o.Publishers = n;
    else if (arg == "--size" && n >= 1 && n <= (1 << 20))
      o.Size = n;
    else if (arg == "--confirm-window" && n >= 1)
      o.ConfirmWindow = n;
    else if (arg == "--prefetch" && n >= 1 && n <= 65535)
      o.Prefetch = n;
    else if (arg == "--ack-every" && n >= 1)
      o.AckEvery = n;
    else
      return false;
  }
  return argc % 2 == 1 && o.Port > 0;
}

int Run(const TOptions& options) {
  DeclareTopology(options);
  TShared shared(options.Publishers);
  shared.ConfirmedBy.assign(static_cast<std::size_t>(options.Publishers), 0);
  std::printf(
      "broker: %d publishers (confirms, at most %d unconfirmed each), fanout to 2 durable "
      "queues, persistent %d-byte messages, consumers with prefetch %d acking every %d, %d s\n",
      options.Publishers, options.ConfirmWindow, options.Size, options.Prefetch, options.AckEvery,
      options.Seconds);
  std::fflush(stdout);
  shared.WindowEnd = TClock::now() + std::chrono::seconds(options.Seconds);
  shared.DrainEnd = shared.WindowEnd + std::chrono::seconds(options.Drain);
  std::vector<std::thread> consumers;
  for (int q = 0; q < 2; ++q)
    consumers.emplace_back(Consumer, std::cref(options), std::ref(shared), q);
  std::vector<std::thread> publishers;
  for (int p = 0; p < options.Publishers; ++p)
    publishers.emplace_back(Publisher, std::cref(options), std::ref(shared), p);
  std::this_thread::sleep_until(shared.WindowEnd);
  shared.Stop = true;
  for (std::thread& t : publishers)
    t.join();
  shared.PublishersDone = true;
  for (std::thread& t : consumers)
    t.join();

  bool complete = shared.FirstError.empty();
  for (int q = 0; q < 2; ++q) {
    long missing = 0;
    for (std::size_t p = 0; p < shared.ConfirmedBy.size(); ++p) {
      const auto& seen = shared.Seen[q][p];
      for (long s = 0; s < shared.ConfirmedBy[p]; ++s) {
        if (static_cast<std::size_t>(s) >= seen.size() || seen[static_cast<std::size_t>(s)] == 0)
          ++missing;
      }
    }
    std::printf(
        "broker: queue %d: %ld of %ld confirmed messages consumed, %ld missing, %ld twice\n", q + 1,
        shared.Unique[q], shared.Confirmed.load(), missing, shared.Duplicates[q]);
    complete = complete && missing == 0;
  }
  std::printf("broker: confirmed messages/s published %10.0f\n",
              shared.ConfirmedInWindow.load() / static_cast<double>(options.Seconds));
  std::printf(
      "broker: delivered messages/s           %10.0f  (consumed from a queue within the %d s)\n",
      shared.InWindow / static_cast<double>(options.Seconds), options.Seconds);
  std::printf("broker: publish-to-consume ms  p50 %.1f  p99 %.1f  n %zu\n",
              Percentile(shared.Delay, 0.5) / 1000, Percentile(shared.Delay, 0.99) / 1000,
              shared.Delay.size());
  if (!shared.FirstError.empty())
    std::printf("broker: error: %s\n", shared.FirstError.c_str());
  std::printf("broker: every confirmed message consumed from both queues: %s\n",
              complete ? "yes" : "NO");
  std::fflush(stdout);
  return complete ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: bench-broker-client --port N [--host H] [--seconds N] [--drain N] "
                 "[--publishers N] [--size N] [--confirm-window N] [--prefetch N] "
                 "[--ack-every N]\n");
    return 2;
  }
  try {
    return Run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench-broker-client: %s\n", e.what());
    return 1;
  }
}
