// bench-queue-throughput: events per second of the queue manager's
// operations on a real database, side by side with the same statements
// issued directly through SOCI, to show what the manager's layer costs.
//
// Phases (events per second in each):
//   post-1      PostEvents with one event per call
//   post-100    PostEvents with 100 events per call
//   relay       RelayEventsToSubscribers until the backlog is gone, with two
//               listeners subscribed (posted events relayed per second)
//   read+proc   ReadEvents of up to 500 events, then ProcessEvents of them,
//               until both listeners are drained (events per second)
//
// The direct path runs each operation's statements (the dialect's texts,
// GetSql) in the same transactions as the manager does, on one SOCI session
// set up like the service's (TDBConnection: WAL, synchronous=FULL and the
// busy timeout on SQLite; read-committed on MySQL), with a statement
// prepared once per call and executed per row (SQLite: its list statements
// run once per call). Both paths do the same
// work; after each timed block the store is checked (rows posted, copies
// made, events processed) so that a path that skipped work would show.
//
// Rounds alternate which path goes first; every block starts from an empty
// tbl_Event. Figures are totals over all rounds.
//
// Usage: bench-queue-throughput [--engine sqlite|mariadb] [--rounds N]
//                               [--scale F] [--dir PATH]
// MariaDB is reached through QORO_TEST_MYSQL_* (scripts/lib/servers.sh);
// without them the engine is skipped with a note (exit status 0).
#include <soci/soci.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/db_connection.h"
#include "data/db_recordset.h"
#include "data/service_connector.h"
#include "rpc/json_value.h"
#include "runtime/guid.h"
#include "runtime/strings.h"
#include "service/dialects/mysql_manager.h"
#include "service/dialects/sqlite_manager.h"
#include "service/event_store_schema.h"
#include "service/queue_manager.h"
#include "service/queue_message.h"
#include "service/service_config.h"
#include "service/service_startup.h"

namespace qoro {
namespace {

using TClock = std::chrono::steady_clock;

const char* const cChannel = "bench";
const std::vector<std::string> cListeners = {"bench-l1", "bench-l2"};
const char* const cReaderName = "bench-reader";
const char* const cReaderId = "bench-id";
const char* const cReaderHost = "bench-host";

const char* EnvOrNull(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

std::string ReplaceAll(std::string text, const std::string& what, const std::string& by) {
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + by.size())) {
    text.replace(at, what.size(), by);
  }
  return text;
}

// A payload like a client's: a small JSON text.
std::string Payload(int n) {
  return "{\"Order\":" + std::to_string(n) + ",\"Text\":\"benchmark event payload\"}";
}

// ---------------------------------------------------------------------------
// Engines

struct TEngineSetup {
  std::string Name;         // printed
  std::string Description;  // printed
  bool SQLite = false;
};

// Brings the service up on a SQLite file in `dir`, as the service does it
// (configuration file, InitializeQoro).
TEngineSetup StartSQLite(const std::filesystem::path& dir) {
  const std::filesystem::path root = dir / "root";
  std::filesystem::create_directories(root);
  const std::string ini = (dir / "LocalKeepra.ini").string();
  FILE* f = std::fopen(ini.c_str(), "w");
  if (f == nullptr)
    throw std::runtime_error("cannot write " + ini);
  std::fputs(
      "[AccessControl]\nAccessControlType=IDSClient\n[DataSource]\nDataSourceType=SQLite\n"
      "DatabaseFile=qoro.db\n[General]\nDataPath=\n[Services]\nIdentityServiceURL=\n",
      f);
  std::fclose(f);
  TAppsServerConfig config(ini);
  config.ReloadProps();
  InitializeQoro(config, root.string(), {"QoroBench", "node-1", "bench-host"});
  return {"SQLite", "file " + (root / "qoro.db").string() + ", WAL, synchronous=FULL", true};
}

// Brings the service up on the private MariaDB server; false when it is not
// set up.
bool StartMariaDB(TEngineSetup& setup) {
  const char* database = EnvOrNull("QORO_TEST_MYSQL_DATABASE");
  if (database == nullptr)
    return false;
  auto connector = std::make_shared<TZeosMySQLServiceConnector>();
  connector->DBDriverID = "mysql";
  connector->DBCharSet = "UTF8";
  std::string location =
      EnvOrNull("QORO_TEST_MYSQL_HOST") ? EnvOrNull("QORO_TEST_MYSQL_HOST") : "127.0.0.1";
  if (const char* port = EnvOrNull("QORO_TEST_MYSQL_PORT"))
    location += std::string(":") + port;
  connector->DBLocation = location;
  connector->DBName = database;
  if (const char* user = EnvOrNull("QORO_TEST_MYSQL_USER"))
    connector->DBUserID = user;
  if (const char* password = EnvOrNull("QORO_TEST_MYSQL_PASSWORD"))
    connector->DBPassword = password;
  CreateEventStoreSchema(*connector, "mysql");
  ResetQoroSystemData();
  SetQoroSystemClient({"QoroBench", "node-1", "bench-host"});
  gvConnector.store(connector);
  gvQoroManagerClass.store(QoroManagerClassOf<TQoroManagerMySql>());
  setup = {"MariaDB", "TCP " + location + ", InnoDB, innodb_flush_log_at_trx_commit=1", false};
  return true;
}

// ---------------------------------------------------------------------------
// The direct path: the manager's statements on a SOCI session of our own.

// A column of a SOCI row as text (dates as "YYYY-MM-DD HH:MM:SS").
std::string ColumnText(const soci::row& row, std::size_t i) {
  if (row.get_indicator(i) == soci::i_null)
    return "";
  switch (row.get_properties(i).get_data_type()) {
    case soci::dt_string:
      return row.get<std::string>(i);
    case soci::dt_integer:
      return std::to_string(row.get<int>(i));
    case soci::dt_long_long:
      return std::to_string(row.get<long long>(i));
    case soci::dt_unsigned_long_long:
      return std::to_string(row.get<unsigned long long>(i));
    case soci::dt_double:
      return std::to_string(row.get<double>(i));
    case soci::dt_date: {
      std::tm tm = row.get<std::tm>(i);
      char text[32];
      std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &tm);
      return text;
    }
    default:
      return "";
  }
}

// One event as the direct path reads it.
struct TDirectMessage {
  std::string ID;
  std::string QueueID;
  std::string Channel;
  std::string ChannelID;
  std::string Content;
  std::string SentTime;
  long long DelayTime = 0;
};

class TDirectPath {
 public:
  TDirectPath(TQoroManagerSql& dialect, const TDBConnectParams& params, bool sqlite)
      : FDialect(dialect), FConnection(params), FSQLite(sqlite) {
    for (int i = 0; i < cSqlStatementCount; ++i)
      FSql.push_back(FDialect.GetSql(i));
    // The system rows exist: the manager made them.
    S() << FSql[cSqlGetListenerGUID], soci::use(gvSystemListenerName, "Name"),
        soci::into(FSystemListener);
    FSystemClient = ClientGUID(QoroSystemClient().AppName, QoroSystemClient().AppId,
                               QoroSystemClient().ComputerName);
    if (FSystemListener.empty() || FSystemClient.empty())
      throw std::runtime_error("direct path: system rows missing");
  }

  soci::session& S() { return FConnection.Session(); }

  void PostEvents(const std::string& channel, const std::vector<std::string>& events, int delay) {
    Begin();
    std::string channel_guid;
    soci::indicator ind = soci::i_null;
    S() << FSql[cSqlGetChannelByName], soci::use(channel, "Name"), soci::into(channel_guid, ind);
    if (!S().got_data() || ind == soci::i_null)
      throw std::runtime_error("Unknown channel '" + channel + "'");
    if (FSQLite) {
      // The SQLite dialect stores the whole list in one statement.
      const std::string list = JsonList(events);
      S() << FSql[cSqlPostEvent], soci::use(channel_guid, "ChannelGUID"),
          soci::use(FSystemListener, "ListenerGUID"), soci::use(delay, "DelayInterval"),
          soci::use(list, "Events");
      Commit();
      return;
    }
    std::string guid;
    std::string data;
    soci::statement insert =
        (S().prepare << FSql[cSqlPostEvent], soci::use(guid, "GUID"),
         soci::use(channel_guid, "ChannelGUID"), soci::use(FSystemListener, "ListenerGUID"),
         soci::use(delay, "DelayInterval"), soci::use(data, "Data"));
    for (const std::string& text : events) {
      guid = NewGUID();
      data = text;
      insert.execute(true);
    }
    Commit();
  }

  // The lock, the copies and the marks in one transaction, the copies and
  // marks restricted to the rows this pass locked.
  int Relay() {
    Begin();
    int locked = 0;
    const std::string rows = Lock(FSystemListener, FSystemClient, cEventCount, locked);
    if (locked > 0) {
      S() << ReplaceAll(FSql[cSqlRelayEvent], "%GUIDS%", rows),
          soci::use(FSystemListener, "ListenerGUID"), soci::use(FSystemClient, "ClientGUID");
      S() << ReplaceAll(FSql[cSqlMarkMessages], "%GUIDS%", rows),
          soci::use(FSystemListener, "ListenerGUID"), soci::use(FSystemClient, "ClientGUID");
    }
    Commit();
    return locked;
  }

  void ReadEvents(const std::string& listener, int count, std::vector<TDirectMessage>& out) {
    std::string listener_guid;
    S() << FSql[cSqlGetListenerGUID], soci::use(listener, "Name"), soci::into(listener_guid);
    if (!S().got_data())
      throw std::runtime_error("Unknown listener '" + listener + "'");
    const std::string client = ClientGUID(cReaderName, cReaderId, cReaderHost);
    Begin();
    int locked = 0;
    Lock(listener_guid, client, count, locked);
    Commit();
    soci::rowset<soci::row> rows =
        (S().prepare << FSql[cSqlReadEvents], soci::use(client, "ClientGUID"),
         soci::use(count, "EventCount"), soci::use(listener_guid, "ListenerGUID"));
    std::map<std::string, std::size_t> column;  // upper-case name -> index
    for (const soci::row& row : rows) {
      if (column.empty()) {
        for (std::size_t i = 0; i < row.size(); ++i)
          column[UpperCase(row.get_properties(i).get_name())] = i;
      }
      TDirectMessage m;
      m.ID = ColumnText(row, column.at("GUID"));
      m.QueueID = listener_guid;
      m.Channel = ColumnText(row, column.at("CHANNELNAME"));
      m.ChannelID = ColumnText(row, column.at("CHANNELGUID"));
      m.Content = ColumnText(row, column.at("DATA"));
      m.SentTime = ColumnText(row, column.at("SENTTIME"));
      m.DelayTime = std::atoll(ColumnText(row, column.at("DELAYINTERVAL")).c_str());
      out.push_back(std::move(m));
    }
  }

  // In one transaction, as the manager does it.
  void ProcessEvents(const std::vector<std::string>& guids) {
    Begin();
    if (FSQLite) {
      // The SQLite dialect marks the whole list in one statement.
      const std::string list = JsonList(guids);
      S() << FSql[cSqlProcessEvents], soci::use(list, "GUIDs");
      Commit();
      return;
    }
    // The MySQL dialect marks up to cEventCount escaped GUIDs per statement.
    for (std::size_t from = 0; from < guids.size(); from += cEventCount) {
      std::string list;
      for (std::size_t i = from; i < std::min(guids.size(), from + cEventCount); ++i)
        list += (i > from ? ",'" : "'") + FConnection.EscapeString(guids[i]) + "'";
      S() << "UPDATE tbl_Event SET Processed = 1 WHERE GUID IN (" + list + ")";
    }
    Commit();
  }

 private:
  void Begin() {
    if (FSQLite)
      S() << "BEGIN IMMEDIATE";
    else
      S().begin();
  }
  void Commit() {
    if (FSQLite)
      S() << "COMMIT";
    else
      S().commit();
  }

  std::string ClientGUID(const std::string& app, const std::string& id, const std::string& host) {
    std::string guid;
    S() << FSql[cSqlGetClientGUID], soci::use(app, "AppName"), soci::use(id, "AppId"),
        soci::use(host, "ComputerName"), soci::into(guid);
    if (S().got_data())
      return guid;
    guid = NewGUID();
    S() << FSql[cSqlRegisterClient], soci::use(guid, "GUID"), soci::use(app, "AppName"),
        soci::use(id, "AppId"), soci::use(host, "ComputerName");
    return guid;
  }

  // Statements 10 and 11 inside the caller's transaction; returns what
  // stands for the locked rows in "%GUIDS%" and sets `locked`. SQLite
  // chooses the rows into the connection's table of row numbers, the
  // others list their GUIDs.
  std::string Lock(const std::string& listener, const std::string& client, int count, int& locked) {
    if (FSQLite) {
      S() << TQoroManagerSQLite::LockedRowsTableDDL();
      S() << "DELETE FROM temp.qoro_locked";
      soci::statement choose =
          (S().prepare << FSql[cSqlGetEventsForLock], soci::use(listener, "ListenerGUID"),
           soci::use(count, "EventCount"));
      choose.execute(true);
      locked = static_cast<int>(choose.get_affected_rows());
      if (locked > 0)
        S() << FSql[cSqlLockEvents], soci::use(client, "ClientGUID");
      return "temp.qoro_locked";
    }
    const std::string select =
        ReplaceAll(FSql[cSqlGetEventsForLock], ":ListenerGUID", "'" + listener + "'");
    soci::rowset<std::string> rows = (S().prepare << select, soci::use(count, "EventCount"));
    std::string guids;
    locked = 0;
    for (const std::string& guid : rows) {
      if (locked++ > 0)
        guids += ",";
      guids += "'" + ReplaceAll(guid, "'", "''") + "'";
    }
    if (!guids.empty()) {
      S() << ReplaceAll(FSql[cSqlLockEvents], "%GUIDS%", guids), soci::use(client, "ClientGUID");
    }
    return guids;
  }

  // The texts as a JSON array of strings.
  static std::string JsonList(const std::vector<std::string>& texts) {
    TJSONArray array;
    for (const std::string& text : texts)
      array.Add(text);
    return GenerateJSON(array);
  }

  TQoroManagerSql& FDialect;  // only for its statement texts
  TDBConnection FConnection;
  bool FSQLite;
  std::vector<std::string> FSql;
  std::string FSystemListener;
  std::string FSystemClient;
};

// ---------------------------------------------------------------------------
// Phases

// What one path does in a phase: runs the timed work and returns the events
// it handled.
using TWork = std::function<long()>;

struct TPhase {
  std::string Name;
  std::function<void()> Prepare;  // untimed, before each block
  TWork Manager;
  TWork Direct;
  std::function<void(long)> Check;  // untimed, after each block
};

struct TPhaseTotals {
  long ManagerEvents = 0;
  long DirectEvents = 0;
  double ManagerSeconds = 0;
  double DirectSeconds = 0;
};

double Seconds(TClock::duration d) {
  return std::chrono::duration<double>(d).count();
}

class TBench {
 public:
  TBench(bool sqlite, int rounds, double scale) : FRounds(rounds), FScale(scale) {
    FManager = CreateQoroManager();
    auto& sql = dynamic_cast<TQoroManagerSql&>(*FManager);
    FManager->RegisterEventChannel(cChannel);
    for (const std::string& listener : cListeners)
      FManager->RegisterEventListener(listener, {cChannel});
    // A reader's client row, so that neither path pays for registering it.
    ReadThroughManager(cListeners[0], 1);
    FDirect = std::make_unique<TDirectPath>(sql, gvConnector.load()->ConnectParams(), sqlite);
  }

  void Run() {
    const long post1 = Scaled(150);
    const long post100_calls = Scaled(20);
    const long relay_events = Scaled(2000);
    const long read_events = Scaled(1000);  // per listener

    std::vector<TPhase> phases;
    phases.push_back({"PostEvents x1", [this] { ClearEvents(); },
                      [this, post1] { return PostBatches(true, post1, 1); },
                      [this, post1] { return PostBatches(false, post1, 1); },
                      [this](long n) { Expect("posted events", CountEvents(), n); }});
    phases.push_back({"PostEvents x100", [this] { ClearEvents(); },
                      [this, post100_calls] { return PostBatches(true, post100_calls, 100); },
                      [this, post100_calls] { return PostBatches(false, post100_calls, 100); },
                      [this](long n) { Expect("posted events", CountEvents(), n); }});
    phases.push_back(
        {"relay to 2 listeners",
         [this, relay_events] {
           ClearEvents();
           PostUntimed(relay_events);
         },
         [this] { return RelayAll(true); }, [this] { return RelayAll(false); },
         [this](long n) { Expect("copies for the listeners", CountListenerCopies(), 2 * n); }});
    phases.push_back({"ReadEvents 500 + ProcessEvents",
                      [this, read_events] {
                        ClearEvents();
                        PostUntimed(read_events);
                        while (FManager->RelayEventsToSubscribers() == cEventCount) {
                        }
                      },
                      [this] { return ReadAll(true); }, [this] { return ReadAll(false); },
                      [this, read_events](long n) {
                        Expect("events read", n, 2 * read_events);
                        Expect("unprocessed copies", CountUnprocessedCopies(), 0);
                      }});

    std::printf("%-32s %9s %14s %14s %8s\n", "phase", "events", "manager ev/s", "direct ev/s",
                "ratio");
    for (TPhase& phase : phases) {
      TPhaseTotals totals;
      for (int round = 0; round < FRounds; ++round) {
        const bool manager_first = round % 2 == 0;
        for (int turn = 0; turn < 2; ++turn) {
          const bool manager = (turn == 0) == manager_first;
          phase.Prepare();
          const TClock::time_point start = TClock::now();
          const long events = manager ? phase.Manager() : phase.Direct();
          const double seconds = Seconds(TClock::now() - start);
          phase.Check(events);
          (manager ? totals.ManagerEvents : totals.DirectEvents) += events;
          (manager ? totals.ManagerSeconds : totals.DirectSeconds) += seconds;
        }
      }
      const double manager_rate = totals.ManagerEvents / totals.ManagerSeconds;
      const double direct_rate = totals.DirectEvents / totals.DirectSeconds;
      std::printf("%-32s %9ld %14.0f %14.0f %8.2f\n", phase.Name.c_str(), totals.ManagerEvents,
                  manager_rate, direct_rate, manager_rate / direct_rate);
      std::fflush(stdout);
      FRatios.push_back(manager_rate / direct_rate);
    }
    ClearEvents();
  }

  double WorstRatio() const { return *std::min_element(FRatios.begin(), FRatios.end()); }

 private:
  long Scaled(long n) const { return std::max(1L, static_cast<long>(n * FScale)); }

  long PostBatches(bool manager, long calls, int batch) {
    std::vector<std::string> events;
    long posted = 0;
    for (long c = 0; c < calls; ++c) {
      events.clear();
      for (int i = 0; i < batch; ++i)
        events.push_back(Payload(static_cast<int>(posted + i)));
      if (manager)
        FManager->PostEvents(cChannel, events, 0);
      else
        FDirect->PostEvents(cChannel, events, 0);
      posted += batch;
    }
    return posted;
  }

  void PostUntimed(long count) {
    std::vector<std::string> events;
    for (long posted = 0; posted < count; posted += static_cast<long>(events.size())) {
      events.clear();
      for (long i = posted; i < std::min(count, posted + 100); ++i)
        events.push_back(Payload(static_cast<int>(i)));
      FManager->PostEvents(cChannel, events, 0);
    }
  }

  long RelayAll(bool manager) {
    long relayed = 0;
    for (;;) {
      const int locked = manager ? FManager->RelayEventsToSubscribers() : FDirect->Relay();
      relayed += locked;
      if (locked < cEventCount)
        return relayed;
    }
  }

  int ReadThroughManager(const std::string& listener, int count,
                         std::vector<std::string>* ids = nullptr) {
    TOwned<TQueueMessageList> list = New<TQueueMessageList>(&TQueueMessage::StaticClass(), true);
    FManager->ReadEvents(listener, cReaderId, cReaderName, cReaderHost, count, *list);
    if (ids != nullptr) {
      ids->clear();
      for (int i = 0; i < list->Count(); ++i)
        ids->push_back((*list)[i]->ID);
    }
    return list->Count();
  }

  long ReadAll(bool manager) {
    long read = 0;
    std::vector<std::string> ids;
    std::vector<TDirectMessage> messages;
    for (const std::string& listener : cListeners) {
      for (;;) {
        int n = 0;
        if (manager) {
          n = ReadThroughManager(listener, cEventCount, &ids);
          if (n > 0)
            FManager->ProcessEvents(ids);
        } else {
          messages.clear();
          FDirect->ReadEvents(listener, cEventCount, messages);
          ids.clear();
          for (const TDirectMessage& m : messages)
            ids.push_back(m.ID);
          n = static_cast<int>(ids.size());
          if (n > 0)
            FDirect->ProcessEvents(ids);
        }
        if (n == 0)
          break;
        read += n;
      }
    }
    return read;
  }

  long Count(const std::string& sql) {
    long long n = 0;
    FDirect->S() << sql, soci::into(n);
    return static_cast<long>(n);
  }
  long CountEvents() { return Count("SELECT COUNT(*) FROM tbl_Event"); }
  long CountListenerCopies() {
    return Count(
        "SELECT COUNT(*) FROM tbl_Event E INNER JOIN tbl_Listener L ON E.ListenerGUID = L.GUID "
        "WHERE L.Name <> 'SystemListener'");
  }
  long CountUnprocessedCopies() {
    return Count(
        "SELECT COUNT(*) FROM tbl_Event E INNER JOIN tbl_Listener L ON E.ListenerGUID = L.GUID "
        "WHERE L.Name <> 'SystemListener' AND E.Processed = 0");
  }
  void ClearEvents() { FDirect->S() << "DELETE FROM tbl_Event"; }

  static void Expect(const char* what, long actual, long expected) {
    if (actual != expected) {
      throw std::runtime_error(std::string("check failed: ") + what + " " + std::to_string(actual) +
                               ", expected " + std::to_string(expected));
    }
  }

  int FRounds;
  double FScale;
  std::unique_ptr<TQoroManagerAbstract> FManager;
  std::unique_ptr<TDirectPath> FDirect;
  std::vector<double> FRatios;
};

struct TOptions {
  std::string Engine = "sqlite";
  int Rounds = 3;
  double Scale = 1.0;
  std::string Dir;
};

bool ParseOptions(int argc, char** argv, TOptions& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const std::string value = argv[i + 1];
    if (arg == "--engine" && (value == "sqlite" || value == "mariadb"))
      options.Engine = value;
    else if (arg == "--rounds" && std::atoi(value.c_str()) > 0)
      options.Rounds = std::atoi(value.c_str());
    else if (arg == "--scale" && std::atof(value.c_str()) > 0)
      options.Scale = std::atof(value.c_str());
    else if (arg == "--dir")
      options.Dir = value;
    else
      return false;
  }
  return argc % 2 == 1;
}

int Main(int argc, char** argv) {
  TOptions options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: bench-queue-throughput [--engine sqlite|mariadb] [--rounds N] "
                 "[--scale F] [--dir PATH]\n");
    return 2;
  }
  std::filesystem::path dir =
      options.Dir.empty()
          ? std::filesystem::temp_directory_path() /
                ("qoro-bench-queue-" + std::to_string(static_cast<long>(::getpid())))
          : std::filesystem::path(options.Dir);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  TEngineSetup setup;
  if (options.Engine == "sqlite") {
    setup = StartSQLite(dir);
  } else if (!StartMariaDB(setup)) {
    std::printf("queue_throughput: MariaDB skipped (QORO_TEST_MYSQL_* not set)\n");
    std::filesystem::remove_all(dir);
    return 0;
  }
  std::printf("queue_throughput: %s (%s), %d rounds, scale %.2f\n", setup.Name.c_str(),
              setup.Description.c_str(), options.Rounds, options.Scale);
  int status = 0;
  {
    TBench bench(setup.SQLite, options.Rounds, options.Scale);
    bench.Run();
    const double worst = bench.WorstRatio();
    std::printf("queue_throughput: %s worst ratio %.2f (target >= 0.80: %s)\n", setup.Name.c_str(),
                worst, worst >= 0.8 ? "met" : "NOT met");
  }
  FinalizeQoro();
  std::filesystem::remove_all(dir);
  return status;
}

}  // namespace
}  // namespace qoro

int main(int argc, char** argv) {
  try {
    return qoro::Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench-queue-throughput: %s\n", e.what());
    return 1;
  }
}
