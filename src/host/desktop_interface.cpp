/*
 * Opens the application in the desktop's browser once its HTTP port answers. LaunchBrowser checks
 * the preconditions and starts one thread, which waits for the port, spawns the opener and stays
 * until that process exits. FStopping ends the wait early, and FLock ties the spawn to the stored
 * process id so the destructor can end and join everything.
 */
#include "host/desktop_interface.h"

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "host/tcp_probe.h"
#include "runtime/logger.h"
#include "runtime/paths.h"
#include "runtime/strings.h"

extern char** environ;

namespace qoro {

TDesktopInterface::~TDesktopInterface() {
  // The flag is set before the lock is taken: either the thread has stored a child to signal, or
  // it sees the flag under the lock and spawns none. Otherwise the join could wait for a running
  // opener.
  FStopping.store(true);
  {
    TLockGuard lock(FLock);
    if (FBwrExeHandle > 0) {
      ::kill(FBwrExeHandle, SIGTERM);
    }
  }
  WaitForBrowserThread();
}

std::string TDesktopInterface::BrowserURL(std::int32_t http_port) {
  // Port 80 is the HTTP default and is left out; 8080 adds ":8080" before the final slash.
  return "http://127.0.0.1" + (http_port == 80 ? std::string() : ":" + std::to_string(http_port)) +
         "/";
}

bool TDesktopInterface::NoBrowserRequested(const std::vector<std::string>& command_line) {
  for (const std::string& arg : command_line) {
    if (LowerCase(arg) == "-nb") {
      return true;
    }
  }
  return false;
}

std::string TDesktopInterface::FindOpener() {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= folders.size()) {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos) {
      end = folders.size();
    }
    std::string candidate =
        IncludeTrailingPathDelimiter(folders.substr(start, end - start)) + "xdg-open";
    // An empty PATH element is skipped, so the current folder is not searched.
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return "";
}

void TDesktopInterface::LaunchBrowser(const TBrowserLaunch& launch) {
  // A finished thread remains joinable until it is joined, so a second launch is ignored until
  // WaitForBrowserThread has run. Assigning over a joinable std::thread would terminate the
  // process.
  if (NoBrowserRequested(launch.CommandLine) || FBrowserThread.joinable()) {
    return;
  }
  TBrowserLaunch own = launch;
  if (own.Opener.empty()) {
    own.Opener = FindOpener();
  }
  if (own.Opener.empty()) {
    Logger().Warn(
        "No browser can be opened on this machine (xdg-open is missing); the "
        "application is at " +
        BrowserURL(launch.HttpPort));
    return;
  }
  std::string detect = IncludeTrailingPathDelimiter(launch.CacheFolder) + "DetectDefBrowser.htm";
  if (!FileExists(detect)) {
    FILE* file = std::fopen(detect.c_str(), "w");
    if (file != nullptr) {
      std::fclose(file);
    }
  }
  FBrowserThread = std::thread([this, own] { RunBrowser(own); });
}

bool TDesktopInterface::WaitUntilReady(const TBrowserLaunch& launch) {
  auto deadline = std::chrono::steady_clock::now() + launch.ReadyTimeout;
  while (!FStopping.load()) {
    // A timeout also returns true, so the browser is opened even if the port never answered; only
    // stopping gives false.
    if (AcceptsTcp(INADDR_LOOPBACK, launch.HttpPort) ||
        std::chrono::steady_clock::now() >= deadline) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void TDesktopInterface::RunBrowser(TBrowserLaunch launch) {
  if (!WaitUntilReady(launch)) {
    return;
  }
  std::string url = BrowserURL(launch.HttpPort);
  // posix_spawn needs writable, null-terminated arguments, which point into strings that outlive
  // the call.
  char* argv[] = {launch.Opener.data(), url.data(), nullptr};
  pid_t pid = 0;
  {
    TLockGuard lock(FLock);
    if (FStopping.load()) {
      return;
    }
    int error = ::posix_spawn(&pid, launch.Opener.c_str(), nullptr, nullptr, argv, environ);
    if (error != 0) {
      Logger().Warn("Cannot start " + launch.Opener + " for " + url);
      return;
    }
    FBwrExeHandle = pid;
  }
  int status = 0;
  // A signal can interrupt the wait, so it is repeated until the child is reaped.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  TLockGuard lock(FLock);
  // Zero means no child, so the destructor sends no signal.
  FBwrExeHandle = 0;
}

void TDesktopInterface::InstallSystemTrayIcon(const std::string& module_file_name) {
  Logger().Warn("The system tray icon and its menu are not available on this platform; " +
                module_file_name + " goes on without them");
}

pid_t TDesktopInterface::BwrExeHandle() const {
  TLockGuard lock(FLock);
  return FBwrExeHandle;
}

void TDesktopInterface::WaitForBrowserThread() {
  if (FBrowserThread.joinable()) {
    FBrowserThread.join();
  }
}

}  // namespace qoro
