#include "service/dialects/mysql_manager.h"

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_set>

#include "data/db_recordset.h"
#include "data/service_connector.h"
#include "runtime/exceptions.h"
#include "runtime/guid.h"
#include "service/sql_statements.h"

namespace qoro {

namespace {

// The rows a reader may lock: due, unlocked, pending events of the listener
// (statement 10's condition).
#define QORO_MYSQL_DUE_UNLOCKED                                                     \
  "LockBy IS NULL AND ListenerGUID = :ListenerGUID AND Processed = 0 AND "          \
  "DATE_ADD(UTC_TIMESTAMP(3), INTERVAL -1 * COALESCE(DelayInterval, 0) SECOND) >= " \
  "SentTime"

// Whether the listener has a due event to lock, read without locking.
constexpr const char* cAnyDueEvent =
    "SELECT GUID FROM tbl_Event WHERE " QORO_MYSQL_DUE_UNLOCKED " LIMIT 1";

// A reader's choice: statement 10 without "FOR UPDATE".
constexpr const char* cChooseDueEvents = "SELECT GUID FROM tbl_Event WHERE " QORO_MYSQL_DUE_UNLOCKED
                                         " ORDER BY SentTime, GUID LIMIT :EventCount";

// A reader's lock of its choice: statement 11, which takes a chosen row only
// while it still meets the choice's condition.
constexpr const char* cLockChosenEvents =
    "UPDATE tbl_Event SET LockBy = :ClientGUID, LockTime = UTC_TIMESTAMP(3), DeliveryCount = "
    "DeliveryCount + 1 WHERE " QORO_MYSQL_DUE_UNLOCKED " AND GUID IN (";

// The relay's hold: statement 10 as a locking read that skips the rows
// another transaction holds (another relay's hold, a post's uncommitted
// delayed rows) instead of waiting for them, walking the listener's index
// in SentTime order and stopping after :EventCount rows.
constexpr const char* cHoldDueEvents =
    "SELECT GUID FROM tbl_Event FORCE INDEX (IX_Event_Queue) WHERE " QORO_MYSQL_DUE_UNLOCKED
    " ORDER BY SentTime, GUID LIMIT :EventCount FOR UPDATE SKIP LOCKED";

// The GUID of a relay's copy (statement 16): the first 18 characters of its
// posted row's GUID (time-ordered, NewTimeOrderedGUID: the time in
// milliseconds, the version 7 and a counter within the millisecond), then
// the variant and 60 random bits from hashes of UUID(), which is unique per
// call on a server. So a listener's copies sort by GUID in the order their
// posted rows were made, which breaks ties of SentTime in posting order,
// and they land beside each other in every index keyed by GUID. (A UUID()
// text begins with the fast-moving bits of its time, and its last 17
// characters are the same for every call.)
#define QORO_MYSQL_RANDOM_HEX_3 "UPPER(SUBSTR(MD5(UUID()), 1, 3))"
#define QORO_MYSQL_RANDOM_HEX_12 "UPPER(SUBSTR(MD5(UUID()), 1, 12))"
#define QORO_MYSQL_COPY_GUID \
  "CONCAT(LEFT(E.GUID, 19), '8', " QORO_MYSQL_RANDOM_HEX_3 ", '-', " QORO_MYSQL_RANDOM_HEX_12 ")"

// The generic texts (nullptr) but for the relay's copy and mark, which work
// on rows that the relay's transaction holds with "FOR UPDATE" but has not
// yet locked to the system client: the mark locks and marks them at once.
constexpr TSqlStatementTable cMySQLSql = [] {
  TSqlStatementTable table{};
  table[cSqlRelayEvent] =
      "INSERT INTO tbl_Event(GUID, ChannelGUID, ListenerGUID, SentTime, DelayInterval, "
      "Processed, LockTime, LockBy, Data) SELECT " QORO_MYSQL_COPY_GUID
      ", E.ChannelGUID, S.ListenerGUID, UTC_TIMESTAMP(3), 0, 0, NULL, NULL, E.Data FROM tbl_Event "
      "E INNER JOIN tbl_Subscription S ON E.ChannelGUID = S.ChannelGUID WHERE E.Processed = 0 AND "
      "E.ListenerGUID = :ListenerGUID AND E.LockBy IS NULL AND E.GUID IN (%GUIDS%) ORDER BY "
      "E.SentTime, E.GUID";
  table[cSqlMarkMessages] =
      "UPDATE tbl_Event SET LockBy = :ClientGUID, LockTime = UTC_TIMESTAMP(3), Processed = 1 WHERE "
      "Processed = 0 AND ListenerGUID = :ListenerGUID AND LockBy IS NULL AND GUID IN (%GUIDS%)";
  return table;
}();

// AHead (a text ending in "IN (") completed by AGUIDs[AFrom, ATo) as bound
// values ":G0, :G1, ...", then ")" and ATail, prepared, with the GUIDs
// bound.
std::unique_ptr<TAnyDBRecordset> PrepareOnGUIDs(TDatabaseServiceConnection& AConnection,
                                                std::string AHead, const TStrings& AGUIDs,
                                                std::size_t AFrom, std::size_t ATo,
                                                const char* ATail = "") {
  for (std::size_t i = AFrom; i < ATo; ++i)
    AHead += (i > AFrom ? ", :G" : ":G") + std::to_string(i - AFrom);
  AHead += ")";
  AHead += ATail;
  std::unique_ptr<TAnyDBRecordset> statement = AConnection.CreateDBRecordset(AHead);
  statement->Prepare();
  // The list ends the parameters of the text, so its values are the last
  // ones; bound by position, as a search by name for each of 500 would be
  // quadratic.
  const auto& params = statement->Params();
  const std::size_t first = params.size() - (ATo - AFrom);
  for (std::size_t i = AFrom; i < ATo; ++i)
    params.at(first + i - AFrom)->SetAsString(AGUIDs[i]);
  return statement;
}

// The end of the next statement's share of AItems, which starts at AFrom:
// at most AMaxItems items and, past the first, at most ABytes of text.
std::size_t NextBatchEnd(const TStrings& AItems, std::size_t AFrom, std::size_t ABytes,
                         std::size_t AMaxItems = cEventCount) {
  std::size_t end = AFrom;
  std::size_t bytes = 0;
  while (end < AItems.size() && end - AFrom < AMaxItems) {
    bytes += AItems[end].size();
    if (end > AFrom && bytes > ABytes)
      break;
    ++end;
  }
  return end;
}

// A statement text with its ":Name" parameters in order of first use and
// their values in that order, so that they are bound by position (a search
// by name for each of hundreds would be quadratic).
class TPositionalSql {
 public:
  explicit TPositionalSql(std::string AHead) : FText(std::move(AHead)) {}
  void Add(const char* AText) { FText += AText; }
  // ":AName", with AValue bound to it when the name is new.
  void Use(const std::string& AName, const std::string& AValue) {
    FText += ':';
    FText += AName;
    if (FNames.insert(AName).second)
      FValues.push_back(AValue);
  }
  std::unique_ptr<TAnyDBRecordset> Prepare(TDatabaseServiceConnection& AConnection) const {
    std::unique_ptr<TAnyDBRecordset> statement = AConnection.CreateDBRecordset(FText);
    statement->Prepare();
    const auto& params = statement->Params();
    if (params.size() != FValues.size())
      RaiseError("Internal error: a statement's parameters are not those it was built with", 0,
                 llError);
    for (std::size_t i = 0; i < FValues.size(); ++i)
      params[i]->SetAsString(FValues[i]);
    return statement;
  }

 private:
  std::string FText;
  std::unordered_set<std::string> FNames;
  TStrings FValues;
};

}  // namespace

void TQoroManagerMySql::InsertPostedEvents(TDatabaseServiceConnection& AConnection,
                                           const std::string& AChannelGUID, const TStrings& AEvents,
                                           std::int64_t ADelay) {
  InsertPostedRows(AConnection, AChannelGUID, AEvents, ADelay, false);
}

void TQoroManagerMySql::InsertRelayedEvents(TDatabaseServiceConnection& AConnection,
                                            const std::string& AChannelGUID,
                                            const TStrings& AEvents) {
  if (AEvents.empty())
    return;
  const TStrings listeners = SubscribedListeners(AConnection, AChannelGUID);
  // Each event is a posted row and a copy per listener, in one statement,
  // so that they share its UTC_TIMESTAMP(3).
  const std::size_t rows_per_event = 1 + listeners.size();
  const std::size_t events_per_statement =
      std::max<std::size_t>(1, static_cast<std::size_t>(cEventCount) / rows_per_event);
  for (std::size_t from = 0; from < AEvents.size();) {
    const std::size_t to = NextBatchEnd(AEvents, from, cPostedBytesPerStatement / rows_per_event,
                                        events_per_statement);
    InsertRelayedRows(AConnection, AChannelGUID, listeners, AEvents, from, to);
    from = to;
  }
}

void TQoroManagerMySql::InsertRelayedRows(TDatabaseServiceConnection& AConnection,
                                          const std::string& AChannelGUID,
                                          const TStrings& AListeners, const TStrings& AEvents,
                                          std::size_t AFrom, std::size_t ATo) {
  // The rows in the order of their GUIDs, which are made in that order:
  // the posted rows, then each listener's copies in the events' order.
  TPositionalSql sql(
      "INSERT INTO tbl_Event(GUID, ChannelGUID, ListenerGUID, SentTime, DelayInterval, LockBy, "
      "Processed, LockTime, Data) VALUES ");
  for (std::size_t i = AFrom; i < ATo; ++i) {
    const std::string n = std::to_string(i - AFrom);
    sql.Add(i > AFrom ? ", (" : "(");
    sql.Use("P" + n, NewTimeOrderedGUID());
    sql.Add(", ");
    sql.Use("ChannelGUID", AChannelGUID);
    sql.Add(", ");
    sql.Use("ListenerGUID", SystemListenerGUID());
    sql.Add(", UTC_TIMESTAMP(3), 0, ");
    sql.Use("ClientGUID", SystemClientGUID());
    sql.Add(", 1, UTC_TIMESTAMP(3), ");
    sql.Use("D" + n, AEvents[i]);
    sql.Add(")");
  }
  for (std::size_t l = 0; l < AListeners.size(); ++l) {
    const std::string listener = "L" + std::to_string(l);
    for (std::size_t i = AFrom; i < ATo; ++i) {
      const std::string n = std::to_string(i - AFrom);
      sql.Add(", (");
      sql.Use("C" + n + "_" + listener, NewTimeOrderedGUID());
      sql.Add(", ");
      sql.Use("ChannelGUID", AChannelGUID);
      sql.Add(", ");
      sql.Use(listener, AListeners[l]);
      sql.Add(", UTC_TIMESTAMP(3), 0, NULL, 0, NULL, ");
      sql.Use("D" + n, AEvents[i]);
      sql.Add(")");
    }
  }
  sql.Prepare(AConnection)->Execute();
}

TStrings TQoroManagerMySql::InsertPostedRows(TDatabaseServiceConnection& AConnection,
                                             const std::string& AChannelGUID,
                                             const TStrings& AEvents, std::int64_t ADelay,
                                             bool ARelayed) {
  TStrings guids;
  guids.reserve(AEvents.size());
  for (std::size_t from = 0; from < AEvents.size();) {
    const std::size_t to = NextBatchEnd(AEvents, from, cPostedBytesPerStatement);
    // Parameters in order of first use: ChannelGUID, ListenerGUID,
    // DelayInterval (and ClientGUID for relayed rows), then GUID and Data
    // of each row.
    std::string sql = ARelayed ? "INSERT INTO tbl_Event(GUID, ChannelGUID, ListenerGUID, SentTime, "
                                 "DelayInterval, LockBy, Processed, LockTime, Data) VALUES "
                               : "INSERT INTO tbl_Event(GUID, ChannelGUID, ListenerGUID, SentTime, "
                                 "DelayInterval, Data) VALUES ";
    const char* row_tail =
        ARelayed
            ? ", :ChannelGUID, :ListenerGUID, UTC_TIMESTAMP(3), :DelayInterval, :ClientGUID, 1, "
              "UTC_TIMESTAMP(3), :Data"
            : ", :ChannelGUID, :ListenerGUID, UTC_TIMESTAMP(3), :DelayInterval, :Data";
    for (std::size_t i = from; i < to; ++i) {
      const std::string n = std::to_string(i - from);
      sql += i > from ? ", " : "";
      sql += "(:GUID" + n + row_tail + n + ")";
    }
    std::unique_ptr<TAnyDBRecordset> insert = AConnection.CreateDBRecordset(sql);
    insert->Prepare();
    const auto& params = insert->Params();
    const std::size_t shared = ARelayed ? 4 : 3;  // parameters after the first GUID
    for (std::size_t i = from; i < to; ++i)
      guids.push_back(NewTimeOrderedGUID());
    params.at(0)->SetAsString(guids[from]);
    params.at(1)->SetAsString(AChannelGUID);
    params.at(2)->SetAsString(SystemListenerGUID());
    params.at(3)->SetAsInteger(ADelay);
    if (ARelayed)
      params.at(4)->SetAsString(SystemClientGUID());
    for (std::size_t i = from; i < to; ++i) {
      const std::size_t n = i - from;
      if (n > 0)
        params.at(shared + 2 * n)->SetAsString(guids[i]);
      params.at(shared + 1 + 2 * n)->SetAsString(AEvents[i]);
    }
    insert->Execute();
    from = to;
  }
  return guids;
}

void TQoroManagerMySql::MarkEventsProcessed(TDatabaseServiceConnection& AConnection,
                                            const TStrings& AEventGUIDs) {
  for (std::size_t from = 0; from < AEventGUIDs.size(); from += cEventCount) {
    const std::size_t to = std::min(AEventGUIDs.size(), from + cEventCount);
    PrepareOnGUIDs(AConnection, "UPDATE tbl_Event SET Processed = 1 WHERE GUID IN (", AEventGUIDs,
                   from, to)
        ->Execute();
  }
}

int TQoroManagerMySql::RelayEventsToSubscribers() {
  // A transaction of its own, outside the write combiner: a pass copies
  // hundreds of rows, and posts grouped with it would wait for all of them.
  // The hold keeps the rows until the commit, so no other relay of this
  // system client can copy them meanwhile, and a failure anywhere leaves
  // them unlocked and pending with no copies made.
  int held = 0;
  RunTransaction(
      [&](TDatabaseServiceConnection& connection) {
        const TStrings guids = HoldDueEvents(connection, SystemListenerGUID(), cEventCount);
        held = static_cast<int>(guids.size());
        if (guids.empty())
          return;
        const TSqlParams params = {"ListenerGUID", "ClientGUID", "GUIDS"};
        const TSqlValues values = {SystemListenerGUID(), SystemClientGUID(), QuotedGUIDList(guids)};
        RunRaw(cSqlRelayEvent, params, values, connection);
        RunRaw(cSqlMarkMessages, params, values, connection);
      },
      [](const std::exception& e) { RaiseError(e, 0, llError); });
  return held;
}

const TSqlStatementTable* TQoroManagerMySql::DialectStatements() const {
  return &cMySQLSql;
}

int TQoroManagerMySql::LockEvents(const std::string& AListenerGUID, const std::string& AClientGUID,
                                  int AEventCount) {
  // No count to lock goes the generic way, which the server answers as
  // before (nothing, or its error for a negative LIMIT).
  if (AEventCount <= 0)
    return TQoroManagerSql::LockEvents(AListenerGUID, AClientGUID, AEventCount);
  if (!HasDueEvent(AListenerGUID))
    return 0;
  int locked = 0;
  RunWriteTransaction(
      [&](TDatabaseServiceConnection& connection) {
        locked = 0;
        int chosen = 0;
        for (int attempt = 0; attempt < cLockAttempts && locked == 0; ++attempt) {
          locked = LockChosenDueEvents(connection, AListenerGUID, AClientGUID, AEventCount, chosen);
          if (chosen == 0)
            break;
        }
      },
      [](const std::exception&) { throw; });
  return locked;
}

TStrings TQoroManagerMySql::ChooseDueEventsUnlocked(TDatabaseServiceConnection& AConnection,
                                                    const std::string& AListenerGUID,
                                                    int AEventCount) {
  std::unique_ptr<TAnyDBRecordset> choice = AConnection.CreateDBRecordset(cChooseDueEvents);
  choice->Prepare();
  choice->ParamByName("ListenerGUID").SetAsString(AListenerGUID);
  choice->ParamByName("EventCount").SetAsInteger(AEventCount);
  choice->Open();
  TStrings guids;
  for (; !choice->Eof(); choice->Next())
    guids.push_back(choice->FieldByName("GUID").AsString());
  return guids;
}

int TQoroManagerMySql::LockChosenDueEvents(TDatabaseServiceConnection& AConnection,
                                           const std::string& AListenerGUID,
                                           const std::string& AClientGUID, int AEventCount,
                                           int& AChosen) {
  const TStrings guids = ChooseDueEventsUnlocked(AConnection, AListenerGUID, AEventCount);
  AChosen = static_cast<int>(guids.size());
  if (guids.empty())
    return 0;
  std::unique_ptr<TAnyDBRecordset> lock =
      PrepareOnGUIDs(AConnection, cLockChosenEvents, guids, 0, guids.size());
  lock->ParamByName("ClientGUID").SetAsString(AClientGUID);
  lock->ParamByName("ListenerGUID").SetAsString(AListenerGUID);
  lock->Execute();
  return static_cast<int>(lock->RowsAffected());
}

TStrings TQoroManagerMySql::HoldDueEvents(TDatabaseServiceConnection& AConnection,
                                          const std::string& AListenerGUID, int AEventCount) {
  std::unique_ptr<TAnyDBRecordset> hold = AConnection.CreateDBRecordset(cHoldDueEvents);
  hold->Prepare();
  hold->ParamByName("ListenerGUID").SetAsString(AListenerGUID);
  hold->ParamByName("EventCount").SetAsInteger(AEventCount);
  hold->Open();
  TStrings held;
  for (; !hold->Eof(); hold->Next())
    held.push_back(hold->FieldByName("GUID").AsString());
  return held;
}

bool TQoroManagerMySql::HasDueEvent(const std::string& AListenerGUID) {
  std::unique_ptr<TDatabaseServiceConnection> connection = CreateConnection();
  std::unique_ptr<TAnyDBRecordset> due = connection->CreateDBRecordset(cAnyDueEvent);
  due->Prepare();
  due->ParamByName("ListenerGUID").SetAsString(AListenerGUID);
  due->Open();
  return !due->Eof();
}

}  // namespace qoro
