// The statement texts of every dialect: each number gives its dialect's text
// or the generic one, and a number outside the table is refused.
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "data/db_error.h"
#include "runtime/exceptions.h"
#include "service/account_isolation.h"
#include "service/dialects/firebird_manager.h"
#include "service/dialects/mssql_manager.h"
#include "service/dialects/mysql_manager.h"
#include "service/dialects/oracle_manager.h"
#include "service/dialects/sqlite_manager.h"
#include "service/event_store_schema.h"
#include "service/lock_control_sql.h"

namespace qoro {
namespace {

// Pins down the SQL that the service uses on each database engine. Literal tables hold one
// expected text per statement number, and ExpectTexts compares them with what a manager's GetSql
// returns. The SQLite texts are checked by fragment instead, then compiled, and some of them
// planned, on an in-memory database that OpenSQLiteEventStore builds from the schema. Further
// tests cover the database errors a manager lets pass, the splitting of the schema scripts, the
// upgrade's column definitions and the lock control texts. Only schema statements are executed
// here, so the tests prove wording and syntax, not effects on rows. They share nothing but
// constants and helpers and can run in any order.
struct TExpected {
  // The number handed to GetSql. Each entry carries its own, so the order of a table does not
  // matter, but a number written twice would leave another one unchecked.
  int Index;
  // Compared by content and in full, so a changed space counts as a difference. Entries that use
  // the QORO macros are still one literal, because the compiler joins neighbouring string
  // literals.
  const char* Text;
};

// Also the generic set that the other managers are measured against. An event is due once the
// server's time less its delay reaches SentTime: sent at 12:00:00 with a delay of 30, it is picked
// from 12:00:30 on. Text 10 locks the rows it selects, so text 11 needs no test of LockBy. Text 16
// keeps the first 19 characters of a 36-character GUID and adds '8', 3 hex digits, a dash and 12
// more: 19 + 1 + 3 + 1 + 12 = 36. Copies made in one statement share their SentTime, so that kept
// prefix preserves their order.
const TExpected cMySQLTexts[] = {
    {0, "INSERT IGNORE INTO tbl_Listener(GUID, Name) VALUES (:GUID, :Name)"},
    {1,
     "INSERT IGNORE INTO tbl_Subscription(GUID, ChannelGUID, ListenerGUID) VALUES (:GUID, (SELECT "
     "GUID FROM tbl_Channel WHERE Name = :ChannelName),(SELECT GUID FROM tbl_Listener WHERE Name = "
     ":ListenerName))"},
    {2,
     "DELETE FROM tbl_Subscription WHERE ChannelGUID = (SELECT GUID FROM tbl_Channel WHERE Name = "
     ":ChannelName) AND ListenerGUID = (SELECT GUID FROM tbl_Listener WHERE Name = :ListenerName)"},
    {3, "INSERT IGNORE INTO tbl_Channel(GUID, Name) VALUES (:GUID, :Name)"},
    {4, "UPDATE tbl_Event SET Processed = 1 WHERE GUID = :GUID"},
    {5,
     "UPDATE tbl_Event SET SentTime = UTC_TIMESTAMP(3), DelayInterval = :DelayInterval WHERE GUID "
     "= "
     ":GUID"},
    {6, "SELECT GUID FROM tbl_Channel WHERE Name = :Name"},
    {7,
     "INSERT INTO tbl_Event(GUID, ChannelGUID, ListenerGUID, SentTime, DelayInterval, Data) VALUES "
     "(:GUID, :ChannelGUID, :ListenerGUID, UTC_TIMESTAMP(3), :DelayInterval, :Data)"},
    {8,
     "SELECT GUID FROM tbl_Client WHERE AppName = :AppName AND AppId = :AppId AND ComputerName = "
     ":ComputerName"},
    {9,
     "INSERT IGNORE INTO tbl_Client(GUID, AppName, AppId, ComputerName) VALUES (:GUID, :AppName, "
     ":AppId, :ComputerName)"},
    {10,
     "SELECT GUID FROM tbl_Event WHERE LockBy IS NULL AND ListenerGUID = :ListenerGUID AND "
     "Processed = 0 AND DATE_ADD(UTC_TIMESTAMP(3), INTERVAL -1 * COALESCE(DelayInterval, 0) "
     "SECOND) "
     ">= SentTime ORDER BY SentTime, GUID LIMIT :EventCount FOR UPDATE"},
    {11,
     "UPDATE tbl_Event SET LockBy = :ClientGUID, LockTime = UTC_TIMESTAMP(3), DeliveryCount = "
     "DeliveryCount + 1 WHERE GUID IN (%GUIDS%)"},
    {12,
     "SELECT E.*, C.Name AS ChannelName FROM tbl_Event E LEFT JOIN tbl_Channel C ON E.ChannelGUID "
     "= C.GUID WHERE E.Processed = 0 AND ListenerGUID = :ListenerGUID AND E.LockBy = :ClientGUID "
     "ORDER BY E.SentTime, E.GUID LIMIT :EventCount"},
    {13, "SELECT GUID FROM tbl_Listener WHERE Name = :Name"},
    {14,
     "UPDATE tbl_Event SET LockBy = NULL, LockTime = NULL WHERE Processed = 0 AND LockBy IS NOT "
     "NULL AND " QORO_LOCK_HAS_ENDED(
         "DATE_ADD(UTC_TIMESTAMP(3), INTERVAL -1 * " QORO_LISTENER_LOCK_TIMEOUT(
             ":TimeOut") " SECOND) > tbl_Event.LockTime",
         "X.ExpiresAt < UTC_TIMESTAMP(3)") " LIMIT 20000"},
    {15,
     "DELETE FROM tbl_Event WHERE DATE_ADD(UTC_TIMESTAMP(3), INTERVAL -1 * :TimeOut SECOND) > "
     "SentTime AND Processed = 1 LIMIT 20000"},
    {16,
     "INSERT INTO tbl_Event(GUID, ChannelGUID, ListenerGUID, SentTime, DelayInterval, Processed, "
     "LockTime, LockBy, Data) SELECT CONCAT(LEFT(E.GUID, 19), '8', UPPER(SUBSTR(MD5(UUID()), 1, 3)), "
     "'-', UPPER(SUBSTR(MD5(UUID()), 1, 12))), E.ChannelGUID, S.ListenerGUID, UTC_TIMESTAMP(3), "
     "0, 0, NULL, NULL, E.Data FROM tbl_Event E INNER JOIN tbl_Subscription S ON E.ChannelGUID = "
     "S.ChannelGUID WHERE E.Processed = 0 AND E.ListenerGUID = :ListenerGUID AND E.LockBy = "
     ":ClientGUID AND E.GUID IN (%GUIDS%) ORDER BY E.SentTime, E.GUID"},
    {17,
     "UPDATE tbl_Event SET Processed = 1 WHERE Processed = 0 AND ListenerGUID = :ListenerGUID AND "
     "LockBy = :ClientGUID AND GUID IN (%GUIDS%)"},
};

// Text 10 takes no row locks here, so text 11 repeats "LockBy IS NULL": a row that another client
// took in between stays with that client, and text 12 then reads only what this client holds. The
// registrations are plain inserts, so a duplicate comes back as an error, which IgnoresError has
// to sort out. The time-out in texts 14 and 15 is a %TimeOut% placeholder replaced in the text,
// not a bound parameter as in the generic set. Text 16 joins 19 old characters to characters 20 to
// 36 of a new UUID.
const TExpected cFirebirdTexts[] = {
    {0, "INSERT INTO tbl_Listener(GUID, Name) VALUES (:GUID, :Name)"},
    {1,
     "INSERT INTO tbl_Subscription(GUID, ChannelGUID, ListenerGUID) VALUES (:GUID, (SELECT GUID "
     "FROM tbl_Channel WHERE Name = :ChannelName),(SELECT GUID FROM tbl_Listener WHERE Name = "
     ":ListenerName))"},
    {2,
     "DELETE FROM tbl_Subscription WHERE ChannelGUID = (SELECT GUID FROM tbl_Channel WHERE Name = "
     ":ChannelName) AND ListenerGUID = (SELECT GUID FROM tbl_Listener WHERE Name = :ListenerName)"},
    {3, "INSERT INTO tbl_Channel(GUID, Name) VALUES (:GUID, :Name)"},
    {4, "UPDATE tbl_Event SET Processed = 1 WHERE GUID = :GUID"},
    {5,
     "UPDATE tbl_Event SET SentTime = CURRENT_TIMESTAMP, DelayInterval = :DelayInterval WHERE GUID "
     "= :GUID"},
    {6, "SELECT GUID FROM tbl_Channel WHERE Name = :Name"},
    {7,
     "INSERT INTO tbl_Event(GUID, ChannelGUID, ListenerGUID, SentTime, DelayInterval, Data) VALUES "
     "(:GUID, :ChannelGUID, :ListenerGUID, CURRENT_TIMESTAMP, :DelayInterval, :Data)"},
    {8,
     "SELECT GUID FROM tbl_Client WHERE AppName = :AppName AND AppId = :AppId AND ComputerName = "
     ":ComputerName"},
    {9,
     "INSERT INTO tbl_Client(GUID, AppName, AppId, ComputerName) VALUES (:GUID, :AppName, :AppId, "
     ":ComputerName)"},
    {10,
     "SELECT FIRST :EventCount GUID FROM tbl_Event WHERE LockBy IS NULL AND ListenerGUID = "
     ":ListenerGUID AND Processed = 0 AND DATEADD(-1 * COALESCE(DelayInterval, 0) SECOND TO "
     "CURRENT_TIMESTAMP) >= SentTime ORDER BY SentTime, GUID"},
    {11,
     "UPDATE tbl_Event SET LockBy = :ClientGUID, LockTime = CURRENT_TIMESTAMP, DeliveryCount = "
     "DeliveryCount + 1 WHERE GUID IN (%GUIDS%) AND LockBy IS NULL"},
    {12,
     "SELECT FIRST :EventCount E.*, C.Name AS ChannelName FROM tbl_Event E LEFT JOIN tbl_Channel C "
     "ON E.ChannelGUID = C.GUID WHERE E.Processed = 0 AND ListenerGUID = :ListenerGUID AND "
     "E.LockBy = :ClientGUID ORDER BY E.SentTime, E.GUID"},
    {13, "SELECT GUID FROM tbl_Listener WHERE Name = :Name"},
    {14,
     "UPDATE tbl_Event SET LockBy = NULL, LockTime = NULL WHERE Processed = 0 AND LockBy IS NOT "
     "NULL AND " QORO_LOCK_HAS_ENDED(
         "DATEADD(-1 * " QORO_LISTENER_LOCK_TIMEOUT(
             "%TimeOut%") " SECOND TO CURRENT_TIMESTAMP) > tbl_Event.LockTime",
         "X.ExpiresAt < CURRENT_TIMESTAMP")},
    {15,
     "DELETE FROM tbl_Event WHERE Processed = 1 AND DATEADD(-1 * %TimeOut% SECOND TO "
     "CURRENT_TIMESTAMP) > SentTime ROWS 20000"},
    {16,
     "INSERT INTO tbl_Event(GUID, ChannelGUID, ListenerGUID, SentTime, DelayInterval, Processed, "
     "LockTime, LockBy, Data) SELECT SUBSTRING(E.GUID FROM 1 FOR 19) || "
     "SUBSTRING(UPPER(UUID_TO_CHAR(GEN_UUID())) FROM 20), E.ChannelGUID, S.ListenerGUID, "
     "CURRENT_TIMESTAMP, 0, 0, NULL, NULL, E.Data FROM tbl_Event E INNER JOIN tbl_Subscription S "
     "ON E.ChannelGUID = S.ChannelGUID WHERE E.Processed = 0 AND E.ListenerGUID = :ListenerGUID "
     "AND E.LockBy = :ClientGUID AND E.GUID IN (%GUIDS%) ORDER BY E.SentTime, E.GUID"},
    {17,
     "UPDATE tbl_Event SET Processed = 1 WHERE Processed = 0 AND ListenerGUID = :ListenerGUID AND "
     "LockBy = :ClientGUID AND GUID IN (%GUIDS%)"},
};

// Date arithmetic counts in days, so 30 seconds are written as 30 / 24 / 60 / 60. Rows are
// numbered in an inner query and cut off outside it, which applies the limit after the sort.
// MAX(GUID) makes each lookup return exactly one row, NULL when the name is unknown. Text 8 has a
// second branch for a null AppId because "=" does not match NULL with NULL. SYSDATE has whole
// seconds, so many events can share a SentTime and the GUID decides their order. Text 16 depends
// on the GenerateGUID function that the Oracle schema creates.
const TExpected cOracleTexts[] = {
    {0, "INSERT INTO tbl_Listener(GUID, Name) VALUES (:GUID, :Name)"},
    {1,
     "INSERT INTO tbl_Subscription(GUID, ChannelGUID, ListenerGUID) VALUES (:GUID, (SELECT "
     "MAX(GUID) FROM tbl_Channel WHERE Name = :ChannelName),(SELECT MAX(GUID) FROM tbl_Listener "
     "WHERE Name = :ListenerName))"},
    {2,
     "DELETE FROM tbl_Subscription WHERE ChannelGUID = (SELECT MAX(GUID) FROM tbl_Channel WHERE "
     "Name = :ChannelName) AND ListenerGUID = (SELECT MAX(GUID) FROM tbl_Listener WHERE Name = "
     ":ListenerName)"},
    {3, "INSERT INTO tbl_Channel(GUID, Name) VALUES (:GUID, :Name)"},
    {4, "UPDATE tbl_Event SET Processed = 1 WHERE GUID = :GUID"},
    {5,
     "UPDATE tbl_Event SET SentTime = SYSDATE, DelayInterval = :DelayInterval WHERE GUID = :GUID"},
    {6, "SELECT GUID FROM tbl_Channel WHERE Name = :Name"},
    {7,
     "INSERT INTO tbl_Event(GUID, ChannelGUID, ListenerGUID, SentTime, DelayInterval, Data) VALUES "
     "(:GUID, :ChannelGUID, :ListenerGUID, SYSDATE, :DelayInterval, :Data)"},
    {8,
     "SELECT GUID FROM tbl_Client WHERE AppName = :AppName AND ((AppId = :AppId) OR (:AppId IS "
     "NULL AND AppId IS NULL)) AND ComputerName = :ComputerName"},
    {9,
     "INSERT INTO tbl_Client(GUID, AppName, AppId, ComputerName) VALUES (:GUID, :AppName, :AppId, "
     ":ComputerName)"},
    {10,
     "SELECT GUID FROM (SELECT GUID, ROW_NUMBER() OVER (ORDER BY SentTime, GUID) AS RowNumber FROM "
     "tbl_Event WHERE LockBy IS NULL AND ListenerGUID = :ListenerGUID AND Processed = 0 AND "
     "(SYSDATE - COALESCE(DelayInterval, 0) / 24 / 60 / 60) >= SentTime) WHERE RowNumber <= "
     ":EventCount ORDER BY RowNumber"},
    {11,
     "UPDATE tbl_Event SET LockBy = :ClientGUID, LockTime = SYSDATE, DeliveryCount = DeliveryCount + "
     "1 WHERE GUID IN (%GUIDS%) AND LockBy IS NULL"},
    {12,
     "SELECT * FROM (SELECT E.GUID, E.CHANNELGUID, E.LISTENERGUID, E.SENTTIME, E.DELAYINTERVAL, "
     "E.PROCESSED, E.LOCKTIME, E.LOCKBY, E.DATA, E.DELIVERYCOUNT, C.Name AS ChannelName, ROW_NUMBER() OVER (ORDER "
     "BY E.SentTime, E.GUID) AS RowNumber FROM tbl_Event E LEFT JOIN tbl_Channel C ON "
     "E.ChannelGUID = "
     "C.GUID WHERE E.Processed = 0 AND ListenerGUID = :ListenerGUID AND E.LockBy = :ClientGUID) "
     "WHERE RowNumber <= :EventCount ORDER BY RowNumber"},
    {13, "SELECT GUID FROM tbl_Listener WHERE Name = :Name"},
    {14,
     "UPDATE tbl_Event SET LockBy = NULL, LockTime = NULL WHERE Processed = 0 AND LockBy IS NOT "
     "NULL AND " QORO_LOCK_HAS_ENDED("(SYSDATE - " QORO_LISTENER_LOCK_TIMEOUT(
                                         "%TimeOut%") " / 24 / 60 / 60) > tbl_Event.LockTime",
                                     "X.ExpiresAt < SYSDATE")},
    {15,
     "DELETE FROM tbl_Event WHERE Processed = 1 AND (SYSDATE - %TimeOut% / 24 / 60 / 60) > "
     "SentTime AND ROWNUM <= 20000"},
    {16,
     "INSERT INTO tbl_Event(GUID, ChannelGUID, ListenerGUID, SentTime, DelayInterval, Processed, "
     "LockTime, LockBy, Data) SELECT UPPER(GenerateGUID()), E.ChannelGUID, S.ListenerGUID, SYSDATE, "
     "0, 0, NULL, NULL, E.Data FROM tbl_Event E INNER JOIN tbl_Subscription S ON E.ChannelGUID = "
     "S.ChannelGUID WHERE E.Processed = 0 AND E.ListenerGUID = :ListenerGUID AND E.LockBy = "
     ":ClientGUID AND E.GUID IN (%GUIDS%) ORDER BY E.SentTime, E.GUID"},
    {17,
     "UPDATE tbl_Event SET Processed = 1 WHERE Processed = 0 AND ListenerGUID = :ListenerGUID AND "
     "LockBy = :ClientGUID AND GUID IN (%GUIDS%)"},
};

// Row limits are written as TOP, with the caps of the purge in "DELETE TOP (20000)". Text 11 tests
// LockBy again for the same reason as on Firebird: the select before it does not reserve the rows.
// The relay's copy builds its GUID from 19 old characters and the last 17 of NEWID(), again 36 in
// all. Times come from the database server in this set too, so clients whose clocks differ still
// compare against one clock.
const TExpected cMSSQLTexts[] = {
    {0, "INSERT INTO tbl_Listener(GUID, Name) VALUES (:GUID, :Name)"},
    {1,
     "INSERT INTO tbl_Subscription(GUID, ChannelGUID, ListenerGUID) VALUES (:GUID, (SELECT GUID "
     "FROM tbl_Channel WHERE Name = :ChannelName),(SELECT GUID FROM tbl_Listener WHERE Name = "
     ":ListenerName))"},
    {2,
     "DELETE FROM tbl_Subscription WHERE ChannelGUID = (SELECT GUID FROM tbl_Channel WHERE Name = "
     ":ChannelName) AND ListenerGUID = (SELECT GUID FROM tbl_Listener WHERE Name = :ListenerName)"},
    {3, "INSERT INTO tbl_Channel(GUID, Name) VALUES (:GUID, :Name)"},
    {4, "UPDATE tbl_Event SET Processed = 1 WHERE GUID = :GUID"},
    {5,
     "UPDATE tbl_Event SET SentTime = GetDate(), DelayInterval = :DelayInterval WHERE GUID = "
     ":GUID"},
    {6, "SELECT GUID FROM tbl_Channel WHERE Name = :Name"},
    {7,
     "INSERT INTO tbl_Event(GUID, ChannelGUID, ListenerGUID, SentTime, DelayInterval, Data) VALUES "
     "(:GUID, :ChannelGUID, :ListenerGUID, GetDate(), :DelayInterval, :Data)"},
    {8,
     "SELECT GUID FROM tbl_Client WHERE AppName = :AppName AND AppId = :AppId AND ComputerName = "
     ":ComputerName"},
    {9,
     "INSERT INTO tbl_Client(GUID, AppName, AppId, ComputerName) VALUES (:GUID, :AppName, :AppId, "
     ":ComputerName)"},
    {10,
     "SELECT TOP(:EventCount) GUID FROM tbl_Event WHERE (LockBy IS NULL) AND (ListenerGUID = "
     ":ListenerGUID) AND (Processed = 0) AND (DATEADD(ss, -COALESCE(DelayInterval, 0), GetDate()) "
     ">= SentTime) ORDER BY SentTime, GUID"},
    {11,
     "UPDATE tbl_Event SET LockBy = :ClientGUID, LockTime = GetDate(), DeliveryCount = DeliveryCount "
     "+ 1 WHERE GUID IN (%GUIDS%) AND LockBy IS NULL"},
    {12,
     "SELECT TOP(:EventCount) E.*, C.Name AS ChannelName FROM tbl_Event E LEFT JOIN tbl_Channel C "
     "ON E.ChannelGUID = C.GUID WHERE (E.Processed = 0) AND (ListenerGUID = :ListenerGUID) AND "
     "(E.LockBy = :ClientGUID) ORDER BY E.SentTime, E.GUID"},
    {13, "SELECT GUID FROM tbl_Listener WHERE Name = :Name"},
    {14,
     "UPDATE tbl_Event SET LockBy = NULL, LockTime = NULL WHERE (Processed = 0) AND (LockBy IS NOT "
     "NULL) AND " QORO_LOCK_HAS_ENDED("DATEADD(ss, -" QORO_LISTENER_LOCK_TIMEOUT(
                                          "%TimeOut%") ", GetDate()) > tbl_Event.LockTime",
                                      "X.ExpiresAt < GetDate()")},
    {15,
     "DELETE TOP (20000) FROM tbl_Event WHERE (Processed = 1) AND (DATEADD(ss, -%TimeOut%, GetDate()) > "
     "SentTime)"},
    {16,
     "INSERT INTO tbl_Event(GUID, ChannelGUID, ListenerGUID, SentTime, DelayInterval, Processed, "
     "LockTime, LockBy, Data) SELECT LEFT(E.GUID, 19) + RIGHT(CONVERT(VARCHAR(36), NEWID()), 17), "
     "E.ChannelGUID, S.ListenerGUID, GetDate(), 0, 0, NULL, NULL, E.Data FROM tbl_Event E INNER "
     "JOIN tbl_Subscription S ON E.ChannelGUID = S.ChannelGUID "
     "WHERE (E.Processed = 0) AND (E.ListenerGUID = :ListenerGUID) AND (E.LockBy = :ClientGUID) "
     "AND (E.GUID IN (%GUIDS%)) ORDER BY E.SentTime, E.GUID"},
    {17,
     "UPDATE tbl_Event SET Processed = 1 WHERE Processed = 0 AND ListenerGUID = :ListenerGUID AND "
     "LockBy = :ClientGUID AND GUID IN (%GUIDS%)"},
};

// The parameter is a reference to an array of exactly 18 entries, so a table with an entry too few
// or too many does not compile. The manager comes in as its base class and GetSql picks the
// dialect's text at run time. EXPECT_EQ lets the loop go on after a mismatch, so one run lists
// each statement that differs.
void ExpectTexts(TQoroManagerSql& manager, const TExpected (&expected)[18]) {
  for (const TExpected& e : expected) {
    EXPECT_EQ(manager.GetSql(e.Index), e.Text) << "statement " << e.Index;
  }
}

// MySQL keeps the generic texts but for the relay's copy, whose GUIDs are
// time-ordered, and its mark, which also locks: both work on rows that the
// relay holds "FOR UPDATE" but has not locked to the system client.
TEST(DialectTextTest, MySqlTextsAreTheGenericSetButTheRelaysCopyAndMark) {
  // The base class is checked against the whole table first. The loop below can then use the same
  // table for MySQL and skip just the two numbers whose texts are spelled out afterwards.
  TQoroManagerSql generic;
  ExpectTexts(generic, cMySQLTexts);
  TQoroManagerMySql mysql;
  for (const TExpected& e : cMySQLTexts) {
    if (e.Index != cSqlRelayEvent && e.Index != cSqlMarkMessages) {
      EXPECT_EQ(mysql.GetSql(e.Index), e.Text) << "statement " << e.Index;
    }
  }
  // Differs from the generic copy in one condition: "E.LockBy IS NULL" stands where the generic
  // text asks for the client's lock. :ClientGUID is therefore no parameter of this text. The copy
  // has to run before the mark, because it finds its source rows by Processed = 0 and an empty
  // LockBy, and the mark changes both.
  EXPECT_EQ(mysql.GetSql(cSqlRelayEvent),
            "INSERT INTO tbl_Event(GUID, ChannelGUID, ListenerGUID, SentTime, DelayInterval, "
            "Processed, LockTime, LockBy, Data) SELECT CONCAT(LEFT(E.GUID, 19), '8', "
            "UPPER(SUBSTR(MD5(UUID()), 1, 3)), '-', UPPER(SUBSTR(MD5(UUID()), 1, 12))), "
            "E.ChannelGUID, S.ListenerGUID, UTC_TIMESTAMP(3), 0, 0, NULL, NULL, E.Data FROM "
            "tbl_Event E INNER JOIN tbl_Subscription S ON E.ChannelGUID = S.ChannelGUID WHERE "
            "E.Processed = 0 AND E.ListenerGUID = :ListenerGUID AND E.LockBy IS NULL AND "
            "E.GUID IN (%GUIDS%) ORDER BY E.SentTime, E.GUID");
  // Sets the lock owner, the lock time and Processed in one update, since no earlier statement has
  // written an owner to these rows. The generic mark instead requires LockBy to be the client
  // already, and would match none of them.
  EXPECT_EQ(mysql.GetSql(cSqlMarkMessages),
            "UPDATE tbl_Event SET LockBy = :ClientGUID, LockTime = UTC_TIMESTAMP(3), Processed = 1 "
            "WHERE Processed = 0 AND ListenerGUID = :ListenerGUID AND LockBy IS NULL AND GUID IN "
            "(%GUIDS%)");
}

TEST(DialectTextTest, FirebirdTexts) {
  TQoroManagerFirebird manager;
  ExpectTexts(manager, cFirebirdTexts);
}

TEST(DialectTextTest, OracleTexts) {
  TQoroManagerOracle manager;
  ExpectTexts(manager, cOracleTexts);
}

TEST(DialectTextTest, MSSQLTexts) {
  TQoroManagerMSSQL manager;
  ExpectTexts(manager, cMSSQLTexts);
}

// Works in both directions: a listed number must give the generic text, and an unlisted one must
// differ from it. Number 8 is missing from Oracle's list because of its null test, so it would
// fail there if the override were dropped. Whoever adds or removes an override has to change the
// list as well.
TEST(DialectTextTest, InheritedNumbersGiveTheGenericText) {
  struct TCase {
    // Owned through the base class, so managers of different dialects fit into one vector and each
    // is destroyed with its case.
    std::unique_ptr<TQoroManagerSql> Manager;
    std::vector<int> Generic;
  };
  std::vector<TCase> cases;
  cases.push_back({std::make_unique<TQoroManagerFirebird>(), {2, 4, 6, 8, 13, 17}});
  cases.push_back({std::make_unique<TQoroManagerOracle>(), {4, 6, 13, 17}});
  cases.push_back({std::make_unique<TQoroManagerMSSQL>(), {2, 4, 6, 8, 13, 17}});
  cases.push_back({std::make_unique<TQoroManagerSQLite>(), {2, 6, 8, 13}});
  TQoroManagerSql generic;
  for (TCase& c : cases) {
    for (int i = 0; i < cSqlStatementCount; ++i) {
      const bool inherited = std::find(c.Generic.begin(), c.Generic.end(), i) != c.Generic.end();
      // typeid applied to a reference to a polymorphic object names the derived class, so a
      // failure message tells which dialect was wrong and not merely the base class.
      auto& manager = *c.Manager;
      EXPECT_EQ(manager.GetSql(i) == generic.GetSql(i), inherited)
          << typeid(manager).name() << " statement " << i;
    }
  }
}

// The managers include the generic one, so the refusal is checked in the base class as well as
// through each derived class.
TEST(DialectTextTest, UnknownIndexIsRefusedByEveryDialect) {
  std::vector<std::unique_ptr<TQoroManagerSql>> managers;
  managers.push_back(std::make_unique<TQoroManagerSql>());
  managers.push_back(std::make_unique<TQoroManagerMySql>());
  managers.push_back(std::make_unique<TQoroManagerFirebird>());
  managers.push_back(std::make_unique<TQoroManagerOracle>());
  managers.push_back(std::make_unique<TQoroManagerMSSQL>());
  managers.push_back(std::make_unique<TQoroManagerSQLite>());
  for (auto& manager : managers) {
    // One number just below the range, the first one past 0 to 17, and one far outside.
    for (int index : {-1, 18, 1000}) {
      try {
        manager->GetSql(index);
        // Reached only when GetSql returned instead of throwing. A plain try block is used rather
        // than EXPECT_THROW because the fields of the exception are compared too.
        ADD_FAILURE() << "statement " << index << " accepted";
      } catch (const ETNLException& e) {
        EXPECT_EQ(e.Message, "Unknown SqlIndex!");
        // The refusal is not a database error, so it carries the code 0, and its message is
        // compared word for word.
        EXPECT_EQ(e.ErrorCode, 0);
        EXPECT_EQ(e.LogLevel, llError);
      }
    }
  }
}

// The SQLite texts keep the MySQL meaning in SQLite's syntax: no MySQL-only
// function survives, duplicates are ignored, the lock only takes unlocked
// rows and the clean-ups are capped.
TEST(DialectTextTest, SQLiteTextsUseSQLiteSyntax) {
  TQoroManagerSQLite manager;
  for (int i = 0; i < cSqlStatementCount; ++i) {
    const std::string text = manager.GetSql(i);
    EXPECT_EQ(text.find("UTC_TIMESTAMP"), std::string::npos) << i;
    EXPECT_EQ(text.find("DATE_ADD"), std::string::npos) << i;
    EXPECT_EQ(text.find("INSERT IGNORE"), std::string::npos) << i;
    EXPECT_EQ(text.find("FOR UPDATE"), std::string::npos) << i;
    // "UUID" does not occur inside "GUID", so the column names and the %GUIDS% placeholder cannot
    // set this check off.
    EXPECT_EQ(text.find("UUID"), std::string::npos) << i;
  }
  for (int i :
       {cSqlRegisterListener, cSqlAddSubscription, cSqlRegisterChannel, cSqlRegisterClient}) {
    // rfind with start position 0 can match only at the very beginning, so this tests the prefix.
    // With OR IGNORE, registering a name that exists already is skipped by SQLite without an
    // error.
    EXPECT_EQ(manager.GetSql(i).rfind("INSERT OR IGNORE INTO ", 0), 0u) << i;
  }
  // The lock takes only unlocked rows, as many as the batch has room for
  // beside what the client holds.
  EXPECT_NE(manager.GetSql(cSqlLockEvents)
                .find(" LIMIT max(0, :EventCount - (SELECT count(*) FROM tbl_Event WHERE "
                      "Processed = 0 AND ListenerGUID = :ListenerGUID AND LockBy = :ClientGUID))) "
                      "AND LockBy IS NULL"),
            std::string::npos);
  // As on MySQL, the mark takes rows that have no lock owner yet, unlike the generic text.
  EXPECT_NE(manager.GetSql(cSqlMarkMessages).find("LockBy IS NULL"), std::string::npos);
  for (int i : {cSqlReleaseLockedEvents, cSqlRemoveOldEvents}) {
    const std::string text = manager.GetSql(i);
    // SQLite accepts LIMIT directly on UPDATE or DELETE only when built with a special option.
    // Choosing the rowids in a subquery caps the statement on an ordinary build too.
    EXPECT_NE(text.find("WHERE rowid IN (SELECT rowid FROM tbl_Event WHERE"), std::string::npos);
    EXPECT_NE(text.find("LIMIT 20000)"), std::string::npos);
    // The time-out is bound as a parameter here, as in the generic texts, whereas Firebird, Oracle
    // and SQL Server have it put into the text.
    EXPECT_NE(text.find(":TimeOut"), std::string::npos);
  }
  // SQLite has no built-in UUID() function, so the new part of a copied event's GUID comes from
  // random bytes.
  EXPECT_NE(manager.GetSql(cSqlRelayEvent).find("randomblob"), std::string::npos);
}

using TSQLiteHandle = std::unique_ptr<sqlite3, decltype(&sqlite3_close)>;

// An in-memory database holding the SQLite schema and the relay's
// temporary table, as a connection of the service has them.
void OpenSQLiteEventStore(TSQLiteHandle& AHandle) {
  sqlite3* db = nullptr;
  // An ASSERT inside a helper leaves only the helper, not the test that called it. Callers
  // therefore wrap the call in ASSERT_NO_FATAL_FAILURE, or they would go on with an incomplete
  // database.
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  // The guard takes the connection before any schema statement runs, so a failed ASSERT further
  // down still closes it. An in-memory database lives exactly as long as its connection, which
  // gives each test an empty store of its own.
  AHandle.reset(db);
  for (const std::string& ddl : EventStoreSchemaStatements("sqlite")) {
    char* error = nullptr;
    // The part after << is evaluated only on failure. SQLite may leave the message pointer null,
    // and a null char pointer must not reach the stream as text, hence the fallback to an empty
    // string.
    ASSERT_EQ(sqlite3_exec(db, ddl.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << ddl << ": " << (error ? error : "");
  }
  // A temporary table is visible only to the connection that created it, so it has to be created
  // on this same handle. Preparing a statement looks up its table names, and one that mentions
  // this table would not compile without it.
  ASSERT_EQ(sqlite3_exec(db, TQoroManagerSQLite::LockedRowsTableDDL(), nullptr, nullptr, nullptr),
            SQLITE_OK);
}

// Every SQLite statement compiles against the SQLite schema (names of
// tables and columns included), with the placeholders filled as the queue
// manager fills them.
TEST(DialectTextTest, SQLiteStatementsCompileAgainstTheSchema) {
  TSQLiteHandle guard(nullptr, &sqlite3_close);
  ASSERT_NO_FATAL_FAILURE(OpenSQLiteEventStore(guard));
  sqlite3* db = guard.get();
  TQoroManagerSQLite manager;
  for (int i = 0; i < cSqlStatementCount; ++i) {
    std::string text = manager.GetSql(i);
    // The placeholder is not SQL and would be a syntax error inside IN (...), so two sample values
    // take the place of its 7 characters. Named parameters such as :GUID can stay, because
    // compiling does not need their values.
    if (auto at = text.find("%GUIDS%"); at != std::string::npos)
      text.replace(at, 7, "'A','B'");
    sqlite3_stmt* statement = nullptr;
    // The length -1 makes SQLite read up to the terminating zero. After a failure the statement
    // stays null and finalizing null does nothing, so the loop can carry on with the next number.
    EXPECT_EQ(sqlite3_prepare_v2(db, text.c_str(), -1, &statement, nullptr), SQLITE_OK)
        << i << ": " << sqlite3_errmsg(db);
    // sqlite3_close refuses to close a connection that still has open statements, so each one is
    // finalized before the guard runs.
    sqlite3_finalize(statement);
  }
}

// The statements of account isolation are plain SQL that compiles against
// the SQLite schema as it does on the other engines.
TEST(DialectTextTest, AccountIsolationStatementsCompileAgainstTheSchema) {
  TSQLiteHandle guard(nullptr, &sqlite3_close);
  ASSERT_NO_FATAL_FAILURE(OpenSQLiteEventStore(guard));
  sqlite3* db = guard.get();
  // The event lookup is built for one GUID and for a full batch. The full batch matters because
  // SQLite limits how many parameters a statement may have and reports an excess when it compiles
  // the text.
  for (const std::string& text :
       {OwnerOfObjectSql("tbl_Channel"), OwnerOfObjectSql("tbl_Listener"),
        InsertObjectSql("tbl_Channel"), InsertObjectSql("tbl_Listener"), InsertOwnerSql(),
        DeleteOwnerSql(), OwnersOfEventsSql(1), OwnersOfEventsSql(cOwnerLookupBatch)}) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, text.c_str(), -1, &statement, nullptr), SQLITE_OK)
        << text << ": " << sqlite3_errmsg(db);
    sqlite3_finalize(statement);
  }
  // The parameter names count from 0, so three events give :G0 to :G2. Code that binds the values
  // has to number them the same way.
  EXPECT_NE(OwnersOfEventsSql(3).find("IN (:G0, :G1, :G2)"), std::string::npos);
}

// The statements that run all the time, and the lock time-out, find their
// rows through the index of pending rows: a scan of tbl_Event would read
// every processed row that waits for the purge (an hour of them).
TEST(DialectTextTest, SQLiteStatementsOnPendingRowsUseTheirIndex) {
  TSQLiteHandle guard(nullptr, &sqlite3_close);
  ASSERT_NO_FATAL_FAILURE(OpenSQLiteEventStore(guard));
  sqlite3* db = guard.get();
  TQoroManagerSQLite manager;
  // The relay's copy and mark find their rows by row number instead.
  const struct {
    int Index;
    // True when the plan has to name IX_Event_Pending, false when it must not. The second case
    // fails as well if one of the relay's two statements starts to use that index.
    bool ByPendingIndex;
  } cases[] = {{cSqlGetEventsForLock, true},    {cSqlLockEvents, true},  {cSqlReadEvents, true},
               {cSqlReleaseLockedEvents, true}, {cSqlRelayEvent, false}, {cSqlMarkMessages, false}};
  for (const auto& [i, by_pending_index] : cases) {
    // The prefix makes SQLite return its plan as rows instead of running the statement, so the
    // updates change nothing. %GUIDS% is not replaced here: a text among these six that contained
    // it would fail to compile. The tables are empty and hold no statistics, so the plan follows
    // from the schema and the wording alone.
    const std::string text = "EXPLAIN QUERY PLAN " + manager.GetSql(i);
    sqlite3_stmt* statement = nullptr;
    // Fatal, unlike in the compile tests, because the loop below needs a valid statement to step
    // through.
    ASSERT_EQ(sqlite3_prepare_v2(db, text.c_str(), -1, &statement, nullptr), SQLITE_OK)
        << i << ": " << sqlite3_errmsg(db);
    std::string plan;
    // Column 3 of a query plan row is its readable description. The rows are joined into one text,
    // so the searches below cover the nested steps too.
    while (sqlite3_step(statement) == SQLITE_ROW)
      plan += std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 3))) + "\n";
    sqlite3_finalize(statement);
    EXPECT_EQ(plan.find("SCAN tbl_Event"), std::string::npos) << i << ":\n" << plan;
    // A plan names a table by its alias where it has one, so statements that call tbl_Event "E"
    // need this second search. A walk through an entire index also begins with SCAN and is refused
    // just the same.
    EXPECT_EQ(plan.find("SCAN E"), std::string::npos) << i << ":\n" << plan;
    EXPECT_EQ(plan.find("IX_Event_Pending") != std::string::npos, by_pending_index) << i << ":\n"
                                                                                    << plan;
  }
}

// What each dialect lets pass when one of its statements fails: only a
// duplicate key, and only in a registration, whose row exists already. A
// deadlock or an update conflict is no duplicate (its statement runs again),
// nor is any other integrity violation that shares the duplicate's SQLSTATE
// or primary code; and a statement that changes events lets nothing pass.
TEST(DialectErrorTest, OnlyARegistrationLetsItsDuplicateKeyPass) {
  struct TCase {
    std::unique_ptr<TQoroManagerSql> Manager;
    EDatabaseError Error;
    // The answer expected for the four registrations only. For the other statement numbers the
    // test expects false whatever this field says.
    bool IgnoredByRegistration;
  };
  std::vector<TCase> cases;
  // Takes the manager and the error by value and moves them on, since a unique_ptr cannot be
  // copied into the vector.
  auto add = [&cases](std::unique_ptr<TQoroManagerSql> m, EDatabaseError e, bool ignored) {
    cases.push_back({std::move(m), std::move(e), ignored});
  };
  // MySQL registers with INSERT IGNORE, so its duplicates do not come back as errors in the first
  // place, and one that does is not let pass.
  add(std::make_unique<TQoroManagerMySql>(), EDatabaseError("dup", 1062, dbMySQL), false);
  add(std::make_unique<TQoroManagerMySql>(), EDatabaseError("deadlock", 1213, dbMySQL), false);
  // Firebird, by contrast, registers with a plain INSERT, so this duplicate is the ordinary sign
  // that the row is there already.
  add(std::make_unique<TQoroManagerFirebird>(), EDatabaseError("dup", -803, dbFirebird), true);
  add(std::make_unique<TQoroManagerFirebird>(), EDatabaseError("conflict", -913, dbFirebird),
      false);
  add(std::make_unique<TQoroManagerFirebird>(), EDatabaseError("lock", -901, dbFirebird), false);
  add(std::make_unique<TQoroManagerOracle>(), EDatabaseError("ORA-00001", 1, dbODBC), true);
  add(std::make_unique<TQoroManagerOracle>(), EDatabaseError("ORA-00060", 60, dbODBC), false);
  add(std::make_unique<TQoroManagerOracle>(), EDatabaseError("ORA-08177", 8177, dbODBC), false);
  // Has the SQLSTATE "23000" but is no duplicate, so the decision on Oracle has to rest on the
  // native code.
  add(std::make_unique<TQoroManagerOracle>(), EDatabaseError("ORA-01400", 1400, dbODBC, "23000"),
      false);
  // Both duplicate codes share "23000" with the null and foreign key violations below. Going by
  // SQLSTATE would let those pass too, and a registration that stored no row would look
  // successful.
  add(std::make_unique<TQoroManagerMSSQL>(), EDatabaseError("2627", 2627, dbODBC, "23000"), true);
  add(std::make_unique<TQoroManagerMSSQL>(), EDatabaseError("2601", 2601, dbODBC, "23000"), true);
  add(std::make_unique<TQoroManagerMSSQL>(), EDatabaseError("null", 515, dbODBC, "23000"), false);
  add(std::make_unique<TQoroManagerMSSQL>(), EDatabaseError("fk", 547, dbODBC, "23000"), false);
  // The constant is too large for a signed 32-bit number, and the cast turns it into -2147217873,
  // the form in which such a code fits the error field. It is not accepted as a duplicate.
  add(std::make_unique<TQoroManagerMSSQL>(),
      EDatabaseError("oledb", static_cast<std::int32_t>(0x80040E2Fu), dbODBC), false);
  add(std::make_unique<TQoroManagerMSSQL>(), EDatabaseError("victim", 1205, dbODBC, "40001"),
      false);
  // The primary code is the low byte of SQLite's extended code: 2067, 1555 and 1299 all leave 19.
  // Only the full number separates the two kinds of duplicate from the NOT NULL violation below.
  add(std::make_unique<TQoroManagerSQLite>(), EDatabaseError("unique", 2067, dbSQLite), true);
  add(std::make_unique<TQoroManagerSQLite>(), EDatabaseError("primary key", 1555, dbSQLite), true);
  add(std::make_unique<TQoroManagerSQLite>(), EDatabaseError("not null", 1299, dbSQLite), false);
  add(std::make_unique<TQoroManagerSQLite>(), EDatabaseError("busy", 5, dbSQLite), false);
  // The statements that may meet an existing row. A new registration has to be added here, or the
  // loop over the remaining numbers will demand that its duplicates fail.
  const int registrations[] = {cSqlRegisterListener, cSqlAddSubscription, cSqlRegisterChannel,
                               cSqlRegisterClient};
  for (TCase& c : cases) {
    const TQoroManagerSql& manager = *c.Manager;
    const std::string what = std::string(typeid(manager).name()) + " " + c.Error.Message;
    for (int index : registrations)
      EXPECT_EQ(c.Manager->IgnoresError(index, c.Error), c.IgnoredByRegistration) << what;
    for (int index = 0; index < cSqlStatementCount; ++index) {
      if (std::find(std::begin(registrations), std::end(registrations), index) ==
          std::end(registrations)) {
        // Holds for the duplicate key errors as well: outside a registration, a duplicate means
        // that an event was not written.
        EXPECT_FALSE(c.Manager->IgnoresError(index, c.Error)) << what << " statement " << index;
      }
    }
    // Whatever reaches InternalExceptionHandle is raised.
    try {
      // The handler gets the same errors, even those a registration may ignore, and must throw for
      // each. The filtering is thus left to IgnoresError, which has to be asked first.
      c.Manager->InternalExceptionHandle(c.Error);
      ADD_FAILURE() << what << ": let pass";
    } catch (const ETNLException& e) {
      // The new exception puts the class name before the database's own text, so "dup" becomes
      // "EDatabaseError - dup".
      EXPECT_EQ(e.Message, "EDatabaseError - " + c.Error.Message);
    }
  }
}

// The upgrade of an older store adds each later column of tbl_Event as the
// schema file defines it: same name, same definition, nothing left out.
TEST(DialectTextTest, UpgradeAddsTheLaterEventColumnsAsTheSchemaDefinesThem) {
  for (const char* dialect : {"mysql", "firebird", "oracle", "mssql", "sqlite", "postgresql"}) {
    // The first statement for a table is its CREATE TABLE, which the schema test below verifies.
    // It is copied into a string because the returned vector is gone at the end of the line.
    const std::string table = SchemaStatementsOfTable(dialect, "tbl_Event").front();
    const std::vector<TAddedEventColumn> added = AddedEventColumns(dialect);
    // A later column added to the upgrade list has to raise this number. A list that came back
    // empty would otherwise skip the loop and pass unnoticed.
    ASSERT_EQ(added.size(), 2u) << dialect;
    for (const TAddedEventColumn& column : added) {
      // The schema's line for the column, without its trailing comma.
      const std::size_t at = table.find("\n  " + column.Name + " ");
      // The search text is a line break, two spaces, the name and a space, so it finds only a line
      // that begins with exactly this column. The schema files have to keep that indentation.
      ASSERT_NE(at, std::string::npos) << dialect << ": " << column.Name;
      // The match begins at the line break, so the name starts 3 characters later. With the match
      // at 100 and the next line break at 130, this takes 27 characters from 103, up to and
      // including 129.
      std::string definition = table.substr(at + 3, table.find('\n', at + 1) - at - 3);
      // The last column of a table has no comma after it, so it is removed only where there is
      // one.
      if (!definition.empty() && definition.back() == ',')
        definition.pop_back();
      EXPECT_NE(column.AlterStatement.find(definition), std::string::npos)
          << dialect << ": " << column.AlterStatement << " / " << definition;
      EXPECT_EQ(column.AlterStatement.rfind("ALTER TABLE tbl_Event ADD ", 0), 0u) << dialect;
    }
  }
  // An unknown dialect gives an empty list here, while asking for its schema statements throws.
  EXPECT_TRUE(AddedEventColumns("nothing").empty());
}

TEST(DialectTextTest, SchemaOfEveryDialectSplitsIntoStatements) {
  for (const char* dialect : {"mysql", "firebird", "oracle", "mssql", "sqlite", "postgresql"}) {
    const std::vector<std::string> statements = EventStoreSchemaStatements(dialect);
    ASSERT_GE(statements.size(), 5u) << dialect;
    int tables = 0;
    for (const std::string& s : statements) {
      // Script comments must be gone from the statements, since a semicolon within one could
      // otherwise cut a statement in two.
      EXPECT_EQ(s.find("--"), std::string::npos) << dialect;
      if (s.rfind("CREATE TABLE", 0) == 0)
        ++tables;
      // Statements that contain a function are exempt, because a procedural body may rightly end
      // in a semicolon of its own.
      if (s.find("FUNCTION") == std::string::npos) {
        EXPECT_NE(s.back(), ';') << dialect << ": " << s;  // the terminator is the script's
      }
    }
    // The exact count catches a table missing from one dialect's script. A new table has to be
    // added to all six scripts and to this number.
    EXPECT_EQ(tables, 10) << dialect;
    // The owner table, which an older store gets on its own at start-up.
    const std::vector<std::string> owner = SchemaStatementsOfTable(dialect, "tbl_Owner");
    ASSERT_EQ(owner.size(), 1u) << dialect;
    EXPECT_NE(owner[0].find("ObjectGUID"), std::string::npos) << dialect;
    // "tbl_Own" is the beginning of "tbl_Owner", so an empty result shows that the lookup compares
    // whole names.
    EXPECT_EQ(SchemaStatementsOfTable(dialect, "tbl_Own").size(), 0u) << dialect;
    // A table's indexes come with it, another table's never.
    for (const std::string& s : SchemaStatementsOfTable(dialect, "tbl_Event")) {
      EXPECT_NE(s.find("tbl_Event"), std::string::npos) << dialect;
      EXPECT_EQ(s.find("tbl_Channel"), std::string::npos) << dialect;
    }
    // The table has to come before its indexes, because callers that run the statements in order
    // would otherwise index a table that does not exist yet.
    EXPECT_EQ(SchemaStatementsOfTable(dialect, "tbl_Event").front().rfind("CREATE TABLE", 0), 0u)
        << dialect;
  }
  const std::vector<std::string> oracle = EventStoreSchemaStatements("oracle");
  // The function is expected as the last statement. It shows that the splitter does not end a
  // statement at the semicolons inside the body.
  const std::string& function = oracle.back();
  EXPECT_EQ(function.rfind("CREATE OR REPLACE FUNCTION GenerateGUID", 0), 0u);
  EXPECT_NE(function.find("END;"), std::string::npos);  // the body keeps its semicolons
  EXPECT_THROW(EventStoreSchemaStatements("db2"), ETNLException);
}

}  // namespace
}  // namespace qoro

namespace qoro {
namespace {

// The statements of lock control and deduplication on the engines that
// cannot run here: the texts that differ by engine (clock, upsert, insert
// of an id that may be a duplicate), as those engines read them.
TEST(LockControlTextTest, OracleAndSQLServerTexts) {
  // Oracle adds seconds as a fraction of a day: 43200 / 86400 is half a day, and a negative window
  // moves the limit into the past. On SQL Server, HOLDLOCK keeps two sessions from both finding no
  // row and both inserting, and the MERGE keeps its closing semicolon because that engine requires
  // one there, while the other texts have none.
  const struct {
    TDBServer Server;
    TLockControlStatement Statement;
    const char* Text;
  } expected[] = {
      {dsOracle, lcAddExtensions,
       "INSERT INTO tbl_LockExtension(EventGUID, LockBy, LockTime, ExpiresAt) SELECT GUID, "
       "LockBy, LockTime, (SYSDATE + (%Seconds%) / 86400) FROM tbl_Event WHERE Processed = 0 AND "
       "LockBy = :ClientGUID AND GUID IN (%GUIDS%)"},
      {dsOracle, lcSetListenerLockTimeout,
       "MERGE INTO tbl_ListenerLock K USING (SELECT :ListenerGUID AS ListenerGUID FROM DUAL) S ON "
       "(K.ListenerGUID = S.ListenerGUID) WHEN MATCHED THEN UPDATE SET K.LockTimeout = "
       "%LockTimeout% WHEN NOT MATCHED THEN INSERT (ListenerGUID, LockTimeout) VALUES "
       "(S.ListenerGUID, %LockTimeout%)"},
      {dsOracle, lcAddDeduplicationId,
       "INSERT INTO tbl_Deduplication(ChannelGUID, DeduplicationId, PostTime) VALUES "
       "(:ChannelGUID, :DeduplicationId, SYSDATE)"},
      {dsOracle, lcExpireDeduplicationId,
       "DELETE FROM tbl_Deduplication WHERE ChannelGUID = :ChannelGUID AND DeduplicationId = "
       ":DeduplicationId AND PostTime < (SYSDATE + (-%Window%) / 86400)"},
      {dsSQLServer, lcMarkExtended,
       "UPDATE tbl_Event SET LockTime = GetDate() WHERE Processed = 0 AND LockBy = :ClientGUID "
       "AND GUID IN (%GUIDS%)"},
      {dsSQLServer, lcSetListenerLockTimeout,
       "MERGE tbl_ListenerLock WITH (HOLDLOCK) AS K USING (SELECT :ListenerGUID AS ListenerGUID) "
       "AS S ON K.ListenerGUID = S.ListenerGUID WHEN MATCHED THEN UPDATE SET LockTimeout = "
       "%LockTimeout% WHEN NOT MATCHED THEN INSERT (ListenerGUID, LockTimeout) VALUES "
       "(S.ListenerGUID, %LockTimeout%);"},
      {dsSQLServer, lcPurgeDeduplicationIds,
       "DELETE FROM tbl_Deduplication WHERE PostTime < DATEADD(ss, -%Window%, GetDate())"},
      {dsSQLServer, lcPurgeLockExtensions,
       "DELETE FROM tbl_LockExtension WHERE ExpiresAt < DATEADD(ss, -%Age%, GetDate())"},
  };
  // The server and the statement are printed as numbers in a failure message, which together
  // identify the entry.
  for (const auto& e : expected)
    EXPECT_EQ(LockControlSql(e.Server, e.Statement), e.Text) << e.Server << " " << e.Statement;
}

// Every engine has every statement, and its only "%Name%" placeholders are
// the whole numbers and the GUID list that the queue manager fills in.
TEST(LockControlTextTest, EveryEngineHasEveryStatementWithKnownPlaceholders) {
  for (const TDBServer server :
       {dsSQLite, dsMySQL, dsFirebird, dsSQLServer, dsOracle, dsPostgreSQL}) {
    // Walks the enumeration by value, so lcMarkExtended has to stay its first statement and
    // lcPurgeLockExtensions its last, with no gaps between them. A statement added outside these
    // two would not be tested.
    for (int i = lcMarkExtended; i <= lcPurgeLockExtensions; ++i) {
      std::string text = LockControlSql(server, static_cast<TLockControlStatement>(i));
      ASSERT_FALSE(text.empty()) << server << " " << i;
      for (const char* name : {"%GUIDS%", "%Seconds%", "%LockTimeout%", "%Window%", "%Age%"}) {
        // Searches again after each replacement because a placeholder can occur twice, as
        // %LockTimeout% does in the MERGE texts. The loop ends because the "1" put in contains no
        // placeholder.
        for (auto at = text.find(name); at != std::string::npos; at = text.find(name))
          text.replace(at, std::strlen(name), "1");
      }
      // strftime's own formats are SQLite's.
      for (const char* format : {"%Y", "%m", "%d", "%H", "%M", "%f"}) {
        for (auto at = text.find(format); at != std::string::npos; at = text.find(format))
          text.replace(at, 2, "");
      }
      // Any percent sign still left belongs to a placeholder that is not in the list above, and it
      // would reach the engine unreplaced.
      EXPECT_EQ(text.find('%'), std::string::npos) << server << " " << i << ": " << text;
    }
  }
  // The cast forces a value outside the enumeration, which must be refused with an exception
  // rather than answered with an empty text.
  EXPECT_THROW(LockControlSql(dsSQLite, static_cast<TLockControlStatement>(99)), ETNLException);
}

}  // namespace
}  // namespace qoro
