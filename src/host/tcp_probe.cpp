#include "host/tcp_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qoro {

namespace {

// Opens a TCP socket, runs `use` with it and the address, and closes it;
// false when no socket can be made.
template <class F>
bool WithTcpSocket(std::uint32_t address, std::int32_t port, F use) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(address);
  bool result = use(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::close(fd);
  return result;
}

}  // namespace

bool CanBindTcp(std::uint32_t address, std::int32_t port) {
  return WithTcpSocket(address, port, [](int fd, sockaddr* addr, socklen_t size) {
    return ::bind(fd, addr, size) == 0;
  });
}

bool AcceptsTcp(std::uint32_t address, std::int32_t port) {
  return WithTcpSocket(address, port, [](int fd, sockaddr* addr, socklen_t size) {
    return ::connect(fd, addr, size) == 0;
  });
}

}  // namespace qoro
