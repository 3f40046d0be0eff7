#include "service/dialects/postgresql_manager.h"

#include <algorithm>
#include <memory>

#include "data/db_recordset.h"
#include "data/service_connector.h"
#include "data/transaction_retry.h"
#include "runtime/exceptions.h"
#include "runtime/guid.h"
#include "service/background_worker.h"
#include "service/lock_control_sql.h"
#include "service/queue_message.h"
#include "service/store_notices.h"

namespace qoro {

namespace {

// The statement's time at UTC, to the millisecond (the column type rounds
// to it). One value for every row of a statement, as UTC_TIMESTAMP() is.
#define QORO_PG_NOW "CAST(statement_timestamp() AT TIME ZONE 'UTC' AS TIMESTAMP(3))"

// The rows a reader or the relay may take: due, unlocked, pending events of
// the listener (statement 10's condition). The pending index
// (ListenerGUID, LockBy, SentTime, Seq) WHERE Processed = 0 gives them in
// order.
#define QORO_PG_DUE_UNLOCKED                                                              \
  "FROM tbl_Event WHERE ListenerGUID = :ListenerGUID AND LockBy IS NULL AND Processed = " \
  "0 AND SentTime <= " QORO_PG_NOW " - COALESCE(DelayInterval, 0) * INTERVAL '1 second'"

// The GUID of an event copy the relay makes (statement 16), time-ordered as
// NewTimeOrderedGUID makes those of posted events: the Unix time in
// milliseconds, the version 7, the variant and random digits, taken from
// random (version 4) UUIDs, whose digits 14 to 16 are random and whose digit
// 17 holds the variant.
#define QORO_PG_EPOCH_MS_HEX \
  "lpad(to_hex(CAST(floor(extract(epoch FROM statement_timestamp()) * 1000) AS BIGINT)), 12, '0')"
#define QORO_PG_RANDOM_HEX "replace(CAST(gen_random_uuid() AS TEXT), '-', '')"
#define QORO_PG_NEW_EVENT_GUID                                                                    \
  "upper(substr(" QORO_PG_EPOCH_MS_HEX ", 1, 8) || '-' || substr(" QORO_PG_EPOCH_MS_HEX           \
  ", 9, 4) || '-7' || substr(" QORO_PG_RANDOM_HEX ", 14, 3) || '-' || substr(" QORO_PG_RANDOM_HEX \
  ", 17, 4) || '-' || substr(" QORO_PG_RANDOM_HEX ", 21, 12))"

// Every text is this dialect's own; parameters whose type the server
// cannot infer from a column are cast.
constexpr TSqlStatementTable cPostgreSQLSql = {
    // 0 cSqlRegisterListener
    "INSERT INTO tbl_Listener(GUID, Name) VALUES (:GUID, :Name) ON CONFLICT DO NOTHING",
    // 1 cSqlAddSubscription
    "INSERT INTO tbl_Subscription(GUID, ChannelGUID, ListenerGUID) VALUES (:GUID, (SELECT GUID "
    "FROM tbl_Channel WHERE Name = :ChannelName), (SELECT GUID FROM tbl_Listener WHERE Name = "
    ":ListenerName)) ON CONFLICT DO NOTHING",
    // 2 cSqlRemoveSubscription
    "DELETE FROM tbl_Subscription WHERE ChannelGUID = (SELECT GUID FROM tbl_Channel WHERE Name = "
    ":ChannelName) AND ListenerGUID = (SELECT GUID FROM tbl_Listener WHERE Name = :ListenerName)",
    // 3 cSqlRegisterChannel
    "INSERT INTO tbl_Channel(GUID, Name) VALUES (:GUID, :Name) ON CONFLICT DO NOTHING",
    // 4 cSqlProcessEvents: a list of GUIDs as one array.
    "UPDATE tbl_Event SET Processed = 1 WHERE GUID = ANY(CAST(:GUIDs AS TEXT[]))",
    // 5 cSqlDelayEvent
    "UPDATE tbl_Event SET SentTime = " QORO_PG_NOW
    ", DelayInterval = :DelayInterval WHERE GUID = :GUID",
    // 6 cSqlGetChannelByName
    "SELECT GUID FROM tbl_Channel WHERE Name = :Name",
    // 7 cSqlPostEvent: the events of one call and their GUIDs as two
    // arrays, inserted in the arrays' order (Seq follows it).
    "INSERT INTO tbl_Event(GUID, ChannelGUID, ListenerGUID, SentTime, DelayInterval, Data) SELECT "
    "P.GUID, CAST(:ChannelGUID AS TEXT), CAST(:ListenerGUID AS TEXT), " QORO_PG_NOW
    ", CAST(:DelayInterval AS INTEGER), P.Data FROM unnest(CAST(:GUIDs AS TEXT[]), CAST(:Events AS "
    "TEXT[])) WITH ORDINALITY AS P(GUID, Data, N) ORDER BY P.N",
    // 8 cSqlGetClientGUID
    "SELECT GUID FROM tbl_Client WHERE AppName = :AppName AND AppId = :AppId AND ComputerName = "
    ":ComputerName",
    // 9 cSqlRegisterClient
    "INSERT INTO tbl_Client(GUID, AppName, AppId, ComputerName) VALUES (:GUID, :AppName, :AppId, "
    ":ComputerName) ON CONFLICT DO NOTHING",
    // 10 cSqlGetEventsForLock: the relay's choice, held until its
    // transaction ends; rows another transaction holds are passed over.
    "SELECT GUID " QORO_PG_DUE_UNLOCKED
    " ORDER BY SentTime, Seq LIMIT :EventCount FOR UPDATE SKIP LOCKED",
    // 11 cSqlLockEvents: a reader's lock chooses (statement 10) and locks
    // in one statement.
    "UPDATE tbl_Event SET LockBy = :ClientGUID, LockTime = " QORO_PG_NOW
    ", DeliveryCount = DeliveryCount + 1 WHERE GUID IN (SELECT GUID " QORO_PG_DUE_UNLOCKED
    " ORDER BY SentTime, Seq LIMIT :EventCount FOR UPDATE SKIP LOCKED)",
    // 12 cSqlReadEvents: the columns of every other dialect's rows.
    "SELECT E.GUID, E.ChannelGUID, E.ListenerGUID, E.SentTime, E.DelayInterval, E.Processed, "
    "E.LockTime, E.LockBy, E.Data, E.DeliveryCount, C.Name AS ChannelName FROM tbl_Event E LEFT "
    "JOIN tbl_Channel C "
    "ON E.ChannelGUID = C.GUID WHERE E.Processed = 0 AND E.ListenerGUID = :ListenerGUID AND "
    "E.LockBy = :ClientGUID ORDER BY E.SentTime, E.Seq LIMIT :EventCount",
    // 13 cSqlGetListenerGUID
    "SELECT GUID FROM tbl_Listener WHERE Name = :Name",
    // 14 cSqlReleaseLockedEvents: at most 20000 rows a run; a row that is
    // being marked or locked meanwhile is left for the next run.
    // A lock ends when its extension expired or, without one, past its
    // listener's time-out (lock_control_sql.h).
    "UPDATE tbl_Event SET LockBy = NULL, LockTime = NULL WHERE GUID IN (SELECT GUID FROM tbl_Event "
    "WHERE Processed = 0 AND LockBy IS NOT NULL AND " QORO_LOCK_HAS_ENDED(
        "tbl_Event.LockTime < " QORO_PG_NOW
        " - " QORO_LISTENER_LOCK_TIMEOUT("CAST(:TimeOut AS INTEGER)") " * INTERVAL '1 second'",
        "X.ExpiresAt < " QORO_PG_NOW) " LIMIT 20000 FOR UPDATE SKIP LOCKED)",
    // 15 cSqlRemoveOldEvents
    "DELETE FROM tbl_Event WHERE GUID IN (SELECT GUID FROM tbl_Event WHERE Processed = 1 AND "
    "SentTime < " QORO_PG_NOW
    " - CAST(:TimeOut AS INTEGER) * INTERVAL '1 second' LIMIT 20000 FOR UPDATE SKIP LOCKED)",
    // 16 cSqlRelayEvent: copies of the rows that statement 10 holds, in
    // their order.
    "INSERT INTO tbl_Event(GUID, ChannelGUID, ListenerGUID, SentTime, DelayInterval, Processed, "
    "LockTime, LockBy, Data) SELECT " QORO_PG_NEW_EVENT_GUID
    ", E.ChannelGUID, S.ListenerGUID, " QORO_PG_NOW
    ", 0, 0, NULL, NULL, E.Data FROM tbl_Event E INNER JOIN tbl_Subscription S ON E.ChannelGUID = "
    "S.ChannelGUID WHERE E.GUID = ANY(CAST(:GUIDs AS TEXT[])) AND E.Processed = 0 AND "
    "E.ListenerGUID = :ListenerGUID AND E.LockBy IS NULL ORDER BY E.SentTime, E.Seq",
    // 17 cSqlMarkMessages: the held rows locked to the system client and
    // marked processed in one update.
    "UPDATE tbl_Event SET LockBy = :ClientGUID, LockTime = " QORO_PG_NOW
    ", Processed = 1 WHERE GUID = ANY(CAST(:GUIDs AS TEXT[])) AND Processed = 0 AND ListenerGUID = "
    ":ListenerGUID AND LockBy IS NULL",
};

// A post without delay, relayed in its own statement (InsertRelayedEvents):
// the posted texts and their GUIDs as two arrays, unnested once (P); the
// posted rows stored locked to the system client and processed, and, in
// the same statement, a copy of each for every listener subscribed to the
// channel, unlocked and pending, as statement 16 makes them. The statement's
// time stamp is the SentTime of all and the LockTime of the posted rows.
// The copies of one listener are stored in posting order, so Seq follows
// it.
constexpr const char* cRelayedPost =
    "WITH P AS (SELECT G.GUID, G.Data, G.N FROM unnest(CAST(:GUIDs AS TEXT[]), CAST(:Events AS "
    "TEXT[])) WITH ORDINALITY AS G(GUID, Data, N)), Posted AS (INSERT INTO tbl_Event(GUID, "
    "ChannelGUID, ListenerGUID, SentTime, DelayInterval, Processed, LockTime, LockBy, Data) SELECT "
    "P.GUID, CAST(:ChannelGUID AS TEXT), CAST(:ListenerGUID AS TEXT), " QORO_PG_NOW
    ", 0, 1, " QORO_PG_NOW
    ", CAST(:ClientGUID AS TEXT), P.Data FROM P ORDER BY P.N) INSERT INTO tbl_Event(GUID, "
    "ChannelGUID, ListenerGUID, SentTime, DelayInterval, Processed, LockTime, LockBy, Data) "
    "SELECT " QORO_PG_NEW_EVENT_GUID ", S.ChannelGUID, S.ListenerGUID, " QORO_PG_NOW
    ", 0, 0, NULL, NULL, P.Data FROM tbl_Subscription S CROSS JOIN P WHERE S.ChannelGUID = "
    "CAST(:ChannelGUID AS TEXT) ORDER BY S.ListenerGUID, P.N";

// ReadEvents in one statement (a write on its own, like statement 11): H
// reads what the client holds of the listener (statement 12's rows), K locks
// as many due, unlocked rows as the batch has room for beside them
// (statement 11's choice, counting the delivery), and both come back
// together, oldest first, with the columns of statement 12. K's rows come from its RETURNING, which
// holds the lock just written (the statement's snapshot does not).
constexpr const char* cReadAndLock =
    "WITH H AS (SELECT E.GUID, E.ChannelGUID, E.SentTime, E.DelayInterval, E.Processed, "
    "E.LockTime, E.LockBy, E.Data, E.DeliveryCount, E.Seq FROM tbl_Event E WHERE E.Processed = 0 "
    "AND E.ListenerGUID = :ListenerGUID AND E.LockBy = :ClientGUID ORDER BY E.SentTime, E.Seq "
    "LIMIT :EventCount), K AS (UPDATE tbl_Event SET LockBy = :ClientGUID, LockTime = " QORO_PG_NOW
    ", DeliveryCount = DeliveryCount + 1 WHERE GUID IN (SELECT GUID " QORO_PG_DUE_UNLOCKED
    " ORDER BY SentTime, Seq LIMIT GREATEST(CAST(:EventCount AS BIGINT) - (SELECT count(*) FROM "
    "H), 0) FOR UPDATE SKIP LOCKED) RETURNING GUID, ChannelGUID, SentTime, DelayInterval, "
    "Processed, LockTime, LockBy, Data, DeliveryCount, Seq) SELECT R.GUID, R.ChannelGUID, "
    "R.SentTime, R.DelayInterval, R.Processed, R.LockTime, R.LockBy, R.Data, R.DeliveryCount, "
    "C.Name AS ChannelName FROM (SELECT * FROM H UNION ALL SELECT * FROM K) R LEFT JOIN "
    "tbl_Channel C ON R.ChannelGUID = C.GUID ORDER BY R.SentTime, R.Seq";

bool HoldsNul(const std::string& AText) {
  return AText.find('\0') != std::string::npos;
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

std::string TQoroManagerPostgreSQL::ArrayLiteral(const TStrings& AItems, std::size_t AFrom,
                                                 std::size_t ATo) {
  std::string literal = "{";
  bool first = true;
  for (std::size_t i = AFrom; i < ATo; ++i) {
    if (HoldsNul(AItems[i]))
      continue;
    literal += first ? "\"" : ",\"";
    first = false;
    for (char c : AItems[i]) {
      if (c == '"' || c == '\\')
        literal += '\\';
      literal += c;
    }
    literal += '"';
  }
  return literal + "}";
}

const TSqlStatementTable* TQoroManagerPostgreSQL::DialectStatements() const {
  return &cPostgreSQLSql;
}

namespace {

// PostgreSQL's text cannot carry U+0000: refused before anything is stored.
void RefuseNulInEvents(const TStrings& AEvents) {
  if (std::any_of(AEvents.begin(), AEvents.end(), HoldsNul))
    RaiseError("Event texts cannot hold the character U+0000 on PostgreSQL", 0, llError);
}

TStrings NewTimeOrderedGUIDs(std::size_t ACount) {
  TStrings guids;
  guids.reserve(ACount);
  for (std::size_t i = 0; i < ACount; ++i)
    guids.push_back(NewTimeOrderedGUID());
  return guids;
}

}  // namespace

void TQoroManagerPostgreSQL::InsertPostedEvents(TDatabaseServiceConnection& AConnection,
                                                const std::string& AChannelGUID,
                                                const TStrings& AEvents, std::int64_t ADelay) {
  RefuseNulInEvents(AEvents);
  for (std::size_t from = 0; from < AEvents.size();) {
    const std::size_t to = NextBatchEnd(AEvents, from, cPostedBytesPerStatement);
    const TStrings guids = NewTimeOrderedGUIDs(to - from);
    RunRaw(cSqlPostEvent, {"ChannelGUID", "ListenerGUID", "DelayInterval", "GUIDs", "Events"},
           {AChannelGUID, SystemListenerGUID(), ADelay, ArrayLiteral(guids, 0, guids.size()),
            ArrayLiteral(AEvents, from, to)},
           AConnection);
    from = to;
  }
}

void TQoroManagerPostgreSQL::InsertRelayedEvents(TDatabaseServiceConnection& AConnection,
                                                 const std::string& AChannelGUID,
                                                 const TStrings& AEvents) {
  RefuseNulInEvents(AEvents);
  for (std::size_t from = 0; from < AEvents.size();) {
    const std::size_t to = NextBatchEnd(AEvents, from, cPostedBytesPerStatement);
    const TStrings guids = NewTimeOrderedGUIDs(to - from);
    std::unique_ptr<TAnyDBRecordset> insert = AConnection.CreateDBRecordset(cRelayedPost);
    insert->Prepare();
    insert->ParamByName("GUIDs").SetAsString(ArrayLiteral(guids, 0, guids.size()));
    insert->ParamByName("Events").SetAsString(ArrayLiteral(AEvents, from, to));
    insert->ParamByName("ChannelGUID").SetAsString(AChannelGUID);
    insert->ParamByName("ListenerGUID").SetAsString(SystemListenerGUID());
    insert->ParamByName("ClientGUID").SetAsString(SystemClientGUID());
    insert->Execute();
    from = to;
  }
}

void TQoroManagerPostgreSQL::MarkEventsProcessed(TDatabaseServiceConnection& AConnection,
                                                 const TStrings& AEventGUIDs) {
  for (std::size_t from = 0; from < AEventGUIDs.size(); from += cMarkedPerStatement) {
    const std::size_t to = std::min(AEventGUIDs.size(), from + cMarkedPerStatement);
    RunRaw(cSqlProcessEvents, {"GUIDs"}, {ArrayLiteral(AEventGUIDs, from, to)}, AConnection);
  }
}

std::string TQoroManagerPostgreSQL::LockDueEvents(TDatabaseServiceConnection& AConnection,
                                                  const std::string& AListenerGUID,
                                                  const std::string& AClientGUID, int AEventCount,
                                                  int& ACount) {
  const std::int64_t locked =
      RunRaw(cSqlLockEvents, {"ClientGUID", "ListenerGUID", "EventCount"},
             {AClientGUID, AListenerGUID, static_cast<std::int64_t>(AEventCount)}, AConnection);
  ACount = static_cast<int>(std::max<std::int64_t>(locked, 0));
  return "";
}

int TQoroManagerPostgreSQL::LockEvents(const std::string& AListenerGUID,
                                       const std::string& AClientGUID, int AEventCount) {
  // A negative count goes to the server, which refuses a negative LIMIT.
  if (AEventCount == 0)
    return 0;
  int locked = 0;
  RunOneStatement(
      [&](TDatabaseServiceConnection& connection) {
        LockDueEvents(connection, AListenerGUID, AClientGUID, AEventCount, locked);
      },
      [](const std::exception&) { throw; });
  return locked;
}

void TQoroManagerPostgreSQL::RunOneStatement(
    const std::function<void(TDatabaseServiceConnection&)>& ABody,
    const std::function<void(const std::exception&)>& AOnError) {
  std::unique_ptr<TDatabaseServiceConnection> connection = CreateConnection();
  TTransactionRetry retry(DatabaseServer());
  for (;;) {
    try {
      ABody(*connection);
      return;
    } catch (const std::exception& e) {
      if (!retry.RunAgain(e)) {
        if (IsTransientError(e))
          RaiseTransactionGaveUp(e, retry.Attempts());
        AOnError(e);
        throw;
      }
    }
  }
}

int TQoroManagerPostgreSQL::PostEvents(const std::string& AChannel, const TStrings& AEvents,
                                       int ADelay, const TStrings& ADeduplicationIds) {
  if (!ADeduplicationIds.empty() || AEvents.empty() ||
      NextBatchEnd(AEvents, 0, cPostedBytesPerStatement) < AEvents.size()) {
    // Ids to take, or several statements: one transaction.
    return TQoroManagerSql::PostEvents(AChannel, AEvents, ADelay, ADeduplicationIds);
  }
  std::string channel_guid;
  try {
    channel_guid = ExecuteSingleRead(cSqlGetChannelByName, {"Name"}, {AChannel});
  } catch (const std::exception& e) {
    RaiseError(e, 0, llError);
  }
  if (channel_guid.empty())
    RaiseError("Unknown channel '%s'", TFormatArgs{AChannel}, 0, llError);
  const bool relayed = ADelay <= 0;
  RunOneStatement(
      [&](TDatabaseServiceConnection& connection) {
        if (relayed)
          InsertRelayedEvents(connection, channel_guid, AEvents);
        else
          InsertPostedEvents(connection, channel_guid, AEvents, ADelay);
      },
      [](const std::exception& e) { RaiseError(e, 0, llError); });
  PostCommitted(AEvents.size(), relayed);
  return static_cast<int>(AEvents.size());
}

void TQoroManagerPostgreSQL::ReadEvents(const std::string& AListenerName,
                                        const std::string& PlexaId, const std::string& PlexaName,
                                        const std::string& ComputerName, int MessageCount,
                                        TQueueMessageList& Events) {
  if (MessageCount <= 0) {
    // What the generic steps answer (a negative count fails on the server).
    TQoroManagerSql::ReadEvents(AListenerName, PlexaId, PlexaName, ComputerName, MessageCount,
                                Events);
    return;
  }
  MessageCount = std::min(MessageCount, cEventCount);
  const std::string listener_guid = ReadableListenerGUID(AListenerName);
  const std::string client_guid = FindOrRegisterClient(PlexaName, PlexaId, ComputerName);
  std::vector<TOwned<TQueueMessage>> read;
  RunOneStatement(
      [&](TDatabaseServiceConnection& connection) {
        read.clear();
        std::unique_ptr<TAnyDBRecordset> rows = connection.CreateDBRecordset(cReadAndLock);
        rows->Prepare();
        rows->ParamByName("ListenerGUID").SetAsString(listener_guid);
        rows->ParamByName("ClientGUID").SetAsString(client_guid);
        rows->ParamByName("EventCount").SetAsInteger(MessageCount);
        rows->Open();
        for (; !rows->Eof(); rows->Next()) {
          read.push_back(New<TQueueMessage>());
          ReadQueueMessageRow(*rows, listener_guid, *read.back());
        }
      },
      [](const std::exception&) { throw; });
  for (TOwned<TQueueMessage>& message : read)
    Events.Add(std::move(message));
}

void TQoroManagerPostgreSQL::ProcessEvents(const TStrings& AEventGUIDs) {
  if (AEventGUIDs.empty() || AEventGUIDs.size() > cMarkedPerStatement) {
    TQoroManagerSql::ProcessEvents(AEventGUIDs);
    return;
  }
  RunOneStatement(
      [&](TDatabaseServiceConnection& connection) { MarkEventsProcessed(connection, AEventGUIDs); },
      [](const std::exception& e) { RaiseError(e, 0, llError); });
}

int TQoroManagerPostgreSQL::RelayEventsToSubscribers() {
  // The choice holds its rows until the commit, so no other relay, of this
  // process or another, copies them meanwhile; a failure anywhere leaves
  // them unlocked and pending with no copies made.
  int held = 0;
  RunTransaction(
      [&](TDatabaseServiceConnection& connection) {
        held = 0;
        std::unique_ptr<TAnyDBRecordset> choice =
            connection.CreateDBRecordset(GetSql(cSqlGetEventsForLock));
        choice->Prepare();
        choice->ParamByName("ListenerGUID").SetAsString(SystemListenerGUID());
        choice->ParamByName("EventCount").SetAsInteger(cEventCount);
        choice->Open();
        TStrings guids;
        for (; !choice->Eof(); choice->Next())
          guids.push_back(choice->FieldByName("GUID").AsString());
        held = static_cast<int>(guids.size());
        if (guids.empty())
          return;
        const TSqlParams params = {"ListenerGUID", "ClientGUID", "GUIDs"};
        const TSqlValues values = {SystemListenerGUID(), SystemClientGUID(),
                                   ArrayLiteral(guids, 0, guids.size())};
        RunRaw(cSqlRelayEvent, params, values, connection);
        RunRaw(cSqlMarkMessages, params, values, connection);
      },
      [](const std::exception& e) { RaiseError(e, 0, llError); });
  // The copies are due: readers waiting in other processes may take them.
  if (held > 0)
    AnnounceDueEvents();
  return held;
}

void TQoroManagerPostgreSQL::PostCommitted(std::size_t ACount, bool ARelayed) {
  TQoroManagerSql::PostCommitted(ACount, ARelayed);
  if (ARelayed && ACount > 0)
    AnnounceDueEvents();
}

}  // namespace qoro
