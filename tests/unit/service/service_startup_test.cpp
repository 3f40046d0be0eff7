// The service configuration file, the choice of dialect and connector, the
// identity client settings, the start and shut-down handlers and the records
// the service defines.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "data/service_connector.h"
#include "host/catalog.h"
#include "host/plexa.h"
#include "identity/identity_cache.h"
#include "identity/identity_settings.h"
#include "rpc/json_record.h"
#include "rpc/json_value.h"
#include "rpc/serializable_registry.h"
#include "runtime/date_time.h"
#include "runtime/exceptions.h"
#include "runtime/log_appender_manager.h"
#include "runtime/logger.h"
#include "service/background_worker.h"
#include "service/event_store_schema.h"
#include "service/queue_manager.h"
#include "service/queue_message.h"
#include "service/service_config.h"
#include "service/service_startup.h"
#include "service/settings_response.h"

namespace qoro {
namespace {

// Gives each test a directory of its own, named by process and test, so parallel runs do not share
// an ini file or a SQLite store. The tests change process-wide state (connector, manager class,
// worker, configuration), and TearDown() takes most of it down again; a test that changes the
// identity address or the session cache flag puts that back itself.
class ServiceStartupTest : public ::testing::Test {
 protected:
  // The directory is removed first because a process number can come round again and leave an old
  // store.db, which would make a test find a schema it expects to create. "root" plays the
  // service's root directory, with the ini file beside it.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qoro-startup-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "root");
  }
  // Runs after tests that started nothing or have already shut down, so the three calls must
  // accept having nothing to free. The worker goes first, before the connector and the
  // configuration are taken away.
  void TearDown() override {
    FinalizeBackgroundWorker();
    FinalizeQoro();
    FreeAppsServerConfig();
    // With an error code the removal reports failure without throwing out of TearDown().
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Each call overwrites the same file, so a test with several configurations calls ReloadProps()
  // on one before it writes the next.
  std::string WriteIni(const std::string& text) {
    const std::string path = (dir_ / "LocalKeepra.ini").string();
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    return path;
  }

  // A configuration with every section, the DataSource section as given.
  std::string Ini(const std::string& data_source, const std::string& general = "DataPath=") {
    // Both arguments are pasted in as raw text, so one can carry several keys separated by line
    // breaks. The result ends with a line break inside [Services]; a caller that appends more text
    // must begin with a section header of its own.
    return "[AccessControl]\nBinBrowsingPath=x\n[DataSource]\n" + data_source + "\n[General]\n" +
           general + "\n[Services]\nIdentityServiceURL=\n";
  }

  // Returns the message of an ETNLException, or a fixed text when nothing was thrown, so that a
  // missing error shows up as a plain string mismatch. Exceptions of other types pass through and
  // fail the test.
  static std::string MessageOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const ETNLException& e) {
      return e.Message;
    }
    return "(no exception)";
  }

  std::filesystem::path dir_;
};

TEST_F(ServiceStartupTest, ConfigurationKeysAndDefaults) {
  TAppsServerConfig config(
      WriteIni("[AccessControl]\nOther=1\n[DataSource]\nDBLocation=db.example:3306\n"
               "DataSourceType=MySql\nDatabaseFile=events.fdb\nUser=qoro\nPassword=secret\n"
               "DatabaseName=events\n[General]\nBinBrowsingPath=/bin/browse\nDataPath=/var/qoro\n"
               "[Services]\nIdentityServiceURL=https://ids.example/soap\n"));
  config.ReloadProps();
  // The file holds only Other=1 in [AccessControl], so this value is the default.
  EXPECT_EQ(config.AccessControlType(), "IDSClient");
  EXPECT_EQ(config.DBLocation(), "db.example:3306");
  EXPECT_EQ(config.DBType(), "MySql");
  EXPECT_EQ(config.DBFilePath(), "events.fdb");
  EXPECT_EQ(config.DBUser(), "qoro");
  EXPECT_EQ(config.DBPassword(), "secret");
  EXPECT_EQ(config.DBName(), "events");
  EXPECT_EQ(config.BinBrowsingPath(), "/bin/browse");
  // The folder comes back with a closing slash: "/var/qoro" in the file becomes "/var/qoro/".
  EXPECT_EQ(config.DataFolder(), "/var/qoro/");
  // The key is the service name with "URL" added, so "IdentityService" reads IdentityServiceURL. A
  // service without a key gives an empty address, not an error.
  EXPECT_EQ(config.GetServiceUrl("IdentityService"), "https://ids.example/soap");
  EXPECT_EQ(config.GetServiceUrl("Other"), "");
  EXPECT_EQ(config.GetSpecificProp("DataSource", "Missing", "dflt"), "dflt");
}

// The optional waits: defaults when absent, the value when within its
// range, and a named error for anything else.
TEST_F(ServiceStartupTest, OptionalWaitsHaveDefaultsAndBounds) {
  // None of the five keys is in this file, so the values below are the built-in ones.
  TAppsServerConfig defaults(WriteIni(Ini("DataSourceType=MySql")));
  defaults.ReloadProps();
  EXPECT_EQ(defaults.DBConnectTimeoutSec(), 10);
  EXPECT_EQ(defaults.DBReadTimeoutSec(), 120);
  EXPECT_EQ(defaults.LockTimeOutSec(), 3600);
  EXPECT_EQ(defaults.UnlockIntervalSec(), 2);
  EXPECT_EQ(defaults.DeduplicationWindowSec(), 300);

  // The blanks around 8 in ReadTimeout check that values are trimmed before they are read as
  // numbers. The two extra sections are appended after [Services], where Ini() ends.
  TAppsServerConfig set(WriteIni(Ini("DataSourceType=MySql\nConnectTimeout=3\nReadTimeout= 8 ") +
                                 "[EventWorker]\nLockTimeOut=20\nUnlockInterval=5\n" +
                                 "[EventService]\nDeduplicationWindow=7\n"));
  set.ReloadProps();
  EXPECT_EQ(set.DBConnectTimeoutSec(), 3);
  EXPECT_EQ(set.DBReadTimeoutSec(), 8);
  EXPECT_EQ(set.LockTimeOutSec(), 20);
  EXPECT_EQ(set.UnlockIntervalSec(), 5);
  EXPECT_EQ(set.DeduplicationWindowSec(), 7);

  // Each row is a section header with one bad key, and the full message, which must name section,
  // key and range. The rows cover zero, a negative number, a unit after the digits and a number
  // too large for an integer type.
  const struct {
    std::string Line;
    std::string Message;
  } refused[] = {
      {"[DataSource]\nReadTimeout=0",
       "Invalid value of DataSource.ReadTimeout (expected a whole number from 1 to 86400)"},
      {"[DataSource]\nConnectTimeout=-5",
       "Invalid value of DataSource.ConnectTimeout (expected a whole number from 1 to 3600)"},
      {"[EventWorker]\nLockTimeOut=1h",
       "Invalid value of EventWorker.LockTimeOut (expected a whole number from 1 to 2592000)"},
      {"[EventWorker]\nUnlockInterval=99999999999999999999",
       "Invalid value of EventWorker.UnlockInterval (expected a whole number from 1 to 86400)"},
      {"[EventService]\nDeduplicationWindow=0",
       "Invalid value of EventService.DeduplicationWindow (expected a whole number from 1 to "
       "86400)"},
  };
  for (const auto& c : refused) {
    // A second DataSource section is ignored (the first one wins), so the
    // refused key goes into the first one by replacing the section's text.
    std::string text = Ini("DataSourceType=MySql");
    // The header "[DataSource]" and its line break make 13 characters, so substr(13) leaves just
    // the key: "[DataSource]\nReadTimeout=0" becomes "ReadTimeout=0". Rows for the other sections
    // can simply be appended, since Ini() writes no such section.
    if (c.Line.rfind("[DataSource]\n", 0) == 0) {
      text = Ini("DataSourceType=MySql\n" + c.Line.substr(13));
    } else {
      text += c.Line + "\n";
    }
    TAppsServerConfig config(WriteIni(text));
    // The error has to come from ReloadProps() itself, so a bad value stops the load instead of
    // surfacing when the getter is first used.
    EXPECT_EQ(MessageOf([&] { config.ReloadProps(); }), c.Message) << c.Line;
  }
}

// An empty data path keeps the default folders instead of naming the root.
TEST_F(ServiceStartupTest, EmptyDataPathGivesNoDataFolder) {
  TAppsServerConfig config(WriteIni(Ini("DataSourceType=SQLite")));
  config.ReloadProps();
  EXPECT_EQ(config.DataFolder(), "");
}

TEST_F(ServiceStartupTest, MissingSectionsAreNamed) {
  // [AccessControl] and [DataSource] are present here, so [General] is the first section found
  // missing.
  TAppsServerConfig no_general(WriteIni("[AccessControl]\na=1\n[DataSource]\nb=1\n"));
  EXPECT_EQ(MessageOf([&] { no_general.ReloadProps(); }), "\"General\" is invalid section name");

  // [Services] is looked up only when an address is asked for, which is why the load succeeds and
  // the getter throws.
  TAppsServerConfig no_services(
      WriteIni("[AccessControl]\na=1\n[DataSource]\nb=1\n[General]\nc=1\n"));
  no_services.ReloadProps();  // loads...
  EXPECT_EQ(MessageOf([&] { no_services.GetServiceUrl("IdentityService"); }),
            "\"Services\" is invalid section name");  // ...but has no addresses

  // A file that does not exist acts like an empty one: the error names the first required section,
  // not the path.
  TAppsServerConfig missing_file((dir_ / "nowhere.ini").string());
  EXPECT_EQ(MessageOf([&] { missing_file.ReloadProps(); }),
            "\"AccessControl\" is invalid section name");
}

// Account isolation is off unless switched on; a value that is neither on
// nor off is refused instead of leaving accounts open unnoticed.
TEST_F(ServiceStartupTest, IsolateAccountsTakesOnlyOnOrOff) {
  // Error is null for lines that must load; in the refused rows Isolated is not looked at. An
  // empty value counts as off, and the words are matched without regard to case or outer blanks.
  const struct {
    const char* Lines;
    bool Isolated;
    const char* Error;
  } cases[] = {
      {"", false, nullptr},
      {"IsolateAccounts=0", false, nullptr},
      {"IsolateAccounts=off", false, nullptr},
      {"IsolateAccounts=", false, nullptr},
      {"IsolateAccounts=1", true, nullptr},
      {"IsolateAccounts= True ", true, nullptr},
      {"IsolateAccounts=YES", true, nullptr},
      {"IsolateAccounts=2", false,
       "Invalid value '2' of [AccessControl] IsolateAccounts: give 1 or 0"},
      {"IsolateAccounts=enabled", false,
       "Invalid value 'enabled' of [AccessControl] IsolateAccounts: give 1 or 0"},
  };
  for (const auto& c : cases) {
    // OwnerlessAccount is written with blanks around it, so the check for "ACC-1" below also
    // covers trimming.
    TAppsServerConfig config(WriteIni(std::string("[AccessControl]\n") + c.Lines +
                                      "\nOwnerlessAccount= ACC-1 \n[DataSource]\n[General]\n"));
    SCOPED_TRACE(c.Lines);
    if (c.Error != nullptr) {
      // The message quotes the offending value, so 2 and "enabled" give different texts.
      EXPECT_EQ(MessageOf([&] { config.ReloadProps(); }), c.Error);
      continue;
    }
    config.ReloadProps();
    EXPECT_EQ(config.IsolateAccounts(), c.Isolated);
    EXPECT_EQ(config.OwnerlessAccount(), "ACC-1");
  }
}

// A store made before the owner table existed gets it at start-up when
// accounts are isolated, and is left as it is when they are not.
TEST_F(ServiceStartupTest, StartWithIsolationAddsTheOwnerTableToAnOlderStore) {
  const std::string root = (dir_ / "root").string();
  // Asks through the current global connector, so it can only be called between InitializeQoro()
  // and FinalizeQoro(). COUNT(*) gives one row even when nothing matches, so Field(0) can be read
  // without testing for the end.
  const auto owner_table_exists = [] {
    auto connection = gvConnector.load()->CreateConnection();
    auto rows = connection->CreateDBRecordset(
        "SELECT COUNT(*) AS N FROM sqlite_master WHERE name = 'tbl_Owner'");
    rows->Open();
    return rows->Field(0).AsInteger() == 1;
  };
  TAppsServerConfig plain(WriteIni(Ini("DataSourceType=SQLite\nDatabaseFile=old.db")));
  plain.ReloadProps();
  // The first start finds no store and creates the full schema, owner table included, even though
  // isolation is off. Dropping the table afterwards turns the file into an older store.
  InitializeQoro(plain, root, {"QoroTest", "node-1", "test-host"});
  ASSERT_TRUE(owner_table_exists());
  gvConnector.load()->CreateConnection()->CreateDBRecordset("DROP TABLE tbl_Owner")->Execute();
  FinalizeQoro();

  // tbl_Event exists this time, so the start creates nothing and the owner table stays away.
  InitializeQoro(plain, root, {"QoroTest", "node-1", "test-host"});
  EXPECT_FALSE(owner_table_exists());
  FinalizeQoro();

  // Names the same old.db under the same root, so this start meets the store without the owner
  // table.
  TAppsServerConfig isolated(
      WriteIni("[AccessControl]\nIsolateAccounts=1\n[DataSource]\n"
               "DataSourceType=SQLite\nDatabaseFile=old.db\n[General]\n"));
  isolated.ReloadProps();
  InitializeQoro(isolated, root, {"QoroTest", "node-1", "test-host"});
  EXPECT_TRUE(owner_table_exists());

  // "--init-db" does the same for a store it finds.
  gvConnector.load()->CreateConnection()->CreateDBRecordset("DROP TABLE tbl_Owner")->Execute();
  // The result says whether a new schema was created. It stays false in both calls because the
  // store is there, even in the second one, which adds the owner table. The service is still
  // running on the same file, so the lambda can look at the outcome.
  EXPECT_FALSE(InitializeQoroDatabase(plain, root));
  EXPECT_FALSE(owner_table_exists());
  EXPECT_FALSE(InitializeQoroDatabase(isolated, root));
  EXPECT_TRUE(owner_table_exists());
}

TEST_F(ServiceStartupTest, ConfigFileLiesBesideTheRootDirectory) {
  // The path is joined as text: ".." is kept, not resolved, and a closing slash on the root is not
  // doubled.
  EXPECT_EQ(AppsServerConfigPath("/srv/qoro/root"), "/srv/qoro/root/../LocalKeepra.ini");
  EXPECT_EQ(AppsServerConfigPath("/srv/qoro/root/"), "/srv/qoro/root/../LocalKeepra.ini");
}

TEST_F(ServiceStartupTest, DataSourceTypeChoosesDialectAndConnectorWithoutCase) {
  // Type is the spelling in the file; ManagerClass is the dialect class expected for it and also
  // selects the group of connector checks below.
  struct TCase {
    const char* Type;
    const char* ManagerClass;
  };
  const TCase cases[] = {
      {"mysql", "TQoroManagerMySql"},           {"MYSQL", "TQoroManagerMySql"},
      {"MySql", "TQoroManagerMySql"},           {"firebird", "TQoroManagerFirebird"},
      {"ORACLE", "TQoroManagerOracle"},         {"mssql", "TQoroManagerMSSQL"},
      {"SQLite", "TQoroManagerSQLite"},         {"PostgreSQL", "TQoroManagerPostgreSQL"},
      {"postgresql", "TQoroManagerPostgreSQL"},
  };
  for (const TCase& c : cases) {
    // Every row gets the same full set of keys, so the checks show which ones each connector
    // takes. DatabaseFile, for one, means nothing to MySQL, while Firebird takes no notice of
    // DBLocation and DatabaseName.
    TAppsServerConfig config(WriteIni(Ini(std::string("DataSourceType=") + c.Type +
                                          "\nDBLocation=dbhost\nDatabaseName=events\n"
                                          "DatabaseFile=store.db\nUser=u\nPassword=p\n"
                                          "Options=sslmode=require")));
    config.ReloadProps();
    // "dbhost" stands for no real server, so for the server types InitializeQoro() has to finish
    // without needing a connection.
    InitializeQoro(config, (dir_ / "root").string(), {"Qoro", "", "host"});
    ASSERT_NE(gvQoroManagerClass.load(), nullptr);
    EXPECT_STREQ(gvQoroManagerClass.load()->ClassName, c.ManagerClass) << c.Type;
    auto connector = gvConnector.load();
    ASSERT_TRUE(connector);
    EXPECT_EQ(connector->DBUserID, "u") << c.Type;
    EXPECT_EQ(connector->DBPassword, "p") << c.Type;
    const std::string manager = c.ManagerClass;
    if (manager == "TQoroManagerMySql") {
      // The global holds a base pointer; the cast shows which concrete connector was made.
      EXPECT_NE(dynamic_cast<TZeosMySQLServiceConnector*>(connector.get()), nullptr);
      EXPECT_EQ(connector->DBDriverID, "mysql");
      EXPECT_EQ(connector->DBCharSet, "UTF8");
      EXPECT_EQ(connector->DBLocation, "dbhost");
      EXPECT_EQ(connector->DBName, "events");
    } else if (manager == "TQoroManagerFirebird") {
      EXPECT_NE(dynamic_cast<TIBOServiceConnector*>(connector.get()), nullptr);
      EXPECT_EQ(connector->DBDriverID, "IBO-Firebird");
      EXPECT_EQ(connector->DBCharSet, "UTF8");
      // Firebird gets its file split in two: store.db resolves to root/store.db, whose folder goes
      // to DBLocation and whose last part goes to DBName.
      EXPECT_EQ(connector->DBLocation, (dir_ / "root").string());
      EXPECT_EQ(connector->DBName, "store.db");
    } else if (manager == "TQoroManagerOracle") {
      EXPECT_NE(dynamic_cast<TZeosOracleServiceConnector*>(connector.get()), nullptr);
      EXPECT_EQ(connector->DBName, "events");
      EXPECT_EQ(connector->DBCharSet, "UTF8");
    } else if (manager == "TQoroManagerPostgreSQL") {
      // Options is read through the PostgreSQL type, so the cast result is kept, and asserted
      // before it is used.
      auto* pg = dynamic_cast<TPostgreSQLServiceConnector*>(connector.get());
      ASSERT_NE(pg, nullptr);
      EXPECT_EQ(pg->DBLocation, "dbhost");
      EXPECT_EQ(pg->DBName, "events");
      EXPECT_EQ(pg->Options, "sslmode=require");
    } else if (manager == "TQoroManagerMSSQL") {
      EXPECT_NE(dynamic_cast<TZeosMSSQLServiceConnector*>(connector.get()), nullptr);
      EXPECT_EQ(connector->DBLocation, "dbhost");
      EXPECT_EQ(connector->DBName, "events");
    } else {
      EXPECT_NE(dynamic_cast<TSQLiteServiceConnector*>(connector.get()), nullptr);
      // The new file got its schema.
      EXPECT_TRUE(std::filesystem::exists(dir_ / "root" / "store.db"));
      // False means that the tables were already there, so InitializeQoro() made them and a second
      // call leaves them alone.
      EXPECT_FALSE(CreateQoroSchema());
    }
    // Shut down inside the loop, so the next round cannot pass on the connector left by this one.
    FinalizeQoro();
  }
}

TEST_F(ServiceStartupTest, UnknownDataSourceTypeIsRefused) {
  // Names are matched whole: "Postgres" is refused although "PostgreSQL" is known.
  for (const char* type : {"", "Postgres"}) {
    TAppsServerConfig config(WriteIni(Ini(std::string("DataSourceType=") + type)));
    config.ReloadProps();
    EXPECT_EQ(MessageOf([&] { InitializeQoro(config, dir_.string(), {}); }),
              "Unwnown DataSourceType in config file");
    // The refusal must leave no connector behind that later calls could take for a started
    // service.
    EXPECT_FALSE(gvConnector.load());
  }
}

TEST_F(ServiceStartupTest, DatabaseFilesResolveAgainstTheRootDirectory) {
  // A relative file is placed under the root with exactly one slash between them, whether or not
  // the root ends in one. An absolute path ignores the root.
  EXPECT_EQ(ResolveDatabaseFile("db/events.fdb", "/srv/qoro"), "/srv/qoro/db/events.fdb");
  EXPECT_EQ(ResolveDatabaseFile("db/events.fdb", "/srv/qoro/"), "/srv/qoro/db/events.fdb");
  EXPECT_EQ(ResolveDatabaseFile("/var/lib/events.fdb", "/srv/qoro"), "/var/lib/events.fdb");

  TAppsServerConfig config(
      WriteIni(Ini("DataSourceType=Firebird\nDatabaseFile=/var/lib/qoro/events.fdb")));
  config.ReloadProps();
  InitializeQoro(config, "/srv/qoro", {});
  // The absolute path wins over "/srv/qoro" and is split at its last slash.
  EXPECT_EQ(gvConnector.load()->DBLocation, "/var/lib/qoro");
  EXPECT_EQ(gvConnector.load()->DBName, "events.fdb");
}

// What the Firebird connector is given for each form of DatabaseFile: a
// local path (relative ones under the root directory) or, unchanged, a
// database on a server.
TEST_F(ServiceStartupTest, FirebirdDatabaseFileResolvesPathsAndKeepsServerAddresses) {
  struct TCase {
    const char* DatabaseFile;
    const char* Resolved;
  };
  // What stands before the colon decides. A host, or a host and port with one slash between them,
  // marks a server: "dbhost/gds_db:events" passes unchanged. One letter is a drive, and "a/b/c"
  // has one slash too many, so both are put under the root. A leading slash makes it a local path
  // whatever follows.
  const TCase cases[] = {
      // local files
      {"events.fdb", "/srv/qoro/events.fdb"},
      {"db/events.fdb", "/srv/qoro/db/events.fdb"},
      {"/var/lib/qoro/events.fdb", "/var/lib/qoro/events.fdb"},
      {"/var/lib/qoro/a:b.fdb", "/var/lib/qoro/a:b.fdb"},      // a colon after a "/"
      {"C:/data/events.fdb", "/srv/qoro/C:/data/events.fdb"},  // a drive, not a host
      {"a/b/c:events.fdb", "/srv/qoro/a/b/c:events.fdb"},      // no host/port form
      // servers, passed through
      {"dbhost:/var/lib/qoro/events.fdb", "dbhost:/var/lib/qoro/events.fdb"},
      {"127.0.0.1:/var/lib/qoro/events.fdb", "127.0.0.1:/var/lib/qoro/events.fdb"},
      {"127.0.0.1/3051:/var/lib/qoro/events.fdb", "127.0.0.1/3051:/var/lib/qoro/events.fdb"},
      {"dbhost/gds_db:events", "dbhost/gds_db:events"},  // service name and alias
      {"dbhost:events", "dbhost:events"},
      {"[::1]:/var/lib/events.fdb", "[::1]:/var/lib/events.fdb"},
      {"[::1]/3051:/var/lib/events.fdb", "[::1]/3051:/var/lib/events.fdb"},
      {"inet://dbhost:3051//var/lib/events.fdb", "inet://dbhost:3051//var/lib/events.fdb"},
      {"INET6://[::1]/events", "INET6://[::1]/events"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.DatabaseFile);
    EXPECT_EQ(ResolveFirebirdDatabase(c.DatabaseFile, "/srv/qoro"), c.Resolved);
    // The connector gets it back whole, split into DBLocation and DBName.
    TAppsServerConfig config(
        WriteIni(Ini(std::string("DataSourceType=Firebird\nDatabaseFile=") + c.DatabaseFile)));
    config.ReloadProps();
    InitializeQoro(config, "/srv/qoro", {});
    // GetDBAddress() joins the two parts again. Comparing it with the whole string proves that the
    // split loses nothing, even for addresses such as "dbhost:events" that have no slash to split
    // at.
    EXPECT_EQ(gvConnector.load()->GetDBAddress(), c.Resolved);
    FinalizeQoro();
  }
}

TEST_F(ServiceStartupTest, ManagersFailAfterShutDown) {
  TAppsServerConfig config(WriteIni(Ini("DataSourceType=SQLite\nDatabaseFile=q.db")));
  config.ReloadProps();
  InitializeQoro(config, (dir_ / "root").string(), {"Qoro", "", "host"});
  // Works here because the start has set both the manager class and the connector.
  EXPECT_NE(CreateQoroManager(), nullptr);
  FinalizeQoro();
  EXPECT_NE(gvQoroManagerClass.load(), nullptr);  // the class stays chosen
  // The class is still chosen after the shut-down, so CreateQoroManager() cannot use it alone as
  // the sign of a started service.
  EXPECT_EQ(MessageOf([] { CreateQoroManager(); }),
            "Qoro was not initialized. Call InitializeQoro method");
}

TEST_F(ServiceStartupTest, IdentityServiceAddress) {
  // The address is one value for the whole process, so the built-in one is kept here and put back
  // at the end.
  const std::string builtin = cISUrl();
  // rfind() from position 0 can only match at the start, so this tests the prefix.
  EXPECT_EQ(builtin.rfind("http://", 0), 0u);
  EXPECT_NE(builtin.find("$servicedomain/"), std::string::npos);
  EXPECT_NE(builtin.find("?cls=soap"), std::string::npos);
  // An empty address is ignored and the present one stays; a configuration with an empty
  // IdentityServiceURL therefore does not wipe it.
  SetIdentityServiceURL("");
  EXPECT_EQ(cISUrl(), builtin);
  SetIdentityServiceURL("https://ids.example/?cls=soap");
  EXPECT_EQ(cISUrl(), "https://ids.example/?cls=soap");
  SetIdentityServiceURL(builtin);
}

// The start handler prepares the identity client, the dialect and the
// worker; the shut-down handler stops them.
TEST_F(ServiceStartupTest, StartAndShutdownHandlers) {
  // An absolute path keeps the store in the test's directory whatever root the start handler works
  // with, as the test passes it none.
  const std::string db = (dir_ / "events.db").string();
  LoadAppsServerConfig(WriteIni(
      "[AccessControl]\na=1\n[DataSource]\nDataSourceType=SQLite\nDatabaseFile=" + db +
      "\n[General]\nDataPath=\n[Services]\nIdentityServiceURL=https://ids.test/?cls=soap\n"));
  const std::string previous_url = cISUrl();
  // Switched on beforehand so that the check after the start proves the handler turned it off.
  cSessionCacheEnabled = true;
  QoroPlexa plexa;
  // The handler takes its settings from the global configuration, so LoadAppsServerConfig() has to
  // come first.
  QoroPlexa::PlexaStart(plexa);
  EXPECT_FALSE(cSessionCacheEnabled);
  EXPECT_TRUE(cUserCacheEnabled);
  EXPECT_EQ(cISUrl(), "https://ids.test/?cls=soap");
  EXPECT_STREQ(gvQoroManagerClass.load()->ClassName, "TQoroManagerSQLite");
  EXPECT_NE(gvBackgroundWorker(), nullptr);
  EXPECT_FALSE(gvSystemListenerGUID.empty());  // the worker's manager registered it

  QoroPlexa::PlexaShutdown(plexa);
  EXPECT_EQ(gvBackgroundWorker(), nullptr);
  EXPECT_FALSE(gvConnector.load());
  // TearDown() does not restore these two values, and later tests in the process would see them
  // changed.
  SetIdentityServiceURL(previous_url);
  cSessionCacheEnabled = true;
}

TEST_F(ServiceStartupTest, StartFailsWithoutServicesSection) {
  // Loading passes without [Services]; the start handler fails when it asks for the identity
  // address.
  LoadAppsServerConfig(WriteIni(
      "[AccessControl]\na=1\n[DataSource]\nDataSourceType=SQLite\n[General]\nDataPath=\n"));
  QoroPlexa plexa;
  EXPECT_EQ(MessageOf([&] { QoroPlexa::PlexaStart(plexa); }),
            "\"Services\" is invalid section name");
  // The failure comes before a worker is running, so there is no thread left to stop.
  EXPECT_EQ(gvBackgroundWorker(), nullptr);
  // Put back in any case, since the handler may have turned the cache off before it failed.
  cSessionCacheEnabled = true;
}

// The application-database probe: a connection with the service's own
// connector that answers a statement, or an error.
TEST_F(ServiceStartupTest, ProbeAnswersOnlyForAReachableDatabase) {
  const std::string root = (dir_ / "root").string();
  struct TCase {
    std::string DataSource;
    bool Reachable;
  };
  // SQLite creates a missing file but not a missing folder, hence the third row fails. The MySQL
  // row points at a local port where normally nothing listens, so it is refused without a network.
  // The last row has a type with no connector.
  const TCase cases[] = {
      {"DataSourceType=SQLite\nDatabaseFile=probe.db", true},
      {"DataSourceType=sqlite\nDatabaseFile=" + (dir_ / "probe2.db").string(), true},
      {"DataSourceType=SQLite\nDatabaseFile=no/such/folder/probe.db", false},
      {"DataSourceType=MySql\nDBLocation=127.0.0.1:1\nDatabaseName=qoro\nUser=u", false},
      {"DataSourceType=Paradox", false},
  };
  for (const TCase& c : cases) {
    TAppsServerConfig config(WriteIni(Ini(c.DataSource)));
    config.ReloadProps();
    if (c.Reachable) {
      EXPECT_NO_THROW(ProbeQoroDatabase(config, root)) << c.DataSource;
    } else {
      // The failures arise in different layers, from the choice of connector to the driver, so
      // only the common base class is expected.
      EXPECT_THROW(ProbeQoroDatabase(config, root), std::exception) << c.DataSource;
    }
  }
  // The probe leaves the service as it was.
  EXPECT_FALSE(gvConnector.load());
}

// Creating the schema alone ("--init-db") touches no state of the service.
TEST_F(ServiceStartupTest, InitializeQoroDatabaseCreatesTheSchemaOnce) {
  TAppsServerConfig config(WriteIni(Ini("DataSourceType=SQLite\nDatabaseFile=init.db")));
  config.ReloadProps();
  const std::string root = (dir_ / "root").string();
  // True means this call created the schema; the second call finds it and returns false.
  EXPECT_TRUE(InitializeQoroDatabase(config, root));
  EXPECT_FALSE(InitializeQoroDatabase(config, root));
  // The relative file name was resolved against the root passed in, as at a normal start.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "root" / "init.db"));
  EXPECT_FALSE(gvConnector.load());
  EXPECT_EQ(gvBackgroundWorker(), nullptr);
}

// The configuration is read once and lives while someone holds it.
TEST_F(ServiceStartupTest, ConfigurationOutlivesItsReplacementWhileHeld) {
  LoadAppsServerConfig(WriteIni(Ini("DataSourceType=SQLite\nDatabaseFile=a.db")));
  // This shared pointer is what keeps the first configuration alive once the global points
  // elsewhere.
  std::shared_ptr<const TAppsServerConfig> held = gvAppsServerConfig();
  ASSERT_TRUE(held);
  // Compares pointers: the same object comes back, not an equal copy.
  EXPECT_EQ(EnsureAppsServerConfig(), held);  // no second read
  // Loading puts a new object in place of the old one instead of changing it. The ini file has
  // been overwritten too, so the held values must be those already read.
  LoadAppsServerConfig(WriteIni(Ini("DataSourceType=MySql")));
  EXPECT_EQ(held->DBType(), "SQLite");
  EXPECT_EQ(held->DBFilePath(), "a.db");
  EXPECT_EQ(gvAppsServerConfig()->DBType(), "MySql");
}

// Unloading frees every global; run in a process of its own, as the logger,
// the Plexa and the identity caches are gone afterwards.
TEST_F(ServiceStartupTest, FinalizeQoroLibraryFreesTheGlobals) {
  // In this style the child process starts the test program afresh and runs this test up to the
  // exit check, instead of going on from a fork that may lack threads the parent had.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code tells which step failed: 2 the start, 3 worker, connector or configuration still
  // there, 4 the Plexa or catalog not reset, 5 the log appender still registered. The second
  // unload call must do nothing and still reach code 0. std::_Exit() leaves without running
  // destructors of globals, so these cannot disturb the result.
  EXPECT_EXIT(
      {
        InitializeLog();
        InitializeIdentityCaches();
        const std::string db = (dir_ / "events.db").string();
        LoadAppsServerConfig(WriteIni(Ini("DataSourceType=SQLite\nDatabaseFile=" + db)));
        TPlexa& plexa = InstallPlexa(std::make_unique<QoroPlexa>());
        plexa.IsRunning.store(true);
        Catalog().PlexaGUID = "BEFORE-UNLOAD";
        QoroPlexa::PlexaStart(plexa);
        if (gvBackgroundWorker() == nullptr || !gvConnector.load())
          std::_Exit(2);

        FinalizeQoroLibrary();
        if (gvBackgroundWorker() != nullptr || gvConnector.load() || gvAppsServerConfig())
          std::_Exit(3);
        if (Plexa().IsRunning.load() || !Catalog().PlexaGUID.empty())
          std::_Exit(4);
        if (Logger().Appenders().GetAppenderByName("TarnelLogFile") != nullptr)
          std::_Exit(5);
        FinalizeQoroLibrary();  // nothing left to free
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(QueueMessageTest, JSONFormKeepsMemberOrder) {
  TOwned<TQueueMessage> message = New<TQueueMessage>();
  message->ID = "E1";
  message->QueueID = "L1";
  message->Channel = "orders";
  message->ChannelID = "C1";
  message->Content = "payload \"quoted\"";
  // The last argument is milliseconds: 6 has to appear as ".006" in the text, padded to three
  // digits.
  message->SentTime = EncodeDateTime(2026, 1, 2, 3, 4, 5, 6);
  message->DelayTime = 7;
  std::unique_ptr<TJSONObject> json = CreateJSONObject(message.get());
  // The whole text is compared, so a change in member order, in quoting or in the number format of
  // DelayTime breaks the test.
  EXPECT_EQ(json->Generate(),
            "{\"ID\":\"E1\",\"QueueID\":\"L1\",\"Channel\":\"orders\",\"ChannelID\":\"C1\","
            "\"Content\":\"payload \\\"quoted\\\"\",\"SentTime\":\"2026-01-02T03:04:05.006Z\","
            "\"DelayTime\":7}");
  TOwned<TQueueMessage> back = New<TQueueMessage>();
  ReadJSONObject(*json, back.get());
  EXPECT_EQ(back->ID, "E1");
  EXPECT_EQ(back->Content, "payload \"quoted\"");
  // Times are floating-point values. The text keeps whole milliseconds, and reading it back has to
  // give the same time within rounding.
  EXPECT_DOUBLE_EQ(back->SentTime, message->SentTime);
  EXPECT_EQ(back->DelayTime, 7);
  // The list's run-time name starts with an underscore and so differs from its C++ name;
  // MemberTypeName holds the plain element name.
  EXPECT_EQ(New<TQueueMessageList>()->ClassName(), "_TQueueMessageList");
  EXPECT_EQ(New<TQueueMessageList>()->MemberTypeName, "TQueueMessage");
}

TEST(SettingsResponseTest, RegisteredWithNilFields) {
  RegisterSettingsResponse();
  // The lookup must return the address of the class's own record, so identity is checked, not just
  // a matching name.
  EXPECT_EQ(FindRegisteredSerializable("SettingsResponse", nullptr),
            &TSettingsResponse::StaticClass());
  TOwned<TSettingsResponse> response = New<TSettingsResponse>();
  // Fields that were not set hold NilString, the marker for no value.
  EXPECT_EQ(response->ErrorMessage, NilString);
  EXPECT_EQ(response->InstanceId, NilString);
  // A new response already has its Tags object and the list inside it; both are asserted because
  // the next lines go through them.
  ASSERT_NE(response->Tags, nullptr);
  ASSERT_NE(response->Tags->Tag, nullptr);
  // AddNew() appends the element and returns a pointer to it, so the values set here end up in the
  // response.
  TTag* tag = response->Tags->Tag->AddNew();
  EXPECT_EQ(tag->Name, NilString);
  tag->Name = "region";
  tag->Value = "eu";
  std::unique_ptr<TJSONObject> json = CreateJSONObject(response.get());
  TOwned<TSettingsResponse> back = New<TSettingsResponse>();
  // Reading back into a fresh response covers both nested levels: the one tag must arrive inside
  // Tags.Tag with its value.
  ReadJSONObject(*json, back.get());
  ASSERT_EQ(back->Tags->Tag->Count(), 1);
  EXPECT_EQ((*back->Tags->Tag)[0]->Value, "eu");
}

}  // namespace
}  // namespace qoro
