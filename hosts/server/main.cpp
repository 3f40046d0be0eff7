// qoro-server: the stand-alone host. It plays the master Plexa that loads a
// plug-in library: loads Qoro.so, starts it (StartupProc), serves HTTP/1.1
// and hands every request to HttpExtensionProc, and on SIGTERM or SIGINT
// stops accepting, lets requests in flight finish, and calls ShutdownProc.
//
// With --init-db it only creates the event store's schema in the configured
// database (InitDatabaseProc) and exits, without starting the service.
//
// qoro-server hosts the library as a plug-in (DeclarePlugInHost): a resource
// file that says xtStandAlone is refused at start-up.
//
// Exit status: 0 after a clean stop; 1 when the library or one of its
// procedures cannot be loaded, the address cannot be bound, or the library's
// start-up fails (the library itself ends the process with 1 then); 2 for a
// bad command line.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "beast_server.h"
#include "isapi_bridge.h"
#include "qoro/qoro.h"
#include "server_options.h"

#if defined(__SANITIZE_ADDRESS__)
#define QORO_KEEP_LIBRARY_MAPPED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QORO_KEEP_LIBRARY_MAPPED 1
#endif
#endif

namespace {

using qoro::TServerCommandLine;

// The library's exported procedures.
struct TQoroLibrary {
  void* Handle = nullptr;
  PFN_HttpExtensionProc HttpExtensionProc = nullptr;
  PFN_StartupProc StartupProc = nullptr;
  PFN_ShutdownProc ShutdownProc = nullptr;
  PFN_BeginShutdownProc BeginShutdownProc = nullptr;  // optional
  PFN_DeclarePlugInHost DeclarePlugInHost = nullptr;
  PFN_InitDatabaseProc InitDatabaseProc = nullptr;
};

std::string DefaultLibraryPath() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return "Qoro.so";
  }
  return (self.parent_path() / "Qoro.so").string();
}

void* Lookup(void* handle, const std::string& library, const char* name) {
  void* address = ::dlsym(handle, name);
  if (address == nullptr) {
    std::fprintf(stderr, "qoro-server: %s does not export %s\n", library.c_str(), name);
  }
  return address;
}

// Loads the library and finds its procedures; false (with a message) when
// anything is missing.
bool LoadLibrary(const std::string& path, TQoroLibrary& library) {
  library.Handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library.Handle == nullptr) {
    const char* reason = ::dlerror();
    std::fprintf(stderr, "qoro-server: cannot load library %s: %s\n", path.c_str(),
                 reason ? reason : "unknown error");
    return false;
  }
  const char* const names[] = {"GetExtensionVersion", "HttpExtensionProc", "TerminateExtension",
                               "EntryProc",           "PluginConfProc",    "StartupProc",
                               "ShutdownProc",        "DeclarePlugInHost", "InitDatabaseProc"};
  bool all = true;
  for (const char* name : names) {
    all = Lookup(library.Handle, path, name) != nullptr && all;
  }
  if (!all) {
    return false;
  }
  library.HttpExtensionProc =
      reinterpret_cast<PFN_HttpExtensionProc>(::dlsym(library.Handle, "HttpExtensionProc"));
  library.StartupProc = reinterpret_cast<PFN_StartupProc>(::dlsym(library.Handle, "StartupProc"));
  library.ShutdownProc =
      reinterpret_cast<PFN_ShutdownProc>(::dlsym(library.Handle, "ShutdownProc"));
  library.BeginShutdownProc =
      reinterpret_cast<PFN_BeginShutdownProc>(::dlsym(library.Handle, "BeginShutdownProc"));
  library.DeclarePlugInHost =
      reinterpret_cast<PFN_DeclarePlugInHost>(::dlsym(library.Handle, "DeclarePlugInHost"));
  library.InitDatabaseProc =
      reinterpret_cast<PFN_InitDatabaseProc>(::dlsym(library.Handle, "InitDatabaseProc"));
  return true;
}

// Unloads the library, which frees its globals, before the process exits.
// Under AddressSanitizer the library stays mapped: a leak report needs its
// symbols (and the suppressions name them), and its destructor function
// frees the same globals at exit.
void UnloadLibrary(TQoroLibrary& library) {
#if !defined(QORO_KEEP_LIBRARY_MAPPED)
  ::dlclose(library.Handle);
#endif
  library = TQoroLibrary();
}

// --init-db: the library creates the schema without starting the service
// (no Plexa start, no background worker, no system rows, which need the
// schema first).
int InitDatabase(TQoroLibrary& library) {
  if (library.InitDatabaseProc() != 0) {
    std::fprintf(stderr, "qoro-server: creating the database schema failed\n");
    return 1;
  }
  std::printf("qoro-server: database schema ready\n");
  return 0;
}

int Serve(const TServerCommandLine& options, TQoroLibrary& library, const sigset_t& stop_signals) {
  library.DeclarePlugInHost();
  library.StartupProc();  // ends the process with status 1 when start-up fails

  qoro::TIsapiHostInfo host;
  const char* root = std::getenv("QORO_ROOT_DIRECTORY");
  host.RootDirectory = root ? root : "";
  PFN_HttpExtensionProc extension_proc = library.HttpExtensionProc;

  qoro::TBeastServerOptions server_options;
  server_options.ListenAddress = options.ListenAddress;
  server_options.Port = options.Port;
  server_options.WorkerThreads = options.Threads;
  server_options.IdleTimeout = std::chrono::seconds(options.IdleTimeoutSeconds);
  server_options.HeadersTimeout = std::chrono::seconds(options.HeadersTimeoutSeconds);
  server_options.MaxConnections = options.MaxConnections;
  server_options.MaxConnectionsPerClient = options.MaxConnectionsPerClient;
  server_options.BodyBudget = std::uint64_t{options.BodyBudgetMiB} << 20;
  qoro::TBeastServer server(
      server_options,
      [extension_proc, &host](const qoro::TBeastRequest& request, qoro::TBeastResponse& response) {
        qoro::RunExtensionRequest(extension_proc, host, request, response);
      });
  std::uint16_t port = 0;
  try {
    port = server.Start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qoro-server: cannot listen on %s port %u: %s\n",
                 options.ListenAddress.c_str(), static_cast<unsigned>(options.Port), e.what());
    library.ShutdownProc();
    return 1;
  }
  std::printf("qoro-server: listening on %s port %u\n", options.ListenAddress.c_str(),
              static_cast<unsigned>(port));
  std::fflush(stdout);

  int signal_number = 0;
  ::sigwait(&stop_signals, &signal_number);
  std::printf("qoro-server: signal %d, stopping\n", signal_number);
  std::fflush(stdout);
  // Long-polling reads end first, so that the drain below does not wait
  // for them.
  if (library.BeginShutdownProc != nullptr)
    library.BeginShutdownProc();
  server.Stop();
  library.ShutdownProc();
  std::printf("qoro-server: stopped\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Every thread (the library's included) inherits the blocked mask; the
  // main thread takes the stop signals with sigwait.
  // A shell may start us with SIGINT ignored (a background job); sigwait
  // only sees signals that are not ignored.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  TServerCommandLine options;
  std::string error;
  if (!qoro::ParseServerCommandLine(std::vector<std::string>(argv + 1, argv + argc), options,
                                    error)) {
    std::fprintf(stderr, "qoro-server: %s\n\n%s", error.c_str(), qoro::ServerUsage().c_str());
    return 2;
  }
  if (options.Help) {
    std::printf("%s", qoro::ServerUsage().c_str());
    return 0;
  }
  if (!options.RootDirectory.empty()) {
    std::error_code ec;
    std::filesystem::path root = std::filesystem::absolute(options.RootDirectory, ec);
    ::setenv("QORO_ROOT_DIRECTORY", (ec ? options.RootDirectory : root.string()).c_str(), 1);
  }
  // The library keeps its proxied calls to a share of the request threads
  // (its application INI file can say otherwise).
  ::setenv("QORO_WORKER_THREADS", std::to_string(options.Threads).c_str(), 1);
  std::string library_path =
      options.LibraryPath.empty() ? DefaultLibraryPath() : options.LibraryPath;
  TQoroLibrary library;
  if (!LoadLibrary(library_path, library)) {
    return 1;
  }
  int status = options.InitDatabase ? InitDatabase(library) : Serve(options, library, stop_signals);
  std::fflush(nullptr);
  UnloadLibrary(library);
  return status;
}
