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
        Workers(std::max(1u, Options.WorkerThreads)) {}
  // Members go in reverse order: the worker pool and the I/O context (whose
  // pending handlers still hold sessions) before the session registry that
  // the sessions' destructors update.

  std::uint16_t Start();
  void Stop();
  void Accept();
  // Asks every session to close once it is not answering a request.
  void CloseIdleSessions();

  void AddSession(TBeastSession* session, std::weak_ptr<TBeastSession> handle) {
    TLockGuard lock(SessionsLock);
    Sessions.emplace(session, std::move(handle));
  }
  void RemoveSession(TBeastSession* session) {
    TLockGuard lock(SessionsLock);
    Sessions.erase(session);
    SessionsGone.notify_all();
  }
  std::size_t SessionCount() {
    TLockGuard lock(SessionsLock);
    return Sessions.size();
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

  // Answers a connection beyond MaxConnections with 503 and closes it. The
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

  TBeastServerOptions Options;
  TBeastHandler Handler;

  // SessionsLock guards Sessions; SessionsGone is signalled when one ends.
  TMutex SessionsLock;
  std::condition_variable SessionsGone;
  std::map<TBeastSession*, std::weak_ptr<TBeastSession>> Sessions GUARDED_BY(SessionsLock);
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

class TBeastSession : public std::enable_shared_from_this<TBeastSession> {
 public:
  TBeastSession(tcp::socket socket, TBeastServer::TImpl& server)
      : FStream(std::move(socket)), FServer(server) {}
  ~TBeastSession() { FServer.RemoveSession(this); }

  void Begin() {
    FServer.AddSession(this, weak_from_this());
    net::dispatch(FStream.get_executor(), [self = shared_from_this()] { self->ReadHeader(); });
  }

  // Called on stop: an idle connection is closed now, a busy one after its
  // answer.
  void CloseWhenIdle() {
    net::post(FStream.get_executor(), [self = shared_from_this()] {
      if (!self->FBusy) {
        self->Close();
      }
    });
  }

 private:
  void ReadHeader() {
    if (FServer.Stopping.load()) {
      Close();
      return;
    }
    FParser.emplace();
    FParser->header_limit(FServer.Options.HeaderLimit);
    FParser->body_limit(FServer.Options.BodyLimit);
    FStream.expires_after(FServer.Options.IdleTimeout);
    http::async_read_header(
        FStream, FBuffer, *FParser,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) {
      RefuseOrClose(ec);
      return;
    }
    FBusy = true;
    // The body's bytes are counted before any is read (and before a
    // "100 Continue" asks the client to send it).
    FReservation = std::make_shared<TBodyReservation>(FServer);
    if (auto length = FParser->content_length(); length && !FReservation->Cover(*length, 1)) {
      Refuse(503, "Service Unavailable");
      return;
    }
    const auto& header = FParser->get();
    auto expect = header.find(http::field::expect);
    if (expect != header.end() &&
        SameTextAscii(std::string_view(expect->value().data(), expect->value().size()),
                      "100-continue")) {
      FContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      FStream.expires_after(FServer.Options.IdleTimeout);
      net::async_write(FStream, net::buffer(FContinue),
                       [self = shared_from_this()](beast::error_code write_ec, std::size_t) {
                         if (write_ec) {
                           self->Close();
                           return;
                         }
                         self->ReadBody();
                       });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    FStream.expires_after(FServer.Options.IdleTimeout);
    if (FParser->chunked()) {
      ReadChunkedBodyPart();
      return;
    }
    http::async_read(
        FStream, FBuffer, *FParser,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnBody(ec); });
  }

  // A chunked body has no length to count up front: it is read part by
  // part, and each part must fit the budget before the next is read.
  void ReadChunkedBodyPart() {
    http::async_read_some(
        FStream, FBuffer, *FParser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
          if (ec) {
            self->RefuseOrClose(ec);
            return;
          }
          if (!self->FReservation->Cover(self->FParser->get().body().size(), cChunkedBodyStep)) {
            self->Refuse(503, "Service Unavailable");
            return;
          }
          if (self->FParser->is_done()) {
            self->OnBody(ec);
            return;
          }
          self->ReadChunkedBodyPart();
        });
  }

  // A limit error gets its status; any other error (end of stream, time-out,
  // malformed request) just ends the connection.
  void RefuseOrClose(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      Refuse(431, "Request Header Fields Too Large");
    } else if (ec == http::error::body_limit) {
      Refuse(413, "Payload Too Large");
    } else if (ec == http::error::bad_content_length || ec == http::error::bad_target ||
               ec == http::error::bad_method || ec == http::error::bad_field ||
               ec == http::error::bad_value || ec == http::error::bad_version ||
               ec == http::error::bad_line_ending || ec == http::error::bad_transfer_encoding ||
               ec == http::error::bad_chunk) {
      Refuse(400, "Bad Request");
    } else {
      Close();
    }
  }

  void Refuse(int status, const char* reason) {
    FBusy = true;
    TBeastResponse response;
    response.Status = status;
    response.Reason = reason;
    response.KeepAlive = false;
    Write(std::move(response), false, 11);
  }

  void OnBody(beast::error_code ec) {
    if (ec) {
      RefuseOrClose(ec);
      return;
    }
    auto request = std::make_shared<TBeastRequest>();
    http::request<http::string_body> message = FParser->release();
    request->Method = std::string(message.method_string());
    request->Target = std::string(message.target());
    request->Version = message.version();
    for (const auto& field : message) {
      request->Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request->Body = std::move(message.body());
    request->KeepAlive = message.keep_alive();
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
    bool keep_alive = response.KeepAlive && !FServer.Stopping.load();
    message->keep_alive(keep_alive);
    message->content_length(response.Body.size());
    if (!head) {
      message->body() = std::move(response.Body);
    }
    FStream.expires_after(FServer.Options.IdleTimeout);
    http::async_write(
        FStream, *message,
        [self = shared_from_this(), message, keep_alive](beast::error_code ec, std::size_t) {
          self->FBusy = false;
          if (ec || !keep_alive) {
            self->Close();
            return;
          }
          self->ReadHeader();
        });
  }

  void Close() {
    beast::error_code ec;
    FStream.socket().shutdown(tcp::socket::shutdown_send, ec);
    FStream.socket().close(ec);
  }

  beast::tcp_stream FStream;
  TBeastServer::TImpl& FServer;
  beast::flat_buffer FBuffer;
  std::optional<http::request_parser<http::string_body>> FParser;
  // The current request's share of the body budget.
  std::shared_ptr<TBodyReservation> FReservation;
  std::string FContinue;
  bool FBusy = false;  // a request is being answered (touched on the strand only)
};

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
    } else if (SessionCount() >= Options.MaxConnections) {
      RefuseConnection(std::move(socket));
    } else {
      std::make_shared<TBeastSession>(std::move(socket), *this)->Begin();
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
    for (auto& [session, handle] : Sessions) {
      if (auto strong = handle.lock()) {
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
