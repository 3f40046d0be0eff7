#include "beast_server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <map>
#include <optional>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "request_reader.h"
#include "runtime/mutex.h"

namespace qoro {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

bool SameTextAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Header values must not smuggle line breaks into the answer.
std::string WithoutLineBreaks(std::string_view text) {
  std::string out(text);
  out.erase(std::remove_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }),
            out.end());
  return out;
}

}  // namespace

std::string TBeastRequest::Header(std::string_view name) const {
  for (const auto& [field, value] : Headers) {
    if (SameTextAscii(field, name)) {
      return value;
    }
  }
  return "";
}

class TBeastSession;

// State shared by the listener and every session.
class TBeastServer::TImpl {
 public:
  TImpl(TBeastServerOptions options, TBeastHandler handler)
      : Options(std::move(options)),
        Handler(std::move(handler)),
        Acceptor(Io),
        Workers(std::max(1u, Options.WorkerThreads)) {
    Limits.HeaderLimit = Options.HeaderLimit;
    Limits.BodyLimit = Options.BodyLimit;
  }
  // Members go in reverse order: the worker pool and the I/O context (whose
  // pending handlers still hold sessions) before the session registry that
  // the sessions' destructors update.

  std::uint16_t Start();
  void Stop();
  void Accept();
  // Asks every session to close once it is not answering a request.
  void CloseIdleSessions();

  enum class TAdmission { Admit, ClientFull, TableFull };
  // Whether a new connection from `client` may open; when the table is
  // full, picks the session it replaces (`victim`, marked evicted).
  TAdmission Admit(const std::string& client, std::shared_ptr<TBeastSession>& victim);
  void AddSession(TBeastSession* session, std::weak_ptr<TBeastSession> handle,
                  const std::string& client) {
    TLockGuard lock(SessionsLock);
    Sessions.emplace(session, TSessionEntry{std::move(handle), client});
    ++ClientConnections[client];
  }
  void RemoveSession(TBeastSession* session) {
    TLockGuard lock(SessionsLock);
    auto it = Sessions.find(session);
    if (it != Sessions.end()) {
      auto count = ClientConnections.find(it->second.Client);
      if (count != ClientConnections.end() && --count->second == 0) {
        ClientConnections.erase(count);
      }
      Sessions.erase(it);
    }
    SessionsGone.notify_all();
  }

  // Counts `bytes` more of request bodies against the budget; false (and
  // nothing counted) when they do not fit.
  bool ReserveBodyBytes(std::uint64_t bytes) {
    std::uint64_t held = BufferedBodyBytes.load();
    do {
      if (bytes > Options.BodyBudget || held > Options.BodyBudget - bytes) {
        return false;
      }
    } while (!BufferedBodyBytes.compare_exchange_weak(held, held + bytes));
    return true;
  }
  void ReleaseBodyBytes(std::uint64_t bytes) { BufferedBodyBytes.fetch_sub(bytes); }

  // Answers a connection that cannot open with 503 and closes it. The
  // answer fits any fresh socket's send buffer, so the write cannot block.
  static void RefuseConnection(tcp::socket socket) {
    static const char kBusy[] =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    beast::error_code ec;
    socket.non_blocking(true, ec);
    socket.write_some(net::buffer(kBusy, sizeof kBusy - 1), ec);
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
  }

  struct TSessionEntry {
    std::weak_ptr<TBeastSession> Handle;
    std::string Client;
  };

  TBeastServerOptions Options;
  TRequestLimits Limits;
  TBeastHandler Handler;

  // SessionsLock guards Sessions and ClientConnections; SessionsGone is
  // signalled when a session ends.
  TMutex SessionsLock;
  std::condition_variable SessionsGone;
  std::map<TBeastSession*, TSessionEntry> Sessions GUARDED_BY(SessionsLock);
  std::map<std::string, std::size_t> ClientConnections GUARDED_BY(SessionsLock);
  std::atomic<bool> Stopping{false};
  // Bytes of request bodies held now (see TBeastServerOptions::BodyBudget).
  std::atomic<std::uint64_t> BufferedBodyBytes{0};

  net::io_context Io;
  // Keeps the I/O threads running while no socket operation is pending:
  // when every connection waits on its handler, the answers still have to
  // be written. Reset by Stop once every session has ended.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> IoWork;
  tcp::acceptor Acceptor;
  net::thread_pool Workers;
  std::vector<std::thread> IoThreads;

  // StopLock serialises Start and Stop, and guards Started and Stopped.
  TMutex StopLock;
  bool Started GUARDED_BY(StopLock) = false;
  bool Stopped GUARDED_BY(StopLock) = false;
};

// Bytes of one request body counted against the server's budget; given
// back when the reservation goes (after the request's handler returned, or
// with its connection).
class TBodyReservation {
 public:
  explicit TBodyReservation(TBeastServer::TImpl& server) : FServer(server) {}
  ~TBodyReservation() { FServer.ReleaseBodyBytes(FBytes); }
  TBodyReservation(const TBodyReservation&) = delete;
  TBodyReservation& operator=(const TBodyReservation&) = delete;

  // Grows the reservation to at least `bytes` (in steps of `step`); false
  // when the budget does not have them.
  bool Cover(std::uint64_t bytes, std::uint64_t step) {
    if (bytes <= FBytes) {
      return true;
    }
    std::uint64_t more = std::max(bytes - FBytes, step);
    if (!FServer.ReserveBodyBytes(more)) {
      return false;
    }
    FBytes += more;
    return true;
  }

 private:
  TBeastServer::TImpl& FServer;
  std::uint64_t FBytes = 0;
};

// A chunked body is counted as it arrives, one step at a time.
constexpr std::uint64_t cChunkedBodyStep = std::uint64_t{1} << 20;
// Bytes asked of the socket at once.
constexpr std::size_t cReadSize = 16 * 1024;
// After a refusal, what the client still sends is read and dropped for a
// while before the connection closes: closing with unread input would reset
// the connection and could destroy the answer before the client reads it.
constexpr std::chrono::seconds cDrainTime{2};
constexpr std::size_t cDrainLimit = 256 * 1024;
// A connection open for less than this is not dropped for a newcomer.
constexpr std::chrono::milliseconds cEvictionGrace{500};

class TBeastSession : public std::enable_shared_from_this<TBeastSession> {
 public:
  using TClock = std::chrono::steady_clock;

  TBeastSession(tcp::socket socket, TBeastServer::TImpl& server, std::string client)
      : FStream(std::move(socket)), FServer(server), FClient(std::move(client)) {}
  ~TBeastSession() { FServer.RemoveSession(this); }

  void Begin() {
    FServer.AddSession(this, weak_from_this(), FClient);
    FHeaderDeadline = TClock::now() + FServer.Options.HeadersTimeout;
    FHeaderClockRunning = true;
    net::dispatch(FStream.get_executor(), [self = shared_from_this()] { self->StartRequest(); });
  }

  // Called on stop: an idle connection is closed now, a busy one after its
  // answer.
  void CloseWhenIdle() {
    net::post(FStream.get_executor(), [self = shared_from_this()] {
      if (!self->FBusy.load()) {
        self->Close();
      }
    });
  }

  // Called when a new connection takes this one's place in a full table.
  void Evict() {
    FEvicted.store(true);
    net::post(FStream.get_executor(), [self = shared_from_this()] {
      if (!self->FAnswering.load()) {
        self->Close();
      }
    });
  }

  // Read by the acceptor to choose whom to evict.
  bool Answering() const { return FAnswering.load(); }
  bool Evicted() const { return FEvicted.load(); }
  std::uint64_t BytesReceived() const { return FBytesReceived.load(); }
  TClock::time_point Accepted() const { return FAccepted; }

 private:
  void StartRequest() {
    if (FServer.Stopping.load()) {
      Close();
      return;
    }
    FReader.emplace(FServer.Limits);
    FHeaderHandled = false;
    FReservation = std::make_shared<TBodyReservation>(FServer);
    if (FBuffer.size() > 0) {
      Advance();
      return;
    }
    ReadMore();
  }

  // The clock of a later request's header starts with its first byte.
  void StartHeaderClock() {
    if (!FHeaderClockRunning) {
      FHeaderDeadline = TClock::now() + FServer.Options.HeadersTimeout;
      FHeaderClockRunning = true;
    }
  }

  void ReadMore() {
    if (FReader->State() == TRequestReader::TState::Header && FHeaderClockRunning) {
      FStream.expires_at(FHeaderDeadline);
    } else {
      FStream.expires_after(FServer.Options.IdleTimeout);
    }
    FStream.async_read_some(FBuffer.prepare(cReadSize),
                            [self = shared_from_this()](beast::error_code ec, std::size_t bytes) {
                              // A read that completed just before the
                              // connection was closed (stop, eviction) is
                              // dropped: a request must not run when its
                              // answer cannot be written.
                              if (ec || self->FClosed) {
                                self->Close();
                                return;
                              }
                              self->FBuffer.commit(bytes);
                              self->FBytesReceived.fetch_add(bytes);
                              self->Advance();
                            });
  }

  // Hands what is buffered to the reader and acts on its state.
  void Advance() {
    for (;;) {
      if (FReader->State() == TRequestReader::TState::Header) {
        StartHeaderClock();
      }
      const auto data = FBuffer.data();
      FBuffer.consume(
          FReader->Read(std::string_view(static_cast<const char*>(data.data()), data.size())));
      switch (FReader->State()) {
        case TRequestReader::TState::Failed:
          Refuse(FReader->FailureStatus(), FReader->FailureReason());
          return;
        case TRequestReader::TState::Header:
          ReadMore();
          return;
        case TRequestReader::TState::Body:
        case TRequestReader::TState::Complete:
          break;
      }
      if (!FHeaderHandled) {
        FHeaderHandled = true;
        FHeaderClockRunning = false;
        if (!OnHeader()) {
          return;
        }
        if (FReader->State() == TRequestReader::TState::Body && FBuffer.size() > 0) {
          continue;  // the body's first bytes came with the header
        }
      }
      if (FReader->Chunked() &&
          !FReservation->Cover(FReader->Request().Body.size(), cChunkedBodyStep)) {
        Refuse(503, "Service Unavailable");
        return;
      }
      if (FReader->State() == TRequestReader::TState::Complete) {
        Dispatch();
      } else {
        ReadMore();
      }
      return;
    }
  }

  // The header is read: counts the declared body and answers
  // "100-continue". False when the session has moved on (refused, or
  // writing the interim answer).
  bool OnHeader() {
    FBusy.store(true);
    // The body's bytes are counted before any is read (and before a
    // "100 Continue" asks the client to send it).
    if (auto length = FReader->ContentLength(); length && !FReservation->Cover(*length, 1)) {
      Refuse(503, "Service Unavailable");
      return false;
    }
    if (FReader->ExpectsContinue() && FReader->State() == TRequestReader::TState::Body &&
        FBuffer.size() == 0) {
      FContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      FStream.expires_after(FServer.Options.IdleTimeout);
      net::async_write(FStream, net::buffer(FContinue),
                       [self = shared_from_this()](beast::error_code write_ec, std::size_t) {
                         if (write_ec) {
                           self->Close();
                           return;
                         }
                         self->ReadMore();
                       });
      return false;
    }
    return true;
  }

  void Refuse(int status, const char* reason) {
    FBusy.store(true);
    FAnswering.store(true);
    FRefused = true;
    TBeastResponse response;
    response.Status = status;
    response.Reason = reason;
    response.KeepAlive = false;
    Write(std::move(response), false, 11);
  }

  void Dispatch() {
    FAnswering.store(true);
    auto request = std::make_shared<TBeastRequest>(FReader->TakeRequest());
    beast::error_code endpoint_ec;
    auto remote = FStream.socket().remote_endpoint(endpoint_ec);
    if (!endpoint_ec) {
      request->RemoteAddress = remote.address().to_string();
      request->RemotePort = remote.port();
    }
    auto local = FStream.socket().local_endpoint(endpoint_ec);
    if (!endpoint_ec) {
      request->LocalAddress = local.address().to_string();
      request->LocalPort = local.port();
    }
    const bool head = request->Method == "HEAD";
    const bool keep_alive_requested = request->KeepAlive;
    const unsigned version = request->Version;
    // The body stays counted until the handler is done with it.
    std::shared_ptr<TBodyReservation> reservation = std::move(FReservation);
    FReader.reset();
    net::post(FServer.Workers, [self = shared_from_this(), request, reservation, head,
                                keep_alive_requested, version]() mutable {
      TBeastResponse response;
      try {
        self->FServer.Handler(*request, response);
      } catch (...) {
        response = TBeastResponse();
        response.Status = 500;
        response.KeepAlive = false;
      }
      request.reset();
      reservation.reset();
      bool keep_alive = keep_alive_requested && response.KeepAlive;
      response.KeepAlive = keep_alive;
      net::post(self->FStream.get_executor(),
                [self, response = std::move(response), head, version]() mutable {
                  self->Write(std::move(response), head, version);
                });
    });
  }

  void Write(TBeastResponse response, bool head, unsigned version) {
    auto message = std::make_shared<http::response<http::string_body>>();
    message->version(version);
    message->result(static_cast<unsigned>(response.Status));
    if (!response.Reason.empty()) {
      message->reason(WithoutLineBreaks(response.Reason));
    }
    for (const auto& [name, value] : response.Headers) {
      if (name.empty() || SameTextAscii(name, "Content-Length") ||
          SameTextAscii(name, "Transfer-Encoding") || SameTextAscii(name, "Connection")) {
        continue;
      }
      message->insert(WithoutLineBreaks(name), WithoutLineBreaks(value));
    }
    bool keep_alive = response.KeepAlive && !FServer.Stopping.load() && !FEvicted.load();
    message->keep_alive(keep_alive);
    message->content_length(response.Body.size());
    if (!head) {
      message->body() = std::move(response.Body);
    }
    FStream.expires_after(FServer.Options.IdleTimeout);
    http::async_write(
        FStream, *message,
        [self = shared_from_this(), message, keep_alive](beast::error_code ec, std::size_t) {
          if (ec) {
            self->Close();
            return;
          }
          if (!keep_alive) {
            self->CloseAfterDrain();
            return;
          }
          self->FBusy.store(false);
          self->FAnswering.store(false);
          self->StartRequest();
        });
  }

  // Ends the connection after an answer that closes it: sends the end of
  // the stream, then reads and drops what still comes, a bounded while.
  void CloseAfterDrain() {
    beast::error_code ec;
    FStream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (FServer.Stopping.load() || (!FRefused && FBuffer.size() == 0)) {
      Close();
      return;
    }
    FBuffer.clear();
    FStream.expires_after(cDrainTime);
    Drain();
  }

  void Drain() {
    FStream.async_read_some(FBuffer.prepare(cReadSize),
                            [self = shared_from_this()](beast::error_code ec, std::size_t bytes) {
                              self->FDrained += bytes;
                              self->FBuffer.clear();
                              if (ec || self->FDrained > cDrainLimit) {
                                self->Close();
                                return;
                              }
                              self->Drain();
                            });
  }

  void Close() {
    FClosed = true;
    beast::error_code ec;
    FStream.socket().shutdown(tcp::socket::shutdown_send, ec);
    FStream.socket().close(ec);
  }

  beast::tcp_stream FStream;
  TBeastServer::TImpl& FServer;
  const std::string FClient;
  const TClock::time_point FAccepted = TClock::now();
  beast::flat_buffer FBuffer;
  std::optional<TRequestReader> FReader;
  // The current request's share of the body budget.
  std::shared_ptr<TBodyReservation> FReservation;
  std::string FContinue;
  // When the current request's header block must be complete; not running
  // while a kept-alive connection waits for the next request.
  TClock::time_point FHeaderDeadline;
  bool FHeaderClockRunning = false;
  bool FHeaderHandled = false;
  bool FRefused = false;
  bool FClosed = false;
  std::size_t FDrained = 0;
  // Touched on the strand; read by the acceptor when it picks whom to evict.
  std::atomic<bool> FBusy{false};       // a request's header is read: stop waits for it
  std::atomic<bool> FAnswering{false};  // a request is being handled or answered
  std::atomic<bool> FEvicted{false};
  std::atomic<std::uint64_t> FBytesReceived{0};
};

TBeastServer::TImpl::TAdmission TBeastServer::TImpl::Admit(const std::string& client,
                                                           std::shared_ptr<TBeastSession>& victim) {
  // The sessions looked at are held until the lock is released: the last
  // hold on one may end it, and its destructor takes the lock.
  std::vector<std::shared_ptr<TBeastSession>> held;
  std::shared_ptr<TBeastSession> least;
  std::size_t live = 0;
  {
    TLockGuard lock(SessionsLock);
    auto count = ClientConnections.find(client);
    if (count != ClientConnections.end() && count->second >= Options.MaxConnectionsPerClient) {
      return TAdmission::ClientFull;
    }
    if (Sessions.size() < Options.MaxConnections) {
      return TAdmission::Admit;
    }
    held.reserve(Sessions.size());
    for (auto& [session, entry] : Sessions) {
      if (auto strong = entry.Handle.lock()) {
        held.push_back(std::move(strong));
      }
    }
  }
  // Sessions already evicted are on their way out and do not count; one
  // that has just opened has not had the time to send anything yet.
  const auto settled = TBeastSession::TClock::now() - cEvictionGrace;
  for (const std::shared_ptr<TBeastSession>& session : held) {
    if (session->Evicted()) {
      continue;
    }
    ++live;
    if (session->Answering() || session->Accepted() > settled) {
      continue;
    }
    if (!least || session->BytesReceived() < least->BytesReceived() ||
        (session->BytesReceived() == least->BytesReceived() &&
         session->Accepted() < least->Accepted())) {
      least = session;
    }
  }
  if (live < Options.MaxConnections) {
    return TAdmission::Admit;
  }
  if (!least) {
    return TAdmission::TableFull;
  }
  victim = std::move(least);
  return TAdmission::Admit;
}

std::uint16_t TBeastServer::TImpl::Start() {
  TLockGuard lock(StopLock);
  if (Started) {
    return Acceptor.local_endpoint().port();
  }
  tcp::endpoint endpoint(net::ip::make_address(Options.ListenAddress), Options.Port);
  Acceptor.open(endpoint.protocol());
  Acceptor.set_option(net::socket_base::reuse_address(true));
  Acceptor.bind(endpoint);
  Acceptor.listen(net::socket_base::max_listen_connections);
  Started = true;
  IoWork.emplace(Io.get_executor());
  Accept();
  for (unsigned i = 0; i < std::max(1u, Options.IoThreads); ++i) {
    IoThreads.emplace_back([this] { Io.run(); });
  }
  return Acceptor.local_endpoint().port();
}

void TBeastServer::TImpl::Accept() {
  Acceptor.async_accept(net::make_strand(Io), [this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == net::error::operation_aborted || !Acceptor.is_open()) {
        return;
      }
    } else if (Stopping.load()) {
      // Closed with the socket.
    } else {
      beast::error_code endpoint_ec;
      const std::string client = socket.remote_endpoint(endpoint_ec).address().to_string();
      std::shared_ptr<TBeastSession> victim;
      if (endpoint_ec || Admit(client, victim) != TAdmission::Admit) {
        RefuseConnection(std::move(socket));
      } else {
        if (victim) {
          victim->Evict();
        }
        std::make_shared<TBeastSession>(std::move(socket), *this, client)->Begin();
      }
    }
    if (!Stopping.load()) {
      Accept();
    }
  });
}

void TBeastServer::TImpl::Stop() {
  TLockGuard lock(StopLock);
  if (!Started || Stopped) {
    Stopped = true;
    return;
  }
  Stopped = true;
  // From here no new request is read: the acceptor closes, idle connections
  // close, and a connection closes after the answer it is working on.
  Stopping.store(true);
  net::post(Acceptor.get_executor(), [this] {
    beast::error_code ec;
    Acceptor.close(ec);
  });
  CloseIdleSessions();
  // Requests already read run to their end and their answers are written;
  // the I/O threads keep running for that (IoWork).
  bool all_ended;
  {
    TUniqueLock sessions_lock(SessionsLock);
    const auto deadline = std::chrono::steady_clock::now() + Options.ShutdownGrace;
    while (!Sessions.empty()) {
      if (!sessions_lock.WaitUntil(SessionsGone, deadline))
        break;
    }
    all_ended = Sessions.empty();
  }
  IoWork.reset();
  if (!all_ended) {
    // Past the grace: whatever is still open is cut off.
    Io.stop();
  }
  for (std::thread& thread : IoThreads) {
    thread.join();
  }
  IoThreads.clear();
  Workers.join();
}

void TBeastServer::TImpl::CloseIdleSessions() {
  std::vector<std::shared_ptr<TBeastSession>> live;
  {
    TLockGuard sessions_lock(SessionsLock);
    for (auto& [session, entry] : Sessions) {
      if (auto strong = entry.Handle.lock()) {
        live.push_back(std::move(strong));
      }
    }
  }
  for (auto& session : live) {
    session->CloseWhenIdle();
  }
}

TBeastServer::TBeastServer(TBeastServerOptions options, TBeastHandler handler)
    : FImpl(std::make_unique<TImpl>(std::move(options), std::move(handler))) {}

TBeastServer::~TBeastServer() {
  Stop();
}

std::uint16_t TBeastServer::Start() {
  return FImpl->Start();
}

void TBeastServer::Stop() {
  FImpl->Stop();
}

}  // namespace qoro
