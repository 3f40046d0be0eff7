/*
 * Supplies the Firebird texts for the event store's numbered statements and tells which database
 * error may be ignored. An event is due once the current time less its DelayInterval reaches
 * SentTime: sent at 12:00:00 with a delay of 30, it can be locked from 12:00:30. Delaying an event
 * also resets SentTime, so the new interval counts from that moment. A relay copy keeps the first
 * 19 characters of the posted row's GUID and takes the other 17 from a new UUID. One run of the
 * removal statement deletes at most 20000 rows.
 */
#include "service/dialects/firebird_manager.h"

#include "data/db_error.h"
#include "service/dialects/plain_insert_sql.h"

namespace qoro {

namespace {

// nullptr: the generic text.
constexpr TSqlStatementTable cFirebirdSql = {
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
    "UPDATE tbl_Event SET SentTime = CURRENT_TIMESTAMP, DelayInterval = :DelayInterval WHERE GUID "
    "= :GUID",
    // 6 cSqlGetChannelByName (generic)
    nullptr,
    // 7 cSqlPostEvent
    "INSERT INTO tbl_Event(GUID, ChannelGUID, ListenerGUID, SentTime, DelayInterval, Data) VALUES "
    "(:GUID, :ChannelGUID, :ListenerGUID, CURRENT_TIMESTAMP, :DelayInterval, :Data)",
    // 8 cSqlGetClientGUID (generic)
    nullptr,
    // 9 cSqlRegisterClient
    cPlainRegisterClientSql,
    // 10 cSqlGetEventsForLock
    "SELECT FIRST :EventCount GUID FROM tbl_Event WHERE LockBy IS NULL AND ListenerGUID = "
    ":ListenerGUID AND Processed = 0 AND DATEADD(-1 * COALESCE(DelayInterval, 0) SECOND TO "
    "CURRENT_TIMESTAMP) >= SentTime ORDER BY SentTime, GUID",
    // 11 cSqlLockEvents
    "UPDATE tbl_Event SET LockBy = :ClientGUID, LockTime = CURRENT_TIMESTAMP, DeliveryCount = "
    "DeliveryCount + 1 WHERE GUID IN (%GUIDS%) AND LockBy IS NULL",
    // 12 cSqlReadEvents
    "SELECT FIRST :EventCount E.*, C.Name AS ChannelName FROM tbl_Event E LEFT JOIN tbl_Channel C "
    "ON E.ChannelGUID = C.GUID WHERE E.Processed = 0 AND ListenerGUID = :ListenerGUID AND E.LockBy "
    "= :ClientGUID ORDER BY E.SentTime, E.GUID",
    // 13 cSqlGetListenerGUID (generic)
    nullptr,
    // 14 cSqlReleaseLockedEvents
    "UPDATE tbl_Event SET LockBy = NULL, LockTime = NULL WHERE Processed = 0 AND DATEADD(-1 * "
    "%TimeOut% SECOND TO CURRENT_TIMESTAMP) > LockTime AND LockBy IS NOT NULL",
    // 15 cSqlRemoveOldEvents
    "DELETE FROM tbl_Event WHERE Processed = 1 AND DATEADD(-1 * %TimeOut% SECOND TO "
    "CURRENT_TIMESTAMP) > SentTime ROWS 20000",
    // 16 cSqlRelayEvent
    "INSERT INTO tbl_Event(GUID, ChannelGUID, ListenerGUID, SentTime, DelayInterval, Processed, "
    "LockTime, LockBy, Data) SELECT SUBSTRING(E.GUID FROM 1 FOR 19) || "
    "SUBSTRING(UPPER(UUID_TO_CHAR(GEN_UUID())) FROM 20), E.ChannelGUID, S.ListenerGUID, "
    "CURRENT_TIMESTAMP, 0, 0, NULL, NULL, E.Data FROM tbl_Event E INNER JOIN tbl_Subscription S ON "
    "E.ChannelGUID = S.ChannelGUID WHERE E.Processed = 0 AND E.ListenerGUID = :ListenerGUID AND "
    "E.LockBy = :ClientGUID AND E.GUID IN (%GUIDS%) ORDER BY E.SentTime, E.GUID",
    // 17 cSqlMarkMessages (generic)
    nullptr,
};

// This is an SQLCODE, so it matches only while ErrorCode carries SQLCODEs and not Firebird's
// longer engine codes.
constexpr std::int32_t cSqlCodeUniqueViolation = -803;

}  // namespace

// Only the duplicate key is let pass. Any other code gives false, including -913 for a deadlock or
// update conflict, which must not be taken for a statement that had nothing to do.
bool TQoroManagerFirebird::SwallowsError(const EDatabaseError& E) const {
  return E.ErrorCode == cSqlCodeUniqueViolation;
}

// The table is read by position, so its entries must stay in the order of the statement numbers,
// with nullptr holding the place of a generic text. It is a constant of static lifetime, so the
// pointer stays valid and the caller must not free it.
const TSqlStatementTable* TQoroManagerFirebird::DialectStatements() const {
  return &cFirebirdSql;
}

}  // namespace qoro
