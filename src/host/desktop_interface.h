// The desktop interface of a stand-alone Plexa in rmMaster mode: it opens
// the application in the desktop's browser once the web server answers.
//
// This platform has no system tray, message boxes, named events or
// Windows services: InstallSystemTrayIcon logs that the tray icon (and its
// menu: log viewers, About, service installation, restart, shut-down) is
// unavailable and returns at once. The browser is opened with xdg-open,
// the desktop's "open with the default program" command; without it the
// launch is skipped with a warning that names the URL.
//
// Ownership: the Plexa owns the one desktop interface (GetDesktopInterface).
// The interface owns its browser thread and the xdg-open process it started;
// destroying it stops waiting, ends that process and joins the thread.
//
// Thread safety: LaunchBrowser and the destructor run on the start-up
// thread; the browser thread touches only this object's guarded members.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "runtime/mutex.h"

namespace qoro {

// What the browser launch needs of the Plexa.
struct TBrowserLaunch {
  std::vector<std::string> CommandLine;  // the host's arguments
  std::string CacheFolder;               // where DetectDefBrowser.htm goes
  std::int32_t HttpPort = 80;
  // How long to wait for the web server to accept connections before the
  // browser is opened all the same.
  std::chrono::milliseconds ReadyTimeout{std::chrono::seconds(120)};
  // The opener; found on PATH when empty.
  std::string Opener;
};

class TDesktopInterface {
 public:
  TDesktopInterface() = default;
  ~TDesktopInterface();
  TDesktopInterface(const TDesktopInterface&) = delete;
  TDesktopInterface& operator=(const TDesktopInterface&) = delete;

  // "http://127.0.0.1" + (":" + port unless 80) + "/".
  static std::string BrowserURL(std::int32_t http_port);
  // Whether the host's arguments hold "-nb" (compared in lower case).
  static bool NoBrowserRequested(const std::vector<std::string>& command_line);
  // xdg-open's full path on PATH, or "" when there is none.
  static std::string FindOpener();

  // Opens the application: nothing when "-nb" was given; otherwise makes
  // sure an empty DetectDefBrowser.htm exists in the cache folder and, on a
  // thread of its own, waits until 127.0.0.1 accepts on the HTTP port (at
  // most ReadyTimeout), then runs the opener with BrowserURL and waits for it
  // to end. Returns at once. A second call while a launch runs does nothing.
  void LaunchBrowser(const TBrowserLaunch& launch);
  // Logs that the tray icon is unavailable here; returns at once.
  void InstallSystemTrayIcon(const std::string& module_file_name);

  // The opener process while it runs, else 0.
  pid_t BwrExeHandle() const;
  // Waits until the browser thread has ended (tests).
  void WaitForBrowserThread();

 private:
  void RunBrowser(TBrowserLaunch launch);
  bool WaitUntilReady(const TBrowserLaunch& launch);

  std::atomic<bool> FStopping{false};
  // FLock guards FBwrExeHandle.
  mutable TMutex FLock;
  pid_t FBwrExeHandle GUARDED_BY(FLock) = 0;
  std::thread FBrowserThread;
};

}  // namespace qoro
