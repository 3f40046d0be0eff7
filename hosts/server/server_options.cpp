/*
 * Turns the server's argument list into a filled TServerCommandLine and supplies the help text.
 * Parsing is one left-to-right pass that splits off an option's value, checks the name, then
 * converts and range-checks the value before storing it. Fields whose option is absent keep what
 * the caller's struct held, normally the defaults in the header. Nothing here acts on the options;
 * the flags for help and schema creation are only recorded for the caller.
 */
#include "server_options.h"

#include <charconv>

namespace qoro {
namespace {

// Succeeds only if the whole text is a decimal number up to max. from_chars skips no spaces and
// takes no sign for an unsigned type, so "", " 80", "+80" and "-1" fail; "80x" fails because end
// stops at the x. On false, value may still hold a number over max, so callers must not use it.
bool ParseUnsigned(const std::string& text, unsigned long max, unsigned long& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value <= max;
}

}  // namespace

// The defaults and limits quoted here are plain text, so a changed default in TServerCommandLine
// must be changed here too.
std::string ServerUsage() {
  return "Usage: qoro-server [options]\n"
         "Serves the Qoro library over HTTP/1.1.\n"
         "\n"
         "  --listen ADDRESS      address to listen on (default 127.0.0.1)\n"
         "  --port PORT           TCP port (default 8080)\n"
         "  --library PATH        the library to load (default: Qoro.so next to qoro-server)\n"
         "  --root DIR            the application's root directory, holding Qoro.Hpk\n"
         "                        (default: $QORO_ROOT_DIRECTORY)\n"
         "  --threads N           worker threads for requests (default 16)\n"
         "  --idle-timeout SECS   close idle connections after SECS seconds (default 60)\n"
         "  --headers-timeout SECS  close a connection whose request header has not\n"
         "                        arrived within SECS seconds (default 20)\n"
         "  --max-connections N   open connections at most; when full, a new one\n"
         "                        replaces the idle connection that has sent least\n"
         "                        (default 1000)\n"
         "  --max-connections-per-client N\n"
         "                        open connections from one client address at most;\n"
         "                        more are answered 503 (default 256)\n"
         "  --body-budget MIB     request bodies held at once across connections, in MiB;\n"
         "                        a body that does not fit is answered 503 (default 256)\n"
         "  --init-db             create the event store's schema, then exit\n"
         "  --help                show this text\n";
}

// Options are stored as they are met: a repeated one takes its last value, and after a false
// return the earlier ones remain set.
bool ParseServerCommandLine(const std::vector<std::string>& args, TServerCommandLine& options,
                            std::string& error) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool has_value = false;
    std::size_t eq = name.find('=');
    // Only the first '=' splits, so "--root=/a=b" gives the value "/a=b".
    if (name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "--help" || name == "-h") {
      options.Help = true;
      // Parsing goes on after this flag, so a bad option later in the list still makes the call
      // fail.
      continue;
    }
    if (name == "--init-db") {
      options.InitDatabase = true;
      continue;
    }
    // Each name here needs a branch in the chain below; without one its value would be accepted
    // and dropped.
    if (name != "--listen" && name != "--port" && name != "--library" && name != "--root" &&
        name != "--threads" && name != "--idle-timeout" && name != "--max-connections" &&
        name != "--body-budget" && name != "--headers-timeout" &&
        name != "--max-connections-per-client") {
      error = "unknown option " + args[i];
      return false;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        error = "option " + name + " needs a value";
        return false;
      }
      // Advancing i keeps the loop from reading the value as an option.
      value = args[++i];
    }
    unsigned long number = 0;
    if (name == "--listen") {
      options.ListenAddress = value;
    } else if (name == "--library") {
      options.LibraryPath = value;
    } else if (name == "--root") {
      options.RootDirectory = value;
    } else if (name == "--port") {
      if (!ParseUnsigned(value, 65535, number)) {
        error = "bad port " + value;
        return false;
      }
      options.Port = static_cast<std::uint16_t>(number);
    } else if (name == "--threads") {
      if (!ParseUnsigned(value, 1024, number) || number == 0) {
        error = "bad thread count " + value + " (1 to 1024)";
        return false;
      }
      options.Threads = static_cast<unsigned>(number);
    } else if (name == "--idle-timeout") {
      if (!ParseUnsigned(value, 86400, number) || number == 0) {
        error = "bad idle timeout " + value;
        return false;
      }
      options.IdleTimeoutSeconds = static_cast<unsigned>(number);
    } else if (name == "--headers-timeout") {
      if (!ParseUnsigned(value, 3600, number) || number == 0) {
        error = "bad headers timeout " + value + " (1 to 3600 seconds)";
        return false;
      }
      options.HeadersTimeoutSeconds = static_cast<unsigned>(number);
    } else if (name == "--max-connections-per-client") {
      if (!ParseUnsigned(value, 1000000, number) || number == 0) {
        error = "bad per-client connection limit " + value;
        return false;
      }
      options.MaxConnectionsPerClient = static_cast<unsigned>(number);
    } else if (name == "--max-connections") {
      if (!ParseUnsigned(value, 1000000, number) || number == 0) {
        error = "bad connection limit " + value;
        return false;
      }
      options.MaxConnections = static_cast<unsigned>(number);
    } else if (name == "--body-budget") {
      // At least one body of the largest size (64 MiB) must fit.
      if (!ParseUnsigned(value, 1u << 20, number) || number < 64) {
        error = "bad body budget " + value + " (64 MiB or more)";
        return false;
      }
      // Stays in MiB; the largest value, 1048576, is 2^40 bytes, so a byte count needs 64 bits.
      options.BodyBudgetMiB = static_cast<unsigned>(number);
    }
  }
  return true;
}

}  // namespace qoro
