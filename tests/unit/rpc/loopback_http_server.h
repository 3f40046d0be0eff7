// A small HTTP/1.1 server on a loopback port for the outbound-client tests.
// It records every request it receives and answers each with what the
// test's handler returns; every answer closes its connection, so no test
// depends on connection reuse.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zlib.h>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qoro::test {

struct TRecordedRequest {
  std::string Method;
  std::string Target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;

  // The value of the first header named `name` (exact case as sent is not
  // required), and whether it was present.
  bool Header(const std::string& name, std::string& value) const {
    for (const auto& [n, v] : Headers) {
      if (strcasecmp(n.c_str(), name.c_str()) == 0) {
        value = v;
        return true;
      }
    }
    return false;
  }
};

struct TCannedResponse {
  int Status = 200;
  std::string Reason = "OK";
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  // False: no Content-Length; the end of the connection ends the body.
  bool SendLength = true;
};

class TLoopbackHttpServer {
 public:
  using THandler = std::function<TCannedResponse(const TRecordedRequest&)>;

  explicit TLoopbackHttpServer(THandler handler) : FHandler(std::move(handler)) {
    FListen = socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    bind(FListen, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(FListen, reinterpret_cast<sockaddr*>(&address), &length);
    FPort = ntohs(address.sin_port);
    listen(FListen, 16);
    FThread = std::thread([this] { AcceptLoop(); });
  }

  ~TLoopbackHttpServer() {
    FStopping = true;
    shutdown(FListen, SHUT_RDWR);
    close(FListen);
    FThread.join();
  }

  TLoopbackHttpServer(const TLoopbackHttpServer&) = delete;
  TLoopbackHttpServer& operator=(const TLoopbackHttpServer&) = delete;

  std::uint16_t Port() const { return FPort; }
  std::string Url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(FPort) + path;
  }

  std::vector<TRecordedRequest> Requests() const {
    std::lock_guard<std::mutex> lock(FRequestsLock);
    return FRequests;
  }

 private:
  void AcceptLoop() {
    while (!FStopping) {
      const int connection = accept(FListen, nullptr, nullptr);
      if (connection < 0) {
        if (FStopping)
          return;
        continue;
      }
      Serve(connection);
      close(connection);
    }
  }

  void Serve(int connection) {
    std::string data;
    char buffer[8192];
    size_t header_end = std::string::npos;
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = recv(connection, buffer, sizeof(buffer), 0);
      if (n <= 0)
        return;
      data.append(buffer, static_cast<size_t>(n));
    }
    TRecordedRequest request;
    const std::string head = data.substr(0, header_end);
    size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const size_t first = request_line.find(' ');
    const size_t second = request_line.find(' ', first + 1);
    request.Method = request_line.substr(0, first);
    request.Target = request_line.substr(first + 1, second - first - 1);
    size_t content_length = 0;
    while (line_end != std::string::npos) {
      const size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string line =
          head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const size_t colon = line.find(':');
      if (colon == std::string::npos)
        continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ')
        value.erase(0, 1);
      request.Headers.emplace_back(line.substr(0, colon), value);
      if (strcasecmp(line.substr(0, colon).c_str(), "Content-Length") == 0) {
        content_length = std::stoul(value);
      }
    }
    std::string body = data.substr(header_end + 4);
    while (body.size() < content_length) {
      const ssize_t n = recv(connection, buffer, sizeof(buffer), 0);
      if (n <= 0)
        break;
      body.append(buffer, static_cast<size_t>(n));
    }
    request.Body = body;
    {
      std::lock_guard<std::mutex> lock(FRequestsLock);
      FRequests.push_back(request);
    }
    const TCannedResponse response = FHandler(request);
    std::string text =
        "HTTP/1.1 " + std::to_string(response.Status) + " " + response.Reason + "\r\n";
    for (const auto& [name, value] : response.Headers)
      text += name + ": " + value + "\r\n";
    if (response.SendLength)
      text += "Content-Length: " + std::to_string(response.Body.size()) + "\r\n";
    text += "Connection: close\r\n\r\n";
    text += response.Body;
    size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t n = send(connection, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0)
        break;
      sent += static_cast<size_t>(n);
    }
  }

  THandler FHandler;
  int FListen = -1;
  std::uint16_t FPort = 0;
  std::atomic<bool> FStopping{false};
  std::thread FThread;
  mutable std::mutex FRequestsLock;  // guards FRequests
  std::vector<TRecordedRequest> FRequests;
};

// A port on the loopback interface that nothing listens on.
inline std::uint16_t ClosedLoopbackPort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  close(s);
  return ntohs(address.sin_port);
}

// A loopback port that accepts connections (the kernel completes them) but
// never reads or answers: a peer that hangs.
class TSilentLoopbackPort {
 public:
  TSilentLoopbackPort() {
    FSocket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &length);
    FPort = ntohs(address.sin_port);
    listen(FSocket, 16);
  }
  ~TSilentLoopbackPort() { close(FSocket); }
  TSilentLoopbackPort(const TSilentLoopbackPort&) = delete;
  TSilentLoopbackPort& operator=(const TSilentLoopbackPort&) = delete;

  std::string Url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(FPort) + path;
  }

 private:
  int FSocket = -1;
  std::uint16_t FPort = 0;
};

// Compresses `text` with zlib: window_bits 16 + 15 makes gzip, -15 raw
// deflate, 15 a zlib stream.
inline std::string CompressText(const std::string& text, int window_bits) {
  z_stream stream{};
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, text.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

}  // namespace qoro::test
