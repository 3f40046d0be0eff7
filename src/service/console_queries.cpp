/*
 * Builds SELECT texts for each database dialect and runs them to list channels with their
 * listeners and to look at a listener's due events. A read first takes the dialect name and the
 * connector from the service's globals, then opens a connection of its own. The text builders
 * return an empty string for a dialect they do not know, which the readers turn into an exception
 * before a record set is made. Columns are read by position, so a select list and the loop that
 * reads it must change together.
 */
#include "service/console_queries.h"

#include <memory>

#include "data/db_recordset.h"
#include "data/service_connector.h"
#include "runtime/exceptions.h"
#include "service/listener_stats.h"
#include "service/queue_manager.h"

namespace qoro {

namespace {

// The shared pointer keeps the connector alive for the length of a read, even if the global is
// replaced meanwhile.
struct TStarted {
  std::string Dialect;
  std::shared_ptr<TDatabaseServiceConnector> Connector;
};

TStarted Started() {
  const TQoroManagerClass* dialect = gvQoroManagerClass.load();
  std::shared_ptr<TDatabaseServiceConnector> connector = gvConnector.load();
  if (dialect == nullptr || connector == nullptr)
    throw Exception("Qoro was not initialized. Call InitializeQoro method");
  return {dialect->ClassName, std::move(connector)};
}

// Stops an unknown dialect's empty text here, so that the error names the dialect and no blank
// statement reaches the database.
std::string Required(std::string sql, const std::string& dialect) {
  if (sql.empty())
    throw Exception("No console statements for " + dialect);
  return sql;
}

}  // namespace

std::string FirstRowsSql(const std::string& dialect_class_name,
                         const std::string& select_list_and_rest, int rows) {
  const std::string n = std::to_string(rows);
  if (dialect_class_name == "TQoroManagerSQLite" || dialect_class_name == "TQoroManagerMySql" ||
      dialect_class_name == "TQoroManagerPostgreSQL")
    return "SELECT " + select_list_and_rest + " LIMIT " + n;
  if (dialect_class_name == "TQoroManagerFirebird")
    return "SELECT FIRST " + n + " " + select_list_and_rest;
  if (dialect_class_name == "TQoroManagerMSSQL")
    return "SELECT TOP " + n + " " + select_list_and_rest;
  // Oracle numbers rows before it sorts them, so the ordered statement has to be the inner one; a
  // ROWNUM test beside the ORDER BY would pick arbitrary rows and sort only those.
  if (dialect_class_name == "TQoroManagerOracle")
    return "SELECT * FROM (SELECT " + select_list_and_rest + ") WHERE ROWNUM <= " + n;
  return "";
}

// The left joins keep a channel without subscriptions as one row with a null listener name. The
// sort by channel name puts a channel's rows next to each other, which ReadChannelList's grouping
// needs.
std::string ChannelListSql(const std::string& dialect_class_name) {
  // One row more than the cap tells that the list was cut.
  return FirstRowsSql(dialect_class_name,
                      "c.Name, l.Name FROM tbl_Channel c "
                      "LEFT JOIN tbl_Subscription s ON s.ChannelGUID = c.GUID "
                      "LEFT JOIN tbl_Listener l ON l.GUID = s.ListenerGUID "
                      "ORDER BY c.Name, l.Name",
                      cConsoleMaxSubscriptionRows + 1);
}

// The order in which readers get a listener's events: SQLite keeps posting
// order in the rowid and PostgreSQL in Seq; elsewhere the time-ordered GUIDs
// break ties of SentTime.
std::string PostingOrderSql(const std::string& dialect_class_name) {
  if (dialect_class_name == "TQoroManagerSQLite")
    return "e.SentTime, e.rowid";
  if (dialect_class_name == "TQoroManagerPostgreSQL")
    return "e.SentTime, e.Seq";
  return "e.SentTime, e.GUID";
}

std::string PeekDueEventsSql(const std::string& dialect_class_name, int rows) {
  const std::string due = DueEventTestSql(dialect_class_name);
  // Without this return an unknown dialect would get a statement with nothing between its last AND
  // and the ORDER BY.
  if (due.empty())
    return "";
  return FirstRowsSql(dialect_class_name,
                      "e.GUID, c.Name, e.SentTime, e.DelayInterval, e.Data, e.ChannelGUID, l.GUID "
                      "FROM tbl_Event e "
                      "JOIN tbl_Listener l ON l.GUID = e.ListenerGUID "
                      "LEFT JOIN tbl_Channel c ON c.GUID = e.ChannelGUID "
                      "WHERE l.Name = :ListenerName AND e.Processed = 0 AND e.LockBy IS NULL AND " +
                          due + " ORDER BY " + PostingOrderSql(dialect_class_name),
                      rows);
}

TChannelList ReadChannelList() {
  const TStarted started = Started();
  std::unique_ptr<TDatabaseServiceConnection> connection = started.Connector->CreateConnection();
  std::unique_ptr<TAnyDBRecordset> rows =
      connection->CreateDBRecordset(Required(ChannelListSql(started.Dialect), started.Dialect));
  rows->Open();
  TChannelList list;
  int count = 0;
  for (; !rows->Eof(); rows->Next()) {
    // Tested before the row is used: row 2001 only sets Truncated, so a result of exactly 2000
    // rows counts as whole. The count is of channel and listener pairs, so a channel with three
    // listeners uses up three.
    if (++count > cConsoleMaxSubscriptionRows) {
      list.Truncated = true;
      break;
    }
    const auto& fields = rows->Fields();
    const std::string channel = fields.at(0)->AsString();
    // Only the last channel is compared, which works because the rows are sorted. Rows (A, x), (A,
    // y), (B, null) give A with x and y, then B with no listeners.
    if (list.Channels.empty() || list.Channels.back().Channel != channel)
      list.Channels.push_back({channel, {}});
    if (!fields.at(1)->IsNull())
      list.Channels.back().Listeners.push_back(fields.at(1)->AsString());
  }
  return list;
}

std::vector<TPeekedEvent> PeekDueEventRows(const std::string& listener, int rows) {
  const TStarted started = Started();
  std::unique_ptr<TDatabaseServiceConnection> connection = started.Connector->CreateConnection();
  std::unique_ptr<TAnyDBRecordset> found = connection->CreateDBRecordset(
      Required(PeekDueEventsSql(started.Dialect, rows), started.Dialect));
  found->Prepare();
  // Bound as a parameter, so a quote in the name stays part of the name. It has to be set before
  // Open runs the statement.
  found->ParamByName("ListenerName").SetAsString(listener);
  found->Open();
  std::vector<TPeekedEvent> events;
  for (; !found->Eof(); found->Next()) {
    const auto& fields = found->Fields();
    TPeekedEvent event;
    event.ID = fields.at(0)->AsString();
    // The channel is left-joined, so its name is null when no channel row matches; the event is
    // still shown, with a blank name.
    event.Channel = fields.at(1)->IsNull() ? "" : fields.at(1)->AsString();
    event.SentTime = fields.at(2)->AsString();
    event.SentAt = fields.at(2)->AsDateTime();
    event.DelayTime = fields.at(3)->IsNull() ? 0 : fields.at(3)->AsLargeInt();
    event.Content = fields.at(4)->IsNull() ? "" : fields.at(4)->AsString();
    event.ChannelID = fields.at(5)->IsNull() ? "" : fields.at(5)->AsString();
    event.QueueID = fields.at(6)->AsString();
    events.push_back(std::move(event));
  }
  return events;
}

std::vector<TPeekedEvent> PeekDueEvents(const std::string& listener) {
  std::vector<TPeekedEvent> events = PeekDueEventRows(listener, cConsolePeekLimit);
  for (TPeekedEvent& event : events) {
    // The size is taken before the cut, because afterwards nothing else tells a shortened content
    // from one that was whole.
    const std::size_t whole = event.Content.size();
    event.Content = CutUtf8(event.Content, cConsolePeekContentBytes);
    event.ContentCut = event.Content.size() < whole;
  }
  return events;
}

std::string CutUtf8(const std::string& text, std::size_t bytes) {
  if (text.size() <= bytes)
    return text;
  // text[end] is the first byte left out, and it exists because the text is longer than the limit.
  // For the bytes 61 C3 A9 cut to 2, text[2] is A9, a continuation byte, so end drops to 1;
  // text[1] is C3, which starts a sequence, so only 61 is kept.
  std::size_t end = bytes;
  // Step back over continuation bytes (10xxxxxx) to the start of the
  // sequence that the cut would split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  return text.substr(0, end);
}

}  // namespace qoro
