/*
 * Reads the per-listener event counts with SQL assembled for the running dialect, and caches them.
 * A table holds each dialect's due test and age expression; these are substituted into one shared
 * query template, whose result columns ReadListenerStats then reads by position. A second query,
 * the same for every dialect, adds the dead-letter counts by matching listener names.
 * TListenerStatsCache wraps the whole read in a lock and a maximum age.
 */
#include "service/listener_stats.h"

#include <algorithm>

#include "data/db_recordset.h"
#include "data/service_connector.h"
#include "runtime/exceptions.h"
#include "service/queue_manager.h"

namespace qoro {

namespace {

// The due test of each dialect (as in its cSqlGetEventsForLock, on the
// alias "e") and the age in seconds of a time stamp "{t}".
struct TDialectFragments {
  const char* ClassName;
  const char* Due;
  const char* AgeSeconds;
};

// The age expressions bring each engine's own unit to seconds: Oracle's date difference is in
// days, hence * 86400, and MySQL's 2500000 microseconds become 2.5. SQL Server's DATEDIFF(ss)
// yields whole seconds only.
constexpr TDialectFragments kDialects[] = {
    {"TQoroManagerSQLite",
     "strftime('%Y-%m-%d %H:%M:%f', 'now', (-1 * COALESCE(e.DelayInterval, 0)) || ' seconds') >= "
     "e.SentTime",
     "(julianday('now') - julianday({t})) * 86400.0"},
    {"TQoroManagerPostgreSQL",
     "e.SentTime <= CAST(statement_timestamp() AT TIME ZONE 'UTC' AS TIMESTAMP(3)) - "
     "COALESCE(e.DelayInterval, 0) * INTERVAL '1 second'",
     "CAST(EXTRACT(EPOCH FROM CAST(statement_timestamp() AT TIME ZONE 'UTC' AS TIMESTAMP(3)) - "
     "{t}) "
     "AS DOUBLE PRECISION)"},
    {"TQoroManagerMySql",
     "DATE_ADD(UTC_TIMESTAMP(3), INTERVAL -1 * COALESCE(e.DelayInterval, 0) SECOND) >= e.SentTime",
     "TIMESTAMPDIFF(MICROSECOND, {t}, UTC_TIMESTAMP(3)) / 1000000.0"},
    {"TQoroManagerFirebird",
     "DATEADD(-1 * COALESCE(e.DelayInterval, 0) SECOND TO CURRENT_TIMESTAMP) >= e.SentTime",
     "DATEDIFF(MILLISECOND FROM {t} TO CURRENT_TIMESTAMP) / 1000.0"},
    {"TQoroManagerOracle", "(SYSDATE - COALESCE(e.DelayInterval, 0) / 24 / 60 / 60) >= e.SentTime",
     "(SYSDATE - {t}) * 86400"},
    {"TQoroManagerMSSQL", "DATEADD(ss, -COALESCE(e.DelayInterval, 0), GetDate()) >= e.SentTime",
     "DATEDIFF(ss, {t}, GetDate())"},
};

// "Processed = 0" belongs in the join condition: in a WHERE clause it would drop listeners without
// pending events. Such a listener yields one row of NULL event columns, for which the due test and
// its negation are both unknown, so every SUM adds 0. The column order must match the field
// indexes in ReadListenerStats.
const char kStatsTemplate[] =
    "SELECT l.Name, "
    "SUM(CASE WHEN e.LockBy IS NULL AND {due} THEN 1 ELSE 0 END), "
    "SUM(CASE WHEN e.LockBy IS NULL AND NOT ({due}) THEN 1 ELSE 0 END), "
    "SUM(CASE WHEN e.LockBy IS NOT NULL THEN 1 ELSE 0 END), "
    "{age} "
    "FROM tbl_Listener l LEFT JOIN tbl_Event e ON e.ListenerGUID = l.GUID AND e.Processed = 0 "
    "GROUP BY l.Name ORDER BY l.Name";

// The search resumes after the inserted text, so a replacement that contains `what` cannot cause
// an endless loop.
std::string Substitute(std::string text, const std::string& what, const std::string& by) {
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + by.size()))
    text.replace(at, what.size(), by);
  return text;
}

// Every dialect's: the unprocessed dead-lettered events by the listener
// they came from, in one pass over the pending rows.
const char kDeadLetteredSql[] =
    "SELECT l.Name, COUNT(*) FROM tbl_Event e INNER JOIN tbl_Listener l ON l.GUID = "
    "e.DeadLetteredFrom WHERE e.Processed = 0 GROUP BY l.Name";

std::int64_t CountOf(const TAnyDBField& field) {
  return field.IsNull() ? 0 : field.AsLargeInt();
}

}  // namespace

std::string ListenerStatsSql(const std::string& dialect_class_name) {
  for (const TDialectFragments& dialect : kDialects) {
    if (dialect_class_name != dialect.ClassName)
      continue;
    // MIN skips the NULLs that CASE yields for events held or not due, so the result is the
    // earliest SentTime among due events, or NULL when there is none.
    const std::string oldest_due = Substitute(
        "MIN(CASE WHEN e.LockBy IS NULL AND {due} THEN e.SentTime END)", "{due}", dialect.Due);
    std::string sql = Substitute(kStatsTemplate, "{due}", dialect.Due);
    // The MIN expression takes the place of "{t}" inside the age expression, and that in turn
    // replaces "{age}". Its own "{due}" was already filled in above, so no placeholder is left.
    return Substitute(sql, "{age}", Substitute(dialect.AgeSeconds, "{t}", oldest_due));
  }
  return "";
}

std::string DueEventTestSql(const std::string& dialect_class_name) {
  for (const TDialectFragments& dialect : kDialects) {
    if (dialect_class_name == dialect.ClassName)
      return dialect.Due;
  }
  return "";
}

std::vector<TListenerStats> ReadListenerStats() {
  const TQoroManagerClass* dialect = gvQoroManagerClass.load();
  std::shared_ptr<TDatabaseServiceConnector> connector = gvConnector.load();
  if (dialect == nullptr || connector == nullptr)
    throw Exception("Qoro was not initialized. Call InitializeQoro method");
  const std::string sql = ListenerStatsSql(dialect->ClassName);
  if (sql.empty())
    throw Exception(std::string("No listener statistics for ") + dialect->ClassName);

  std::unique_ptr<TDatabaseServiceConnection> connection = connector->CreateConnection();
  std::unique_ptr<TAnyDBRecordset> rows = connection->CreateDBRecordset(sql);
  rows->Open();
  std::vector<TListenerStats> result;
  for (; !rows->Eof(); rows->Next()) {
    const auto& fields = rows->Fields();
    TListenerStats stats;
    stats.Listener = fields.at(0)->AsString();
    stats.Due = CountOf(*fields.at(1));
    stats.Delayed = CountOf(*fields.at(2));
    stats.Held = CountOf(*fields.at(3));
    // The age is NULL when nothing is due, which becomes 0; a negative age is raised to 0 too.
    stats.OldestDueAgeSeconds = fields.at(4)->IsNull() ? 0 : std::max(0.0, fields.at(4)->AsFloat());
    result.push_back(std::move(stats));
  }
  rows->Close();
  std::unique_ptr<TAnyDBRecordset> dead = connection->CreateDBRecordset(kDeadLetteredSql);
  dead->Open();
  for (; !dead->Eof(); dead->Next()) {
    const std::string name = dead->Field(0).AsString();
    // The second query has no row for a listener without dead-lettered events, so its count keeps
    // the default 0.
    for (TListenerStats& stats : result) {
      if (stats.Listener == name)
        stats.DeadLettered = CountOf(dead->Field(1));
    }
  }
  return result;
}

std::vector<TListenerStats> TListenerStatsCache::Get() {
  // The lock is held during the queries too: callers that arrive meanwhile wait, then find the
  // fresh rows instead of querying again.
  TLockGuard guard(FLock);
  const auto now = std::chrono::steady_clock::now();
  // A zero time point means that nothing was read yet.
  if (FReadAt.time_since_epoch().count() == 0 || now - FReadAt >= FMaxAge) {
    FRows = ReadListenerStats();
    // Set only after a successful read. If the read throws, the old time stays and the next call
    // tries again.
    FReadAt = std::chrono::steady_clock::now();
  }
  return FRows;
}

}  // namespace qoro
