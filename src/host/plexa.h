// The Plexa: the one application object of the library, reached through
// Plexa(). Every entry point of a host goes through it. It decides the server
// mode, runs start-up (catalog, cache folders, plug-in Plexas, the OnStart
// event), hands each request to the dispatcher (ProcessHttpRequest) and runs
// shut-down (the OnShutdown event).
//
// A project replaces the plain Plexa by its own subclass: it registers a
// factory with SetProjectPlexaClass, and named event handlers with
// RegisterPlexaEventHandler, which SetEventHandler binds by name.
//
// Lifecycle: Plexa() creates a plain TPlexa on first use; InstantiateProjectPlexa
// installs the project's Plexa, which takes over the plain one's state; Run
// sets IsRunning and fixes the server mode; OnTerminate fires OnShutdown (and
// may run more than once). Superseded Plexas stay alive until FreePlexa, at
// library unload.
//
// Thread safety: start-up and shut-down run on the host's own thread. Request
// threads call ProcessHttpRequest concurrently; after start-up the Plexa's
// fields are only read (IsRunning, Terminated and the cached server mode are
// atomic).
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/apache_config.h"
#include "host/catalog.h"
#include "host/desktop_interface.h"
#include "host/plexa_types.h"
#include "host/server_implementation.h"
#include "runtime/mutex.h"

namespace qoro {

class TPlexa;
class THttpRequest;
class THttpResponse;
class THttpServer;

// An event handler: called with the Plexa as sender.
using TNotifyEvent = std::function<void(TPlexa& sender)>;
// A binding class: creates the binding around a host's request context.
using TServerImplementationClass = std::unique_ptr<THttpServerImplementation> (*)(void* context);
// A per-request server class (see http_server.h).
using TPlexaHttpServerClass = std::unique_ptr<THttpServer> (*)(THttpRequest& request,
                                                               THttpResponse& response);

class TPlexa {
 public:
  // Creates the object. When a Plexa is installed, takes over its server
  // name, server mode, monitor switches, debug event receiver, IsRunning,
  // Terminated, AllFormsCanBeTopLevel and UseTrayIcon. Use InstallPlexa to
  // make it the one Plexa.
  TPlexa();
  virtual ~TPlexa();
  TPlexa(const TPlexa&) = delete;
  TPlexa& operator=(const TPlexa&) = delete;

  // The class name as logs show it.
  virtual std::string ClassName() const { return "TPlexa"; }

  // --- Start-up and shut-down ----------------------------------------------

  // Start-up in the current server mode: sets IsRunning, deletes old log
  // files, initialises the catalog, validates the cache folders, then runs
  // the mode's steps (rmPlugIn: fires OnStart). Raises EPlexaFatalStop on a
  // fatal stop (also for an xtStandAlone resource file under a plug-in host,
  // see SetHostedAsPlugIn) and lets an OnStart exception pass (after logging
  // it).
  virtual void Run();
  // Shut-down: fires OnShutdown (not in rmService mode). An OnShutdown
  // exception is logged and passes. Does not free the Plexa.
  virtual void OnTerminate();

  // The server mode, worked out on first request and cached: rmPlugIn for
  // every PlexaType but xtStandAlone; otherwise the first of the host's
  // arguments "-Z" (rmWorker), "-x" (rmDebug), "--ntservice" (rmService),
  // compared without case; rmMaster when none.
  TRunMode ServerMode();
  // The server name, or the application name while it is empty.
  std::string ServerName() const;
  void SetServerName(const std::string& name) { fServerName = name; }

  // The host process's arguments (without the program name); read from
  // /proc/self/cmdline unless set.
  const std::vector<std::string>& CommandLine() const { return FCommandLine; }
  void SetCommandLine(std::vector<std::string> arguments) { FCommandLine = std::move(arguments); }

  // Binds "OnStart", "OnShutdown", "OnPrintHTML", "OnPrintHTMLHeader",
  // "OnPrintHTMLBodyStart", "OnPrintHTMLBodyEnd", "OnPrintLoadingMessage" or
  // "OnBeforeUploadFinalize" (without case) to the handler registered under
  // `handler_name`; an unknown handler name leaves the event unassigned, an
  // unknown event name does nothing.
  void SetEventHandler(const std::string& event_name, const std::string& handler_name);
  // The handler bound to an event name (empty function when unassigned or
  // the name is unknown).
  TNotifyEvent EventHandler(const std::string& event_name) const;

  // Port check of the stand-alone modes: "-i"/"-u" skip it; "-d<port>" and
  // "-e<port>" set the ports; otherwise a busy HTTP (HTTPS) port is replaced
  // by the first free one of 9119-9218 (9443-9542). No free port: fatal line
  // and EPlexaFatalStop.
  void CheckPorts();
  // Whether a TCP socket can be bound to `port` on 127.0.0.1 and on all
  // addresses.
  static bool PortIsFree(std::int32_t port);

  // --- Folders -------------------------------------------------------------

  // "_QoroCache" under the cache base folder (the data folder's "cache/", or
  // the root directory); no trailing "/".
  virtual std::string GetTarnelCacheFolder();
  // Cache folder + "/" + PlexaGUID + "/".
  std::string TarnelServerCacheFolder();
  // Root + "/_QoroResources" and root + "/_QoroBuild".
  std::string GetTarnelResourceFolder();
  virtual std::string GetTarnelBuildFolder();
  // Both the cache folder.
  virtual std::string GetConfigDir();
  virtual std::string GetLogDir();
  // Creates the cache folder and the server cache folder; a folder that
  // cannot be made logs "Cannot create the (server) cache folder (%s)!" and
  // raises EPlexaFatalStop.
  void ValidateTarnelServerCache();
  // Log directory := `data_folder` + "logs/Qoro/", cache base folder :=
  // `data_folder` + "cache/", both created. Nothing when `data_folder` is
  // empty, so the default folders stay.
  void SetCustomLogAndCacheDirectory(const std::string& data_folder);

  // --- Requests -------------------------------------------------------------

  // The binding class for requests: the Apache binding (when one is
  // registered) for xtApachePlugin, the ISAPI binding otherwise.
  virtual TServerImplementationClass ServerImplementationClass();
  // `url` with "$domain" and "$servicedomain" replaced by the catalog's
  // website and web-service domain names.
  std::string ResolveURL(const std::string& url) const;

  // Request dispatch, defined with the dispatcher: processes one request and
  // returns what became of it.
  TRequestResult ProcessHttpRequest(THttpServerImplementation& binding);
  // Writes the error page for `e`.
  virtual void HandleException(const std::exception& e, THttpRequest& request,
                               THttpResponse& response);
  // The server class for the request, or null.
  TPlexaHttpServerClass GetHttpServerClass(THttpRequest& request);
  // A new server for the request, or null when there is no class for it.
  virtual std::unique_ptr<THttpServer> GetHttpServer(THttpRequest& request,
                                                     THttpResponse& response);
  // Frees a server.
  virtual void ReleaseServer(std::unique_ptr<THttpServer> server);
  // True when the request was answered here (forwarded or handed to a
  // plug-in Plexa); sets `result`.
  virtual bool PerformWebForwarding(THttpRequest& request, THttpResponse& response,
                                    TRequestResult& result);

  // --- Stand-alone modes ------------------------------------------------------

  // Opens the application in the desktop's browser once the web server
  // answers (TDesktopInterface::LaunchBrowser); nothing with "-nb".
  virtual void LaunchBrowser();
  // Writes the configuration of Debian's apache2 with mod_qoro for this
  // stand-alone Plexa into the cache folder (apache_config.h). Raises
  // EStandAloneConfigError.
  virtual void GenerateApacheConfigurationFile();
  // What the generated httpd.conf is made of: the root directory, the cache
  // folder, the ports, Apache's module folder ($QORO_APACHE_MODULES, else
  // /usr/lib/apache2/modules), mod_qoro.so ($QORO_MOD_QORO, else beside this
  // library when there, else in the module folder), this library, the
  // account of the children and the directory block.
  TApacheConfigInput StandAloneConfigInput();
  // Under root: hands the log folder (and the log files in it) and the
  // cache folder (and the folders in it) to the account of Apache's
  // children (fApacheUser), which write there; the files the configuration
  // step wrote (httpd.conf, the certificate key) stay root's. A folder that
  // cannot be handed over is logged at error level. Otherwise nothing.
  void HandFoldersToApacheChildren();
  // The httpd.conf that GenerateApacheConfigurationFile wrote; "" before.
  std::string ApacheConfigurationFile() const;
  // The desktop interface, created on first use.
  TDesktopInterface& GetDesktopInterface();

  // --- Fields -----------------------------------------------------------------

  void* DebugEventReceiver = nullptr;  // rmDebug only; not owned
  bool SQLMonitorEnabled = false;
  bool HTTPMonitorEnabled = false;
  bool MonitorHTTPHeadersOnly = false;
  bool SOAPMonitorEnabled = false;
  bool JSONMonitorEnabled = false;
  std::atomic<bool> IsRunning{false};   // set when Run begins; never reset
  std::atomic<bool> Terminated{false};  // ends the rmMaster wait
  bool AllFormsCanBeTopLevel = true;
  bool UseTrayIcon = true;
  bool SuppressNoScript = false;
  std::string fHTMLDocType;
  std::string fApacheUser;
  std::string fApacheGroup;

  // The cache base folder; empty means the root directory.
  const std::string& CacheFolder() const { return fCacheFolder; }

 protected:
  // Fires OnStart / OnShutdown with the mode label (see Run, OnTerminate).
  void FireOnStart(TRunMode mode);
  void FireOnShutdown(TRunMode mode);

 private:
  enum TEventId {
    evOnStart,
    evOnShutdown,
    evOnPrintHTML,
    evOnPrintHTMLHeader,
    evOnPrintHTMLBodyStart,
    evOnPrintHTMLBodyEnd,
    evOnPrintLoadingMessage,
    evOnBeforeUploadFinalize,
    evCount
  };
  static int EventIdOf(const std::string& event_name);
  void WorkOutApacheUserAndGroup();
  void RunMaster(TRunMode mode);
  void RunWorker(TRunMode mode);
  void RunService(TRunMode mode);
  void RunDebug(TRunMode mode);

  std::string fCacheFolder;
  std::string fServerName;
  std::atomic<TRunMode> fServerMode{rmUnknown};
  TNotifyEvent fEvents[evCount];
  std::vector<std::string> FCommandLine;
  std::unique_ptr<TDesktopInterface> fDesktopInterface;
  // FConfigLock guards FApacheConfigurationFile (read by the launcher's
  // export from any thread).
  mutable TMutex FConfigLock;
  std::string FApacheConfigurationFile GUARDED_BY(FConfigLock);
};

// The server mode rule: rmPlugIn for every type but xtStandAlone; else the
// first of "-Z" (rmWorker), "-x" (rmDebug), "--ntservice" (rmService) among
// `arguments`, compared without case; rmMaster when none.
TRunMode DetermineServerMode(TPlexaType type, const std::vector<std::string>& arguments);

// The one Plexa; creates and installs a plain TPlexa when there is none.
TPlexa& Plexa();
// Makes `plexa` the one Plexa and returns it. The previous one is kept
// alive (requests may still hold it) and freed by FreePlexa.
TPlexa& InstallPlexa(std::unique_ptr<TPlexa> plexa);
// Frees the Plexa and every superseded one (library unload).
void FreePlexa();

// The project's Plexa class: a factory that creates it. Without one,
// InstantiateProjectPlexa creates a plain TPlexa.
using TPlexaClass = std::unique_ptr<TPlexa> (*)();
void SetProjectPlexaClass(TPlexaClass plexa_class);
// Creates the project's Plexa and installs it in place of the current one.
TPlexa& InstantiateProjectPlexa();

// Registers a handler under `name` for SetEventHandler (names compare
// without case; a later registration of a name replaces the earlier). Call
// during library initialisation.
void RegisterPlexaEventHandler(const std::string& name, TNotifyEvent handler);

// Whether the host loads the library as a plug-in Plexa (a master such as
// qoro-server, or a web server's module). Such a host runs the web server
// itself, so Run refuses a resource file whose PlexaType is xtStandAlone (a
// stand-alone Plexa runs a web server of its own) with a fatal stop.
// Default false. Set before StartupPlexa.
void SetHostedAsPlugIn(bool hosted);
bool HostedAsPlugIn();
// The fatal line of that refusal.
inline constexpr const char* cStandAloneUnderPlugInHost =
    "The packed resource file says PlexaType xtStandAlone: a stand-alone Plexa runs a web server "
    "of its own and cannot be loaded as a plug-in by this host (set PlexaType to xtTarnelPlugin); "
    "the Plexa will now terminate";

// The fatal line of a resource file for Apache's mod_qoro under another
// plug-in host (qoro-server): its binding is Apache's, which no other host
// can answer through.
inline constexpr const char* cApachePlugInUnderOtherHost =
    "The packed resource file says PlexaType xtApachePlugin: such a Plexa answers through "
    "Apache's mod_qoro and cannot be served by this host (set PlexaType to xtTarnelPlugin); "
    "the Plexa will now terminate";

// Whether the library runs inside an Apache child through mod_qoro (which
// declares it with DeclareApacheModuleHost). Such a library answers through
// the Apache binding and runs in rmPlugIn mode, whatever PlexaType says: an
// xtStandAlone Plexa's own web server is such an Apache. Default false. Set
// before StartupPlexa.
void SetHostedByApacheModule(bool hosted);
bool HostedByApacheModule();

// Registers the binding class used for xtApachePlugin.
void SetApacheServerImplementationClass(TServerImplementationClass binding_class);

// --- The exported procedures' work (exports.cpp wraps them with C linkage) ---

// "Loading Qoro [version 2020.1.0.2]...", then (unless the Plexa is running)
// InstantiateProjectPlexa, OnStart -> "PlexaStart", OnShutdown ->
// "PlexaShutdown", Run; then "Startup Completed". Raises what Run raises.
void StartupPlexa();
// The Plexa's OnTerminate.
void ShutdownPlexa();
// One request: wraps `request_context` in the binding, dispatches, and
// returns the binding's native result; 0 when anything raised (the
// exception is logged at error level: the host only sees the failure).
DWORD PlexaEntryProc(void* request_context);
// The web-server configuration block of this Plexa: eight lines of
// directive, "!@~#$", value, each ending in CR LF.
std::string PluginConfText();

// The version banner of the library.
inline constexpr const char* cQoroVersionBanner = "Loading Qoro [version 2020.1.0.2]...";

}  // namespace qoro
