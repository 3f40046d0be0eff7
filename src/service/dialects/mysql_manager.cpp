#include "service/dialects/mysql_manager.h"

#include <algorithm>
#include <memory>
#include <string>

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

// The relay's hold of its choice: statement 10's locking read, on the
// chosen rows only, found by primary key: a walk of the listener's index
// would wait for the rows that posts are adding to it. Rows that another
// relay took meanwhile no longer meet the condition once their lock is
// had, and are left out.
constexpr const char* cHoldChosenEvents =
    "SELECT GUID FROM tbl_Event FORCE INDEX (PRIMARY) WHERE " QORO_MYSQL_DUE_UNLOCKED
    " AND GUID IN (";

// The GUID of an event copy (statement 16 and the copies of a post without
// delay): the first 18 characters of its posted row's GUID (time-ordered,
// NewTimeOrderedGUID: the time in milliseconds, the version 7 and a counter
// within the millisecond), then the variant and 60 random bits from hashes
// of UUID(), which is unique per call on a server. So a listener's copies
// sort by GUID in the order their posted rows were made, which breaks ties
// of SentTime in posting order, and they land beside each other in every
// index keyed by GUID. (A UUID() text begins with the fast-moving bits of
// its time, and its last 17 characters are the same for every call.)
#define QORO_MYSQL_RANDOM_HEX_3 "UPPER(SUBSTR(MD5(UUID()), 1, 3))"
#define QORO_MYSQL_RANDOM_HEX_12 "UPPER(SUBSTR(MD5(UUID()), 1, 12))"
#define QORO_MYSQL_COPY_GUID \
  "CONCAT(LEFT(E.GUID, 19), '8', " QORO_MYSQL_RANDOM_HEX_3 ", '-', " QORO_MYSQL_RANDOM_HEX_12 ")"

// A post without delay stores its copies with the posted rows
// (InsertRelayedEvents): one row per subscriber and posted row, found by
// primary key, as statement 16 makes them.
constexpr const char* cCopyPostedEvents =
    "INSERT INTO tbl_Event(GUID, ChannelGUID, ListenerGUID, SentTime, DelayInterval, Processed, "
    "LockTime, LockBy, Data) SELECT " QORO_MYSQL_COPY_GUID
    ", E.ChannelGUID, S.ListenerGUID, E.SentTime, 0, 0, NULL, NULL, E.Data FROM tbl_Event E FORCE "
    "INDEX (PRIMARY) INNER JOIN tbl_Subscription S ON E.ChannelGUID = S.ChannelGUID WHERE E.GUID "
    "IN (";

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
// at most cEventCount items and, past the first, at most ABytes of text.
std::size_t NextBatchEnd(const TStrings& AItems, std::size_t AFrom, std::size_t ABytes) {
  std::size_t end = AFrom;
  std::size_t bytes = 0;
  while (end < AItems.size() && end - AFrom < static_cast<std::size_t>(cEventCount)) {
    bytes += AItems[end].size();
    if (end > AFrom && bytes > ABytes)
      break;
    ++end;
  }
  return end;
}

}  // namespace

void TQoroManagerMySql::InsertPostedEvents(TDatabaseServiceConnection& AConnection,
                                           const std::string& AChannelGUID, const TStrings& AEvents,
                                           std::int64_t ADelay) {
  InsertPostedRows(AConnection, AChannelGUID, AEvents, ADelay, false);
}

void TQoroManagerMySql::InsertRelayedEvents(TDatabaseServiceConnection& AConnection,
                                            const std::string& AChannelGUID,
                                            const TStrings& AEvents) {
  const TStrings posted = InsertPostedRows(AConnection, AChannelGUID, AEvents, 0, true);
  for (std::size_t from = 0; from < posted.size(); from += cEventCount) {
    const std::size_t to = std::min(posted.size(), from + cEventCount);
    // In the posted rows' order: the copies' auto-ordered GUIDs follow it.
    PrepareOnGUIDs(AConnection, cCopyPostedEvents, posted, from, to, " ORDER BY E.GUID")->Execute();
  }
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

TStrings TQoroManagerMySql::HoldDueEvents(TDatabaseServiceConnection& AConnection,
                                          const std::string& AListenerGUID, int AEventCount) {
  TStrings held;
  for (int attempt = 0; attempt < cLockAttempts && held.empty(); ++attempt) {
    const TStrings chosen = ChooseDueEventsUnlocked(AConnection, AListenerGUID, AEventCount);
    if (chosen.empty())
      break;
    std::unique_ptr<TAnyDBRecordset> hold =
        PrepareOnGUIDs(AConnection, cHoldChosenEvents, chosen, 0, chosen.size(), " FOR UPDATE");
    hold->ParamByName("ListenerGUID").SetAsString(AListenerGUID);
    hold->Open();
    for (; !hold->Eof(); hold->Next())
      held.push_back(hold->FieldByName("GUID").AsString());
  }
  return held;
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

bool TQoroManagerMySql::HasDueEvent(const std::string& AListenerGUID) {
  std::unique_ptr<TDatabaseServiceConnection> connection = CreateConnection();
  std::unique_ptr<TAnyDBRecordset> due = connection->CreateDBRecordset(cAnyDueEvent);
  due->Prepare();
  due->ParamByName("ListenerGUID").SetAsString(AListenerGUID);
  due->Open();
  return !due->Eof();
}

}  // namespace qoro
