// The event store read for the web console (service/console_server.h):
// which listeners each channel has, and a look at a listener's due events
// that locks nothing (also the queue manager's PeekEvents).
//
// Both are single SELECT statements in the dialect of the started service,
// capped in the statement itself (the record set reads its whole result
// into memory): at most cConsoleMaxSubscriptionRows channel and listener
// pairs and cConsolePeekLimit events. Neither changes a row, so a peek
// leaves every event due for its readers exactly as it was.
//
// Errors: "Qoro was not initialized. Call InitializeQoro method" before the
// service started, and the database's errors.
// Thread-safety: any thread; each call uses a connection of its own.
#pragma once

#include <string>
#include <vector>

#include "runtime/date_time.h"

namespace qoro {

inline constexpr int cConsoleMaxSubscriptionRows = 2000;
inline constexpr int cConsolePeekLimit = 20;
// Event contents longer than this are cut (at a character boundary) for
// showing.
inline constexpr std::size_t cConsolePeekContentBytes = 2000;

struct TChannelListeners {
  std::string Channel;
  std::vector<std::string> Listeners;  // in name order
};

struct TChannelList {
  std::vector<TChannelListeners> Channels;  // in name order
  // The cap was reached: more subscriptions exist than are listed.
  bool Truncated = false;
};

struct TPeekedEvent {
  std::string ID;
  std::string Channel;
  std::string SentTime;  // the database's text of it
  std::int64_t DelayTime = 0;
  std::string Content;
  bool ContentCut = false;
  std::string ChannelID;
  std::string QueueID;  // the listener's GUID
  TDateTime SentAt = 0;
};

// `select_list_and_rest` (the statement after "SELECT ") limited to its first
// `rows` rows in the dialect's form; empty for an unknown dialect class.
std::string FirstRowsSql(const std::string& dialect_class_name,
                         const std::string& select_list_and_rest, int rows);
// The statements' texts for a dialect class name (empty for an unknown one).
std::string ChannelListSql(const std::string& dialect_class_name);
// Binds :ListenerName; at most `rows` events.
std::string PeekDueEventsSql(const std::string& dialect_class_name, int rows = cConsolePeekLimit);

// Every channel with its subscribed listeners, capped as above.
TChannelList ReadChannelList();
// The oldest due events of `listener` that no client holds, oldest first,
// at most cConsolePeekLimit. An unknown listener gives none.
std::vector<TPeekedEvent> PeekDueEvents(const std::string& listener);
// The same without the console's cuts: at most `rows` events (1 or more),
// each with its whole content.
std::vector<TPeekedEvent> PeekDueEventRows(const std::string& listener, int rows);

// `text` cut to at most `bytes` bytes without splitting a UTF-8 sequence.
std::string CutUtf8(const std::string& text, std::size_t bytes);

}  // namespace qoro
