// Command-line options of qoro-server.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qoro {

struct TServerCommandLine {
  std::string ListenAddress = "127.0.0.1";
  std::uint16_t Port = 8080;
  std::string LibraryPath;    // empty: Qoro.so next to the program
  std::string RootDirectory;  // empty: QORO_ROOT_DIRECTORY as it is
  unsigned Threads = 16;
  unsigned IdleTimeoutSeconds = 60;
  unsigned HeadersTimeoutSeconds = 20;
  unsigned MaxConnections = 1000;
  unsigned MaxConnectionsPerClient = 256;
  unsigned BodyBudgetMiB = 256;
  bool InitDatabase = false;
  bool Help = false;
};

// Parses the arguments after the program name ("--port 8080" and
// "--port=8080" alike). On an unknown option or a bad value returns false
// and sets `error`.
bool ParseServerCommandLine(const std::vector<std::string>& args, TServerCommandLine& options,
                            std::string& error);

// The --help text.
std::string ServerUsage();

}  // namespace qoro
