#include "service/dialects/sqlite_manager.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "data/db_error.h"
#include "data/db_recordset.h"
#include "data/service_connector.h"
#include "rpc/json_value.h"
#include "runtime/exceptions.h"

namespace qoro {

namespace {

// The GUID of a new event row, made in the database: a time-ordered GUID
// (RFC 9562 version 7: the Unix time in milliseconds, then random bits).
// Rows that one transaction adds then sit side by side in the GUID index
// instead of one index page apart each, so a commit writes a few pages of
// it rather than one per event. The time of one statement is one value.
#define QORO_SQLITE_EPOCH_MS_HEX \
  "printf('%012X', CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER))"
#define QORO_SQLITE_NEW_EVENT_GUID                                                             \
  "substr(" QORO_SQLITE_EPOCH_MS_HEX ", 1, 8) || '-' || substr(" QORO_SQLITE_EPOCH_MS_HEX      \
  ", 9, 4) || '-7' || substr(hex(randomblob(2)), 2) || '-' || substr('89AB', 1 + (random() & " \
  "3), 1) || substr(hex(randomblob(2)), 2) || '-' || hex(randomblob(6))"

// The listener's due events that nobody holds: what a lock chooses from
// (statement 10) and what a reader looks for before it locks.
#define QORO_SQLITE_DUE_UNLOCKED                                                          \
  "FROM tbl_Event WHERE LockBy IS NULL AND ListenerGUID = :ListenerGUID AND Processed = " \
  "0 AND strftime('%Y-%m-%d %H:%M:%f', 'now', (-1 * COALESCE(DelayInterval, 0)) || "      \
  "' seconds') >= SentTime"

// nullptr: the generic text.
constexpr TSqlStatementTable cSQLiteSql = {
    // 0 cSqlRegisterListener
    "INSERT OR IGNORE INTO tbl_Listener(GUID, Name) VALUES (:GUID, :Name)",
    // 1 cSqlAddSubscription
    "INSERT OR IGNORE INTO tbl_Subscription(GUID, ChannelGUID, ListenerGUID) VALUES (:GUID, "
    "(SELECT GUID FROM tbl_Channel WHERE Name = :ChannelName),(SELECT GUID FROM tbl_Listener WHERE "
    "Name = :ListenerName))",
    // 2 cSqlRemoveSubscription (generic)
    nullptr,
    // 3 cSqlRegisterChannel
    "INSERT OR IGNORE INTO tbl_Channel(GUID, Name) VALUES (:GUID, :Name)",
    // 4 cSqlProcessEvents: the whole list of GUIDs in one statement, as a
    // JSON array of strings. A processed event is deleted at once instead
    // of marked: no call reads a processed row again, and a mark would cost
    // the writer an update of the row and two index changes now and the
    // purge's delete later.
    "DELETE FROM tbl_Event WHERE GUID IN (SELECT value FROM json_each(:GUIDs))",
    // 5 cSqlDelayEvent
    "UPDATE tbl_Event SET SentTime = strftime('%Y-%m-%d %H:%M:%f', 'now'), DelayInterval = "
    ":DelayInterval WHERE GUID = :GUID",
    // 6 cSqlGetChannelByName (generic)
    nullptr,
    // 7 cSqlPostEvent: the events of one call in one statement, as a JSON
    // array of strings, stored in the array's order.
    "INSERT INTO tbl_Event(GUID, ChannelGUID, ListenerGUID, SentTime, DelayInterval, Data) "
    "SELECT " QORO_SQLITE_NEW_EVENT_GUID
    ", :ChannelGUID, :ListenerGUID, strftime('%Y-%m-%d %H:%M:%f', 'now'), "
    ":DelayInterval, value FROM json_each(:Events) ORDER BY key",
    // 8 cSqlGetClientGUID (generic)
    nullptr,
    // 9 cSqlRegisterClient
    "INSERT OR IGNORE INTO tbl_Client(GUID, AppName, AppId, ComputerName) VALUES (:GUID, :AppName, "
    ":AppId, :ComputerName)",
    // 10 cSqlGetEventsForLock: the relay's choice. The chosen rows go into
    // the connection's temporary table by row number instead of coming back
    // as a GUID list.
    "INSERT INTO temp.qoro_locked(EventRowId) SELECT rowid " QORO_SQLITE_DUE_UNLOCKED
    " ORDER BY SentTime, rowid LIMIT :EventCount",
    // 11 cSqlLockEvents: a reader's lock chooses its rows (statement 10's
    // condition and order) and locks them in one statement, as many as the
    // batch has room for beside the pending events the client holds on the
    // listener already (statement 12's rows), and counts the delivery. The
    // sub-select is read whole before a row changes, so the update never
    // walks the index whose key it changes.
    "UPDATE tbl_Event SET LockBy = :ClientGUID, LockTime = strftime('%Y-%m-%d %H:%M:%f', 'now'), "
    "DeliveryCount = DeliveryCount + 1 WHERE rowid IN (SELECT rowid " QORO_SQLITE_DUE_UNLOCKED
    " ORDER BY SentTime, rowid LIMIT max(0, :EventCount - (SELECT count(*) FROM tbl_Event WHERE "
    "Processed = 0 AND ListenerGUID = :ListenerGUID AND LockBy = :ClientGUID))) AND LockBy IS "
    "NULL",
    // 12 cSqlReadEvents
    "SELECT E.*, C.Name AS ChannelName FROM tbl_Event E LEFT JOIN tbl_Channel C ON E.ChannelGUID = "
    "C.GUID WHERE E.Processed = 0 AND ListenerGUID = :ListenerGUID AND E.LockBy = :ClientGUID "
    "ORDER BY E.SentTime, E.rowid LIMIT :EventCount",
    // 13 cSqlGetListenerGUID (generic)
    nullptr,
    // 14 cSqlReleaseLockedEvents: walks the pending rows' index (the range
    // on ListenerGUID, which every row meets, lets SQLite take it), which
    // is as small as the backlog, instead of an index of its own that every
    // lock and mark would have to change.
    "UPDATE tbl_Event SET LockBy = NULL, LockTime = NULL WHERE rowid IN (SELECT rowid FROM "
    "tbl_Event WHERE Processed = 0 AND ListenerGUID >= '' AND LockBy IS NOT NULL AND "
    "strftime('%Y-%m-%d %H:%M:%f', 'now', (-1 * :TimeOut) || ' seconds') > LockTime LIMIT 20000)",
    // 15 cSqlRemoveOldEvents
    "DELETE FROM tbl_Event WHERE rowid IN (SELECT rowid FROM tbl_Event WHERE strftime('%Y-%m-%d "
    "%H:%M:%f', 'now', (-1 * :TimeOut) || ' seconds') > SentTime AND Processed = 1 LIMIT 20000)",
    // 16 cSqlRelayEvent
    "INSERT INTO tbl_Event(GUID, ChannelGUID, ListenerGUID, SentTime, DelayInterval, Processed, "
    "LockTime, LockBy, Data) SELECT " QORO_SQLITE_NEW_EVENT_GUID
    ", E.ChannelGUID, S.ListenerGUID, "
    "strftime('%Y-%m-%d %H:%M:%f', 'now'), 0, 0, NULL, NULL, E.Data FROM temp.qoro_locked L CROSS "
    "JOIN tbl_Event E CROSS JOIN tbl_Subscription S WHERE E.rowid = L.EventRowId AND E.ChannelGUID "
    "= S.ChannelGUID AND E.Processed = 0 AND E.ListenerGUID = :ListenerGUID AND E.LockBy IS NULL "
    "ORDER BY E.SentTime, E.rowid",
    // 17 cSqlMarkMessages: the relay locks its rows to the system client and
    // marks them processed in one update. It finds them by row number: the
    // unary "+" keeps SQLite from walking the index range of every unlocked
    // posted row instead.
    "UPDATE tbl_Event SET LockBy = :ClientGUID, LockTime = strftime('%Y-%m-%d %H:%M:%f', 'now'), "
    "Processed = 1 WHERE rowid IN temp.qoro_locked AND Processed = 0 AND +ListenerGUID = "
    ":ListenerGUID AND +LockBy IS NULL",
};

// A post without delay, relayed in its own transaction (InsertRelayedEvents):
// the posted rows as a relay pass leaves them (locked to the system client,
// processed), then every subscriber's copies, each listener's in the
// events' order. Both take the events as a JSON array, as statement 7 does.
constexpr const char* cPostRelayedEvents =
    "INSERT INTO tbl_Event(GUID, ChannelGUID, ListenerGUID, SentTime, DelayInterval, Processed, "
    "LockTime, LockBy, Data) SELECT " QORO_SQLITE_NEW_EVENT_GUID
    ", :ChannelGUID, :ListenerGUID, strftime('%Y-%m-%d %H:%M:%f', 'now'), 0, 1, "
    "strftime('%Y-%m-%d %H:%M:%f', 'now'), :ClientGUID, value FROM json_each(:Events) ORDER BY key";
constexpr const char* cCopyPostedEvents =
    "INSERT INTO tbl_Event(GUID, ChannelGUID, ListenerGUID, SentTime, DelayInterval, Data) "
    "SELECT " QORO_SQLITE_NEW_EVENT_GUID
    ", :ChannelGUID, S.ListenerGUID, strftime('%Y-%m-%d %H:%M:%f', 'now'), 0, J.value FROM "
    "tbl_Subscription S CROSS JOIN json_each(:Events) J WHERE S.ChannelGUID = :ChannelGUID ORDER "
    "BY S.ListenerGUID, J.key";

// The rows that a relay pass chose (statement 10), by row number: one table
// per connection, emptied before each pass, read by the pass's statements
// 16 and 17 in the same transaction.
constexpr const char* cLockedRowsTable = "temp.qoro_locked";
constexpr const char* cCreateLockedRows =
    "CREATE TEMP TABLE IF NOT EXISTS qoro_locked (EventRowId INTEGER PRIMARY KEY)";

// Whether the listener has a due, unlocked event (statement 10's test).
constexpr const char* cAnyDueEvent = "SELECT GUID " QORO_SQLITE_DUE_UNLOCKED " LIMIT 1";

// The extended result codes of a duplicate key (SQLITE_CONSTRAINT_UNIQUE,
// SQLITE_CONSTRAINT_PRIMARYKEY); the other constraints (NOT NULL, CHECK,
// foreign key) share their primary code 19 and are raised.
constexpr std::int32_t cSQLiteConstraintUnique = 2067;
constexpr std::int32_t cSQLiteConstraintPrimaryKey = 1555;

}  // namespace

bool TQoroManagerSQLite::SwallowsError(const EDatabaseError& E) const {
  return E.ErrorCode == cSQLiteConstraintUnique || E.ErrorCode == cSQLiteConstraintPrimaryKey;
}

const TSqlStatementTable* TQoroManagerSQLite::DialectStatements() const {
  return &cSQLiteSql;
}

std::string TQoroManagerSQLite::LockDueEvents(TDatabaseServiceConnection& AConnection,
                                              const std::string& AListenerGUID,
                                              const std::string& AClientGUID, int AEventCount,
                                              int& ACount) {
  const std::int64_t locked =
      RunRaw(cSqlLockEvents, {"ClientGUID", "ListenerGUID", "EventCount"},
             {AClientGUID, AListenerGUID, static_cast<std::int64_t>(AEventCount)}, AConnection);
  ACount = static_cast<int>(std::max<std::int64_t>(locked, 0));
  return "";
}

int TQoroManagerSQLite::RelayEventsToSubscribers() {
  // The write lock (BEGIN IMMEDIATE) is held from the choice to the commit,
  // so no other relay, of this process or another, can take the chosen rows
  // meanwhile, and a failure anywhere leaves them unlocked and pending with
  // no copies made.
  int chosen = 0;
  RunWriteTransaction(
      [&](TDatabaseServiceConnection& connection) {
        connection.CreateDBRecordset(cCreateLockedRows)->Execute();
        connection.CreateDBRecordset(std::string("DELETE FROM ") + cLockedRowsTable)->Execute();
        chosen = static_cast<int>(std::max<std::int64_t>(
            RunRaw(cSqlGetEventsForLock, {"ListenerGUID", "EventCount"},
                   {SystemListenerGUID(), static_cast<std::int64_t>(cEventCount)}, connection),
            0));
        if (chosen == 0)
          return;
        const TSqlParams params = {"ListenerGUID", "ClientGUID"};
        const TSqlValues values = {SystemListenerGUID(), SystemClientGUID()};
        RunRaw(cSqlRelayEvent, params, values, connection);
        RunRaw(cSqlMarkMessages, params, values, connection);
      },
      [](const std::exception& e) { RaiseError(e, 0, llError); });
  return chosen;
}

namespace {

// The texts as one JSON array of strings, the form statements 4 and 7 take
// their lists in. SQLite's JSON functions give every text back byte for
// byte, except one that holds U+0000.
std::string JsonStringArray(const TStrings& ATexts) {
  TJSONArray array;
  for (const std::string& text : ATexts)
    array.Add(text);
  return GenerateJSON(array);
}

bool AnyHoldsNul(const TStrings& ATexts) {
  return std::any_of(ATexts.begin(), ATexts.end(),
                     [](const std::string& text) { return text.find('\0') != std::string::npos; });
}

}  // namespace

void TQoroManagerSQLite::InsertPostedEvents(TDatabaseServiceConnection& AConnection,
                                            const std::string& AChannelGUID,
                                            const TStrings& AEvents, std::int64_t ADelay) {
  if (AEvents.empty())
    return;
  if (AnyHoldsNul(AEvents)) {
    // Kept exactly by the insert per event (the web methods refuse such
    // texts; a caller of the library may still pass one).
    TQoroManagerSql::InsertPostedEvents(AConnection, AChannelGUID, AEvents, ADelay);
    return;
  }
  RunRaw(cSqlPostEvent, {"ChannelGUID", "ListenerGUID", "DelayInterval", "Events"},
         {AChannelGUID, SystemListenerGUID(), ADelay, JsonStringArray(AEvents)}, AConnection);
}

void TQoroManagerSQLite::InsertRelayedEvents(TDatabaseServiceConnection& AConnection,
                                             const std::string& AChannelGUID,
                                             const TStrings& AEvents) {
  if (AEvents.empty())
    return;
  if (AnyHoldsNul(AEvents)) {
    TQoroManagerSql::InsertRelayedEvents(AConnection, AChannelGUID, AEvents);
    return;
  }
  const std::string events = JsonStringArray(AEvents);
  for (const char* sql : {cPostRelayedEvents, cCopyPostedEvents}) {
    std::unique_ptr<TAnyDBRecordset> statement = AConnection.CreateDBRecordset(sql);
    statement->Prepare();
    statement->ParamByName("ChannelGUID").SetAsString(AChannelGUID);
    statement->ParamByName("Events").SetAsString(events);
    if (sql == cPostRelayedEvents) {
      statement->ParamByName("ListenerGUID").SetAsString(SystemListenerGUID());
      statement->ParamByName("ClientGUID").SetAsString(SystemClientGUID());
    }
    statement->Execute();
  }
}

void TQoroManagerSQLite::MarkEventsProcessed(TDatabaseServiceConnection& AConnection,
                                             const TStrings& AEventGUIDs) {
  if (AnyHoldsNul(AEventGUIDs)) {
    TQoroManagerSql::MarkEventsProcessed(AConnection, AEventGUIDs);
    return;
  }
  RunRaw(cSqlProcessEvents, {"GUIDs"}, {JsonStringArray(AEventGUIDs)}, AConnection);
}

int TQoroManagerSQLite::LockEvents(const std::string& AListenerGUID, const std::string& AClientGUID,
                                   int AEventCount) {
  if (AEventCount <= 0)
    return 0;
  {
    std::unique_ptr<TDatabaseServiceConnection> connection = CreateConnection();
    std::unique_ptr<TAnyDBRecordset> due = connection->CreateDBRecordset(cAnyDueEvent);
    due->SetKeepPrepared(true);
    due->Prepare();
    due->ParamByName("ListenerGUID").SetAsString(AListenerGUID);
    due->Open();
    if (due->Eof())
      return 0;
  }
  return TQoroManagerSql::LockEvents(AListenerGUID, AClientGUID, AEventCount);
}

const char* TQoroManagerSQLite::LockedRowsTableDDL() {
  return cCreateLockedRows;
}

void TQoroManagerSQLite::ReadEvents(const std::string& AListenerName, const std::string& PlexaId,
                                    const std::string& PlexaName, const std::string& ComputerName,
                                    int MessageCount, TQueueMessageList& Events) {
  if (MessageCount < 0) {
    RaiseError("Invalid MessageCount %d: the number of events to read cannot be negative",
               TFormatArgs{MessageCount}, 0, llError);
  }
  TQoroManagerSql::ReadEvents(AListenerName, PlexaId, PlexaName, ComputerName, MessageCount,
                              Events);
}

}  // namespace qoro
