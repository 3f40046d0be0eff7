// qoro-standalone: runs Qoro as a stand-alone Plexa (resource file with
// PlexaType xtStandAlone) in Debian's apache2.
//
//   qoro-standalone [--library PATH] [--apache PATH] [--no-apache] [PLEXA ARGUMENTS]
//
// It loads Qoro.so and starts it (StartupProc). The stand-alone start-up
// checks the ports, writes httpd.conf, mime.types, Index.htm and the
// certificate files into the cache folder, and opens the browser once the
// web server answers. Then this program runs apache2 -f that httpd.conf in
// the foreground as its child (whose mod_qoro children serve the requests),
// passes SIGTERM and SIGINT on to it, and when it has ended stops the
// library (ShutdownProc). With --no-apache it only writes the files and
// prints the path of httpd.conf.
//
// The arguments the Plexa reads itself stay on the command line: "-nb" (no
// browser), "-d<port>" and "-e<port>" (HTTP and HTTPS port), "-x" (debug
// mode). The library's default is Qoro.so next to this program; apache2's is
// $QORO_APACHE_BIN, else /usr/sbin/apache2.
//
// Exit status: apache2's own (0 after a clean stop); 1 when the library
// cannot be loaded, its start-up fails, or it wrote no configuration (the
// resource file is not xtStandAlone); 2 for a bad command line.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "qoro/qoro.h"

namespace {

struct TOptions {
  std::string Library;
  std::string Apache;
  bool RunApache = true;
};

std::string BesideProgram(const char* name) {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? name : (self.parent_path() / name).string();
}

// Takes this program's own options; every other argument is the Plexa's.
bool ParseOptions(int argc, char** argv, TOptions& options) {
  const char* apache = std::getenv("QORO_APACHE_BIN");
  options.Apache = apache != nullptr && *apache != '\0' ? apache : "/usr/sbin/apache2";
  options.Library = BesideProgram("Qoro.so");
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--library" || arg == "--apache") && i + 1 < argc) {
      (arg == "--library" ? options.Library : options.Apache) = argv[++i];
    } else if (arg == "--no-apache") {
      options.RunApache = false;
    } else if (arg == "--library" || arg == "--apache") {
      std::fprintf(stderr, "qoro-standalone: %s needs a value\n", arg.c_str());
      return false;
    }
  }
  return true;
}

template <class F>
F Lookup(void* handle, const char* name) {
  return reinterpret_cast<F>(::dlsym(handle, name));
}

// Runs apache2 in the foreground in a session of its own (httpd signals its
// whole process group on shut-down) and waits for it, passing the stop
// signals on. Returns its exit status.
int RunApache(const std::string& apache, const std::string& conf, const sigset_t& stop,
              const sigset_t& previous) {
  pid_t child = ::fork();
  if (child == 0) {
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    ::setsid();
    ::execl(apache.c_str(), apache.c_str(), "-f", conf.c_str(), "-DFOREGROUND",
            static_cast<char*>(nullptr));
    std::fprintf(stderr, "qoro-standalone: cannot run %s\n", apache.c_str());
    ::_exit(127);
  }
  if (child < 0) {
    std::fprintf(stderr, "qoro-standalone: cannot start %s\n", apache.c_str());
    return 1;
  }
  std::printf("qoro-standalone: %s -f %s (process %d)\n", apache.c_str(), conf.c_str(),
              static_cast<int>(child));
  std::fflush(stdout);
  int status = 0;
  for (;;) {
    int signal_number = 0;
    ::sigwait(&stop, &signal_number);
    if (signal_number == SIGTERM || signal_number == SIGINT) {
      ::kill(child, SIGTERM);
    }
    pid_t done = ::waitpid(child, &status, signal_number == SIGCHLD ? WNOHANG : 0);
    if (done == child || (done < 0 && errno != EINTR)) {
      break;
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before the library starts its threads, so that they inherit the
  // mask and the stop signals reach sigwait only.
  // A shell may have set them to be ignored; sigwait sees only the others.
  sigset_t stop;
  sigemptyset(&stop);
  for (int signal_number : {SIGTERM, SIGINT, SIGCHLD}) {
    ::signal(signal_number, SIG_DFL);
    sigaddset(&stop, signal_number);
  }
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &stop, &previous);
  TOptions options;
  if (!ParseOptions(argc, argv, options)) {
    return 2;
  }
  void* handle = ::dlopen(options.Library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "qoro-standalone: cannot load library %s: %s\n", options.Library.c_str(),
                 ::dlerror());
    return 1;
  }
  auto startup = Lookup<PFN_StartupProc>(handle, "StartupProc");
  auto shutdown = Lookup<PFN_ShutdownProc>(handle, "ShutdownProc");
  auto conf_file = Lookup<PFN_ApacheConfigurationFileProc>(handle, "ApacheConfigurationFileProc");
  if (startup == nullptr || shutdown == nullptr || conf_file == nullptr) {
    std::fprintf(stderr,
                 "qoro-standalone: %s lacks StartupProc, ShutdownProc or "
                 "ApacheConfigurationFileProc\n",
                 options.Library.c_str());
    return 1;
  }
  startup();  // ends the process with status 1 when start-up fails
  std::string conf(4096, '\0');
  DWORD length = conf_file(conf.data(), static_cast<DWORD>(conf.size()));
  if (length == 0 || length >= conf.size()) {
    std::fprintf(stderr,
                 "qoro-standalone: the library wrote no web-server configuration (is the "
                 "resource file's PlexaType xtStandAlone?)\n");
    shutdown();
    return 1;
  }
  conf.resize(length);
  int status = 0;
  if (options.RunApache) {
    status = RunApache(options.Apache, conf, stop, previous);
  } else {
    std::printf("%s\n", conf.c_str());
  }
  shutdown();
  return status;
}
