// A small HTTP/1.1 server on Boost.Beast that hands each complete request to
// a blocking handler on a bounded pool of worker threads.
//
// Connections are read and written asynchronously by a few I/O threads; a
// request is read whole (headers, then body) by a TRequestReader
// (request_reader.h) before the handler sees it, so limits and framing rules
// are enforced first: a request the reader refuses is answered with its
// status (400, 413, 414, 431, 501) and the connection is closed, after a
// short drain of what the client still sends, so that the answer is not lost
// to a reset.
//
// Time is bounded too. A request's header block must arrive within
// HeadersTimeout, counted from the connection's accept for its first request
// and from the first byte for later ones; a connection idle between
// requests, or silent for IdleTimeout while sending a body or reading an
// answer, is closed.
//
// Memory held for clients is bounded across connections. At most
// MaxConnections connections are open and at most MaxConnectionsPerClient
// from one client address; one beyond the per-client cap is answered 503 and
// closed at once. When the table is full, a new connection takes the place
// of the open connection that has sent the fewest bytes (the oldest among
// equals), is not answering a request and has been open for half a
// second at least (a newcomer has the time to send its request); when there is none,
// the new one is answered 503. Request bodies held by the server
// (being read, waiting for a worker, being handled) share BodyBudget bytes:
// a body is counted from its Content-Length before any of it is read (a
// chunked body as it arrives, by the MiB), and one that would pass the
// budget is answered 503 and its connection closed. Its bytes count until
// the handler of its request has returned. Keep-alive follows HTTP/1.1
// rules and the handler's wish. "Expect: 100-continue" is answered before
// the body is read.
//
// qoro-server runs the Qoro library behind it; a benchmark can run it with a
// handler of its own to measure the bare server.
//
// Thread safety: Start, Stop and Wait may be called from any thread. The
// handler runs on the worker threads, concurrently for different
// connections, never twice at once for one connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qoro {

struct TBeastServerOptions {
  // Address to listen on (IPv4 or IPv6 text).
  std::string ListenAddress = "127.0.0.1";
  // 0 picks a free port (see TBeastServer::Start).
  std::uint16_t Port = 8080;
  // Threads that run handlers (the blocking request work).
  unsigned WorkerThreads = 16;
  // Threads that run the asynchronous socket work.
  unsigned IoThreads = 2;
  std::uint64_t BodyLimit = std::uint64_t{64} << 20;
  std::uint32_t HeaderLimit = std::uint32_t{64} << 10;
  // Open connections at most, and from one client address at most.
  std::size_t MaxConnections = 1000;
  std::size_t MaxConnectionsPerClient = 256;
  // Bytes of request bodies held at once, across all connections.
  std::uint64_t BodyBudget = std::uint64_t{256} << 20;
  std::chrono::seconds IdleTimeout{60};
  // Time to receive a request's header block.
  std::chrono::seconds HeadersTimeout{20};
  // How long Stop waits for requests in flight before closing everything.
  std::chrono::seconds ShutdownGrace{30};
};

// One request, read whole.
struct TBeastRequest {
  std::string Method;
  std::string Target;     // path and query as sent
  unsigned Version = 11;  // 10 or 11
  // Header fields in arrival order, names as sent.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  bool KeepAlive = true;
  std::string RemoteAddress;
  std::uint16_t RemotePort = 0;
  std::string LocalAddress;
  std::uint16_t LocalPort = 0;

  // The first header of that name (without case); empty when absent.
  std::string Header(std::string_view name) const;
};

// The answer the handler fills in. Content-Length is always computed from
// Body (Content-Length, Transfer-Encoding and Connection headers set by the
// handler are ignored); a HEAD answer carries the length but no body.
struct TBeastResponse {
  int Status = 200;
  std::string Reason;  // empty: the standard text of Status
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  // False closes the connection after this answer.
  bool KeepAlive = true;
};

using TBeastHandler = std::function<void(const TBeastRequest& request, TBeastResponse& response)>;

class TBeastServer {
 public:
  // `handler` must be callable from several threads at once. A handler that
  // raises yields a 500 answer.
  TBeastServer(TBeastServerOptions options, TBeastHandler handler);
  // Stops and waits.
  ~TBeastServer();
  TBeastServer(const TBeastServer&) = delete;
  TBeastServer& operator=(const TBeastServer&) = delete;

  // Binds, listens and starts the threads. Returns the port listened on.
  // Raises std::system_error when the address cannot be bound.
  std::uint16_t Start();
  // Stops accepting and reading: idle connections close at once, and a
  // request already read runs to its end and its answer is written before
  // its connection closes. Returns as soon as the last connection has
  // closed; connections still open after ShutdownGrace are cut off. Then
  // stops the threads. Idempotent.
  void Stop();

  class TImpl;

 private:
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace qoro
