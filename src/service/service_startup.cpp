/*
 * Turns the loaded configuration into a running service and takes it down again. ChooseDialect
 * maps DataSourceType to a manager class and a filled connector; InitializeQoro prepares the
 * store's schema with them and then publishes both through gvConnector and gvQoroManagerClass.
 * RegisterQoroService hooks PlexaStart and PlexaShutdown into the host, and PlexaStart needs the
 * configuration to be loaded already. ProbeQoroDatabase and InitializeQoroDatabase build their own
 * connector and leave the published one alone.
 */
#include "service/service_startup.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "data/db_recordset.h"
#include "data/service_connector.h"
#include "host/catalog.h"
#include "identity/identity_cache.h"
#include "identity/identity_settings.h"
#include "rpc/serializable_registry.h"
#include "runtime/exceptions.h"
#include "runtime/logger.h"
#include "runtime/strings.h"
#include "service/account_isolation.h"
#include "service/background_worker.h"
#include "service/dialects/firebird_manager.h"
#include "service/dialects/mssql_manager.h"
#include "service/dialects/mysql_manager.h"
#include "service/dialects/oracle_manager.h"
#include "service/dialects/postgresql_manager.h"
#include "service/dialects/sqlite_manager.h"
#include "service/event_store_schema.h"
#include "service/read_waiters.h"
#include "service/service_config.h"
#include "service/settings_response.h"
#include "service/store_notices.h"

namespace qoro {

namespace {

const char* const cDefaultSQLiteFile = "qoro.db";

std::string HostComputerName() {
  // The buffer is zeroed and its last byte withheld from gethostname, so a truncated name still
  // ends in a null.
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0)
    return "";
  return name;
}

// DBLocation := the directory of the file, DBName := its name.
void SetDatabaseFile(TDatabaseServiceConnector& connector, const std::string& full_path) {
  const std::filesystem::path path(full_path);
  connector.DBLocation = path.parent_path().string();
  connector.DBName = path.filename().string();
}

// Carries the outcome of ChooseDialect. CreateSchema is true only for SQLite and makes
// InitializeQoro create the tables instead of trying an upgrade.
struct TDialectChoice {
  const TQoroManagerClass* ManagerClass = nullptr;
  std::shared_ptr<TDatabaseServiceConnector> Connector;
  bool CreateSchema = false;
};

// Compares the type without case and copies just the settings that the branch's connector uses.
// Each branch works on a variable of the concrete type, because choice keeps only a base pointer.
// An unknown or empty type raises, so a returned choice has both its manager class and its
// connector.
TDialectChoice ChooseDialect(const TAppsServerConfig& config, const std::string& root_directory) {
  const std::string& type = config.DBType();
  TDialectChoice choice;
  if (SameText(type, "MySql")) {
    auto connector = std::make_shared<TZeosMySQLServiceConnector>();
    connector->DBDriverID = "mysql";
    connector->DBCharSet = "UTF8";
    connector->DBLocation = config.DBLocation();
    connector->DBName = config.DBName();
    connector->ConnectTimeoutSeconds = config.DBConnectTimeoutSec();
    connector->ReadTimeoutSeconds = config.DBReadTimeoutSec();
    choice = {QoroManagerClassOf<TQoroManagerMySql>(), connector};
  } else if (SameText(type, "Firebird")) {
    auto connector = std::make_shared<TIBOServiceConnector>();
    connector->DBDriverID = "IBO-Firebird";
    // A server address stays as written, while a relative path is placed under the root before the
    // split into folder and name.
    SetDatabaseFile(*connector, ResolveFirebirdDatabase(config.DBFilePath(), root_directory));
    connector->DBCharSet = "UTF8";
    connector->ConnectTimeoutSeconds = config.DBConnectTimeoutSec();
    connector->ReadTimeoutSeconds = config.DBReadTimeoutSec();
    choice = {QoroManagerClassOf<TQoroManagerFirebird>(), connector};
  } else if (SameText(type, "Oracle")) {
    auto connector = std::make_shared<TZeosOracleServiceConnector>();
    connector->DBCharSet = "UTF8";
    connector->DBName = config.DBName();
    connector->ODBCDriver = config.ODBCDriver();
    connector->ConnectTimeoutSeconds = config.DBConnectTimeoutSec();
    connector->ReadTimeoutSeconds = config.DBReadTimeoutSec();
    choice = {QoroManagerClassOf<TQoroManagerOracle>(), connector};
  } else if (SameText(type, "MSSQL")) {
    auto connector = std::make_shared<TZeosMSSQLServiceConnector>();
    connector->DBCharSet = "UTF8";
    connector->DBLocation = config.DBLocation();
    connector->DBName = config.DBName();
    connector->ODBCDriver = config.ODBCDriver();
    connector->ConnectTimeoutSeconds = config.DBConnectTimeoutSec();
    connector->ReadTimeoutSeconds = config.DBReadTimeoutSec();
    choice = {QoroManagerClassOf<TQoroManagerMSSQL>(), connector};
  } else if (SameText(type, "PostgreSQL")) {
    auto connector = std::make_shared<TPostgreSQLServiceConnector>();
    connector->DBDriverID = "postgresql";
    connector->DBCharSet = "UTF8";
    connector->DBLocation = config.DBLocation();
    connector->DBName = config.DBName();
    connector->Options = config.DBOptions();
    choice = {QoroManagerClassOf<TQoroManagerPostgreSQL>(), connector};
  } else if (SameText(type, "SQLite")) {
    auto connector = std::make_shared<TSQLiteServiceConnector>();
    // With DatabaseFile empty and root /srv/app, the store is /srv/app/qoro.db.
    const std::string file =
        config.DBFilePath().empty() ? std::string(cDefaultSQLiteFile) : config.DBFilePath();
    SetDatabaseFile(*connector, ResolveDatabaseFile(file, root_directory));
    choice = {QoroManagerClassOf<TQoroManagerSQLite>(), connector, true};
  } else {
    RaiseError("Unwnown DataSourceType in config file", 0, llError);
  }
  choice.Connector->DBUserID = config.DBUser();
  choice.Connector->DBPassword = config.DBPassword();
  return choice;
}

}  // namespace

std::string ResolveDatabaseFile(const std::string& file, const std::string& root_directory) {
  if (std::filesystem::path(file).is_absolute())
    return file;
  std::string root = root_directory;
  // Dropping one trailing slash keeps the join from doubling it: /srv/app/ and qoro.db give
  // /srv/app/qoro.db.
  if (!root.empty() && root.back() == '/')
    root.pop_back();
  return root + "/" + file;
}

// Decides by text alone whether a database string names a server, so that ResolveFirebirdDatabase
// does not put the root in front of it. srv/3050:/data/a.fdb splits into host srv and port 3050
// and counts as a server; data/x/a:b leaves x/a as the port, whose slash marks the whole as a
// path.
bool IsFirebirdServerAddress(const std::string& database) {
  for (const char* scheme : {"inet://", "inet4://", "inet6://", "xnet://", "wnet://"}) {
    if (StartsText(scheme, database))
      return true;
  }
  // host:path and host/port:path. An IPv6 host is written between brackets,
  // so the colon that ends the host part is the first one after them.
  std::size_t host_start = 0;
  if (!database.empty() && database.front() == '[') {
    // For [::1]:/data/a.fdb the search starts at the closing bracket, which skips the colons
    // inside the address; an unclosed bracket is taken as a path.
    host_start = database.find(']');
    if (host_start == std::string::npos)
      return false;
  }
  const std::size_t colon = database.find(':', host_start);
  if (colon == std::string::npos)
    return false;
  const std::string server = database.substr(0, colon);  // host or host/port
  const std::size_t slash = server.find('/', host_start);
  const std::string host = server.substr(0, slash);
  // An empty host is a path ("/a:b"); a single letter is a drive ("C:").
  if (host.size() < 2)
    return false;
  if (slash == std::string::npos)
    return true;
  const std::string port = server.substr(slash + 1);
  return !port.empty() && port.find('/') == std::string::npos;
}

std::string ResolveFirebirdDatabase(const std::string& database,
                                    const std::string& root_directory) {
  if (IsFirebirdServerAddress(database))
    return database;
  return ResolveDatabaseFile(database, root_directory);
}

namespace {

// An event store made by an earlier version is upgraded before the first
// statement runs on it. A database that cannot be reached now is no reason
// to stop: every call reports its own failure, as before, and the next
// start upgrades it.
void UpgradeStoreAtStart(TDatabaseServiceConnector& connector, const std::string& dialect) {
  try {
    if (UpgradeEventStoreSchema(connector, dialect))
      Logger().Info("Qoro: the event store was upgraded to this version's schema");
  } catch (const std::exception& e) {
    Logger().Warn(std::string("Qoro: the event store could not be checked for an upgrade: ") +
                  e.what());
  }
}

}  // namespace

// Prepares the store first and publishes last: a raise from ChooseDialect or a schema step leaves
// gvConnector and gvQoroManagerClass as they were. For SQLite a failure to create the tables
// reaches the caller, while a failed upgrade of another dialect is only logged.
void InitializeQoro(const TAppsServerConfig& config, const std::string& root_directory,
                    const TQoroSystemClient& system_client) {
  TDialectChoice choice = ChooseDialect(config, root_directory);
  // A new SQLite file is made on first connection; give it its tables.
  if (choice.CreateSchema)
    CreateEventStoreSchema(*choice.Connector, "sqlite");
  else
    UpgradeStoreAtStart(*choice.Connector, SchemaDialectOf(*choice.ManagerClass));
  // A store made before the owner table existed gets it now.
  EnsureAccountIsolationSchema(*choice.Connector, SchemaDialectOf(*choice.ManagerClass),
                               config.IsolateAccounts());
  ResetQoroSystemData();
  SetQoroSystemClient(system_client);
  SetDeduplicationWindowSec(config.DeduplicationWindowSec());
  gvConnector.store(choice.Connector);
  gvQoroManagerClass.store(choice.ManagerClass);
}

namespace {

// The shared reference keeps the object alive for the caller even if the configuration is replaced
// or freed meanwhile.
std::shared_ptr<const TAppsServerConfig> LoadedConfig() {
  std::shared_ptr<const TAppsServerConfig> config = gvAppsServerConfig();
  if (!config)
    RaiseError("Qoro configuration was not loaded", 0, llError);
  return config;
}

// A statement every engine answers without touching a table.
std::string ProbeStatement(const TQoroManagerClass& cls) {
  const std::string dialect = SchemaDialectOf(cls);
  // Firebird wants a FROM clause, and RDB$DATABASE holds exactly one row; DUAL does the same for
  // Oracle.
  if (dialect == "firebird")
    return "SELECT 1 FROM RDB$DATABASE";
  if (dialect == "oracle")
    return "SELECT 1 FROM DUAL";
  return "SELECT 1";
}

}  // namespace

// Reads neither gvConnector nor gvQoroManagerClass, so InitializeQoro need not have run. Failures
// reach the caller as exceptions; a normal return means a row came back.
void ProbeQoroDatabase(const TAppsServerConfig& config, const std::string& root_directory) {
  TDialectChoice choice = ChooseDialect(config, root_directory);
  std::unique_ptr<TDatabaseServiceConnection> connection = choice.Connector->CreateConnection();
  std::unique_ptr<TAnyDBRecordset> answer =
      connection->CreateDBRecordset(ProbeStatement(*choice.ManagerClass));
  answer->Open();
  if (answer->Eof())
    RaiseError("The database gave no answer to \"%s\"", TFormatArgs{answer->SQL()}, 0, llError);
  answer->Close();
}

// Creates the schema for whichever dialect is configured, where InitializeQoro does so only for
// SQLite. The result is that of CreateEventStoreSchema; the isolation step runs whether it is true
// or false.
bool InitializeQoroDatabase(const TAppsServerConfig& config, const std::string& root_directory) {
  TDialectChoice choice = ChooseDialect(config, root_directory);
  const std::string dialect = SchemaDialectOf(*choice.ManagerClass);
  const bool created = CreateEventStoreSchema(*choice.Connector, dialect);
  EnsureAccountIsolationSchema(*choice.Connector, dialect, config.IsolateAccounts());
  return created;
}

void InitializeQoro() {
  std::shared_ptr<const TAppsServerConfig> config = LoadedConfig();
  TCatalog& catalog = Catalog();
  InitializeQoro(*config, catalog.RootDirectory(),
                 {catalog.ApplicationName(), catalog.NodeID(), HostComputerName()});
}

void FinalizeQoro() {
  // Code that already loaded the shared connector keeps it alive until it lets go;
  // gvQoroManagerClass stays set.
  gvConnector.store(nullptr);
}

// ---------------------------------------------------------------------------
// QoroPlexa

void QoroPlexa::Run() {
  // The folder must be set before TPlexa::Run takes over; with no configuration loaded this step
  // is skipped.
  if (std::shared_ptr<const TAppsServerConfig> config = gvAppsServerConfig()) {
    SetCustomLogAndCacheDirectory(config->DataFolder());
  }
  TPlexa::Run();
}

namespace {

// The cap on long-polling reads of this process (read_waiters.h).
int MaxWaitingReads(const TAppsServerConfig& config) {
  std::string text;
  try {
    text = Trim(config.GetSpecificProp("EventService", "MaxWaitingReads", ""));
  } catch (const ETNLException&) {
    return cDefaultMaxWaitingReads;  // no such section
  }
  // Empty text must be caught here, as strtol would read it as 0 and turn waiting off.
  if (text.empty())
    return cDefaultMaxWaitingReads;
  char* end = nullptr;
  // A successful strtol does not clear errno, so an old error would otherwise reject a good value.
  // 12x stops at x and is refused; 0 is allowed and makes Enter refuse every slot.
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < 0 || value > cMaxWaitingReadsLimit) {
    RaiseError("[EventService] MaxWaitingReads must be a number from 0 to %d",
               TFormatArgs{cMaxWaitingReadsLimit}, 0, llError);
  }
  return static_cast<int>(value);
}

}  // namespace

// Sets up waiting first, then lets InitializeQoro publish the connector, and only after that
// starts store notices and the background worker. A raise on the way leaves the later steps
// undone.
void QoroPlexa::PlexaStart(TPlexa&) {
  cSessionCacheEnabled = false;
  std::shared_ptr<const TAppsServerConfig> config = LoadedConfig();
  SetIdentityServiceURL(config->GetServiceUrl("IdentityService"));
  ReadWaiters().SetCapacity(MaxWaitingReads(*config));
  // Lifts the stop that an earlier PlexaShutdown in the same process leaves behind; without this,
  // Enter would go on refusing slots.
  AllowEventWaits();
  InitializeQoro();
  // Waiting readers hear of other processes' posts where the store tells.
  if (std::shared_ptr<TDatabaseServiceConnector> connector = gvConnector.load())
    StartStoreNotices(*connector);
  TBackgroundWorkerSchedule schedule;
  schedule.LockTimeOutSec = config->LockTimeOutSec();
  schedule.UnlockIntervalSec = config->UnlockIntervalSec();
  InitializeBackgroundWorker(schedule);
}

void QoroPlexa::PlexaShutdown(TPlexa&) {
  // Stopping the waits first lets sleeping readers return at once instead of at their time limit.
  // The connector is cleared last, after the notices and the worker have been finalized.
  StopEventWaits();
  StopStoreNotices();
  FinalizeBackgroundWorker();
  FinalizeQoro();
}

// Begins with the same four steps as PlexaShutdown, then frees process-wide objects. The log is
// finalized last so that the steps before it can still write to it.
void FinalizeQoroLibrary() {
  StopEventWaits();
  StopStoreNotices();
  FinalizeBackgroundWorker();
  FinalizeQoro();
  FinalizeIdentityCaches();
  FreePlexa();
  FreeCatalog();
  UnregisterSerializables();
  FreeAppsServerConfig();
  FinalizeLog();
}

void RegisterQoroService() {
  SetProjectPlexaClass([]() -> std::unique_ptr<TPlexa> { return std::make_unique<QoroPlexa>(); });
  RegisterPlexaEventHandler("PlexaStart", &QoroPlexa::PlexaStart);
  RegisterPlexaEventHandler("PlexaShutdown", &QoroPlexa::PlexaShutdown);
  // The application database that the catalog checks at start-up is the
  // event store.
  SetAppDatabaseProbe([](const TDatabaseSettings&, const std::string&, const std::string&) {
    // Configuration and catalog are looked up when the probe runs, so registration may come before
    // loading. The settings passed in are ignored: the loaded configuration decides.
    ProbeQoroDatabase(*LoadedConfig(), Catalog().RootDirectory());
  });
  RegisterSettingsResponse();
}

}  // namespace qoro
