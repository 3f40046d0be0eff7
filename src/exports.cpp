// The procedures Qoro.so exports with C linkage, and the library's load-time
// set-up. Each procedure is a thin shell over the Plexa (host/plexa.h): no
// exception ever crosses into the host.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "data/db_connection.h"
#include "data/query_objects.h"
#include "host/apache_binding.h"
#include "host/dispatch.h"
#include "host/plexa.h"
#include "identity/identity_cache.h"
#include "identity/identity_web_methods.h"
#include "identity/login_cookies.h"
#include "identity/remote_client.h"
#include "qoro/qoro.h"
#include "rpc/json_server.h"
#include "rpc/proxy_soap_server.h"
#include "rpc/soap_server.h"
#include "rpc/system_web_methods.h"
#include "rpc/wsdl_server.h"
#include "rpc/xml_document.h"
#include "runtime/exceptions.h"
#include "runtime/logger.h"
#include "service/console_server.h"
#include "service/event_web_methods.h"
#include "service/health_server.h"
#include "service/metrics_server.h"
#include "service/read_waiters.h"
#include "service/service_config.h"
#include "service/service_startup.h"

namespace {

// The status a failed start-up ends the host process with: 1, or what the
// host declared (DeclareFatalExitStatus) before StartupProc. Atomic: set by
// the host's thread before start-up, read on the thread that starts.
std::atomic<int> gvFatalExitStatus{1};

// A start-up that cannot go on ends the host process with that status: the
// reason is in the log already; standard error gets it too, for whoever
// started the host (under Apache: its error log).
[[noreturn]] void StopHostProcess(const std::string& reason) {
  std::fprintf(stderr, "Qoro: start-up failed: %s\n", reason.c_str());
  std::fflush(nullptr);
  // _Exit rather than exit: the identity caches' and the worker's threads
  // may still run, and static destructors must not race them.
  std::_Exit(gvFatalExitStatus.load());
}

// Unit set-up, run by the loader before dlopen returns: only what cannot
// fail and starts nothing heavy (the configuration files are read by
// StartupProc). Nothing may leave this function.
__attribute__((constructor)) void InitializeQoroLibrary() {
  try {
    qoro::InitializeHostGlobals();
    qoro::SetApacheServerImplementationClass(&qoro::TApache2ServerImplementation::Create);
    qoro::InitializeLog();
    qoro::InitializeIdentityCaches();
    qoro::RegisterSociBackends();
    qoro::RegisterXMLSerializables();
    qoro::RegisterQueryObjects();
    qoro::RegisterJSONServerClass();
    qoro::RegisterSoapServerClass();
    qoro::RegisterSoapProxyServerClass();
    // Stubs are searched in registration order: the system stub first.
    qoro::RegisterSystemWebMethods();
    qoro::RegisterIdentityTransport();
    qoro::RegisterIdentityWebMethods();
    qoro::RegisterIdentityPageHeader();
    qoro::RegisterEventWebMethods();
    qoro::RegisterQoroService();
    // Operations pages: cls=wsdl, cls=health, cls=metrics, cls=console.
    qoro::RegisterWsdlServerClass();
    qoro::RegisterHealthServerClass();
    qoro::RegisterMetricsServerClass();
    qoro::RegisterConsoleServerClass();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Qoro: library initialisation failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Qoro: library initialisation failed\n");
  }
}

// --- Unload ------------------------------------------------------------------
//
// FinalizeQoroLibrary (service_startup.h) frees the library's globals. It
// must run before the static destructors of the objects it frees. When
// dlclose really unloads the library, the destructor function below runs
// before them. At process exit (and glibc keeps a library that defines
// unique symbols loaded until then) the static destructors run first and
// destructor functions only after them; so StartupProc also makes
// TUnloadHook, a static whose destructor runs before that of every static
// made before it, that is before all the library's own. gvStaticsGone tells
// the destructor function that static destruction has passed and nothing is
// left to free.

// Set when the statics of this file are destroyed (they are made when the
// library loads, so static destruction has then begun).
bool gvStaticsGone = false;  // trivially destructible: readable to the end
struct TStaticsSentinel {
  ~TStaticsSentinel() { gvStaticsGone = true; }
} gvStaticsSentinel;

void FinalizeOnUnload() {
  if (gvStaticsGone) {
    return;
  }
  try {
    qoro::FinalizeQoroLibrary();
  } catch (...) {
    // Unloading goes on whatever happened.
  }
}

__attribute__((destructor)) void UnloadQoroLibrary() {
  FinalizeOnUnload();
}

struct TUnloadHook {
  ~TUnloadHook() { FinalizeOnUnload(); }
};

}  // namespace

extern "C" {

QORO_EXPORT BOOL GetExtensionVersion(HSE_VERSION_INFO* pVer) {
  // An ISAPI host starts the application through this call.
  StartupProc();
  if (pVer == nullptr) {
    return 0;
  }
  pVer->dwExtensionVersion = 0;
  std::strncpy(pVer->lpszExtensionDesc, "Qoro", HSE_MAX_EXT_DLL_NAME_LEN - 1);
  pVer->lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN - 1] = '\0';
  return 1;
}

QORO_EXPORT DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* pECB) {
  return EntryProc(pECB);
}

QORO_EXPORT BOOL TerminateExtension(DWORD /*dwFlags*/) {
  ShutdownProc();
  return 1;
}

QORO_EXPORT DWORD EntryProc(void* request_context) {
  return qoro::PlexaEntryProc(request_context);
}

QORO_EXPORT void PluginConfProc(char* buffer) {
  if (buffer == nullptr) {
    return;
  }
  try {
    std::string text = qoro::PluginConfText();
    std::memcpy(buffer, text.c_str(), text.size() + 1);
  } catch (...) {
    // The buffer keeps whatever was copied.
  }
}

QORO_EXPORT void StartupProc() {
  static TUnloadHook unload_hook;
  try {
    // A second call changes nothing: the service configuration is read
    // before the first start only, and the objects that use it keep it.
    if (!qoro::Plexa().IsRunning.load()) {
      // Read here, not in the loader: a failure is logged and stops the host
      // cleanly.
      try {
        qoro::EnsureAppsServerConfig();
      } catch (const std::exception& e) {
        qoro::Logger().Fatal("Cannot read the service configuration: " + std::string(e.what()));
        throw;
      }
    }
    qoro::StartupPlexa();
  } catch (const qoro::EPlexaFatalStop& e) {
    StopHostProcess(e.Message);
  } catch (const std::exception& e) {
    // An OnStart handler failed (logged at fatal level already) or the
    // catalog could not start.
    StopHostProcess("[" + qoro::ExceptionClassName(e) + "] " + e.what());
  } catch (...) {
    StopHostProcess("unknown exception");
  }
}

QORO_EXPORT void DeclarePlugInHost() {
  qoro::SetHostedAsPlugIn(true);
}

QORO_EXPORT void DeclareApacheModuleHost() {
  qoro::SetHostedByApacheModule(true);
}

QORO_EXPORT void DeclareFatalExitStatus(int status) {
  // 0 would report a failed start as a success.
  gvFatalExitStatus.store(status != 0 ? status : 1);
}

QORO_EXPORT DWORD ApacheConfigurationFileProc(char* buffer, DWORD size) {
  try {
    std::string file = qoro::Plexa().ApacheConfigurationFile();
    if (buffer != nullptr && size > 0) {
      std::size_t copied = std::min<std::size_t>(file.size(), size - 1);
      std::memcpy(buffer, file.data(), copied);
      buffer[copied] = '\0';
    }
    return static_cast<DWORD>(file.size());
  } catch (...) {
    return 0;
  }
}

// Used by "qoro-server --init-db": creates the event store's schema in the
// database that LocalKeepra.ini configures, without starting the service.
// 0 on success.
QORO_EXPORT int InitDatabaseProc() {
  try {
    std::shared_ptr<const qoro::TAppsServerConfig> config = qoro::EnsureAppsServerConfig();
    const bool created = qoro::InitializeQoroDatabase(*config, qoro::Catalog().RootDirectory());
    std::printf("%s\n", created ? "Qoro: event store schema created"
                                : "Qoro: event store schema already present");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Qoro: cannot create the event store schema: %s\n", e.what());
    return 1;
  }
}

QORO_EXPORT void BeginShutdownProc() {
  qoro::StopEventWaits();
}

QORO_EXPORT void ShutdownProc() {
  // An OnShutdown failure is logged at error level; the host is not told.
  try {
    qoro::ShutdownPlexa();
  } catch (...) {
  }
}

}  // extern "C"
