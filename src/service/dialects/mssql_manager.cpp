#include "service/dialects/mssql_manager.h"

#include "data/db_error.h"
#include "service/dialects/plain_insert_sql.h"

namespace qoro {

namespace {

// nullptr: the generic text.
constexpr TSqlStatementTable cMSSQLSql = {
    // 0 cSqlRegisterListener
    cPlainRegisterListenerSql,
    // 1 cSqlAddSubscription
    cPlainAddSubscriptionSql,
    // 2 cSqlRemoveSubscription (generic)
    nullptr,
    // 3 cSqlRegisterChannel
    cPlainRegisterChannelSql,
    // 4 cSqlProcessEvents (generic)
    nullptr,
    // 5 cSqlDelayEvent
    "UPDATE tbl_Event SET SentTime = GetDate(), DelayInterval = :DelayInterval WHERE GUID = :GUID",
    // 6 cSqlGetChannelByName (generic)
    nullptr,
    // 7 cSqlPostEvent
    "INSERT INTO tbl_Event(GUID, ChannelGUID, ListenerGUID, SentTime, DelayInterval, Data) VALUES "
    "(:GUID, :ChannelGUID, :ListenerGUID, GetDate(), :DelayInterval, :Data)",
    // 8 cSqlGetClientGUID (generic)
    nullptr,
    // 9 cSqlRegisterClient
    cPlainRegisterClientSql,
    // 10 cSqlGetEventsForLock
    "SELECT TOP(:EventCount) GUID FROM tbl_Event WHERE (LockBy IS NULL) AND (ListenerGUID = "
    ":ListenerGUID) AND (Processed = 0) AND (DATEADD(ss, -COALESCE(DelayInterval, 0), GetDate()) "
    ">= SentTime) ORDER BY SentTime, GUID",
    // 11 cSqlLockEvents
    "UPDATE tbl_Event SET LockBy = :ClientGUID, LockTime = GetDate(), DeliveryCount = "
    "DeliveryCount "
    "+ 1 WHERE GUID IN (%GUIDS%) AND LockBy IS NULL",
    // 12 cSqlReadEvents
    "SELECT TOP(:EventCount) E.*, C.Name AS ChannelName FROM tbl_Event E LEFT JOIN tbl_Channel C "
    "ON E.ChannelGUID = C.GUID WHERE (E.Processed = 0) AND (ListenerGUID = :ListenerGUID) AND "
    "(E.LockBy = :ClientGUID) ORDER BY E.SentTime, E.GUID",
    // 13 cSqlGetListenerGUID (generic)
    nullptr,
    // 14 cSqlReleaseLockedEvents
    "UPDATE tbl_Event SET LockBy = NULL, LockTime = NULL WHERE (Processed = 0) AND (DATEADD(ss, "
    "-%TimeOut%, GetDate()) > LockTime) AND (LockBy IS NOT NULL)",
    // 15 cSqlRemoveOldEvents
    "DELETE TOP (20000) FROM tbl_Event WHERE (Processed = 1) AND (DATEADD(ss, -%TimeOut%, GetDate()) > "
    "SentTime)",
    // 16 cSqlRelayEvent
    "INSERT INTO tbl_Event(GUID, ChannelGUID, ListenerGUID, SentTime, DelayInterval, Processed, "
    "LockTime, LockBy, Data) SELECT LEFT(E.GUID, 19) + RIGHT(CONVERT(VARCHAR(36), NEWID()), 17), "
    "E.ChannelGUID, S.ListenerGUID, GetDate(), 0, 0, NULL, NULL, E.Data FROM tbl_Event E INNER "
    "JOIN tbl_Subscription S ON E.ChannelGUID = S.ChannelGUID "
    "WHERE (E.Processed = 0) AND (E.ListenerGUID = :ListenerGUID) AND (E.LockBy = :ClientGUID) "
    "AND (E.GUID IN (%GUIDS%)) ORDER BY E.SentTime, E.GUID",
    // 17 cSqlMarkMessages (generic)
    nullptr,
};

// SQL Server's errors for a duplicate key: of a PRIMARY KEY or UNIQUE
// constraint, and of a unique index. SQLSTATE 23000, which the ODBC
// drivers give them, also covers a NULL in a NOT NULL column, a foreign
// key and a CHECK constraint: never let pass.
constexpr std::int32_t cUniqueConstraintViolation = 2627;
constexpr std::int32_t cUniqueIndexViolation = 2601;

}  // namespace

bool TQoroManagerMSSQL::SwallowsError(const EDatabaseError& E) const {
  return E.ErrorCode == cUniqueConstraintViolation || E.ErrorCode == cUniqueIndexViolation;
}

// Statement 5 resets SentTime, so a new delay counts from that moment: an event posted at 12:00:00
// and delayed at 12:10:00 by 60 seconds is due at 12:11:00. Statement 10 compares with >=, so the
// event can be chosen at exactly that time. Statement 14 compares with >, so a lock exactly
// %TimeOut% seconds old is still kept.
const TSqlStatementTable* TQoroManagerMSSQL::DialectStatements() const {
  return &cMSSQLSql;
}

}  // namespace qoro
