#include "runtime/debug_out.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "runtime/strings.h"

namespace qoro {

std::string DebugMonitorSocketPath() {
  return "/tmp/TarnelIPCMessageWindow" + std::to_string(static_cast<long>(::getppid()));
}

bool IsOwnSocket(const std::string& path) {
  // lstat: a symbolic link is not followed, so it is never taken for the
  // socket. /tmp is sticky, so a socket owned by us cannot be replaced by
  // another user between this check and the send.
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == ::geteuid();
}

void DebugOut(const std::string& text) {
  if (SameText(text, "_PauseDebugger")) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    return;
  }
  SendIPCMessage(cIPCMessageDebugText, text);
}

void SendIPCMessage(std::uint32_t /*data_id*/, const std::string& text) {
  const std::string path = DebugMonitorSocketPath();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path)
    return;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (!IsOwnSocket(path))
    return;  // no monitor of ours: nothing to do
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return;
  // The NUL travels with the text, as the monitor reads C strings.
  ::sendto(fd, text.c_str(), text.size() + 1, MSG_DONTWAIT | MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::close(fd);
}

std::string LimitDebugRecord(const std::string& record) {
  if (record.size() <= cMaxDebugRecordLength)
    return record;
  return record.substr(0, cMaxDebugRecordLength) + cDebugRecordTooLarge;
}

}  // namespace qoro
