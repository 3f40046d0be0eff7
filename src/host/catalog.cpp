#include "host/catalog.h"

#include <atomic>
#include <cstdlib>

#include "runtime/format.h"
#include "runtime/host_hooks.h"
#include "runtime/logger.h"
#include "runtime/paths.h"
#include "runtime/strings.h"

namespace qoro {

namespace {

std::atomic<TAppDatabaseProbe> gvAppDatabaseProbe{nullptr};

// An empty path stays empty, so joining a file name to it gives a relative name and not one under
// "/". "/etc" becomes "/etc/", and "/etc/" is returned as it is.
std::string EnsureTrailingSlash(const std::string& path) {
  return path.empty() || path.back() == '/' ? path : path + "/";
}

// Callers append "/" plus a name, and ExtractFilePath needs a root without a final slash to yield
// the parent folder: "/opt/qoro/" becomes "/opt/qoro". The size test keeps a root of just "/" from
// turning into an empty string.
std::string NormalizeRoot(std::string root) {
  if (root.rfind("\\\\?\\", 0) == 0) {
    root.erase(0, 4);
  }
  if (root.size() > 1 && root.back() == '/') {
    root.pop_back();
  }
  return root;
}

}  // namespace

// --- TPostSubmitLimits ---------------------------------------------------------

bool TPostSubmitLimits::TLessNoCase::operator()(const std::string& a, const std::string& b) const {
  // The map treats two keys as the same when neither sorts before the other, so "SOAP" and "soap"
  // share one entry in lookups and replacements alike.
  return LowerCase(a) < LowerCase(b);
}

// The "*" entry is what FindLimit falls back to. No method removes entries, so with these defaults
// a type without its own limit is still bounded.
TPostSubmitLimits::TPostSubmitLimits() {
  FLimits.emplace("soap", 1048576);
  FLimits.emplace("blob", 1048576);
  FLimits.emplace("upl", 5242880);
  FLimits.emplace("*", 1048576);
}

void TPostSubmitLimits::AddLimit(const std::string& type, std::int32_t bytes) {
  FLimits[type] = bytes;
}

const std::int32_t* TPostSubmitLimits::FindLimit(const std::string& type) const {
  auto it = FLimits.find(type);
  if (it == FLimits.end()) {
    it = FLimits.find("*");
  }
  return it == FLimits.end() ? nullptr : &it->second;
}

// The size must be strictly below the limit: with 1048576, a post of 1048575 bytes passes and one
// of 1048576 is refused. An unknown size of -1 lies below any non-negative limit and passes; a
// negative limit refuses the type whatever the size.
bool TPostSubmitLimits::CanAccept(const std::string& type, std::int64_t size) const {
  const std::int32_t* limit = FindLimit(type);
  if (limit == nullptr) {
    return true;
  }
  return *limit >= 0 && size < *limit;
}

// --- TCatalogEnvironment -------------------------------------------------------

TCatalogEnvironment TCatalogEnvironment::Process() {
  TCatalogEnvironment env;
  env.GetEnv = [](const std::string& name) {
    // getenv returns null for an unset variable, which must not reach the std::string constructor.
    // Unset and empty variables therefore look alike, and the catalog moves on to its next source
    // for both.
    const char* value = std::getenv(name.c_str());
    return std::string(value ? value : "");
  };
  env.LibraryFolder = [] { return GetModuleFolder(); };
  env.ProgramFolder = [] { return ExtractFilePath(GetHostProgramPath()); };
  return env;
}

// --- TCatalog ------------------------------------------------------------------

TCatalog::TCatalog(TCatalogEnvironment environment) : FEnvironment(std::move(environment)) {}

TCatalog::~TCatalog() = default;

void TCatalog::ResolveRoot() {
  // Concurrent first callers wait here until the root is known; if the body throws, the next call
  // tries again. Nothing inside may call RootDirectory, IsSystemApp or a method built on them,
  // since that would enter the same once flag again.
  std::call_once(FRootOnce, [this] {
    std::string root;
    if (auto ini = TIniDocument::Load(SystemIniFileName())) {
      root = ini->ReadString("Configuration", "RootDirectory");
    }
    // Each source is tried only while the root is still empty. The function members are tested
    // first because a custom environment may leave them unset, and calling an empty std::function
    // throws.
    if (root.empty() && FEnvironment.GetEnv) {
      root = FEnvironment.GetEnv(UpperCase(GetApplicationName()) + "_ROOT_DIRECTORY");
    }
    // The root directory published with the project would come next; this
    // project publishes none.
    if (root.empty() && FEnvironment.LibraryFolder) {
      root = FEnvironment.LibraryFolder();
    }
    if (root.empty() && FEnvironment.ProgramFolder) {
      root = FEnvironment.ProgramFolder();
    }
    fRootDirectory = NormalizeRoot(root);
    fModuleFileName =
        fRootDirectory + "/" + GetApplicationName() + (PlexaType != xtStandAlone ? ".so" : "");
    fLoaded = true;
    // The parent is taken from the field directly, because SystemNodeFileName would come back into
    // this call_once. The "tarnel/agent" test is a substring match on the lower-case root, so it
    // also holds for folders further down.
    std::string parent = ExtractFilePath(fRootDirectory);
    FIsSystemApp = FileExists(parent + "system.node") ||
                   LowerCase(fRootDirectory).find("tarnel/agent") != std::string::npos;
  });
}

const std::string& TCatalog::RootDirectory() {
  ResolveRoot();
  return fRootDirectory;
}

const std::string& TCatalog::ModuleFileName() {
  ResolveRoot();
  return fModuleFileName;
}

bool TCatalog::IsSystemApp() {
  ResolveRoot();
  return FIsSystemApp;
}

std::string TCatalog::ParentOfRoot() {
  return ExtractFilePath(RootDirectory());
}

std::string TCatalog::SystemIniFileName() const {
  return EnsureTrailingSlash(FEnvironment.ConfigDir) + GetApplicationName() + ".ini";
}

std::string TCatalog::SystemNodeFileName() {
  return ParentOfRoot() + "system.node";
}

std::string TCatalog::PackedResourceFileName() {
  return RootDirectory() + "/" + GetApplicationName() + ".Hpk";
}

std::string TCatalog::IniFileName() {
  return RootDirectory() + "/" + GetApplicationName() + ".ini";
}

std::string TCatalog::NodeID() {
  // The path is built before FLock is taken, so resolving the root does not happen under the lock.
  // Only a non-empty id is kept, which lets a node file written later be picked up by a later
  // call.
  std::string node_file = SystemNodeFileName();
  TLockGuard lock(FLock);
  if (fNodeID.empty()) {
    if (auto node = TIniDocument::Load(node_file)) {
      fNodeID = node->ReadString("General", "NodeID");
    }
  }
  return fNodeID;
}

std::string TCatalog::LogDirectory() {
  // Both root lookups finish before FLock is taken. The default is stored only while fLogDirectory
  // is empty, so a directory set earlier wins, and setting an empty one brings the default back on
  // the next call.
  bool system_app = IsSystemApp();
  std::string base = system_app ? ParentOfRoot() : RootDirectory();
  TLockGuard lock(FLock);
  if (fLogDirectory.empty()) {
    fLogDirectory = EnsureTrailingSlash(base) + "Log/";
  }
  return fLogDirectory;
}

void TCatalog::SetLogDirectory(const std::string& directory) {
  TLockGuard lock(FLock);
  fLogDirectory = EnsureTrailingSlash(directory);
}

std::vector<std::string> TCatalog::BaseURLs() {
  // The list is built once and callers get copies. The published URL is filled in by
  // ApplyGlobalSettings, so a first call made before that would fix the list without it.
  std::call_once(FBaseURLsOnce, [this] {
    std::optional<TIniDocument> ini = TIniDocument::Load(IniFileName());
    // The system INI file is read only when the application INI file cannot be loaded. An
    // application INI file that loads but lists no base URLs leads on to the environment variable
    // instead.
    if (!ini) {
      ini = TIniDocument::Load(SystemIniFileName());
    }
    if (ini) {
      fBaseURLs = ReadBaseURLs(*ini);
    }
    if (fBaseURLs.empty() && FEnvironment.GetEnv) {
      std::string url = FEnvironment.GetEnv(UpperCase(GetApplicationName()) + "_BASE_URL");
      if (!url.empty()) {
        fBaseURLs.push_back(url);
      }
    }
    if (fBaseURLs.empty() && !fPublishedBaseURL.empty()) {
      fBaseURLs.push_back(fPublishedBaseURL);
    }
  });
  return fBaseURLs;
}

std::string TCatalog::BaseURL() const {
  TLockGuard lock(FLock);
  return FBaseURL;
}

void TCatalog::DetectCurrentBaseURL(const std::string& url) {
  std::vector<std::string> urls = BaseURLs();
  if (urls.empty()) {
    return;
  }
  // When there is no "?", find returns npos and substr keeps the whole URL. "/shop/cart?id=5" is
  // reduced to "shop/cart", which a base URL of "shop" matches, giving "shop/".
  std::string path = url.substr(0, url.find('?'));
  if (!path.empty() && path.front() == '/') {
    path.erase(0, 1);
  }
  std::string current = "/";
  // The first match in list order wins, not the longest. With "shop" listed before "shop/admin", a
  // request below "shop/admin" is still assigned to "shop/", so the more specific folder has to
  // come first.
  for (const std::string& base : urls) {
    if (UrlBeginsWithFolder(path, base)) {
      current = EnsureTrailingSlash(base);
      break;
    }
  }
  TLockGuard lock(FLock);
  FBaseURL = current;
}

// --- Start-up ------------------------------------------------------------------

void TCatalog::Initialize(const std::function<TRunMode()>& server_mode) {
  Logger().Info("Loading Application Resources (HPK)...");
  LoadPackedResource();
  // The web UI's catalogs: this system registers no documents, service
  // connectors, locales, image bundles, localized data, resource files or
  // document templates, so these steps only report themselves.
  Logger().Info("Loading Documents catalog data...");
  Logger().Info("Loading Service Connectors catalog data...");
  Logger().Info("Loading locales...");
  Logger().Info("Loading image bundles...");
  Logger().Info("Loading localized data...");
  Logger().Info("Scanning resource files...");
  Logger().Info("Loading document templates...");
  // Without a callback the mode is rmUnknown, which skips the INI file and leaves plug-ins,
  // forwarding, post limits and outbound bounds at their defaults.
  TRunMode mode = server_mode ? server_mode() : rmUnknown;
  if (mode == rmWorker || mode == rmDebug || mode == rmPlugIn) {
    Logger().Info("Loading configuration from ini file...");
    LoadConfigFromIniFile();
  }
  Logger().Info("Catalog initialization complete");
}

void TCatalog::LoadPackedResource() {
  std::string file_name = PackedResourceFileName();
  if (!FileExists(file_name)) {
    RaiseFatalStop(FormatV("HPK file \"%s\" not found! The Plexa will now terminate", file_name));
  }
  try {
    // The mapping is kept in a member because the views returned by FindPackedResource point into
    // it. Loading again would replace the mapping and invalidate views handed out before.
    FResourceFile = std::make_unique<TMappedFile>(file_name);
    // A failure to decode or an unknown Plexa type raised while applying the entries also ends up
    // in the handler below and stops start-up as a damaged file.
    ApplyEntries(ReadPackedResource(FResourceFile->Bytes()));
  } catch (const EPackedResourceError& e) {
    RaiseFatalStop(FormatV("HPK file \"%s\" is damaged: %s! The Plexa will now terminate",
                           file_name, e.Message));
  }
}

void TCatalog::ApplyEntries(const std::vector<THpkEntry>& entries) {
  for (const THpkEntry& entry : entries) {
    if (entry.Name == cGlobalCatalogEntry) {
      ApplyGlobalSettings(DecodeGlobalSettings(entry.Data));
      // The check has to follow the settings, since it reads RequiresAppDatabase and the database
      // name, location and login that ApplyGlobalSettings has just stored.
      CheckAppDatabase();
    } else if (entry.Name == cPlexaGUIDEntry) {
      PlexaGUID = DecodeCatalogString(entry.Data);
    }
    // Every other entry belongs to the web UI, which this system does not
    // serve: its data is read past.
  }
}

std::optional<std::string_view> TCatalog::FindPackedResource(const std::string& name) const {
  if (!FResourceFile) {
    return std::nullopt;
  }
  // The entry list is read anew on each call and scanned in file order, so the first match wins
  // and the cost grows with the number of entries.
  for (const THpkEntry& entry : ReadPackedResource(FResourceFile->Bytes())) {
    // The length test makes name and extension cover the request exactly. With an entry "logo" and
    // extension ".png", "logo.png" fits as 8 = 4 + 4, while "logo.v2.png" starts and ends the same
    // way but is rejected for its length.
    if (entry.Name == name || (name.size() == entry.Name.size() + entry.Extension.size() &&
                               name.starts_with(entry.Name) && name.ends_with(entry.Extension) &&
                               !entry.Extension.empty())) {
      return entry.Data;
    }
  }
  return std::nullopt;
}

void TCatalog::ApplyGlobalSettings(const TGlobalSettings& s) {
  // The range is checked before the cast and before the first assignment, so a rejected value
  // leaves the catalog's fields untouched.
  if (s.PlexaType < xtStandAlone || s.PlexaType > xtApachePlugin) {
    throw EPackedResourceError(FormatV("PlexaType %d is not a known Plexa type", s.PlexaType));
  }
  PlexaTitle = s.PlexaTitle;
  PlexaBrowserCharSet = s.PlexaBrowserCharSet;
  PlexaType = static_cast<TPlexaType>(s.PlexaType);
  DefaultDatabaseName = s.DatabaseName;
  if (s.DatabaseSettingsPresent) {
    DefaultDatabase = s.Database;
  }
  DefaultPageName = s.DefaultPageName;
  DefaultiPhonePage = s.DefaultiPhonePage;
  DefaultiPadPage = s.DefaultiPadPage;
  DefaultMobilePage = s.DefaultMobilePage;
  UseFormAsDefaultPage = s.UseFormAsDefaultPage;
  UseIPhonePage = s.UseIPhonePage;
  UseIPadPage = s.UseIPadPage;
  UseMobilePage = s.UseMobilePage;
  EncryptDataInTransit = s.EncryptDataInTransit;
  LogoutIfIdle = s.LogoutIfIdle;
  UseCompression = s.UseCompression;
  ResourcesPackaged = s.ResourcesPackaged;
  CertificateFile = s.CertificateFile;
  CertificateKeyFile = s.CertificateKeyFile;
  IdleTimeBeforeLogout = s.IdleTimeBeforeLogout;
  HttpPort = s.HttpPort;
  HttpsPort = s.HttpsPort;
  LogStartupSteps = s.LogStartupSteps;
  IE6Support = s.IE6Support;
  MimeTypes = s.MimeTypes;
  fPublishedBaseURL = s.PublishedBaseURL;
  DefaultTheme = s.DefaultTheme;
  CompilerVersion = s.CompilerVersion;
  RequiresAppDatabase = s.RequiresAppDatabase;
  PlexaVersionAvailable = s.PlexaVersionAvailable;
  if (s.PlexaVersionAvailable) {
    PlexaVersion = s.Version;
  }
  EnableAnimations = s.EnableAnimations;
  EnableScreenDimming = s.EnableScreenDimming;
  SharedFrameworkURL = s.SharedFrameworkURL;

  DefaultLanguage = "en";
  DefaultDatabaseLocation = "localhost:" + RootDirectory();
  // The node file overrides the login from the resource file, so this must come after
  // DefaultDatabase is assigned. Passing the current values as defaults keeps them when a key is
  // missing.
  if (auto node = TIniDocument::Load(SystemNodeFileName())) {
    DefaultDatabase.UserID = node->ReadString("General", "WindowsUserName", DefaultDatabase.UserID);
    DefaultDatabase.Password =
        node->ReadString("General", "WindowsPassword", DefaultDatabase.Password);
  }
  URLRoot = RootDirectory();

  std::string base = "/";
  // Plug-in types start below their published folder: "/shop" loses its slash and gives "/shop/".
  // An empty published URL adds nothing, so the base stays "/", as it does for stand-alone and
  // system applications.
  if ((PlexaType == xtIISPlugin || PlexaType == xtApachePlugin) && !IsSystemApp()) {
    std::string published = fPublishedBaseURL;
    if (!published.empty() && published.front() == '/') {
      published.erase(0, 1);
    }
    base += EnsureTrailingSlash(published);
  }
  TLockGuard lock(FLock);
  FBaseURL = base;
}

void TCatalog::CheckAppDatabase() {
  if (!RequiresAppDatabase) {
    return;
  }
  const char* cannot_connect =
      "Unable to connect to the Firebird database server; the Plexa will now terminate";
  // The pointer is loaded once so that the null test and the call use the same value. The code
  // after the test relies on RaiseFatalStop throwing, as it would otherwise call through null.
  TAppDatabaseProbe probe = gvAppDatabaseProbe.load();
  if (probe == nullptr) {
    RaiseFatalStop(cannot_connect);
  }
  try {
    probe(DefaultDatabase, DefaultDatabaseName, DefaultDatabaseLocation);
  } catch (const std::exception& e) {
    RaiseFatalStop(FormatV("%s. %s - %s", cannot_connect, ExceptionClassName(e), e.what()));
  }
}

void TCatalog::LoadConfigFromIniFile() {
  HasPlugins = false;
  SoapStandardFaults = false;
  TOutboundSettings outbound;
  outbound.MaxProxyCalls =
      DefaultMaxProxyCalls(FEnvironment.GetEnv ? FEnvironment.GetEnv("QORO_WORKER_THREADS") : "");
  Outbound = outbound;
  std::optional<TIniDocument> ini = TIniDocument::Load(IniFileName());
  if (!ini) {
    return;
  }
  Outbound = ReadOutboundSettings(*ini, outbound);
  SoapStandardFaults = ini->ReadInteger("SOAP", "StandardFaults", 0) == 1;
  TAppIniSettings settings = ReadAppIni(*ini);
  WebForwardingTable = settings.WebForwarding;
  for (const TPlugInDescription& plugin : settings.PlugIns) {
    PlexaPlugIns.Add(std::make_unique<TPlexaPlugIn>(plugin));
  }
  HasPlugins = PlexaPlugIns.Count() > 0;
  for (const auto& [type, bytes] : settings.PostLimits) {
    PostLimits.AddLimit(type, bytes);
  }
}

std::string TCatalog::FindWebForwarding(const std::string& host) const {
  // The table is searched in order, so of two entries for one host the first applies.
  for (const auto& [name, target] : WebForwardingTable) {
    if (SameText(name, host)) {
      return target;
    }
  }
  return "";
}

TPlexaPlugIn* TCatalog::GetPluginPlexa(const std::string& host_header,
                                       const std::string& url) const {
  if (!HasPlugins) {
    return nullptr;
  }
  // "host:8080" is looked up as "host"; without a colon the whole header is used. The registry
  // owns the returned plug-in, so callers must not delete it.
  return PlexaPlugIns.GetPluginByHost(host_header.substr(0, host_header.find(':')), url);
}

void TCatalog::LoadPlugInPlexas() {
  // An exception that escapes one StartUp ends the loop and leaves the plug-ins after it
  // unstarted.
  for (TPlexaPlugIn* plugin : PlexaPlugIns.GetPlugins()) {
    plugin->StartUp();
  }
}

void TCatalog::UnloadPlugInPlexas() {
  for (TPlexaPlugIn* plugin : PlexaPlugIns.GetPlugins()) {
    plugin->ShutDown();
  }
}

void TCatalog::AddQuery(const std::string& name, const std::string& system_sql) {
  TLockGuard guard(FQueriesLock);
  // Keys are stored in upper case and FindQuery converts its argument the same way; both sides
  // must keep doing so, because this map compares case.
  FQueries[UpperCase(name)] = system_sql;
}

bool TCatalog::FindQuery(const std::string& name, std::string& system_sql) const {
  // A shared lock lets lookups run side by side while AddQuery waits. The SQL is copied out under
  // the lock, since a replacement could change the stored string afterwards. On a miss system_sql
  // is left unchanged.
  TLockGuard guard(FQueriesLock, cShared);
  if (FQueries.empty())
    return false;
  auto it = FQueries.find(UpperCase(name));
  if (it == FQueries.end())
    return false;
  system_sql = it->second;
  return true;
}

// --- Globals -------------------------------------------------------------------

namespace {

// Owns the catalog. The runtime learns the log directory and the application
// name from it; those seams are taken back before the catalog goes, so a
// line logged while the library unloads cannot reach a freed catalog.
class TCatalogHolder {
 public:
  ~TCatalogHolder() { Free(); }

  TCatalog& Get() {
    // The acquire load pairs with the release store below, so a thread that sees the pointer also
    // sees a fully built catalog and needs no lock.
    if (TCatalog* catalog = FCatalog.load(std::memory_order_acquire)) {
      return *catalog;
    }
    TLockGuard lock(FLock);
    // Several threads can find the pointer null and queue on the lock; this second test lets only
    // the first of them create the catalog.
    if (!FInstance) {
      FInstance = std::make_unique<TCatalog>();
      SetLogDirectoryProvider([this] { return Get().LogDirectory(); });
      SetApplicationNameProvider([] { return TCatalog::GetApplicationName(); });
      // The pointer is published last, so callers on the lock-free path find both providers
      // already registered.
      FCatalog.store(FInstance.get(), std::memory_order_release);
    }
    return *FInstance;
  }

  // Does nothing when no catalog exists, so the destructor may follow an explicit FreeCatalog. The
  // pointer is cleared before the object is destroyed, which sends a later Get to the slow path;
  // references obtained earlier dangle from then on.
  void Free() {
    TLockGuard lock(FLock);
    if (!FInstance) {
      return;
    }
    SetLogDirectoryProvider(nullptr);
    SetApplicationNameProvider(nullptr);
    FCatalog.store(nullptr, std::memory_order_release);
    FInstance.reset();
  }

 private:
  TMutex FLock;  // guards FInstance and the seams
  std::unique_ptr<TCatalog> FInstance GUARDED_BY(FLock);
  std::atomic<TCatalog*> FCatalog{nullptr};  // FInstance, for lock-free reads
};

TCatalogHolder& CatalogHolder() {
  // A function-local static is built on first use, with initialisation guarded by the language, so
  // it does not depend on the order in which other globals are set up.
  static TCatalogHolder holder;
  return holder;
}

}  // namespace

TCatalog& Catalog() {
  return CatalogHolder().Get();
}

void FreeCatalog() {
  CatalogHolder().Free();
}

// The pointer is read while the packed resource is being applied, so a probe set after that has no
// influence on the check.
void SetAppDatabaseProbe(TAppDatabaseProbe probe) {
  gvAppDatabaseProbe.store(probe);
}

}  // namespace qoro
