/*
 * Builds the SQL text for each lock control and deduplication statement in the requested engine's
 * dialect. LockControlSql picks the statement and joins common text with the engine's clock
 * expressions and the shared condition for held rows; only the two inserts that must cope with an
 * existing key have a full text per engine. Nothing is executed here: the placeholders and
 * parameters stay in the text for the caller to fill.
 */
#include "service/lock_control_sql.h"

#include "runtime/exceptions.h"

namespace qoro {

namespace {

// The engine's clock, as the event store's statements read it.
std::string Now(TDBServer AServer) {
  switch (AServer) {
    case dsSQLite:
      return "strftime('%Y-%m-%d %H:%M:%f', 'now')";
    case dsMySQL:
      return "UTC_TIMESTAMP(3)";
    case dsPostgreSQL:
      return "CAST(statement_timestamp() AT TIME ZONE 'UTC' AS TIMESTAMP(3))";
    case dsFirebird:
      return "CURRENT_TIMESTAMP";
    case dsOracle:
      return "SYSDATE";
    case dsSQLServer:
      return "GetDate()";
  }
  return "";
}

// The clock moved by the whole number of seconds that `seconds` stands
// for (a "%Name%" placeholder; negative moves back).
std::string NowPlus(TDBServer AServer, const std::string& seconds) {
  // `seconds` is pasted in as text, so it may carry a sign: "-%Window%" with a window of 300 makes
  // SQLite's modifier "-300 seconds".
  switch (AServer) {
    case dsSQLite:
      return "strftime('%Y-%m-%d %H:%M:%f', 'now', (" + seconds + ") || ' seconds')";
    case dsMySQL:
      return "DATE_ADD(UTC_TIMESTAMP(3), INTERVAL " + seconds + " SECOND)";
    case dsPostgreSQL:
      return "(" + Now(AServer) + " + (" + seconds + ") * INTERVAL '1 second')";
    case dsFirebird:
      return "DATEADD((" + seconds + ") SECOND TO CURRENT_TIMESTAMP)";
    case dsOracle:
      // Oracle adds days to a date, so 43200 seconds become 0.5.
      return "(SYSDATE + (" + seconds + ") / 86400)";
    case dsSQLServer:
      return "DATEADD(ss, " + seconds + ", GetDate())";
  }
  return "";
}

// Ownership is tested in the statement itself: a GUID that is processed, or locked by another
// client, simply matches no row. The leading space lets the text be appended directly.
const char* const cHeldRows = " WHERE Processed = 0 AND LockBy = :ClientGUID AND GUID IN (%GUIDS%)";

// Insert and update are one statement, so setting a time-out again replaces the old value instead
// of failing on the existing row.
std::string SetListenerLockTimeout(TDBServer AServer) {
  switch (AServer) {
    case dsSQLite:
      return "INSERT INTO tbl_ListenerLock(ListenerGUID, LockTimeout) VALUES (:ListenerGUID, "
             "%LockTimeout%) ON CONFLICT(ListenerGUID) DO UPDATE SET LockTimeout = "
             "excluded.LockTimeout";
    case dsMySQL:
      return "INSERT INTO tbl_ListenerLock(ListenerGUID, LockTimeout) VALUES (:ListenerGUID, "
             "%LockTimeout%) ON DUPLICATE KEY UPDATE LockTimeout = VALUES(LockTimeout)";
    case dsPostgreSQL:
      return "INSERT INTO tbl_ListenerLock(ListenerGUID, LockTimeout) VALUES (:ListenerGUID, "
             "%LockTimeout%) ON CONFLICT (ListenerGUID) DO UPDATE SET LockTimeout = "
             "EXCLUDED.LockTimeout";
    case dsFirebird:
      return "UPDATE OR INSERT INTO tbl_ListenerLock(ListenerGUID, LockTimeout) VALUES "
             "(:ListenerGUID, %LockTimeout%) MATCHING (ListenerGUID)";
    case dsOracle:
      return "MERGE INTO tbl_ListenerLock K USING (SELECT :ListenerGUID AS ListenerGUID FROM DUAL) "
             "S ON (K.ListenerGUID = S.ListenerGUID) WHEN MATCHED THEN UPDATE SET K.LockTimeout = "
             "%LockTimeout% WHEN NOT MATCHED THEN INSERT (ListenerGUID, LockTimeout) VALUES "
             "(S.ListenerGUID, %LockTimeout%)";
    case dsSQLServer:
      // HOLDLOCK keeps the key range locked until the transaction ends, so two sessions cannot
      // both find the row missing and insert it. SQL Server requires the closing semicolon after
      // MERGE.
      return "MERGE tbl_ListenerLock WITH (HOLDLOCK) AS K USING (SELECT :ListenerGUID AS "
             "ListenerGUID) AS S ON K.ListenerGUID = S.ListenerGUID WHEN MATCHED THEN UPDATE SET "
             "LockTimeout = %LockTimeout% WHEN NOT MATCHED THEN INSERT (ListenerGUID, LockTimeout) "
             "VALUES (S.ListenerGUID, %LockTimeout%);";
  }
  return "";
}

std::string AddDeduplicationId(TDBServer AServer) {
  // PostTime comes from the engine's clock, the same one that the expiry statements compare it
  // with, so processes whose own clocks differ still agree on the window.
  const std::string columns =
      " INTO tbl_Deduplication(ChannelGUID, DeduplicationId, PostTime) VALUES (:ChannelGUID, "
      ":DeduplicationId, " +
      Now(AServer) + ")";
  switch (AServer) {
    case dsSQLite:
      return "INSERT OR IGNORE" + columns;
    case dsMySQL:
      return "INSERT IGNORE" + columns;
    case dsPostgreSQL:
      // A failed statement would end PostgreSQL's transaction.
      return "INSERT" + columns + " ON CONFLICT DO NOTHING";
    case dsFirebird:
    case dsOracle:
    case dsSQLServer:
      // A duplicate key fails the statement alone; the post goes on.
      return "INSERT" + columns;
  }
  return "";
}

}  // namespace

std::string LockControlSql(TDBServer AServer, TLockControlStatement AStatement) {
  switch (AStatement) {
    case lcMarkExtended:
      return "UPDATE tbl_Event SET LockTime = " + Now(AServer) + cHeldRows;
    // Selects by GUID alone, unlike the statements built on cHeldRows, so the caller decides whose
    // extension rows go.
    case lcClearExtensions:
      return "DELETE FROM tbl_LockExtension WHERE EventGUID IN (%GUIDS%)";
    case lcAddExtensions:
      // LockTime is copied from the event, so this must run after lcMarkExtended. In the other
      // order the copy would differ from the event's new LockTime and the extension would not
      // apply to the lock.
      return "INSERT INTO tbl_LockExtension(EventGUID, LockBy, LockTime, ExpiresAt) SELECT GUID, "
             "LockBy, LockTime, " +
             NowPlus(AServer, "%Seconds%") + " FROM tbl_Event" + cHeldRows;
    case lcHeldAmong:
      return std::string("SELECT GUID FROM tbl_Event") + cHeldRows;
    case lcReleaseHeld:
      // An extension row left behind stops applying, since a NULL LockBy equals nothing.
      return std::string("UPDATE tbl_Event SET LockBy = NULL, LockTime = NULL, DelayInterval = 0") +
             cHeldRows;
    case lcSetListenerLockTimeout:
      return SetListenerLockTimeout(AServer);
    case lcExpireDeduplicationId:
      // The comparison is strict: with a window of 300, an id stored exactly 300 seconds ago still
      // counts as a duplicate.
      return "DELETE FROM tbl_Deduplication WHERE ChannelGUID = :ChannelGUID AND DeduplicationId = "
             ":DeduplicationId AND PostTime < " +
             NowPlus(AServer, "-%Window%");
    case lcAddDeduplicationId:
      return AddDeduplicationId(AServer);
    case lcPurgeDeduplicationIds:
      return "DELETE FROM tbl_Deduplication WHERE PostTime < " + NowPlus(AServer, "-%Window%");
    case lcPurgeLockExtensions:
      return "DELETE FROM tbl_LockExtension WHERE ExpiresAt < " + NowPlus(AServer, "-%Age%");
  }
  // Every named statement returns from the switch, so only a value outside the enumeration gets
  // here.
  RaiseError("Unknown lock control statement %d", TFormatArgs{static_cast<int>(AStatement)}, 0,
             llError);
}

}  // namespace qoro
