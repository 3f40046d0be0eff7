// bench-bare-server: the HTTP server of qoro-server (TBeastServer) with a
// handler that answers 200 at once, without the Qoro library. The host
// benchmark drives it next to qoro-server to show what the library costs on
// top of the bare server.
//
// Usage: bench-bare-server [--port N] [--threads N]
// Listens on 127.0.0.1 (port 0: any free port), prints
// "bench-bare-server: listening on port N" and serves until SIGTERM/SIGINT.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "beast_server.h"

namespace {

bool ParseUnsigned(const char* text, unsigned long max, unsigned long& value) {
  char* end = nullptr;
  value = std::strtoul(text, &end, 10);
  return end != text && *end == '\0' && value <= max;
}

}  // namespace

int main(int argc, char** argv) {
  qoro::TBeastServerOptions options;
  options.Port = 0;
  // The same worker pool as qoro-server's default, so that only the handler
  // differs between the two servers.
  options.WorkerThreads = 16;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    unsigned long value = 0;
    if (i + 1 < argc && arg == "--port" && ParseUnsigned(argv[i + 1], 65535, value)) {
      options.Port = static_cast<std::uint16_t>(value);
      ++i;
    } else if (i + 1 < argc && arg == "--threads" && ParseUnsigned(argv[i + 1], 1024, value) &&
               value > 0) {
      options.WorkerThreads = static_cast<unsigned>(value);
      ++i;
    } else {
      std::fprintf(stderr, "usage: bench-bare-server [--port N] [--threads N]\n");
      return 2;
    }
  }

  // Block the stop signals in every thread; the main thread waits for them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  qoro::TBeastServer server(options,
                            [](const qoro::TBeastRequest&, qoro::TBeastResponse& response) {
                              // Headers only, like the library's answer to "?cls=test".
                              response.Status = 200;
                            });
  std::uint16_t port = 0;
  try {
    port = server.Start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench-bare-server: cannot listen: %s\n", e.what());
    return 1;
  }
  std::printf("bench-bare-server: listening on port %u\n", static_cast<unsigned>(port));
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  server.Stop();
  return 0;
}
