// qoro-identity: a small stand-alone identity service that answers the SOAP
// operations the Qoro identity client calls (identity_service.h), with users
// and spaces from a users file (identity_store.h). It stands in for the
// remote identity service so that the system can run and be tested end to
// end on one machine.
//
// Exit status: 0 after SIGTERM or SIGINT; 1 when the users file cannot be
// loaded or the address cannot be bound; 2 for a bad command line.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>

#include "beast_server.h"
#include "identity_service.h"
#include "password_hash.h"
#include "runtime/date_time.h"

namespace {

using namespace qoro;

// The defaults quoted in this text are typed by hand and not derived from TOptions, so a changed
// default has to be changed in both places.
constexpr char cUsage[] =
    "Usage: qoro-identity --users FILE [options]\n"
    "       qoro-identity --hash-password < password.txt\n"
    "\n"
    "A stand-in for the remote identity service: answers its SOAP operations\n"
    "(document-wrapped SOAP 1.1 over HTTP POST, any path) with the users and\n"
    "spaces of FILE.\n"
    "\n"
    "Options:\n"
    "  --users FILE                 the users file (INI; see demo-users.ini)\n"
    "  --listen ADDRESS             address to listen on (default 127.0.0.1)\n"
    "  --port N                     port to listen on, 0 for any free port\n"
    "                               (default 9999)\n"
    "  --session-idle-minutes N     a session unused for N minutes ends\n"
    "                               (default 30)\n"
    "  --threads N                  worker threads (default 4)\n"
    "  --allow-signup               anyone may create a user (CreateNewUser);\n"
    "                               without it only an administrator may\n"
    "  --sign-in-failures N         failed sign-ins of one user within the\n"
    "                               window before its sign-ins are refused\n"
    "                               for the lock-out time (default 10)\n"
    "  --sign-in-address-failures N the same for one address (default 50)\n"
    "  --sign-in-window-seconds N   the window (default 60)\n"
    "  --sign-in-lockout-seconds N  the lock-out time (default 60)\n"
    "  --hash-password              read a password from standard input and\n"
    "                               print the PasswordHash value for it\n"
    "  --help                       show this text\n"
    "\n"
    "Once listening it prints \"qoro-identity listening on http://ADDRESS:PORT/\".\n";

// The initial values hold for options the command line leaves out; when an option is given twice,
// the last one wins. Users has no default, and ParseCommandLine insists on it only when the
// service is really to run.
struct TOptions {
  std::string Users;
  std::string Listen = "127.0.0.1";
  unsigned Port = 9999;
  unsigned IdleMinutes = 30;
  unsigned Threads = 4;
  bool HashPassword = false;
  bool AllowSignUp = false;
  bool Help = false;
  // Starts with the defaults of TSignInLimits; the four --sign-in options overwrite single fields
  // of it.
  TSignInLimits SignIn;
};

// Reads an unsigned decimal number of at most `max`; on failure `value` keeps its old content.
// Only digits pass, so the signs and leading blanks that std::stoul would accept are refused:
// "007" gives 7, but "+7" and "-1" fail.
bool ParseNumber(const std::string& text, unsigned max, unsigned& value) {
  // Nine digits give at most 999999999, which fits a 32-bit unsigned, so neither std::stoul nor
  // the cast below can overflow.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const unsigned long number = std::stoul(text);
  if (number > max)
    return false;
  value = static_cast<unsigned>(number);
  return true;
}

// False (with a message on stderr) for a bad command line.
bool ParseCommandLine(int argc, char** argv, TOptions& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument whatever it looks like, even one starting with "--", and moves `i`
    // past it so that the loop does not read it as an option.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        std::cerr << "qoro-identity: " << arg << " needs a value\n";
        return false;
      }
      out = argv[++i];
      return true;
    };
    auto number = [&](unsigned min, unsigned max, unsigned& out) {
      std::string text;
      if (!value(text))
        return false;
      // ParseNumber checks the upper bound and has to come first, since `out` holds the new number
      // only once it succeeds. For --threads 0 the parse succeeds, then 0 < 1 refuses it.
      if (!ParseNumber(text, max, out) || out < min) {
        std::cerr << "qoro-identity: " << arg << " needs a number from " << min << " to " << max
                  << "\n";
        return false;
      }
      return true;
    };
    bool ok = true;
    if (arg == "--help" || arg == "-h")
      options.Help = true;
    else if (arg == "--hash-password")
      options.HashPassword = true;
    else if (arg == "--allow-signup")
      options.AllowSignUp = true;
    else if (arg == "--users")
      ok = value(options.Users);
    else if (arg == "--listen")
      ok = value(options.Listen);
    else if (arg == "--port")
      ok = number(0, 65535, options.Port);
    else if (arg == "--session-idle-minutes")
      ok = number(1, 525600, options.IdleMinutes);
    else if (arg == "--threads")
      ok = number(1, 256, options.Threads);
    else if (arg == "--sign-in-failures")
      ok = number(1, 1000000, options.SignIn.Failures);
    else if (arg == "--sign-in-address-failures")
      ok = number(1, 1000000, options.SignIn.AddressFailures);
    else if (arg == "--sign-in-window-seconds" || arg == "--sign-in-lockout-seconds") {
      // Both options share one parse because their fields are durations, not plain numbers, and so
      // cannot be passed to number() directly.
      unsigned seconds = 0;
      ok = number(1, 86400, seconds);
      (arg == "--sign-in-window-seconds" ? options.SignIn.Window : options.SignIn.LockOut) =
          std::chrono::seconds(seconds);
    } else {
      std::cerr << "qoro-identity: unknown option " << arg << "\n";
      ok = false;
    }
    // Stops at the first bad option, which leaves `options` partly filled; the caller must not use
    // it after false. A bad option therefore also beats a --help given with it.
    if (!ok)
      return false;
  }
  // Checked after the loop because --help and --hash-password may stand anywhere on the line. An
  // explicitly empty --users value ends here too.
  if (!options.Help && !options.HashPassword && options.Users.empty()) {
    std::cerr << "qoro-identity: --users FILE is required\n";
    return false;
  }
  return true;
}

// Log lines on standard error with the UTC time.
void LogLine(const std::string& line) {
  static std::mutex log_lock;  // keeps lines of concurrent requests whole
  // Formatted before the lock is taken, to keep the locked part short; lines of concurrent
  // requests may thus appear slightly out of time order.
  const std::string stamp = FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", NowUTC());
  std::lock_guard lock(log_lock);
  std::cerr << stamp << "Z qoro-identity: " << line << std::endl;
}

// Hashes the first line of standard input and prints it as a key line ready for a [User:...]
// section. Returns 2 when there is no password; a failing hash raises, which main turns into
// status 1.
int HashPassword() {
  std::string password;
  std::getline(std::cin, password);
  // std::getline removes only the newline. With CRLF input the carriage return would otherwise be
  // hashed as part of the password, and sign-ins with the real one would fail.
  if (!password.empty() && password.back() == '\r')
    password.pop_back();
  if (password.empty()) {
    std::cerr << "qoro-identity: no password on standard input\n";
    return 2;
  }
  std::cout << "PasswordHash="
            << TPasswordVerifier::FromPassword(password, cDefaultPasswordIterations).ToString()
            << "\n";
  return 0;
}

// Runs the service until a stop signal and returns the exit status. Declaration order matters:
// store, sessions, service and server are destroyed in reverse, so the server, whose handler
// refers to the service, goes first.
int Serve(const TOptions& options) {
  std::unique_ptr<TIdentityStore> store;
  try {
    // Loaded before anything listens, so a faulty users file ends the program without the port
    // ever being opened. Clear passwords in the file are hashed here, which makes loading slower
    // with each of them.
    store = TIdentityStore::LoadFromFile(options.Users, cDefaultPasswordIterations);
  } catch (const std::exception& e) {
    std::cerr << "qoro-identity: " << e.what() << "\n";
    return 1;
  }
  TSessionTable sessions(std::chrono::minutes(options.IdleMinutes));
  TIdentityServiceOptions service_options;
  service_options.AllowSignUp = options.AllowSignUp;
  service_options.SignInLimits = options.SignIn;
  TIdentityService service(*store, sessions, {}, LogLine, service_options);
  if (options.AllowSignUp)
    LogLine("sign-up is open: anyone may create a user");

  // Signals are taken by sigwait below; block them before any thread starts
  // so that every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocking is also what sigwait needs: an unblocked SIGTERM would end the process by its default
  // action, without the orderly stop below. Until this line, so during the load of the users file,
  // the signals still act that way.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  TBeastServerOptions server_options;
  server_options.ListenAddress = options.Listen;
  // The cast loses nothing, as ParseCommandLine accepts ports up to 65535 only.
  server_options.Port = static_cast<std::uint16_t>(options.Port);
  server_options.WorkerThreads = options.Threads;
  server_options.IoThreads = 1;
  // 4 << 20 is 4194304 bytes, that is 4 MiB.
  server_options.BodyLimit = std::uint64_t{4} << 20;
  server_options.ShutdownGrace = std::chrono::seconds(5);
  // Turns HTTP requests into calls of the service. Anything but POST gets 405 with the Allow
  // header that HTTP requires for that status; the path is not looked at.
  TBeastServer server(server_options, [&](const TBeastRequest& request, TBeastResponse& response) {
    if (request.Method != "POST") {
      response.Status = 405;
      response.Headers.emplace_back("Allow", "POST");
      response.Headers.emplace_back("Content-Type", "text/plain");
      response.Body = "qoro-identity answers SOAP requests sent with POST\n";
      return;
    }
    TSoapAnswer answer =
        service.Handle(request.Header("SOAPAction"), request.Body, request.RemoteAddress);
    response.Status = answer.Status;
    response.Headers.emplace_back("Content-Type", answer.ContentType);
    response.Body = std::move(answer.Body);
  });
  std::uint16_t port = 0;
  try {
    // Returns the port actually bound, which differs from the option when that is 0; the line
    // printed below must use this one.
    port = server.Start();
  } catch (const std::exception& e) {
    std::cerr << "qoro-identity: cannot listen on " << options.Listen << ":" << options.Port << ": "
              << e.what() << "\n";
    return 1;
  }
  const bool ipv6 = options.Listen.find(':') != std::string::npos;
  std::cout << "qoro-identity listening on http://" << (ipv6 ? "[" : "") << options.Listen
            << (ipv6 ? "]" : "") << ":" << port << "/" << std::endl;

  int signal_number = 0;
  // The main thread sleeps here for the whole life of the service.
  sigwait(&stop_signals, &signal_number);
  LogLine("stopping on signal " + std::to_string(signal_number));
  server.Stop();
  return 0;
}

}  // namespace

// Help wins over --hash-password, and that over serving. Exceptions that Serve and HashPassword
// let through end as a message and status 1.
int main(int argc, char** argv) {
  TOptions options;
  if (!ParseCommandLine(argc, argv, options)) {
    std::cerr << "Try qoro-identity --help\n";
    return 2;
  }
  if (options.Help) {
    std::cout << cUsage;
    return 0;
  }
  try {
    if (options.HashPassword)
      return HashPassword();
    return Serve(options);
  } catch (const std::exception& e) {
    std::cerr << "qoro-identity: " << e.what() << "\n";
    return 1;
  }
}
