/*
 * Hosts the one application object of the process: works out how the process was started, runs the
 * matching start-up sequence and answers requests. StartupPlexa replaces the plain Plexa with the
 * project's own, binds its events and calls Run, which initialises the catalog, checks the cache
 * folders and branches on the server mode. Requests come in through PlexaEntryProc, which reaches
 * the current object through an atomic pointer without locking. Handlers, the project class and
 * the hosting flags sit in file-level globals and must be set before start-up reads them. The
 * stand-alone modes also settle the ports before they write the Apache configuration, because that
 * file carries the port numbers.
 */
#include "host/plexa.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "host/http_server.h"
#include "host/tcp_probe.h"
#include "runtime/host_hooks.h"
#include "runtime/logger.h"
#include "runtime/mutex.h"
#include "runtime/paths.h"
#include "runtime/strings.h"

namespace qoro {

std::string RunModeLabel(TRunMode mode) {
  switch (mode) {
    case rmMaster:
      return "(ServerMode=Master)";
    case rmWorker:
      return "(ServerMode=Worker)";
    case rmService:
      return "(ServerMode=Service)";
    case rmApacheCmd:
      return "(ServerMode=ApacheCmd)";
    case rmDebug:
      return "(ServerMode=Debug)";
    case rmPlugIn:
      return "(ServerMode=Plugin)";
    case rmUnknown:
      break;
  }
  return "";
}

// Logs before throwing, so the reason is recorded even when a caller swallows the exception.
// Callers rely on it not returning: CheckPorts would otherwise store -1 as a port.
void RaiseFatalStop(const std::string& message) {
  Logger().Fatal(message);
  throw EPlexaFatalStop(message);
}

namespace {

// --- The one Plexa ---------------------------------------------------------------

// gvPlexaLock guards gvPlexaOwner and gvSupersededPlexas; gvPlexa mirrors
// gvPlexaOwner for lock-free reads by request threads.
TMutex gvPlexaLock;
std::unique_ptr<TPlexa> gvPlexaOwner GUARDED_BY(gvPlexaLock);
// Replaced objects stay alive here because a thread may still hold a reference that Plexa()
// returned earlier. FreePlexa is what destroys them.
std::vector<std::unique_ptr<TPlexa>> gvSupersededPlexas GUARDED_BY(gvPlexaLock);
std::atomic<TPlexa*> gvPlexa{nullptr};

// Null means that the project registered no class; InstantiateProjectPlexa then builds a plain
// TPlexa.
std::atomic<TPlexaClass> gvProjectPlexaClass{nullptr};
std::atomic<bool> gvHostedAsPlugIn{false};
std::atomic<bool> gvHostedByApacheModule{false};
std::atomic<TServerImplementationClass> gvApacheServerImplementationClass{nullptr};

// The caller must hold gvPlexaLock. The old owner is parked before the new one takes its place,
// and gvPlexa is stored last with release order, so a thread that loads it with acquire order sees
// a fully built object.
TPlexa& InstallPlexaLocked(std::unique_ptr<TPlexa> plexa) REQUIRES(gvPlexaLock) {
  // The catalog tells the runtime where the log files go; it must exist
  // before the Plexa logs its first line.
  Catalog();
  if (gvPlexaOwner) {
    gvSupersededPlexas.push_back(std::move(gvPlexaOwner));
  }
  gvPlexaOwner = std::move(plexa);
  gvPlexa.store(gvPlexaOwner.get(), std::memory_order_release);
  // The runtime drops progress lines written before the Plexa runs.
  SetPlexaRunningProbe([] {
    // Reads gvPlexa afresh on each call instead of capturing the object, so the probe follows
    // later replacements and answers false after FreePlexa.
    TPlexa* current = gvPlexa.load(std::memory_order_acquire);
    return current != nullptr && current->IsRunning.load();
  });
  return *gvPlexaOwner;
}

// --- Named event handlers -----------------------------------------------------------

// gvHandlersLock guards gvHandlers (filled during initialisation).
TMutex gvHandlersLock;
std::vector<std::pair<std::string, TNotifyEvent>> gvHandlers GUARDED_BY(gvHandlersLock);

// Returns a copy of the handler, so it can be run later without holding gvHandlersLock. An
// unregistered name gives an empty event.
TNotifyEvent FindHandler(const std::string& name) {
  TLockGuard lock(gvHandlersLock);
  for (const auto& [handler_name, handler] : gvHandlers) {
    if (SameText(handler_name, name)) {
      return handler;
    }
  }
  return {};
}

// The kernel separates the arguments with zero bytes, so reading up to each zero keeps spaces and
// empty arguments intact. For example, "app", "-x", "" yields {"-x", ""} once the program name is
// dropped. If the file cannot be opened the list is empty.
std::vector<std::string> ReadProcessArguments() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(file, arg, '\0')) {
    args.push_back(arg);
  }
  if (!args.empty()) {
    args.erase(args.begin());  // the program itself
  }
  return args;
}

// The port itself when free, else the first free one of [first, last]; -1
// when there is none.
std::int32_t FreePort(std::int32_t port, std::int32_t first, std::int32_t last) {
  if (TPlexa::PortIsFree(port)) {
    return port;
  }
  for (std::int32_t candidate = first; candidate <= last; ++candidate) {
    if (TPlexa::PortIsFree(candidate)) {
      return candidate;
    }
  }
  return -1;
}

// An empty path stays empty; adding a slash would turn it into the file system root. "/srv/app"
// becomes "/srv/app/", and a path that already ends in a slash is unchanged.
std::string EnsureTrailingSlash(const std::string& path) {
  return path.empty() || path.back() == '/' ? path : path + "/";
}

// The root directory, made absolute when relative, with forward slashes.
std::string AbsoluteRoot() {
  std::string root = Catalog().RootDirectory();
  if (!root.empty() && root.front() != '/') {
    // The error_code overload keeps a failed lookup from throwing; the root then simply stays
    // relative.
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(root, error);
    if (!error) {
      root = absolute.string();
    }
  }
  std::replace(root.begin(), root.end(), '\\', '/');
  return root;
}

}  // namespace

// --- TPlexa --------------------------------------------------------------------------

TPlexa::TPlexa() {
  // A new object takes over the state of the one it will replace, so it must be constructed while
  // gvPlexa still points to the predecessor. Event handlers are not carried over, which is why
  // StartupPlexa binds them after the replacement is installed. Without a predecessor, the
  // arguments are read from the process.
  if (TPlexa* previous = gvPlexa.load(std::memory_order_acquire)) {
    fServerName = previous->fServerName;
    fServerMode.store(previous->fServerMode.load());
    SQLMonitorEnabled = previous->SQLMonitorEnabled;
    HTTPMonitorEnabled = previous->HTTPMonitorEnabled;
    MonitorHTTPHeadersOnly = previous->MonitorHTTPHeadersOnly;
    SOAPMonitorEnabled = previous->SOAPMonitorEnabled;
    JSONMonitorEnabled = previous->JSONMonitorEnabled;
    DebugEventReceiver = previous->DebugEventReceiver;
    IsRunning.store(previous->IsRunning.load());
    Terminated.store(previous->Terminated.load());
    AllFormsCanBeTopLevel = previous->AllFormsCanBeTopLevel;
    UseTrayIcon = previous->UseTrayIcon;
    // Moved, not copied: the predecessor lives on among the superseded objects but no longer owns
    // a desktop interface.
    fDesktopInterface = std::move(previous->fDesktopInterface);
    FCommandLine = previous->FCommandLine;
  } else {
    FCommandLine = ReadProcessArguments();
  }
  WorkOutApacheUserAndGroup();
  // Empty means not yet chosen. GetTarnelCacheFolder fills it from the catalog's root on first
  // use, unless SetCustomLogAndCacheDirectory has set it by then.
  fCacheFolder.clear();
}

TPlexa::~TPlexa() = default;

// The lookup functions return pointers to storage that later lookups may overwrite, so the names
// are copied into strings at once. A process that is not root reports its own effective user and
// group.
void TPlexa::WorkOutApacheUserAndGroup() {
  fApacheUser.clear();
  fApacheGroup.clear();
  if (::geteuid() == 0) {
    // Apache refuses to serve as root: its children take Debian's web-server
    // account, or nobody where that does not exist.
    const passwd* user = ::getpwnam("www-data");
    user = user ? user : ::getpwnam("nobody");
    // The group is the primary group of the chosen account. Both names are set or neither is;
    // HandFoldersToApacheChildren takes an empty user as nothing to do.
    const group* grp = user ? ::getgrgid(user->pw_gid) : nullptr;
    if (user != nullptr && grp != nullptr) {
      fApacheUser = user->pw_name;
      fApacheGroup = grp->gr_name;
    }
    return;
  }
  if (const passwd* user = ::getpwuid(::geteuid())) {
    fApacheUser = user->pw_name;
  }
  if (const group* grp = ::getgrgid(::getegid())) {
    fApacheGroup = grp->gr_name;
  }
}

// For any type but stand-alone the arguments are ignored. Otherwise the first recognised argument
// decides: {"-x", "-Z"} gives rmDebug, not rmWorker, and a list with none of the three gives
// rmMaster.
TRunMode DetermineServerMode(TPlexaType type, const std::vector<std::string>& arguments) {
  if (type != xtStandAlone) {
    return rmPlugIn;
  }
  for (const std::string& arg : arguments) {
    if (SameText(arg, "-Z")) {
      return rmWorker;
    }
    if (SameText(arg, "-x")) {
      return rmDebug;
    }
    if (SameText(arg, "--ntservice")) {
      return rmService;
    }
  }
  return rmMaster;
}

// Works the mode out once and keeps it; rmUnknown marks that this has not happened yet. The answer
// depends on the Apache module flag and the catalog's PlexaType, so later changes to either have
// no effect on a mode already stored.
TRunMode TPlexa::ServerMode() {
  TRunMode mode = fServerMode.load();
  if (mode == rmUnknown) {
    mode =
        HostedByApacheModule() ? rmPlugIn : DetermineServerMode(Catalog().PlexaType, FCommandLine);
    fServerMode.store(mode);
  }
  return mode;
}

std::string TPlexa::ServerName() const {
  return fServerName.empty() ? TCatalog::GetApplicationName() : fServerName;
}

// --- Events ----------------------------------------------------------------------------

int TPlexa::EventIdOf(const std::string& event_name) {
  // The position of a name is its index into fEvents, so this order must match the ev constants.
  // Adding a constant without a name would leave a null pointer for SameText.
  static const char* const names[evCount] = {"OnStart",
                                             "OnShutdown",
                                             "OnPrintHTML",
                                             "OnPrintHTMLHeader",
                                             "OnPrintHTMLBodyStart",
                                             "OnPrintHTMLBodyEnd",
                                             "OnPrintLoadingMessage",
                                             "OnBeforeUploadFinalize"};
  for (int id = 0; id < evCount; ++id) {
    if (SameText(event_name, names[id])) {
      return id;
    }
  }
  return -1;
}

// The handler is looked up now and copied, so it must have been registered before this call. An
// unknown handler name clears the event; an unknown event name changes nothing.
void TPlexa::SetEventHandler(const std::string& event_name, const std::string& handler_name) {
  int id = EventIdOf(event_name);
  if (id >= 0) {
    fEvents[id] = FindHandler(handler_name);
  }
}

TNotifyEvent TPlexa::EventHandler(const std::string& event_name) const {
  int id = EventIdOf(event_name);
  return id >= 0 ? fEvents[id] : TNotifyEvent{};
}

// Does nothing, not even logging, when no handler is bound. A failing handler is logged as fatal
// and the exception goes on to the caller, which abandons the rest of the start-up sequence.
void TPlexa::FireOnStart(TRunMode mode) {
  const TNotifyEvent& handler = fEvents[evOnStart];
  if (!handler) {
    return;
  }
  std::string label = RunModeLabel(mode);
  Logger().Info("Calling OnStart event handler " + label);
  try {
    handler(*this);
  } catch (const std::exception& e) {
    std::string text = "Error occurred in OnStart event " + label + ":\r\n[" +
                       ExceptionClassName(e) + "] " + e.what();
    if (const auto* tnl = dynamic_cast<const ETNLException*>(&e)) {
      text += "\r\n" + tnl->Context;
    }
    Logger().Fatal(text);
    // A bare throw keeps the exception's real type; throwing e would reduce it to std::exception.
    throw;
  }
  Logger().Info("OnStart event completed  " + label);
}

// Works like FireOnStart, but logs a failure as an error. The exception still leaves, so
// OnTerminate does not reach its closing log line.
void TPlexa::FireOnShutdown(TRunMode mode) {
  const TNotifyEvent& handler = fEvents[evOnShutdown];
  if (!handler) {
    return;
  }
  std::string label = RunModeLabel(mode);
  Logger().Info("Calling OnShutDown event hander " + label);
  try {
    handler(*this);
  } catch (const std::exception& e) {
    Logger().Error("Error occurred in OnShutDown event " + label + ":\r\n[" +
                   ExceptionClassName(e) + "] " + e.what());
    throw;
  }
  Logger().Info("OnShutDown event completed " + label);
}

// --- Run and OnTerminate ---------------------------------------------------------------

void TPlexa::Run() {
  // Set before the first log line, because the runtime drops progress lines while the running
  // probe answers false.
  IsRunning.store(true);
  RemoveOldLogFiles();
  Logger().Info("Plexa Starting...");
  // ServerMode reads the catalog's PlexaType, so the mode is passed as a callable instead of a
  // value computed before the catalog is initialised.
  Catalog().Initialize([this] { return ServerMode(); });
  // These two checks stop a library loaded by the wrong kind of host: a stand-alone application
  // under any plug-in host, and an Apache plug-in under a host other than the Apache module.
  if (HostedAsPlugIn() && Catalog().PlexaType == xtStandAlone) {
    RaiseFatalStop(cStandAloneUnderPlugInHost);
  }
  if (HostedAsPlugIn() && !HostedByApacheModule() && Catalog().PlexaType == xtApachePlugin) {
    RaiseFatalStop(cApachePlugInUnderOtherHost);
  }
  // Must come before the mode branch: the stand-alone modes use the cache folder as their
  // configuration folder.
  ValidateTarnelServerCache();
  Logger().Info("Server cache validated");
  TRunMode mode = ServerMode();
  switch (mode) {
    // Run returns here right after OnStart; from then on the host delivers requests through
    // PlexaEntryProc.
    case rmPlugIn:
      FireOnStart(mode);
      break;
    case rmMaster:
      RunMaster(mode);
      break;
    case rmWorker:
      RunWorker(mode);
      break;
    case rmService:
      RunService(mode);
      break;
    case rmDebug:
      RunDebug(mode);
      break;
    case rmApacheCmd:
    case rmUnknown:
      break;
  }
}

// The order matters. CheckPorts may change the catalog's ports, which both the configuration and
// the browser launch read, and the folders are handed over after the configuration has been
// generated.
void TPlexa::RunMaster(TRunMode) {
  CheckPorts();
  Logger().Info("Generating Apache configuration file (ServerMode=Master)...");
  GenerateApacheConfigurationFile();
  HandFoldersToApacheChildren();
  Logger().Info("Launching master Apache DLL  (ServerMode=Master)...");
  // The master's web-server thread: this library is a plug-in and runs no
  // web server of its own, so the thread only marks itself started.
  std::atomic<bool> started{false};
  // Joined at once, so the thread cannot outlive the local flag it captures by reference.
  std::thread([&started] { started.store(true); }).join();
  Logger().Info("Launching browser  (ServerMode=Master)...");
  LaunchBrowser();
  if (UseTrayIcon) {
    Logger().Info("Installing system tray icon  (ServerMode=Master)...");
    // No tray loop here: the icon is unavailable, so Run ends at once.
    GetDesktopInterface().InstallSystemTrayIcon(Catalog().ModuleFileName());
    return;
  }
  // Blocks Run until another thread sets Terminated, which is noticed within about 100
  // milliseconds.
  while (!Terminated.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::this_thread::yield();
  }
}

// The plug-in Plexas are loaded before OnStart and unloaded after OnTerminate, so they are present
// while both event handlers run.
void TPlexa::RunWorker(TRunMode mode) {
  Logger().Info("Loading plugin Plexas (ServerMode=Worker)...");
  Catalog().LoadPlugInPlexas();
  FireOnStart(mode);
  // The development environment's named worker-ready event does not exist
  // on this platform; the line stays for the log's sake.
  Logger().Info("Signalling worker ready (ServerMode=Worker)...");
  Logger().Info("Calling Apache DLL main proc (ServerMode=Worker)...");
  OnTerminate();
  Logger().Info("Unloading plugin Plexas (ServerMode=Worker)...");
  Catalog().UnloadPlugInPlexas();
}

// Fires no OnStart event, and OnTerminate likewise leaves rmService out.
void TPlexa::RunService(TRunMode) {
  CheckPorts();
  Logger().Info("Generating Apache configuration file (ServerMode=Service)...");
  GenerateApacheConfigurationFile();
  Logger().Info("Ccalling Apache DLL main proc (ServerMode=Service)...");
}

// Unlike the master, this mode generates the configuration after OnStart, so catalog settings
// changed by the handler still reach the file.
void TPlexa::RunDebug(TRunMode mode) {
  CheckPorts();
  // No debug event receiver exists on this platform (DebugEventReceiver
  // stays empty).
  Logger().Info("Setting up Debug Event Receiver (ServerMode=Debug)...");
  Logger().Info("Loading plugin Plexas (ServerMode=Debug)...");
  Catalog().LoadPlugInPlexas();
  FireOnStart(mode);
  Logger().Info("Generating Apache configuration file (ServerMode=Debug)...");
  GenerateApacheConfigurationFile();
  Logger().Info("Calling Apache DLL main proc (ServerMode=Debug)...");
  OnTerminate();
  Logger().Info("Unloading plugin Plexas (ServerMode=Debug)...");
  Catalog().UnloadPlugInPlexas();
  Logger().Info("Terminating Debug Event Receiver (ServerMode=Debug)...");
}

void TPlexa::OnTerminate() {
  Logger().Info("Unloading Plexa...");
  TRunMode mode = ServerMode();
  if (mode == rmMaster || mode == rmWorker || mode == rmDebug || mode == rmPlugIn) {
    FireOnShutdown(mode);
  }
  Logger().Info("Plexa Shutdown Completed.");
}

// --- Ports ------------------------------------------------------------------------------

bool TPlexa::PortIsFree(std::int32_t port) {
  // Port numbers run from 1 to 65535; anything else counts as not free, which sends FreePort to
  // its fallback range.
  if (port <= 0 || port > 65535) {
    return false;
  }
  // Both binds must succeed: a port taken on either the loopback address or the wildcard address
  // counts as busy.
  return CanBindTcp(INADDR_LOOPBACK, port) && CanBindTcp(INADDR_ANY, port);
}

// Settles the catalog's two ports. Either of the arguments tested first leaves both ports as
// configured and unprobed.
void TPlexa::CheckPorts() {
  for (const std::string& arg : FCommandLine) {
    if (SameText(arg, "-i") || SameText(arg, "-u")) {
      return;
    }
  }
  TCatalog& catalog = Catalog();
  bool port_given = false;
  for (const std::string& arg : FCommandLine) {
    std::string lower = LowerCase(arg);
    // Case is ignored and the number follows the letter directly: "-D8080" has "8080" after its
    // second character, so HttpPort becomes 8080. The length test passes over a bare "-d", and
    // text that is not a number keeps the configured port.
    if (arg.size() > 2 && lower.rfind("-d", 0) == 0) {
      port_given = true;
      catalog.HttpPort = StrToIntDef(arg.substr(2), catalog.HttpPort);
    } else if (arg.size() > 2 && lower.rfind("-e", 0) == 0) {
      port_given = true;
      catalog.HttpsPort = StrToIntDef(arg.substr(2), catalog.HttpsPort);
    }
  }
  // A port named on the command line is used as it stands. Giving just one of the two also skips
  // the probing of the other.
  if (port_given) {
    return;
  }
  const char* no_port =
      "Port %d is busy and no alternative port is available; the Plexa will now terminate";
  // With port 80 busy, 9119 is tried first, then upwards to 9218, a range of 100 ports.
  std::int32_t http = FreePort(catalog.HttpPort, 9119, 9218);
  if (http < 0) {
    RaiseFatalStop(FormatV(no_port, catalog.HttpPort));
  }
  if (http != catalog.HttpPort) {
    Logger().Warn(FormatV("Specified port (%d) was busy. Using port %d.", catalog.HttpPort, http));
    catalog.HttpPort = http;
  }
  // This fallback range does not overlap the HTTP one, so the two searches cannot settle on the
  // same substitute.
  std::int32_t https = FreePort(catalog.HttpsPort, 9443, 9542);
  if (https < 0) {
    RaiseFatalStop(FormatV(no_port, catalog.HttpsPort));
  }
  catalog.HttpsPort = https;
}

// --- Folders ------------------------------------------------------------------------------

std::string TPlexa::GetTarnelCacheFolder() {
  // The base is remembered after the first call. With root "/srv/app" and application name "Shop"
  // the result is "/srv/app/_ShopCache", without a trailing slash.
  if (fCacheFolder.empty()) {
    fCacheFolder = EnsureTrailingSlash(Catalog().RootDirectory());
  }
  return fCacheFolder + "_" + TCatalog::GetApplicationName() + "Cache";
}

// Gives each application GUID its own subfolder. Unlike GetTarnelCacheFolder, the result ends in a
// slash.
std::string TPlexa::TarnelServerCacheFolder() {
  return GetTarnelCacheFolder() + "/" + Catalog().PlexaGUID + "/";
}

// Built from the catalog's root on each call, so a custom cache directory does not move it.
std::string TPlexa::GetTarnelResourceFolder() {
  return EnsureTrailingSlash(Catalog().RootDirectory()) + "_" + TCatalog::GetApplicationName() +
         "Resources";
}

std::string TPlexa::GetTarnelBuildFolder() {
  return EnsureTrailingSlash(Catalog().RootDirectory()) + "_" + TCatalog::GetApplicationName() +
         "Build";
}

std::string TPlexa::GetConfigDir() {
  return GetTarnelCacheFolder();
}

std::string TPlexa::GetLogDir() {
  return GetTarnelCacheFolder();
}

void TPlexa::ValidateTarnelServerCache() {
  std::string folder = GetTarnelCacheFolder();
  if (!DirectoryExists(folder) && !ForceDirectories(folder)) {
    RaiseFatalStop(FormatV("Cannot create the cache folder (%s)!", folder));
  }
  std::string server_folder = TarnelServerCacheFolder();
  if (!DirectoryExists(server_folder) && !ForceDirectories(server_folder)) {
    RaiseFatalStop(FormatV("Cannot create the server cache folder (%s)!", server_folder));
  }
}

// For "/data" and an application named "Shop", logs go to "/data/logs/Shop/" and the cache folder
// becomes "/data/cache/_ShopCache". Call it on the installed object before Run, so that
// ValidateTarnelServerCache creates its folders there. An empty argument keeps the defaults.
void TPlexa::SetCustomLogAndCacheDirectory(const std::string& data_folder) {
  if (data_folder.empty()) {
    return;
  }
  std::string base = EnsureTrailingSlash(data_folder);
  std::string log_directory = base + "logs/" + TCatalog::GetApplicationName() + "/";
  Catalog().SetLogDirectory(log_directory);
  fCacheFolder = base + "cache/";
  ForceDirectories(log_directory);
  ForceDirectories(fCacheFolder);
}

// --- Requests -------------------------------------------------------------------------------

TServerImplementationClass TPlexa::ServerImplementationClass() {
  // The Apache class is null until SetApacheServerImplementationClass is called, so callers must
  // test the result, as PlexaEntryProc does.
  if (Catalog().PlexaType == xtApachePlugin || HostedByApacheModule()) {
    return gvApacheServerImplementationClass.load();
  }
  return &TISAPIServerImplementation::Create;
}

std::string TPlexa::ResolveURL(const std::string& url) const {
  TCatalog& catalog = Catalog();
  return EvaluateSpecialUrl(catalog.WebsiteDomainName, catalog.WebServiceDomainName, url);
}

// --- Stand-alone modes -----------------------------------------------------------------------

TDesktopInterface& TPlexa::GetDesktopInterface() {
  // Created on first use, unless the constructor took one over from the previous Plexa.
  if (!fDesktopInterface) {
    fDesktopInterface = std::make_unique<TDesktopInterface>();
  }
  return *fDesktopInterface;
}

void TPlexa::LaunchBrowser() {
  TBrowserLaunch launch;
  launch.CommandLine = FCommandLine;
  launch.CacheFolder = GetTarnelCacheFolder();
  launch.HttpPort = Catalog().HttpPort;
  GetDesktopInterface().LaunchBrowser(launch);
}

TApacheConfigInput TPlexa::StandAloneConfigInput() {
  // A variable that is set but empty counts as unset and gives the fallback.
  auto from_environment = [](const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::string(value) : fallback;
  };
  TCatalog& catalog = Catalog();
  TApacheConfigInput input;
  input.RootDirectory = ExcludeTrailingPathDelimiter(AbsoluteRoot());
  input.ConfigFolder = ExcludeTrailingPathDelimiter(GetTarnelCacheFolder());
  input.HttpPort = catalog.HttpPort;
  input.HttpsPort = catalog.HttpsPort;
  input.DebugMode = ServerMode() == rmDebug;
  input.User = fApacheUser;
  input.Group = fApacheGroup;
  input.ModulesFolder = from_environment("QORO_APACHE_MODULES", "/usr/lib/apache2/modules");
  std::string beside = GetModuleFolder() + "mod_qoro.so";
  // The environment variable wins, then a mod_qoro.so beside this library, then the one in the
  // modules folder, which itself may come from the environment.
  input.ModQoro = from_environment(
      "QORO_MOD_QORO", FileExists(beside) ? beside : input.ModulesFolder + "/mod_qoro.so");
  input.Library = GetModuleFileName();
  input.DirectoryBlock = PluginConfText();
  return input;
}

void TPlexa::GenerateApacheConfigurationFile() {
  TCatalog& catalog = Catalog();
  TStandAloneFiles files;
  files.MimeTypes = catalog.MimeTypes;
  files.CertificateName = catalog.CertificateFile;
  files.CertificateKeyName = catalog.CertificateKeyFile;
  files.FindResource = [&catalog](const std::string& name) {
    return catalog.FindPackedResource(name);
  };
  std::string conf = GenerateStandAloneConfiguration(StandAloneConfigInput(), files);
  Logger().Info("Apache configuration written to " + conf);
  // The lock covers just the assignment; generating the files outside it keeps readers of
  // ApacheConfigurationFile from waiting on disk work.
  TLockGuard lock(FConfigLock);
  FApacheConfigurationFile = conf;
}

namespace {

// Gives `path` to `uid`:`gid` without following a symbolic link; logs a
// failure.
void HandOver(const std::filesystem::path& path, uid_t uid, gid_t gid) {
  if (::lchown(path.c_str(), uid, gid) != 0) {
    Logger().Error(FormatV("Cannot hand %s to the account of Apache's children: %s", path.string(),
                           std::strerror(errno)));
  }
}

}  // namespace

// Needed only when running as root, since Apache's children then use another account. The names
// are turned back into numeric ids, and an account or group that cannot be found leaves the
// ownership unchanged.
void TPlexa::HandFoldersToApacheChildren() {
  if (::geteuid() != 0 || fApacheUser.empty())
    return;
  const passwd* user = ::getpwnam(fApacheUser.c_str());
  const group* grp = ::getgrnam(fApacheGroup.c_str());
  if (user == nullptr || grp == nullptr)
    return;
  namespace fs = std::filesystem;
  std::error_code error;
  // The log folder: the children append to today's file and make the next.
  const fs::path log_folder = ExcludeTrailingPathDelimiter(Catalog().LogDirectory());
  if (fs::is_directory(log_folder, error)) {
    HandOver(log_folder, user->pw_uid, grp->gr_gid);
    for (const auto& entry : fs::recursive_directory_iterator(log_folder, error)) {
      // Links are skipped, and the iterator does not descend through linked folders by default, so
      // ownership changes stay inside the log folder.
      if (!entry.is_symlink(error))
        HandOver(entry.path(), user->pw_uid, grp->gr_gid);
    }
  }
  // The cache folder: its folders, where the children write; not its files.
  const fs::path cache_folder = ExcludeTrailingPathDelimiter(GetTarnelCacheFolder());
  if (fs::is_directory(cache_folder, error)) {
    HandOver(cache_folder, user->pw_uid, grp->gr_gid);
    for (const auto& entry : fs::recursive_directory_iterator(cache_folder, error)) {
      // is_directory follows links, so a link to a folder would pass without the second test.
      if (entry.is_directory(error) && !entry.is_symlink(error))
        HandOver(entry.path(), user->pw_uid, grp->gr_gid);
    }
  }
  Logger().Info("Log and cache folders handed to " + fApacheUser + ":" + fApacheGroup +
                ", the account of Apache's children");
}

// Returns a copy made under the lock; it is empty until a configuration has been generated.
std::string TPlexa::ApacheConfigurationFile() const {
  TLockGuard lock(FConfigLock);
  return FApacheConfigurationFile;
}

// --- Globals ---------------------------------------------------------------------------------

TPlexa& Plexa() {
  if (TPlexa* plexa = gvPlexa.load(std::memory_order_acquire)) {
    return *plexa;
  }
  TLockGuard lock(gvPlexaLock);
  // Checked again under the lock, because another thread may have installed a Plexa between the
  // lock-free read and this point.
  if (gvPlexaOwner) {
    return *gvPlexaOwner;
  }
  return InstallPlexaLocked(std::make_unique<TPlexa>());
}

TPlexa& InstallPlexa(std::unique_ptr<TPlexa> plexa) {
  TLockGuard lock(gvPlexaLock);
  return InstallPlexaLocked(std::move(plexa));
}

// The pointer is cleared before the objects are destroyed. References obtained from Plexa() dangle
// afterwards, so no request may still be running. A later call to Plexa() builds a new object.
void FreePlexa() {
  TLockGuard lock(gvPlexaLock);
  gvPlexa.store(nullptr, std::memory_order_release);
  gvPlexaOwner.reset();
  gvSupersededPlexas.clear();
}

void SetProjectPlexaClass(TPlexaClass plexa_class) {
  gvProjectPlexaClass.store(plexa_class);
}

TPlexa& InstantiateProjectPlexa() {
  Plexa();  // the plain Plexa whose state the project's one takes over
  TPlexaClass plexa_class = gvProjectPlexaClass.load();
  // Built while gvPlexa still names the plain object, whose state the TPlexa constructor copies;
  // InstallPlexa then makes the switch.
  std::unique_ptr<TPlexa> plexa = plexa_class ? plexa_class() : std::make_unique<TPlexa>();
  return InstallPlexa(std::move(plexa));
}

// Registering a name again replaces its handler. Events bound earlier through SetEventHandler hold
// their own copy and keep the old one.
void RegisterPlexaEventHandler(const std::string& name, TNotifyEvent handler) {
  TLockGuard lock(gvHandlersLock);
  for (auto& [handler_name, registered] : gvHandlers) {
    if (SameText(handler_name, name)) {
      registered = std::move(handler);
      return;
    }
  }
  gvHandlers.emplace_back(name, std::move(handler));
}

void SetHostedAsPlugIn(bool hosted) {
  gvHostedAsPlugIn.store(hosted);
}

bool HostedAsPlugIn() {
  return gvHostedAsPlugIn.load();
}

// Set this before the first call of ServerMode, which reads the flag once and keeps the resulting
// mode.
void SetHostedByApacheModule(bool hosted) {
  gvHostedByApacheModule.store(hosted);
}

bool HostedByApacheModule() {
  return gvHostedByApacheModule.load();
}

void SetApacheServerImplementationClass(TServerImplementationClass binding_class) {
  gvApacheServerImplementationClass.store(binding_class);
}

// --- The exported procedures' work -------------------------------------------------------------

void StartupPlexa() {
  WriteToPlexaLog(cQoroVersionBanner, false);
  // A repeated call while the Plexa is running skips the start and just writes the log lines.
  if (!Plexa().IsRunning.load()) {
    TPlexa& plexa = InstantiateProjectPlexa();
    // The events are bound on the project's object after it is installed and before Run fires
    // OnStart. A handler not registered under these names leaves its event unbound.
    plexa.SetEventHandler("OnStart", "PlexaStart");
    plexa.SetEventHandler("OnShutdown", "PlexaShutdown");
    plexa.Run();
  }
  WriteToPlexaLog("Startup Completed", false);
}

void ShutdownPlexa() {
  Plexa().OnTerminate();
}

namespace {

// Called from PlexaEntryProc's catch blocks, so a failure in logging must not escape: the
// exception would otherwise reach the host.
void LogSwallowedEntryError(const std::string& reason) noexcept {
  try {
    Logger().Error("A request could not be processed: " + reason);
  } catch (...) {
  }
}

}  // namespace

// Returns 0 for a null context, a missing server implementation class or an exception; otherwise
// the binding translates the result into the host's own code. No C++ exception passes this
// boundary.
DWORD PlexaEntryProc(void* request_context) {
  if (request_context == nullptr) {
    return 0;
  }
  try {
    TPlexa& plexa = Plexa();
    TServerImplementationClass binding_class = plexa.ServerImplementationClass();
    if (binding_class == nullptr) {
      return 0;
    }
    std::unique_ptr<THttpServerImplementation> binding = binding_class(request_context);
    TRequestResult result = plexa.ProcessHttpRequest(*binding);
    return static_cast<DWORD>(binding->NativeRequestResult(result));
  } catch (const std::exception& e) {
    // The host answers the request as failed; the reason is told here.
    LogSwallowedEntryError("[" + ExceptionClassName(e) + "] " + e.what());
    return 0;
  } catch (...) {
    LogSwallowedEntryError("unknown exception");
    return 0;
  }
}

std::string PluginConfText() {
  const std::string separator(cDirectiveSeparator);
  std::string root = AbsoluteRoot();
  std::string index = "_" + TCatalog::GetApplicationName() + "Cache/Index";
  // Each pair becomes a directive, the separator, the value and a line break. The index path is
  // relative to the root: for an application named "Shop" it is "_ShopCache/Index.htm". The
  // stand-alone configuration uses this same block through StandAloneConfigInput.
  const std::pair<const char*, std::string> lines[] = {
      {"<Directory", "\"" + root + "\">"}, {"    Options", "MultiViews"},
      {"    AllowOverride", "None"},       {"    Order", "allow,deny"},
      {"    Allow", "from all"},           {"    DirectoryIndex", "\"" + index + ".htm\""},
      {"    SetHandler", "isapi-isa"},     {"</Directory>", ""},
  };
  std::string text;
  for (const auto& [directive, value] : lines) {
    text += directive + separator + value + "\r\n";
  }
  return text;
}

}  // namespace qoro
