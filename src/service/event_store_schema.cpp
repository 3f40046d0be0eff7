#include "service/event_store_schema.h"

#include <memory>
#include <regex>
#include <sstream>

#include "data/db_error.h"
#include "data/db_recordset.h"
#include "data/service_connector.h"
#include "runtime/exceptions.h"
#include "runtime/strings.h"
#include "service/queue_manager.h"

namespace qoro {

namespace {

bool IsStoredRoutine(const std::string& statement_head) {
  const std::string head = UpperCase(statement_head);
  for (const char* kind : {"FUNCTION", "PROCEDURE", "TRIGGER"}) {
    if (StartsText(std::string("CREATE ") + kind, head) ||
        StartsText(std::string("CREATE OR REPLACE ") + kind, head)) {
      return true;
    }
  }
  return false;
}

bool EndsWithSemicolon(const std::string& line) {
  return !line.empty() && line.back() == ';';
}

}  // namespace

std::vector<std::string> EventStoreSchemaStatements(std::string_view dialect) {
  const std::string_view text = EmbeddedSchemaText(dialect);
  if (text.empty()) {
    RaiseError("Unknown schema dialect '%s'", TFormatArgs{std::string(dialect)}, 0, llError);
  }
  std::vector<std::string> statements;
  std::string current;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    const std::string trimmed = Trim(line);
    if (trimmed.empty() || StartsText("--", trimmed))
      continue;
    const bool routine = IsStoredRoutine(current.empty() ? trimmed : current);
    if (routine && trimmed == "/") {
      statements.push_back(current);
      current.clear();
      continue;
    }
    if (!current.empty())
      current += "\n";
    current += line;
    if (!routine && EndsWithSemicolon(trimmed)) {
      current = Trim(current);
      current.pop_back();  // the terminator is the script's, not the statement's
      statements.push_back(current);
      current.clear();
    }
  }
  if (!Trim(current).empty())
    statements.push_back(Trim(current));
  return statements;
}

std::string SchemaDialectOf(const TQoroManagerClass& cls) {
  const std::string name = cls.ClassName;
  if (name == "TQoroManagerFirebird")
    return "firebird";
  if (name == "TQoroManagerOracle")
    return "oracle";
  if (name == "TQoroManagerMSSQL")
    return "mssql";
  if (name == "TQoroManagerSQLite")
    return "sqlite";
  if (name == "TQoroManagerPostgreSQL")
    return "postgresql";
  return "mysql";
}

namespace {

// Each engine's answer to a statement on a table that does not exist.
constexpr std::int32_t cSQLiteError = 1;              // SQLITE_ERROR, "no such table: ..."
constexpr std::int32_t cMySqlNoSuchTable = 1146;      // ER_NO_SUCH_TABLE
constexpr std::int32_t cFirebirdUnknownTable = -204;  // "Table unknown"
const char* const cSqlStateNoSuchTable = "42S02";     // ODBC: base table not found
constexpr std::int32_t cOracleNoSuchTable = 942;      // ORA-00942
constexpr std::int32_t cMSSqlInvalidObject = 208;     // "Invalid object name"
const char* const cPostgreSQLUndefinedTable = "42P01";

bool IsNoSuchTable(const EDatabaseError& e) {
  switch (e.Dialect) {
    case dbSQLite:
      return e.ErrorCode == cSQLiteError && e.Message.find("no such table") != std::string::npos;
    case dbMySQL:
      return e.ErrorCode == cMySqlNoSuchTable;
    case dbFirebird:
      return e.ErrorCode == cFirebirdUnknownTable;
    case dbPostgreSQL:
      return e.SQLState == cPostgreSQLUndefinedTable;
    case dbODBC:
      return e.SQLState == cSqlStateNoSuchTable || e.ErrorCode == cOracleNoSuchTable ||
             e.ErrorCode == cMSSqlInvalidObject;
  }
  return false;
}

// Whether the table is there. Only "no such table" counts as absent: any
// other failure (a locked or unreadable database, a lost connection)
// propagates, so that a passing fault never makes a schema over an existing
// store or hides a broken one.
bool TableExists(TDatabaseServiceConnection& connection, std::string_view table) {
  try {
    std::unique_ptr<TAnyDBRecordset> probe =
        connection.CreateDBRecordset("SELECT COUNT(*) FROM " + std::string(table) + " WHERE 1 = 0");
    probe->Open();
    return true;
  } catch (const EDatabaseError& e) {
    if (IsNoSuchTable(e))
      return false;
    throw;
  }
}

bool EventTableExists(TDatabaseServiceConnection& connection) {
  return TableExists(connection, "tbl_Event");
}

// Whether a schema statement makes `table` or one of its indexes.
bool MakesTable(const std::string& statement, std::string_view table) {
  const std::regex pattern(
      "^\\s*CREATE\\s+(TABLE\\s+(IF\\s+NOT\\s+EXISTS\\s+)?|(UNIQUE\\s+)?INDEX\\s+.*?\\s+ON\\s+)" +
          std::string(table) + "\\b",
      std::regex::icase);
  return std::regex_search(statement, pattern);
}

// PostgreSQL gives a transaction up at its first error, so there the probe
// must not fail: it asks the catalog, after taking a lock (held until the
// transaction ends) that makes processes creating the store at the same time
// take turns; the later ones then find the table.
bool PostgreSQLEventTableExists(TDatabaseServiceConnection& connection) {
  connection.CreateDBRecordset("SELECT 1 FROM (SELECT pg_advisory_xact_lock(5187203)) AS L")
      ->Open();
  std::unique_ptr<TAnyDBRecordset> probe = connection.CreateDBRecordset(
      "SELECT CASE WHEN to_regclass('tbl_event') IS NULL THEN 0 ELSE 1 END AS E");
  probe->Open();
  return probe->Field(0).AsInteger() == 1;
}

// Engines whose DDL takes part in a transaction, so that the schema appears
// whole or not at all. MySQL and Oracle commit each DDL statement on their
// own; Firebird makes a new table usable only after its creation commits.
bool HasTransactionalDDL(std::string_view dialect) {
  return dialect == "sqlite" || dialect == "mssql" || dialect == "postgresql";
}

}  // namespace

bool CreateEventStoreSchema(TDatabaseServiceConnector& connector, std::string_view dialect) {
  const std::vector<std::string> statements = EventStoreSchemaStatements(dialect);
  std::unique_ptr<TDatabaseServiceConnection> connection = connector.CreateConnection();
  // The probe runs inside the transaction: another process creating the
  // store at the same time either finished (the table is there) or waits.
  std::unique_ptr<TAnyDBTransaction> transaction;
  if (HasTransactionalDDL(dialect)) {
    transaction = connection->CreateDBTransaction();
    transaction->StartTransaction();
  }
  const bool exists = dialect == "postgresql" ? PostgreSQLEventTableExists(*connection)
                                              : EventTableExists(*connection);
  if (exists) {
    transaction.reset();  // rolls back: nothing was changed in it
    UpgradeEventStoreSchema(connector, dialect);
    return false;
  }
  for (const std::string& statement : statements) {
    std::unique_ptr<TAnyDBRecordset> recordset = connection->CreateDBRecordset(statement);
    recordset->Execute();
  }
  if (transaction)
    transaction->Commit();
  return true;
}

namespace {

// Each engine's answer to a statement naming a column the table lacks.
constexpr std::int32_t cMySqlBadField = 1054;           // ER_BAD_FIELD_ERROR
constexpr std::int32_t cFirebirdUnknownColumn = -206;   // "Column unknown"
const char* const cSqlStateNoSuchColumn = "42S22";      // ODBC: column not found
constexpr std::int32_t cOracleInvalidIdentifier = 904;  // ORA-00904
constexpr std::int32_t cMSSqlInvalidColumn = 207;       // "Invalid column name"
const char* const cPostgreSQLUndefinedColumn = "42703";

bool IsNoSuchColumn(const EDatabaseError& e) {
  switch (e.Dialect) {
    case dbSQLite:
      return e.ErrorCode == cSQLiteError && e.Message.find("no such column") != std::string::npos;
    case dbMySQL:
      return e.ErrorCode == cMySqlBadField;
    case dbFirebird:
      return e.ErrorCode == cFirebirdUnknownColumn;
    case dbPostgreSQL:
      return e.SQLState == cPostgreSQLUndefinedColumn;
    case dbODBC:
      return e.SQLState == cSqlStateNoSuchColumn || e.ErrorCode == cOracleInvalidIdentifier ||
             e.ErrorCode == cMSSqlInvalidColumn;
  }
  return false;
}

// Whether tbl_Event has the column; only "no such column" counts as absent.
bool EventColumnExists(TDatabaseServiceConnection& connection, std::string_view column) {
  try {
    connection.CreateDBRecordset("SELECT " + std::string(column) + " FROM tbl_Event WHERE 1 = 0")
        ->Open();
    return true;
  } catch (const EDatabaseError& e) {
    if (IsNoSuchColumn(e))
      return false;
    throw;
  }
}

}  // namespace

std::vector<TAddedEventColumn> AddedEventColumns(std::string_view dialect) {
  const std::string d(dialect);
  // The definitions of schema/<dialect>.sql, as each engine's ALTER TABLE
  // takes them. A NOT NULL column with a default gives every existing row
  // the default.
  if (d == "sqlite") {
    return {{"DeliveryCount",
             "ALTER TABLE tbl_Event ADD COLUMN DeliveryCount INTEGER NOT NULL "
             "DEFAULT 0"},
            {"DeadLetteredFrom", "ALTER TABLE tbl_Event ADD COLUMN DeadLetteredFrom VARCHAR(36)"}};
  }
  if (d == "mysql" || d == "mssql") {
    return {{"DeliveryCount", "ALTER TABLE tbl_Event ADD DeliveryCount INT NOT NULL DEFAULT 0"},
            {"DeadLetteredFrom", "ALTER TABLE tbl_Event ADD DeadLetteredFrom VARCHAR(36) NULL"}};
  }
  if (d == "firebird") {
    return {{"DeliveryCount", "ALTER TABLE tbl_Event ADD DeliveryCount INTEGER DEFAULT 0 NOT NULL"},
            {"DeadLetteredFrom", "ALTER TABLE tbl_Event ADD DeadLetteredFrom VARCHAR(36)"}};
  }
  if (d == "oracle") {
    return {{"DeliveryCount",
             "ALTER TABLE tbl_Event ADD (DeliveryCount NUMBER(10) DEFAULT 0 NOT NULL)"},
            {"DeadLetteredFrom", "ALTER TABLE tbl_Event ADD (DeadLetteredFrom VARCHAR2(36))"}};
  }
  if (d == "postgresql") {
    return {{"DeliveryCount",
             "ALTER TABLE tbl_Event ADD COLUMN IF NOT EXISTS DeliveryCount "
             "INTEGER NOT NULL DEFAULT 0"},
            {"DeadLetteredFrom",
             "ALTER TABLE tbl_Event ADD COLUMN IF NOT EXISTS DeadLetteredFrom VARCHAR(36) NULL"}};
  }
  return {};
}

namespace {

// Adds the delivery-limit columns that tbl_Event lacks; true when it added
// one. A process that added a column first makes our ALTER fail: the column
// is there then, and that is no error.
bool AddMissingEventColumns(TDatabaseServiceConnector& connector, std::string_view dialect) {
  bool changed = false;
  for (const TAddedEventColumn& column : AddedEventColumns(dialect)) {
    std::unique_ptr<TDatabaseServiceConnection> connection = connector.CreateConnection();
    if (EventColumnExists(*connection, column.Name))
      continue;
    try {
      connection->CreateDBRecordset(column.AlterStatement)->Execute();
      changed = true;
    } catch (const EDatabaseError&) {
      std::unique_ptr<TDatabaseServiceConnection> probe = connector.CreateConnection();
      if (!EventColumnExists(*probe, column.Name))
        throw;
    }
  }
  return changed;
}

bool UpgradeTimePrecision(TDatabaseServiceConnector& connector, std::string_view dialect) {
  if (dialect != "mysql")
    return false;
  std::unique_ptr<TDatabaseServiceConnection> connection = connector.CreateConnection();
  std::unique_ptr<TAnyDBRecordset> precision = connection->CreateDBRecordset(
      "SELECT COLUMN_NAME, DATETIME_PRECISION FROM information_schema.COLUMNS WHERE TABLE_SCHEMA "
      "= DATABASE() AND TABLE_NAME = 'tbl_Event' AND COLUMN_NAME IN ('SentTime', 'LockTime')");
  precision->Open();
  bool whole_seconds = false;
  for (; !precision->Eof(); precision->Next())
    whole_seconds = whole_seconds || precision->Field(1).AsInteger() < 3;
  precision->Close();
  if (!whole_seconds)
    return false;
  connection
      ->CreateDBRecordset(
          "ALTER TABLE tbl_Event MODIFY SentTime DATETIME(3) NOT NULL, MODIFY LockTime "
          "DATETIME(3) NULL")
      ->Execute();
  return true;
}

}  // namespace

bool UpgradeEventStoreSchema(TDatabaseServiceConnector& connector, std::string_view dialect) {
  {
    std::unique_ptr<TDatabaseServiceConnection> connection = connector.CreateConnection();
    if (!EventTableExists(*connection))
      return false;
  }
  bool changed = UpgradeTimePrecision(connector, dialect);
  changed = AddMissingEventColumns(connector, dialect) || changed;
  changed = EnsureEventStoreTable(connector, dialect, cDeadLetterTableName) || changed;
  return changed;
}

std::vector<std::string> SchemaStatementsOfTable(std::string_view dialect, std::string_view table) {
  std::vector<std::string> statements;
  for (std::string& statement : EventStoreSchemaStatements(dialect)) {
    if (MakesTable(statement, table))
      statements.push_back(std::move(statement));
  }
  return statements;
}

bool EnsureEventStoreTable(TDatabaseServiceConnector& connector, std::string_view dialect,
                           std::string_view table) {
  const std::vector<std::string> statements = SchemaStatementsOfTable(dialect, table);
  if (statements.empty()) {
    RaiseError("The schema of '%s' holds no table '%s'",
               TFormatArgs{std::string(dialect), std::string(table)}, 0, llError);
  }
  std::unique_ptr<TDatabaseServiceConnection> connection = connector.CreateConnection();
  // A database without an event store gets the table with the rest of the
  // schema, which must then find none of its tables made.
  if (!EventTableExists(*connection) || TableExists(*connection, table))
    return false;
  try {
    std::unique_ptr<TAnyDBTransaction> transaction;
    if (HasTransactionalDDL(dialect)) {
      transaction = connection->CreateDBTransaction();
      transaction->StartTransaction();
    }
    for (const std::string& statement : statements)
      connection->CreateDBRecordset(statement)->Execute();
    if (transaction)
      transaction->Commit();
  } catch (const EDatabaseError&) {
    // Another process that made the table first makes ours fail; a fresh
    // connection sees its committed table.
    std::unique_ptr<TDatabaseServiceConnection> probe = connector.CreateConnection();
    if (TableExists(*probe, table))
      return false;
    throw;
  }
  return true;
}

bool CreateQoroSchema() {
  const TQoroManagerClass* cls = gvQoroManagerClass.load();
  std::shared_ptr<TDatabaseServiceConnector> connector = gvConnector.load();
  if (cls == nullptr || !connector) {
    RaiseError("Qoro was not initialized. Call InitializeQoro method", 0, llError);
  }
  return CreateEventStoreSchema(*connector, SchemaDialectOf(*cls));
}

}  // namespace qoro
