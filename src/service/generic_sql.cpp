// The generic statement texts (the MySQL dialect), and the look-up that
// prefers a dialect's own text.
#include "runtime/exceptions.h"
#include "service/queue_manager.h"

namespace qoro {

namespace {

// Feeds the queue manager its SQL: GetSql picks a statement by position, so the order here must
// match the index constants, and inserting a text shifts all later ones. Event statements build on
// each other's row state: 10 selects unlocked due rows, 11 sets LockBy, and 12, 16 and 17 match
// only unprocessed rows with that lock. Copying with 16 must therefore precede marking with 17,
// which sets Processed and would leave 16 nothing to copy. %GUIDS% is no bind parameter; a GUID
// list must replace it before execution. An event sent at 12:00:00 with DelayInterval 30 is due
// from 12:00:30.
constexpr TSqlStatementTable cGenericSql = {
    // 0 cSqlRegisterListener
    "INSERT IGNORE INTO tbl_Listener(GUID, Name) VALUES (:GUID, :Name)",
    // 1 cSqlAddSubscription
    "INSERT IGNORE INTO tbl_Subscription(GUID, ChannelGUID, ListenerGUID) VALUES (:GUID, "
    "(SELECT GUID FROM tbl_Channel WHERE Name = :ChannelName),(SELECT GUID FROM tbl_Listener "
    "WHERE Name = :ListenerName))",
    // 2 cSqlRemoveSubscription
    "DELETE FROM tbl_Subscription WHERE ChannelGUID = (SELECT GUID FROM tbl_Channel WHERE Name = "
    ":ChannelName) AND ListenerGUID = (SELECT GUID FROM tbl_Listener WHERE Name = :ListenerName)",
    // 3 cSqlRegisterChannel
    "INSERT IGNORE INTO tbl_Channel(GUID, Name) VALUES (:GUID, :Name)",
    // 4 cSqlProcessEvents
    "UPDATE tbl_Event SET Processed = 1 WHERE GUID = :GUID",
    // 5 cSqlDelayEvent
    "UPDATE tbl_Event SET SentTime = UTC_TIMESTAMP(3), DelayInterval = :DelayInterval WHERE GUID = "
    ":GUID",
    // 6 cSqlGetChannelByName
    "SELECT GUID FROM tbl_Channel WHERE Name = :Name",
    // 7 cSqlPostEvent
    "INSERT INTO tbl_Event(GUID, ChannelGUID, ListenerGUID, SentTime, DelayInterval, Data) VALUES "
    "(:GUID, :ChannelGUID, :ListenerGUID, UTC_TIMESTAMP(3), :DelayInterval, :Data)",
    // 8 cSqlGetClientGUID
    "SELECT GUID FROM tbl_Client WHERE AppName = :AppName AND AppId = :AppId AND ComputerName = "
    ":ComputerName",
    // 9 cSqlRegisterClient
    "INSERT IGNORE INTO tbl_Client(GUID, AppName, AppId, ComputerName) VALUES (:GUID, :AppName, "
    ":AppId, :ComputerName)",
    // 10 cSqlGetEventsForLock
    "SELECT GUID FROM tbl_Event WHERE LockBy IS NULL AND ListenerGUID = :ListenerGUID AND "
    "Processed = 0 AND DATE_ADD(UTC_TIMESTAMP(3), INTERVAL -1 * COALESCE(DelayInterval, 0) SECOND) "
    ">= SentTime ORDER BY SentTime, GUID LIMIT :EventCount FOR UPDATE",
    // 11 cSqlLockEvents
    "UPDATE tbl_Event SET LockBy = :ClientGUID, LockTime = UTC_TIMESTAMP(3), DeliveryCount = "
    "DeliveryCount + 1 WHERE GUID IN (%GUIDS%)",
    // 12 cSqlReadEvents
    "SELECT E.*, C.Name AS ChannelName FROM tbl_Event E LEFT JOIN tbl_Channel C ON E.ChannelGUID "
    "= C.GUID WHERE E.Processed = 0 AND ListenerGUID = :ListenerGUID AND E.LockBy = :ClientGUID "
    "ORDER BY E.SentTime, E.GUID LIMIT :EventCount",
    // 13 cSqlGetListenerGUID
    "SELECT GUID FROM tbl_Listener WHERE Name = :Name",
    // 14 cSqlReleaseLockedEvents
    "UPDATE tbl_Event SET LockBy = NULL, LockTime = NULL WHERE Processed = 0 AND "
    "DATE_ADD(UTC_TIMESTAMP(3), INTERVAL -1 * :TimeOut SECOND) > LockTime AND LockBy IS NOT NULL "
    "LIMIT 20000",
    // 15 cSqlRemoveOldEvents
    "DELETE FROM tbl_Event WHERE DATE_ADD(UTC_TIMESTAMP(3), INTERVAL -1 * :TimeOut SECOND) > "
    "SentTime AND Processed = 1 LIMIT 20000",
    // 16 cSqlRelayEvent
    "INSERT INTO tbl_Event(GUID, ChannelGUID, ListenerGUID, SentTime, DelayInterval, Processed, "
    "LockTime, LockBy, Data) SELECT CONCAT(LEFT(E.GUID, 19), '8', UPPER(SUBSTR(MD5(UUID()), 1, "
    "3)), "
    "'-', UPPER(SUBSTR(MD5(UUID()), 1, 12))), E.ChannelGUID, S.ListenerGUID, UTC_TIMESTAMP(3), "
    "0, 0, NULL, NULL, E.Data FROM tbl_Event E INNER JOIN tbl_Subscription S ON E.ChannelGUID = "
    "S.ChannelGUID WHERE E.Processed = 0 AND E.ListenerGUID = :ListenerGUID AND E.LockBy = "
    ":ClientGUID AND E.GUID IN (%GUIDS%) ORDER BY E.SentTime, E.GUID",
    // 17 cSqlMarkMessages
    "UPDATE tbl_Event SET Processed = 1 WHERE Processed = 0 AND ListenerGUID = :ListenerGUID AND "
    "LockBy = :ClientGUID AND GUID IN (%GUIDS%)",
};

}  // namespace

// Resolves one slot at a time, so a dialect may override a few statements and inherit the rest.
// The text comes back as its own string, which leaves the shared tables untouched when a caller
// fills in a placeholder.
std::string TQoroManagerSql::GetSql(int ASqlIndex) {
  // Both bounds are tested while the index is still signed: -1 cast to std::size_t would become a
  // huge offset. With 18 statements, 0 to 17 would pass and 18 would be refused. The lookups below
  // rely on RaiseError not returning.
  if (ASqlIndex < 0 || ASqlIndex >= cSqlStatementCount) {
    RaiseError("Unknown SqlIndex!", 0, llError);
  }
  const auto index = static_cast<std::size_t>(ASqlIndex);
  if (const TSqlStatementTable* own = DialectStatements()) {
    // A null slot means the dialect has no text of its own for this statement, and a null table
    // means it has none at all; both fall through to the generic text. An empty string is not
    // null, so it would be returned as the override.
    if (const char* text = (*own)[index])
      return text;
  }
  return cGenericSql[index];
}

}  // namespace qoro
