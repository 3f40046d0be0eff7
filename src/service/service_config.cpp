/*
 * Reads the INI file into a configuration object and keeps the current one in a locked slot.
 * LoadAppsServerConfig fills a new object first and swaps it in only after ReloadProps has
 * succeeded. Readers get a shared reference to a const object, so a reload or FreeAppsServerConfig
 * does not take it away from them. GetSpecificProp raises when a section is missing, while
 * OptionalBound falls back to a default.
 */
#include "service/service_config.h"

#include "host/catalog.h"
#include "runtime/exceptions.h"
#include "runtime/mutex.h"
#include "runtime/strings.h"

namespace qoro {

std::string AppsServerConfigPath(const std::string& root_directory) {
  std::string path = root_directory;
  // The slash is added only when missing: /srv/app and /srv/app/ both give
  // /srv/app/../LocalKeepra.ini.
  if (path.empty() || path.back() != '/')
    path += '/';
  return path + "../" + cAppsServerConfigFileName;
}

TAppsServerConfig::TAppsServerConfig(const std::string& file_name)
    : FIni(std::make_unique<TIniFile>(file_name)) {}

namespace {

bool SwitchValue(const std::string& value, const char* section, const char* key) {
  // Blank counts as off, so an absent key means off; " Yes " is trimmed and lowered to yes and
  // means on, while 2 raises.
  const std::string text = LowerCase(Trim(value));
  if (text.empty() || text == "0" || text == "false" || text == "no" || text == "off")
    return false;
  if (text == "1" || text == "true" || text == "yes" || text == "on")
    return true;
  RaiseError("Invalid value '%s' of [%s] %s: give 1 or 0", TFormatArgs{value, section, key}, 0,
             llError);
}

}  // namespace

void TAppsServerConfig::ReloadProps() {
  // Fields are assigned one by one, so a raise part-way leaves this object half filled;
  // LoadAppsServerConfig then drops it unpublished.
  FAccessControlType = GetSpecificProp("AccessControl", "AccessControlType", "IDSClient");
  FIsolateAccounts = SwitchValue(GetSpecificProp("AccessControl", "IsolateAccounts", ""),
                                 "AccessControl", "IsolateAccounts");
  FOwnerlessAccount = Trim(GetSpecificProp("AccessControl", "OwnerlessAccount", ""));
  FDBLocation = GetSpecificProp("DataSource", "DBLocation", "");
  FDBType = GetSpecificProp("DataSource", "DataSourceType", "");
  FDBFilePath = GetSpecificProp("DataSource", "DatabaseFile", "");
  FDBUser = GetSpecificProp("DataSource", "User", "");
  FDBPassword = GetSpecificProp("DataSource", "Password", "");
  FDBName = GetSpecificProp("DataSource", "DatabaseName", "");
  FODBCDriver = GetSpecificProp("DataSource", "ODBCDriver", "");
  FDBOptions = GetSpecificProp("DataSource", "Options", "");
  FBinBrowsingPath = GetSpecificProp("General", "BinBrowsingPath", "");
  FDataFolder = GetSpecificProp("General", "DataPath", "");
  // An empty DataPath must stay empty instead of turning into the root folder.
  if (!FDataFolder.empty() && FDataFolder.back() != '/')
    FDataFolder += '/';
  FDBConnectTimeoutSec = OptionalBound("DataSource", "ConnectTimeout", 10, 1, 3600);
  FDBReadTimeoutSec = OptionalBound("DataSource", "ReadTimeout", 120, 1, 86400);
  FLockTimeOutSec = OptionalBound("EventWorker", "LockTimeOut", 3600, 1, 2592000);
  FUnlockIntervalSec = OptionalBound("EventWorker", "UnlockInterval", 2, 1, 86400);
  FDeduplicationWindowSec = OptionalBound("EventService", "DeduplicationWindow", 300, 1, 86400);
}

int TAppsServerConfig::OptionalBound(const std::string& section, const std::string& key, int def,
                                     int min, int max) const {
  if (!FIni->SectionExists(section))
    return def;
  const std::string text = Trim(FIni->ReadString(section, key, ""));
  if (text.empty())
    return def;
  // Text that does not parse becomes min - 1 and so fails the range test below; with min 1, abc
  // gives 0.
  const std::int64_t value = StrToInt64Def(text, std::int64_t{min} - 1);
  // The digit test also refuses signed forms such as +5, which could parse to a value in range.
  const bool digits_only = text.find_first_not_of("0123456789") == std::string::npos;
  if (!digits_only || value < min || value > max) {
    RaiseError("Invalid value of %s.%s (expected a whole number from %d to %d)",
               TFormatArgs{section, key, min, max}, 0, llError);
  }
  return static_cast<int>(value);
}

std::string TAppsServerConfig::GetSpecificProp(const std::string& section, const std::string& key,
                                               const std::string& def) const {
  if (!FIni->SectionExists(section)) {
    RaiseError("\"%s\" is invalid section name", TFormatArgs{section}, 0, llError);
  }
  return FIni->ReadString(section, key, def);
}

std::string TAppsServerConfig::GetServiceUrl(const std::string& service_name) const {
  // IdentityService is looked up as the key IdentityServiceURL; an absent key gives an empty
  // address, an absent Services section raises.
  return GetSpecificProp("Services", service_name + "URL", "");
}

namespace {

TMutex gvAppsServerConfigLock;  // guards the slot below
std::shared_ptr<const TAppsServerConfig> gvAppsServerConfigSlot GUARDED_BY(gvAppsServerConfigLock);

}  // namespace

std::shared_ptr<const TAppsServerConfig> gvAppsServerConfig() {
  TLockGuard lock(gvAppsServerConfigLock);
  return gvAppsServerConfigSlot;
}

void LoadAppsServerConfig(const std::string& file_name) {
  const std::string path =
      file_name.empty() ? AppsServerConfigPath(Catalog().RootDirectory()) : file_name;
  // The file is read before the lock is taken, so callers of gvAppsServerConfig do not wait for
  // it.
  auto config = std::make_shared<TAppsServerConfig>(path);
  config->ReloadProps();
  TLockGuard lock(gvAppsServerConfigLock);
  gvAppsServerConfigSlot = std::move(config);
}

std::shared_ptr<const TAppsServerConfig> EnsureAppsServerConfig() {
  if (auto config = gvAppsServerConfig())
    return config;
  LoadAppsServerConfig();
  // The slot is read again because LoadAppsServerConfig returns nothing.
  return gvAppsServerConfig();
}

void FreeAppsServerConfig() {
  TLockGuard lock(gvAppsServerConfigLock);
  gvAppsServerConfigSlot.reset();
}

}  // namespace qoro
