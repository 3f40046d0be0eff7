// The service configuration file "LocalKeepra.ini": where the event store
// lives, the data folder and the addresses of other services.
//
// The file lies in the parent directory of the catalog's root directory:
// <root>/../LocalKeepra.ini. Keys (section, key, default):
//   AccessControl  AccessControlType  "IDSClient"  (kept; unused by the service)
//   AccessControl  IsolateAccounts    "0"          "1": channels and listeners
//                                                  belong to organisation
//                                                  accounts (account_isolation.h)
//   AccessControl  OwnerlessAccount   ""           with IsolateAccounts: the
//                                                  account that owns channels
//                                                  and listeners without an owner
//   DataSource     DBLocation         ""           database host (MySQL, SQL Server);
//                                                  PostgreSQL: host[:port] or a socket
//                                                  folder, several comma-separated
//   DataSource     DataSourceType     ""           dialect: MySql, Firebird, Oracle,
//                                                  MSSQL, SQLite, PostgreSQL (without
//                                                  case)
//   DataSource     DatabaseFile       ""           Firebird / SQLite database file
//   DataSource     User               ""           database user
//   DataSource     Password           ""           database password (never logged)
//   DataSource     DatabaseName       ""           database name (MySQL, Oracle, SQL Server,
//                                                  PostgreSQL)
//   DataSource     Options            ""           PostgreSQL: more libpq settings
//                                                  ("sslmode=require ...")
//   DataSource     ODBCDriver         ""           ODBC driver of Oracle / SQL Server
//   General        BinBrowsingPath    ""           (kept; unused by the service)
//   General        DataPath           ""           data folder for logs and cache
//   Services       <name>URL          ""           service addresses (GetServiceUrl)
//
// Optional bounds (an absent section or key keeps the default; a value that
// is not a whole number within its range fails ReloadProps with
// "Invalid value of <Section>.<Key> (expected a whole number from <min> to
// <max>)"):
//   DataSource     ConnectTimeout     10           MySQL, Firebird, Oracle, SQL
//                                                  Server: seconds to connect
//   DataSource     ReadTimeout        120          MySQL: seconds waiting on a
//                                                  statement's send or reply;
//                                                  Firebird, Oracle, SQL Server:
//                                                  seconds a statement may run
//                                                  before it is cancelled
//                                                  (1..86400)
//   EventWorker    LockTimeOut        3600         seconds after which a read
//                                                  event's lock is released
//   EventWorker    UnlockInterval     900          seconds between two runs of
//                                                  that release (1..86400)
// (ConnectTimeout 1..3600, LockTimeOut 1..2592000.) They let a site (or a
// test) that wants a paused database node or a vanished reader noticed
// sooner shorten the waits; nobody else sees a change.
//
// Thread-safety: a configuration object is immutable after ReloadProps and
// may be read from any thread. gvAppsServerConfig is set at start-up, before
// requests, and let go at unload; whoever reads it holds a shared reference,
// so the object lives as long as anyone uses it.
#pragma once

#include <memory>
#include <string>

#include "runtime/ini_file.h"

namespace qoro {

// "LocalKeepra.ini".
inline constexpr const char* cAppsServerConfigFileName = "LocalKeepra.ini";

// root_directory + "/../LocalKeepra.ini".
std::string AppsServerConfigPath(const std::string& root_directory);

class TAppsServerConfig {
 public:
  // Opens the INI file at `file_name` (a missing file reads as empty, and
  // then fails at the first section test). Reads nothing else; call
  // ReloadProps.
  explicit TAppsServerConfig(const std::string& file_name);
  TAppsServerConfig(const TAppsServerConfig&) = delete;
  TAppsServerConfig& operator=(const TAppsServerConfig&) = delete;

  // Reads every key of the table above into its field. Raises "\"%s\" is
  // invalid section name" when AccessControl, DataSource or General is
  // missing, and "Invalid value '%s' of [AccessControl] IsolateAccounts:
  // give 1 or 0" for anything but 1, 0, true, false, yes, no, on, off
  // (without case) or nothing: a mistyped value must not leave accounts
  // open to each other unnoticed.
  void ReloadProps();
  // The value of `key` in `section`, or `def` when the key is absent.
  // Raises ETNLException "\"%s\" is invalid section name" (with the section
  // name) when the section does not exist.
  std::string GetSpecificProp(const std::string& section, const std::string& key,
                              const std::string& def) const;
  // GetSpecificProp("Services", service_name + "URL", "").
  std::string GetServiceUrl(const std::string& service_name) const;

  const std::string& AccessControlType() const { return FAccessControlType; }
  bool IsolateAccounts() const { return FIsolateAccounts; }
  const std::string& OwnerlessAccount() const { return FOwnerlessAccount; }
  const std::string& DBLocation() const { return FDBLocation; }
  const std::string& DBType() const { return FDBType; }
  const std::string& DBFilePath() const { return FDBFilePath; }
  const std::string& DBUser() const { return FDBUser; }
  const std::string& DBPassword() const { return FDBPassword; }
  const std::string& DBName() const { return FDBName; }
  const std::string& ODBCDriver() const { return FODBCDriver; }
  const std::string& DBOptions() const { return FDBOptions; }
  // DataPath with a trailing "/"; empty when DataPath is empty, so that the
  // default log and cache folders stay.
  const std::string& DataFolder() const { return FDataFolder; }
  const std::string& BinBrowsingPath() const { return FBinBrowsingPath; }
  int DBConnectTimeoutSec() const { return FDBConnectTimeoutSec; }
  int DBReadTimeoutSec() const { return FDBReadTimeoutSec; }
  int LockTimeOutSec() const { return FLockTimeOutSec; }
  int UnlockIntervalSec() const { return FUnlockIntervalSec; }
  const std::string& FileName() const { return FIni->FileName(); }

 private:
  std::unique_ptr<TIniFile> FIni;
  std::string FAccessControlType;
  bool FIsolateAccounts = false;
  std::string FOwnerlessAccount;
  std::string FDBLocation;
  std::string FDBType;
  std::string FDBFilePath;
  std::string FDBUser;
  std::string FDBPassword;
  std::string FDBName;
  std::string FODBCDriver;
  std::string FDBOptions;
  std::string FDataFolder;
  std::string FBinBrowsingPath;
  int FDBConnectTimeoutSec = 10;
  int FDBReadTimeoutSec = 120;
  int FLockTimeOutSec = 3600;
  int FUnlockIntervalSec = 900;

  // The optional whole number `section`.`key` (see the table above).
  int OptionalBound(const std::string& section, const std::string& key, int def, int min,
                    int max) const;
};

// The one configuration of the process; empty until loaded. Hold the
// returned reference while using the object.
std::shared_ptr<const TAppsServerConfig> gvAppsServerConfig();
// Reads the configuration (ReloadProps) from `file_name`, or from
// AppsServerConfigPath(Catalog().RootDirectory()) when empty, and makes it
// gvAppsServerConfig (replacing an earlier one, which lives on while
// someone still holds it). Raises what ReloadProps raises, leaving the
// earlier configuration in place.
void LoadAppsServerConfig(const std::string& file_name = "");
// The configuration already loaded, or, when none is, LoadAppsServerConfig()
// first. The file is therefore read once per process.
std::shared_ptr<const TAppsServerConfig> EnsureAppsServerConfig();
// Lets go of gvAppsServerConfig (library unload).
void FreeAppsServerConfig();

}  // namespace qoro
