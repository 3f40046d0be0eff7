// Bringing the event service up and down inside the framework: the choice
// of dialect and connector (InitializeQoro / FinalizeQoro) and the service's
// Plexa class, QoroPlexa, with its start and shut-down handlers.
//
// Start-up, as the library runs it:
//   1. EnsureAppsServerConfig (service_config.h), in StartupProc when the
//      Plexa is not running yet;
//   2. RegisterQoroService, during library initialisation: installs
//      QoroPlexa as the project's Plexa class and registers the handlers
//      "PlexaStart" and "PlexaShutdown" by name, and the settings response
//      records;
//   3. StartupPlexa (host/plexa.h) creates the QoroPlexa, binds "OnStart" to
//      "PlexaStart" and "OnShutdown" to "PlexaShutdown" and calls Run;
//   4. PlexaStart: session cache off, identity service address, the cap on
//      long-polling reads ([EventService] MaxWaitingReads, 0 to 1000,
//      default 8; anything else fails the start), InitializeQoro,
//      InitializeBackgroundWorker.
// Shut-down: OnShutdown -> PlexaShutdown: StopEventWaits (every long poll
// ends), FinalizeBackgroundWorker, FinalizeQoro.
//
// Thread-safety: all of this runs on the host's start-up / shut-down thread,
// one call at a time, while no request is being served.
#pragma once

#include <string>

#include "host/plexa.h"
#include "service/queue_manager.h"

namespace qoro {

class TAppsServerConfig;

// Chooses the dialect class and the connector by the configuration's
// DataSourceType, compared without case:
//   "MySql"    TQoroManagerMySql    TZeosMySQLServiceConnector  DBDriverID "mysql",
//              DBCharSet "UTF8", DBLocation, DBName from DatabaseName
//   "Firebird" TQoroManagerFirebird TIBOServiceConnector        DBDriverID "IBO-Firebird",
//              DBCharSet "UTF8", the database file split into DBLocation
//              (directory) and DBName (file name)
//   "Oracle"   TQoroManagerOracle   TZeosOracleServiceConnector DBCharSet "UTF8", DBName
//   "MSSQL"    TQoroManagerMSSQL    TZeosMSSQLServiceConnector  DBCharSet "UTF8",
//              DBLocation, DBName
//   "SQLite"   TQoroManagerSQLite   TSQLiteServiceConnector     the database file
//              (default "qoro.db") split like Firebird's; the schema is created
//              when the database has none
// and gives every connector DBUserID from User and DBPassword from Password
// (Oracle and SQL Server also ODBCDriver). A relative DatabaseFile is taken
// relative to `root_directory`. The system client is `system_client`. Sets
// gvQoroManagerClass and gvConnector and forgets the system GUIDs (they are
// looked up again in the database now configured). With [AccessControl]
// IsolateAccounts on, a store that lacks the owner table gets it
// (EnsureAccountIsolationSchema). Raises "Unwnown
// DataSourceType in config file" for any other value, leaving the previous
// state; database errors of the SQLite schema creation propagate.
void InitializeQoro(const TAppsServerConfig& config, const std::string& root_directory,
                    const TQoroSystemClient& system_client);
// The same with gvAppsServerConfig, the catalog's root directory and, as the
// system client, the catalog's application name and node identifier and the
// host's computer name. Raises "Qoro configuration was not loaded" when no
// configuration was loaded.
void InitializeQoro();
// Opens a connection with the connector that `config` chooses (as
// InitializeQoro would) and runs a statement that needs no table, then
// closes it. Raises what the connector or the engine raises when the
// database cannot be reached, and "Unwnown DataSourceType in config file".
// Touches no process-wide state.
void ProbeQoroDatabase(const TAppsServerConfig& config, const std::string& root_directory);
// Creates the event store's schema (CreateEventStoreSchema) in the database
// that `config` names, through a connector of its own: the service's
// connector, worker and system rows are left alone, so it runs without the
// service ("qoro-server --init-db"). True when it created the schema, false
// when one was there; with [AccessControl] IsolateAccounts on, an older
// store that lacks the owner table gets it either way. Database errors
// propagate.
bool InitializeQoroDatabase(const TAppsServerConfig& config, const std::string& root_directory);
// Frees the connector (gvConnector becomes empty). gvQoroManagerClass keeps
// its value, so a manager created afterwards fails with "Qoro was not
// initialized. Call InitializeQoro method".
void FinalizeQoro();

// The full path of a configured database file: `file` itself when absolute,
// else root_directory + "/" + file.
std::string ResolveDatabaseFile(const std::string& file, const std::string& root_directory);

// True when `database` names a database on a Firebird server rather than a
// file that this process opens: "host:path", "host/port:path" (port number
// or service name), "[IPv6 address]:path" and "[IPv6 address]/port:path",
// or the URL forms "inet://...", "xnet://" and their relatives. A local path
// is never one: it has no colon before its first "/", or one letter before
// the colon (a drive).
bool IsFirebirdServerAddress(const std::string& database);
// The database the Firebird connector opens for `DatabaseFile`: a server
// address (above) unchanged, anything else as ResolveDatabaseFile does.
std::string ResolveFirebirdDatabase(const std::string& database, const std::string& root_directory);

// The service's Plexa.
class QoroPlexa : public TPlexa {
 public:
  std::string ClassName() const override { return "QoroPlexa"; }
  // Sets the log and cache folders from the configuration's data folder
  // (nothing when it is empty), then runs the inherited Run.
  void Run() override;

  // The OnStart handler: turns the identity client's session cache off,
  // gives it the identity service address of the configuration
  // (GetServiceUrl("IdentityService"); an empty one keeps the built-in
  // address), then InitializeQoro and InitializeBackgroundWorker. Errors
  // (a missing "Services" section, a bad DataSourceType, an unreachable
  // database) propagate; the worker is then not started.
  static void PlexaStart(TPlexa& Sender);
  // The OnShutdown handler: FinalizeBackgroundWorker, then FinalizeQoro.
  static void PlexaShutdown(TPlexa& Sender);
};

// Frees the library's globals when it is unloaded, each after the last of
// its users: stops the background worker and frees the connector (a host
// may unload without ShutdownProc), frees the identity caches (their
// validator threads end), the Plexa, the catalog, the serializable class
// registry and the service configuration, and last the logger. Safe when
// the service never started; a second call finds nothing to free. No other
// thread of the library may run requests then.
void FinalizeQoroLibrary();

// Installs QoroPlexa as the project's Plexa class, registers the handlers
// "PlexaStart" and "PlexaShutdown", the settings response records
// ("SettingsResponse") and, as the catalog's application-database probe
// (RequiresAppDatabase), ProbeQoroDatabase with the loaded configuration.
// Call once during library initialisation.
void RegisterQoroService();

}  // namespace qoro
