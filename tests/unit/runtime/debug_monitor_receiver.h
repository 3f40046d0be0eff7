// Test helper: plays the debug monitor of a child process. It binds the
// datagram socket that a child of this process sends to, runs `body` in a
// forked child, and collects what arrived.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace qoro::testing {

class TDebugMonitorReceiver {
 public:
  TDebugMonitorReceiver() {
    FPath = "/tmp/TarnelIPCMessageWindow" + std::to_string(::getpid());
    ::unlink(FPath.c_str());
    FSocket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, FPath.c_str(), sizeof address.sun_path - 1);
    FBound = ::bind(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~TDebugMonitorReceiver() {
    ::close(FSocket);
    ::unlink(FPath.c_str());
  }
  TDebugMonitorReceiver(const TDebugMonitorReceiver&) = delete;
  TDebugMonitorReceiver& operator=(const TDebugMonitorReceiver&) = delete;

  bool Bound() const { return FBound; }

  // Every datagram received within `wait_ms` after the last one.
  std::vector<std::string> Receive(int wait_ms = 2000) {
    std::vector<std::string> datagrams;
    std::vector<char> buf(1 << 17);
    pollfd p{FSocket, POLLIN, 0};
    while (::poll(&p, 1, wait_ms) > 0) {
      const ssize_t n = ::recv(FSocket, buf.data(), buf.size(), 0);
      if (n < 0)
        break;
      datagrams.emplace_back(buf.data(), static_cast<std::size_t>(n));
      wait_ms = 200;
    }
    return datagrams;
  }

 private:
  std::string FPath;
  int FSocket = -1;
  bool FBound = false;
};

// Runs `body` in a child process (whose parent is this process) and returns
// its exit status, or -1 when it did not exit normally.
inline int RunInChild(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qoro::testing
