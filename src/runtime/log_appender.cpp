/*
 * Renders log events as text and writes them to the day's file or to the debug output. A pattern
 * is compiled once, by swapping its placeholders for numbered format directives; each event then
 * only supplies a list of arguments. The placeholder table and the list in GetEventString must
 * agree on that numbering, since nothing else ties them together. Both AppendEvent methods take
 * their text from GetEventString, and the file one reports a failed open or write by raising.
 */
#include "runtime/log_appender.h"

#include <unistd.h>

#include <cstdio>

#include "runtime/debug_out.h"
#include "runtime/exceptions.h"
#include "runtime/format.h"
#include "runtime/host_hooks.h"
#include "runtime/log_text.h"
#include "runtime/logger.h"
#include "runtime/paths.h"

namespace qoro {
namespace {

// Placeholders and the positional directives that replace them, in the
// order the replacement runs.
struct TPlaceholder {
  const char* Name;
  const char* Directive;
};
// The number in a directive is an index into the argument list of GetEventString, so a new
// placeholder needs its argument at that same index. For example "{ltime}: {level}" compiles to
// "%10:s: %2:s".
constexpr TPlaceholder cPlaceholders[] = {
    {"{date}", "%0:s"},      {"{time}", "%1:s"},        {"{level}", "%2:s"},
    {"{process}", "%3:10d"}, {"{thread}", "%4:10d"},    {"{message}", "%5:s"},
    {"{exception}", "%6:s"}, {"{application}", "%7:s"}, {"{class}", "%8:s"},
    {"{ldate}", "%9:s"},     {"{ltime}", "%10:s"},
};

void ReplaceFirst(std::string& text, const std::string& what, const std::string& with) {
  const std::size_t pos = text.find(what);
  if (pos != std::string::npos)
    text.replace(pos, what.size(), with);
}

void ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
  // The search resumes behind the inserted text, so a `with` that contains `what` cannot make this
  // loop endless.
  for (std::size_t pos = text.find(what); pos != std::string::npos;
       pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
}

std::string_view LevelName(TLogLevel level) {
  // The enum is stored in a byte and can hold values past the table; the substitute is also five
  // characters wide, which keeps columns aligned.
  return level < cLogLevelNames.size() ? cLogLevelNames[level] : std::string_view("?????");
}

}  // namespace

TLogAppenderPattern::TLogAppenderPattern(std::string name, const std::string& pattern,
                                         TLogLevel level)
    : TLogAppender(std::move(name), level), FApplicationName(HostApplicationName()) {
  SetPatternString(pattern);
}

void TLogAppenderPattern::SetPatternString(const std::string& pattern) {
  FPatternString = pattern;
  FFormatString = pattern;
  // No directive contains a brace, so a later pass cannot match text that an earlier one inserted.
  for (const TPlaceholder& p : cPlaceholders)
    ReplaceFirst(FFormatString, p.Name, p.Directive);
  ReplaceAll(FFormatString, "{n}", "\r\n");
}

std::string TLogAppenderPattern::GetEventString(const TLogEvent& event) const {
  // The order is fixed by cPlaceholders: index 0 is the UTC date, index 10 the local time. All
  // eleven values are built for each event, even those the pattern leaves out.
  const TFormatArgs args = {
      FormatDateTime("yyyy-mm-dd", event.StartTime()),
      FormatDateTime("hh:nn:ss", event.StartTime()),
      std::string(LevelName(event.Level)),
      static_cast<std::int64_t>(::getpid()),
      static_cast<std::int64_t>(::gettid()),
      EscapeLogText(event.Message),
      EscapeLogText(event.Exception.ExceptionClass + " " + event.Exception.ExceptionMessage),
      FApplicationName,
      EscapeLogText(event.EventClass),
      FormatDateTime("yyyy-mm-dd", event.StartTimeLocal()),
      FormatDateTime("hh:nn:ss", event.StartTimeLocal()),
  };
  return Format(FFormatString, args);
}

std::string TTarnelLogFileAppender::GetLogFileName(TDateTime local_time) const {
  return GetLogFilesPath() + FApplicationName + "_" + FormatDateTime("yyyy-mm-dd", local_time) +
         ".log";
}

void TTarnelLogFileAppender::AppendEvent(const TLogEvent& event) {
  const std::string line = GetEventString(event) + "\r\n";
  // The event's own stamp picks the file, so an event from just before midnight goes to the old
  // day's file even when it is written after midnight.
  const std::string file_name = GetLogFileName(event.StartTimeLocal());
  const std::string folder = ExtractFilePath(file_name);
  if (!folder.empty() && !DirectoryExists(folder))
    ForceDirectories(folder);
  std::FILE* file = std::fopen(file_name.c_str(), "abe");
  if (file == nullptr)
    throw Exception("Cannot open log file " + file_name);
  const bool written = std::fwrite(line.data(), 1, line.size(), file) == line.size();
  // Closing flushes the buffered bytes, so a full disk may show only here. It runs after a short
  // write too, which releases the handle before the raise.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed)
    throw Exception("Cannot write log file " + file_name);
}

void TTarnelDebugAppender::AppendEvent(const TLogEvent& event) {
  DebugOut(GetEventString(event));
}

}  // namespace qoro
