// The numbers of the event store's eighteen statements.
//
// The queue manager asks for a statement's text by number
// (TQoroManagerSql::GetSql). The generic texts (the MySQL dialect,
// generic_sql.cpp) give one for each number; every other dialect is a table
// of its own texts (TSqlStatementTable), which GetSql looks in first.
//
// What every dialect's texts must also provide:
// - order: statements 10 and 12 (and the copy's ORDER BY in 16) order by
//   "SentTime, GUID" (SQLite: "SentTime, rowid"), so that events of one
//   post, and posts in a row, come back in posting order; times keep
//   milliseconds where the engine has them, and a copy made by statement 16
//   keeps the first 18 characters of its posted row's GUID (time and counter
//   of NewTimeOrderedGUID) with random characters after them;
// - a post without delay (TQoroManagerSql::InsertRelayedEvents) runs, in the
//   post's transaction, the generic "SELECT ListenerGUID FROM
//   tbl_Subscription WHERE ChannelGUID = :ChannelGUID", statement 7 for each
//   posted row and each copy (a copy is a row of its listener without
//   delay), then statement 11 (":ClientGUID", "%GUIDS%") and statement 17
//   (":ListenerGUID", ":ClientGUID", "%GUIDS%") on the posted rows' GUIDs,
//   at most cEventCount of them per list. A dialect may override it with
//   fewer statements that leave the same rows (SQLite and MySQL do).
#pragma once

#include <array>

namespace qoro {

inline constexpr int cSqlRegisterListener = 0;
inline constexpr int cSqlAddSubscription = 1;
inline constexpr int cSqlRemoveSubscription = 2;
inline constexpr int cSqlRegisterChannel = 3;
inline constexpr int cSqlProcessEvents = 4;
inline constexpr int cSqlDelayEvent = 5;
inline constexpr int cSqlGetChannelByName = 6;
inline constexpr int cSqlPostEvent = 7;
inline constexpr int cSqlGetClientGUID = 8;
inline constexpr int cSqlRegisterClient = 9;
inline constexpr int cSqlGetEventsForLock = 10;
inline constexpr int cSqlLockEvents = 11;
inline constexpr int cSqlReadEvents = 12;
inline constexpr int cSqlGetListenerGUID = 13;
inline constexpr int cSqlReleaseLockedEvents = 14;
inline constexpr int cSqlRemoveOldEvents = 15;
inline constexpr int cSqlRelayEvent = 16;
inline constexpr int cSqlMarkMessages = 17;

// How many statements every dialect defines (0 to cSqlStatementCount - 1).
inline constexpr int cSqlStatementCount = 18;

// A dialect's statement texts by number; nullptr where the dialect uses the
// generic text.
using TSqlStatementTable = std::array<const char*, cSqlStatementCount>;

}  // namespace qoro
