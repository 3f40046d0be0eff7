#include "service/event_store_schema.h"

#include <memory>
#include <sstream>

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
  return "mysql";
}

bool CreateEventStoreSchema(TDatabaseServiceConnector& connector, std::string_view dialect) {
  const std::vector<std::string> statements = EventStoreSchemaStatements(dialect);
  std::unique_ptr<TDatabaseServiceConnection> connection = connector.CreateConnection();
  try {
    std::unique_ptr<TAnyDBRecordset> probe =
        connection->CreateDBRecordset("SELECT COUNT(*) FROM tbl_Event WHERE 1 = 0");
    probe->Open();
    return false;
  } catch (const std::exception&) {
    // No event table: create the schema below.
  }
  for (const std::string& statement : statements) {
    std::unique_ptr<TAnyDBRecordset> recordset = connection->CreateDBRecordset(statement);
    recordset->Execute();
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
