/*
 * Supplies the SQL texts and the one error rule in which Oracle departs from the generic event
 * store. The texts sit in a table by statement number, so an entry's position is its meaning: a
 * text added or dropped in the middle would shift all those after it. Reading is a choice without
 * a lock (10), then an update that takes just the rows still unlocked (11), so a reader can lock
 * fewer rows than it chose. The relay's copy (16) selects rows by their LockBy, so they must be
 * locked to its client first. Date arithmetic in Oracle counts in days, hence the division of
 * seconds by 24, 60 and 60: a delay of 3600 becomes 1/24 of a day.
 */
#include "service/dialects/oracle_manager.h"

#include "data/db_error.h"
#include "service/dialects/plain_insert_sql.h"

namespace qoro {

namespace {

// nullptr: the generic text.
constexpr TSqlStatementTable cOracleSql = {
    // 0 cSqlRegisterListener
    cPlainRegisterListenerSql,
    // 1 cSqlAddSubscription
    "INSERT INTO tbl_Subscription(GUID, ChannelGUID, ListenerGUID) VALUES (:GUID, (SELECT "
    "MAX(GUID) FROM tbl_Channel WHERE Name = :ChannelName),(SELECT MAX(GUID) FROM tbl_Listener "
    "WHERE Name = :ListenerName))",
    // 2 cSqlRemoveSubscription
    "DELETE FROM tbl_Subscription WHERE ChannelGUID = (SELECT MAX(GUID) FROM tbl_Channel WHERE "
    "Name = :ChannelName) AND ListenerGUID = (SELECT MAX(GUID) FROM tbl_Listener WHERE Name = "
    ":ListenerName)",
    // 3 cSqlRegisterChannel
    cPlainRegisterChannelSql,
    // 4 cSqlProcessEvents (generic)
    nullptr,
    // 5 cSqlDelayEvent
    "UPDATE tbl_Event SET SentTime = SYSDATE, DelayInterval = :DelayInterval WHERE GUID = :GUID",
    // 6 cSqlGetChannelByName (generic)
    nullptr,
    // 7 cSqlPostEvent
    "INSERT INTO tbl_Event(GUID, ChannelGUID, ListenerGUID, SentTime, DelayInterval, Data) VALUES "
    "(:GUID, :ChannelGUID, :ListenerGUID, SYSDATE, :DelayInterval, :Data)",
    // 8 cSqlGetClientGUID
    "SELECT GUID FROM tbl_Client WHERE AppName = :AppName AND ((AppId = :AppId) OR (:AppId IS NULL "
    "AND AppId IS NULL)) AND ComputerName = :ComputerName",
    // 9 cSqlRegisterClient
    cPlainRegisterClientSql,
    // 10 cSqlGetEventsForLock
    "SELECT GUID FROM (SELECT GUID, ROW_NUMBER() OVER (ORDER BY SentTime, GUID) AS RowNumber FROM "
    "tbl_Event WHERE LockBy IS NULL AND ListenerGUID = :ListenerGUID AND Processed = 0 AND "
    "(SYSDATE - COALESCE(DelayInterval, 0) / 24 / 60 / 60) >= SentTime) WHERE RowNumber <= "
    ":EventCount ORDER BY RowNumber",
    // 11 cSqlLockEvents
    "UPDATE tbl_Event SET LockBy = :ClientGUID, LockTime = SYSDATE, DeliveryCount = DeliveryCount "
    "+ "
    "1 WHERE GUID IN (%GUIDS%) AND LockBy IS NULL",
    // 12 cSqlReadEvents
    "SELECT * FROM (SELECT E.GUID, E.CHANNELGUID, E.LISTENERGUID, E.SENTTIME, E.DELAYINTERVAL, "
    "E.PROCESSED, E.LOCKTIME, E.LOCKBY, E.DATA, E.DELIVERYCOUNT, C.Name AS ChannelName, "
    "ROW_NUMBER() OVER (ORDER BY "
    "E.SentTime, E.GUID) AS RowNumber FROM tbl_Event E LEFT JOIN tbl_Channel C ON E.ChannelGUID = "
    "C.GUID "
    "WHERE E.Processed = 0 AND ListenerGUID = :ListenerGUID AND E.LockBy = :ClientGUID) WHERE "
    "RowNumber <= :EventCount ORDER BY RowNumber",
    // 13 cSqlGetListenerGUID (generic)
    nullptr,
    // 14 cSqlReleaseLockedEvents
    "UPDATE tbl_Event SET LockBy = NULL, LockTime = NULL WHERE Processed = 0 AND (SYSDATE - "
    "%TimeOut% / 24 / 60 / 60) > LockTime AND LockBy IS NOT NULL",
    // 15 cSqlRemoveOldEvents
    "DELETE FROM tbl_Event WHERE Processed = 1 AND (SYSDATE - %TimeOut% / 24 / 60 / 60) > SentTime "
    "AND ROWNUM <= 20000",
    // 16 cSqlRelayEvent
    "INSERT INTO tbl_Event(GUID, ChannelGUID, ListenerGUID, SentTime, DelayInterval, Processed, "
    "LockTime, LockBy, Data) SELECT UPPER(GenerateGUID()), E.ChannelGUID, S.ListenerGUID, SYSDATE, "
    "0, 0, NULL, NULL, E.Data FROM tbl_Event E INNER JOIN tbl_Subscription S ON E.ChannelGUID = "
    "S.ChannelGUID WHERE E.Processed = 0 AND E.ListenerGUID = :ListenerGUID AND E.LockBy = "
    ":ClientGUID AND E.GUID IN (%GUIDS%) ORDER BY E.SentTime, E.GUID",
    // 17 cSqlMarkMessages (generic)
    nullptr,
};

// The number alone, without the "ORA-" prefix, as it is compared with ErrorCode.
constexpr std::int32_t cOraUniqueConstraint = 1;  // ORA-00001

}  // namespace

// True means the error may pass as a duplicate. The plain inserts have no clause for rows already
// present, so a second registration of the same name ends here, and the row stored first stays as
// it is.
bool TQoroManagerOracle::SwallowsError(const EDatabaseError& E) const {
  // Only the number decides, not the statement or the constraint: 1 gives true, while a deadlock's
  // 60 gives false and stays an error.
  return E.ErrorCode == cOraUniqueConstraint;
}

// Hands out the address of a constant with static storage, so the pointer holds for the whole run,
// is shared by all instances and must not be freed.
const TSqlStatementTable* TQoroManagerOracle::DialectStatements() const {
  return &cOracleSql;
}

}  // namespace qoro
