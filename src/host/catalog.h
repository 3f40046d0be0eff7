// The catalog: the application's configuration, one object reached through
// Catalog(). It holds the application name and root directory, the log
// directory, the base URLs, the global settings of the packed resource file
// (Qoro.Hpk: Plexa type, ports, compression, character set) and the settings
// of the application INI file (Qoro.ini: web forwarding, plug-in Plexas, post
// size limits, bounds of outbound calls).
//
// Files (root = RootDirectory()):
//   root/Qoro.Hpk          packed resource file (packed_resource.h)
//   root/Qoro.ini          application INI file (app_ini.h)
//   /etc/Qoro.ini          "Configuration"/"RootDirectory" and base URLs
//   root/../system.node    node file: "General"/"NodeID", user and password
// Environment: QORO_ROOT_DIRECTORY, QORO_BASE_URL.
//
// Thread safety: the catalog is created and initialised on the start-up
// thread before requests arrive; afterwards its fields are only read. The
// lazily resolved values (root directory, log directory, base URLs, node id)
// and the current base URL are guarded and may be used from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/app_ini.h"
#include "host/packed_resource.h"
#include "host/plexa_types.h"
#include "host/plugin_registry.h"
#include "runtime/mutex.h"

namespace qoro {

// Post size limits by request type (a "cls" value, or "*" for any other).
// Filled at start-up, only read afterwards.
class TPostSubmitLimits {
 public:
  // The defaults: "soap" 1048576, "blob" 1048576, "upl" 5242880, "*" 1048576.
  TPostSubmitLimits();

  // Replaces the limit of `type` (compared without case) or adds the type.
  void AddLimit(const std::string& type, std::int32_t bytes);
  // Whether a post of `size` bytes (-1 when unknown) is accepted for `type`:
  // the type's limit, else the "*" limit, else accepted; accepted when the
  // limit is not negative and the size is below it.
  bool CanAccept(const std::string& type, std::int64_t size) const;
  // The limit that applies to `type` (its own, else the "*" limit), or null
  // when neither exists. The pointer stays valid until the next AddLimit.
  const std::int32_t* FindLimit(const std::string& type) const;

 private:
  struct TLessNoCase {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  std::map<std::string, std::int32_t, TLessNoCase> FLimits;
};

// Where the catalog looks for its root directory and base URLs. The default
// is this process: /etc, the real environment, the folder of this library
// (dladdr) and of the host program (/proc/self/exe). Tests substitute their
// own.
struct TCatalogEnvironment {
  // Folder of the system-wide INI file (the Windows directory elsewhere).
  std::string ConfigDir = "/etc";
  std::function<std::string(const std::string& name)> GetEnv;
  std::function<std::string()> LibraryFolder;
  std::function<std::string()> ProgramFolder;

  static TCatalogEnvironment Process();
};

// Opens and closes a connection with the default connector; raises when it
// cannot be opened. Registered by the data layer; see SetAppDatabaseProbe.
using TAppDatabaseProbe = void (*)(const TDatabaseSettings& settings,
                                   const std::string& database_name,
                                   const std::string& database_location);

class TCatalog {
 public:
  explicit TCatalog(TCatalogEnvironment environment = TCatalogEnvironment::Process());
  ~TCatalog();
  TCatalog(const TCatalog&) = delete;
  TCatalog& operator=(const TCatalog&) = delete;

  // "Qoro": names every per-application file and folder.
  static std::string GetApplicationName() { return "Qoro"; }
  std::string ApplicationName() const { return GetApplicationName(); }

  // The root directory, resolved on first access: /etc/Qoro.ini
  // "Configuration"/"RootDirectory", else $QORO_ROOT_DIRECTORY, else the
  // folder of this library, else of the host program; a leading "\\?\" and
  // one trailing "/" are removed. Fixed afterwards.
  const std::string& RootDirectory();
  // Root + "/Qoro" (resolved before the resource file is read, so always the
  // stand-alone form) or root + "/Qoro.so" for plug-in types.
  const std::string& ModuleFileName();
  // True when the system node file exists or the root lies below
  // "tarnel/agent".
  bool IsSystemApp();
  // The node identifier of the system node file; re-read while empty.
  std::string NodeID();

  // The log directory, ending in "/": root (or its parent for a system
  // application) + "/Log/", unless set.
  std::string LogDirectory();
  void SetLogDirectory(const std::string& directory);

  // The base URLs, built on first use: the application INI file (or, when
  // it does not exist, /etc/Qoro.ini), else $QORO_BASE_URL, else the
  // published base URL of the resource file.
  std::vector<std::string> BaseURLs();
  // The current base URL, always ending in "/".
  std::string BaseURL() const;
  // Sets the current base URL from a request URL: the first base URL with
  // which the URL (without query and one leading "/") begins as a folder,
  // with a trailing "/"; "/" when none matches. Nothing when there are no
  // base URLs. Thread-safe; the last request wins.
  void DetectCurrentBaseURL(const std::string& url);

  std::string PackedResourceFileName();   // root + "/Qoro.Hpk"
  std::string IniFileName();              // root + "/Qoro.ini"
  std::string SystemIniFileName() const;  // /etc/Qoro.ini
  std::string SystemNodeFileName();       // parent of root + "/system.node"

  // Start-up (called by TPlexa::Run): reads the packed resource file, then,
  // in the modes rmWorker, rmDebug and rmPlugIn, the application INI file,
  // logging each step. `server_mode` is asked once the resource file is read.
  // A missing or malformed resource file or an unreachable required
  // database logs a fatal line and raises EPlexaFatalStop.
  void Initialize(const std::function<TRunMode()>& server_mode);
  // Step 1 of Initialize: maps and reads the packed resource file.
  void LoadPackedResource();
  // Applies a decoded global settings entry (as LoadPackedResource does).
  void ApplyGlobalSettings(const TGlobalSettings& settings);
  // The data of the packed resource whose name (or name followed by its
  // extension) is `name`; nullopt when there is none or the resource file
  // is not loaded. The view lives as long as the catalog.
  std::optional<std::string_view> FindPackedResource(const std::string& name) const;
  // Reads the application INI file; without one, no forwarding and no
  // plug-ins, and the post limits stay as they are.
  void LoadConfigFromIniFile();

  // The web-forwarding target of `host` (compared without case), or empty.
  std::string FindWebForwarding(const std::string& host) const;
  // The plug-in Plexa for a request, by its "Host" header (anything from the
  // first ":" is ignored) or by the URL's first folder; null when none or
  // when HasPlugins is false.
  TPlexaPlugIn* GetPluginPlexa(const std::string& host_header, const std::string& url) const;
  // StartUp / ShutDown of every plug-in, in configuration order.
  void LoadPlugInPlexas();
  void UnloadPlugInPlexas();

  // Named queries: SQL stored under a name, which a record set created with
  // that name as its text runs instead (service_connector.h). The web UI's
  // catalog entries fill them at start-up. AddQuery replaces a query of the
  // same name; names compare without case. FindQuery returns true and sets
  // `system_sql` when a query of that name exists. Thread-safe.
  void AddQuery(const std::string& name, const std::string& system_sql);
  bool FindQuery(const std::string& name, std::string& system_sql) const;

  // Fields (written during start-up only).
  std::string DefaultPageName, DefaultiPhonePage, DefaultiPadPage, DefaultMobilePage;
  bool UseFormAsDefaultPage = false, UseIPhonePage = false, UseIPadPage = false,
       UseMobilePage = false;
  std::string PlexaTitle;
  std::string PlexaGUID;
  std::string PlexaBrowserCharSet = "utf-8";
  // The default connector's settings: database name and location
  // ("localhost:" + root), and the driver settings of the resource file.
  std::string DefaultDatabaseName;
  std::string DefaultDatabaseLocation;
  TDatabaseSettings DefaultDatabase;
  std::string URLRoot;
  bool EncryptDataInTransit = false, LogoutIfIdle = false;
  std::int32_t IdleTimeBeforeLogout = 0;
  bool UseCompression = false;
  std::string CertificateFile, CertificateKeyFile;
  std::int32_t HttpPort = 80;
  std::int32_t HttpsPort = 443;
  std::vector<TIniDocument::TLine> WebForwardingTable;
  bool LogStartupSteps = false;
  TPlexaType PlexaType = xtStandAlone;
  TPlexaPlugins PlexaPlugIns;
  TPostSubmitLimits PostLimits;
  // Section "Outbound" of the application INI file (app_ini.h).
  TOutboundSettings Outbound;
  // [SOAP] StandardFaults=1 of the application INI file: SOAP faults go out
  // as HTTP 500 with a standard SOAP 1.1 fault (soap_server.h). Default
  // false: the described form.
  bool SoapStandardFaults = false;
  bool ResourcesPackaged = true;
  std::string DefaultTheme, DefaultLanguage;
  bool IE6Support = true;
  std::string CompilerVersion;
  bool PlexaVersionAvailable = false;
  TPlexaVersion PlexaVersion;
  bool EnableAnimations = false, EnableScreenDimming = false;
  std::string SharedFrameworkURL;
  bool HasPlugins = false;
  std::string WebsiteDomainName, WebServiceDomainName;
  bool RequiresAppDatabase = true;
  std::vector<TMimeTypeEntry> MimeTypes;

 private:
  void ResolveRoot();
  void ApplyEntries(const std::vector<THpkEntry>& entries);
  void CheckAppDatabase();
  std::string ParentOfRoot();

  TCatalogEnvironment FEnvironment;

  // FRootOnce resolves fModuleFileName, fRootDirectory and FIsSystemApp.
  std::once_flag FRootOnce;
  std::string fModuleFileName;
  std::string fRootDirectory;
  bool FIsSystemApp = false;
  bool fLoaded = false;

  // FLock guards fLogDirectory, fNodeID and FBaseURL.
  mutable TMutex FLock;
  std::string fLogDirectory GUARDED_BY(FLock);
  std::string fNodeID GUARDED_BY(FLock);
  std::string FBaseURL GUARDED_BY(FLock) = "/";

  // FBaseURLsOnce builds fBaseURLs.
  std::once_flag FBaseURLsOnce;
  std::vector<std::string> fBaseURLs;
  std::string fPublishedBaseURL;

  // FQueriesLock guards FQueries (query name in upper case -> SQL).
  mutable TSharedMutex FQueriesLock;
  std::map<std::string, std::string> FQueries GUARDED_BY(FQueriesLock);

  // The mapped resource file; stays mapped for the life of the catalog.
  std::unique_ptr<TMappedFile> FResourceFile;
};

// The catalog, created on first call. Thread-safe.
TCatalog& Catalog();
// Frees the catalog (library unload), which also unmaps the resource file.
// No thread may use the catalog then; a later Catalog() makes a new one.
void FreeCatalog();

// Sets the check that a required application database can be reached
// (RequiresAppDatabase). Without one, a required database counts as
// unreachable. Call during library initialisation.
void SetAppDatabaseProbe(TAppDatabaseProbe probe);

}  // namespace qoro
