// The event store's schema: the tables, unique keys and indexes that the
// statements of every dialect need (and, for Oracle, the GenerateGUID
// function), and its creation.
//
// The DDL of each dialect is the file schema/<dialect>.sql of the source
// tree, compiled into the library. Dialect names: "mysql", "firebird",
// "oracle", "mssql", "sqlite", "postgresql".
//
// Thread-safety: the functions touch only their arguments and the database;
// run a creation from one thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qoro {

class TDatabaseServiceConnector;
struct TQoroManagerClass;

// The whole DDL text of a dialect; empty for an unknown name.
std::string_view EmbeddedSchemaText(std::string_view dialect);

// The DDL of a dialect split into statements, comments removed, in file
// order. Statements end with ";" at the end of a line; a stored function or
// procedure ("CREATE [OR REPLACE] FUNCTION|PROCEDURE|TRIGGER ...") ends with
// a line holding only "/" and keeps its inner semicolons. Raises
// ETNLException "Unknown schema dialect '%s'" for an unknown name.
std::vector<std::string> EventStoreSchemaStatements(std::string_view dialect);

// The schema dialect name of a dialect class ("TQoroManagerSQLite" gives
// "sqlite", TQoroManagerSql and TQoroManagerMySql "mysql", ...).
std::string SchemaDialectOf(const TQoroManagerClass& cls);

// Creates the event store through `connector` unless its database already
// holds tbl_Event (which it then upgrades: UpgradeEventStoreSchema).
// Returns true when it created the schema, false when one was there. Only the engine's "no such
// table" answer to the probe counts as "not there"; any other error propagates (EDatabaseError). On
// SQLite and SQL Server the probe and every statement run in one transaction, so a failure or a
// crash part-way leaves no schema at all and the next start creates it whole. MySQL and Oracle
// commit each DDL statement by themselves and Firebird needs a table committed before it is used
// there: a statement that fails on them leaves what the statements before it made.
bool CreateEventStoreSchema(TDatabaseServiceConnector& connector, std::string_view dialect);

// Brings an event store made by an earlier version up to what the
// statements need, when it lacks it, and returns whether it changed
// anything:
// - on MySQL, tbl_Event's SentTime and LockTime with milliseconds
//   (DATETIME(3); a store of whole seconds is altered, which rebuilds the
//   table once, under a metadata lock that holds every other statement on
//   it meanwhile);
// - on every dialect, the delivery-limit columns of tbl_Event
//   (AddedEventColumns: DeliveryCount, 0 for every existing row, and
//   DeadLetteredFrom) and the table tbl_DeadLetter (EnsureEventStoreTable).
// Nothing when the store has no tbl_Event yet. Several processes may run it
// at once: each looks first, and one that finds its change made by another
// meanwhile takes it as done. Database errors propagate (EDatabaseError).
bool UpgradeEventStoreSchema(TDatabaseServiceConnector& connector, std::string_view dialect);

// The table of listeners' delivery limits (schema/*.sql).
inline constexpr const char* cDeadLetterTableName = "tbl_DeadLetter";

// A column of tbl_Event that a later version added, and the engine's
// statement that adds it to an older store.
struct TAddedEventColumn {
  std::string Name;
  std::string AlterStatement;
};
// The columns of tbl_Event that UpgradeEventStoreSchema adds when they are
// missing, for a dialect name; none for an unknown one.
std::vector<TAddedEventColumn> AddedEventColumns(std::string_view dialect);

// The statements of a dialect's schema that make table `table` and its
// indexes (CREATE TABLE [IF NOT EXISTS] <table>, CREATE [UNIQUE] INDEX ... ON
// <table>), names compared without case, in file order; none for a table
// the schema does not hold. Raises as EventStoreSchemaStatements.
std::vector<std::string> SchemaStatementsOfTable(std::string_view dialect, std::string_view table);

// Makes table `table` of the dialect's schema (SchemaStatementsOfTable) in
// a store that was created before the schema held it. Returns true when it
// made the table, false when the table was there or when the database
// holds no event store at all (no tbl_Event: CreateEventStoreSchema makes
// the table with the rest). Only the engine's "no
// such table" answer to the probe counts as absent; any other error
// propagates. Several processes may run it at once: when a statement fails
// and the table is there afterwards, another process made it, and that is
// no error. Raises ETNLException "The schema of '%s' holds no table '%s'"
// when the dialect's schema lacks the table.
bool EnsureEventStoreTable(TDatabaseServiceConnector& connector, std::string_view dialect,
                           std::string_view table);

// CreateEventStoreSchema for the service's configured dialect and connector
// (gvQoroManagerClass, gvConnector), for "qoro-server --init-db" after
// InitializeQoro. Raises "Qoro was not initialized. Call InitializeQoro
// method" before.
bool CreateQoroSchema();

}  // namespace qoro
