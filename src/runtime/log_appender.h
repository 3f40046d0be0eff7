// Appenders: where the logger's events go. The logger calls AppendEvent
// while it holds its dispatch lock, one event at a time, so appenders need
// no lock of their own. AppendEvent may raise; the logger then drops that
// one event for that one appender.
#pragma once

#include <string>

#include "runtime/date_time.h"
#include "runtime/log_event.h"
#include "runtime/log_level.h"

namespace qoro {

// Base of all appenders: a registration name and an own threshold.
class TLogAppender {
 public:
  TLogAppender(std::string name, TLogLevel level) : FName(std::move(name)), FLogLevel(level) {}
  virtual ~TLogAppender() = default;
  TLogAppender(const TLogAppender&) = delete;
  TLogAppender& operator=(const TLogAppender&) = delete;

  const std::string& Name() const { return FName; }
  TLogLevel LogLevel() const { return FLogLevel; }
  void SetLogLevel(TLogLevel level) { FLogLevel = level; }

  // Writes `event` wherever this appender writes.
  virtual void AppendEvent(const TLogEvent& event) = 0;

 protected:
  std::string FName;
  TLogLevel FLogLevel;
};

// An appender that renders each event through a pattern. The pattern's
// placeholders, each replaced at its first occurrence only (exact case),
// except "{n}", a CR LF wherever it appears:
//   {date} {time}    UTC date "yyyy-mm-dd" and time "hh:nn:ss"
//   {level}          the level's five-character display name
//   {process}        process id, right-aligned in 10 characters
//   {thread}         thread id, right-aligned in 10 characters
//   {message}        the message
//   {exception}      exception class, a blank, exception message (a single
//                    blank for an event without exception)
//   {application}    the application name, taken when the appender is made
//   {class}          the event's EventClass
//   {ldate} {ltime}  local date and time
// Any other text is copied, except that "%" starts a format directive.
// The message, exception and class texts go in with their control
// characters escaped (EscapeLogText, log_text.h): one event renders as one
// line, whatever its texts hold, except where the pattern itself asks for
// "{n}". The framework's own line breaks (a context trail after an
// exception, the lines of a server's error text) therefore appear as "\r\n".
class TLogAppenderPattern : public TLogAppender {
 public:
  TLogAppenderPattern(std::string name, const std::string& pattern, TLogLevel level);

  const std::string& PaternString() const { return FPatternString; }
  // Stores `pattern` and compiles it into the positional format string.
  void SetPatternString(const std::string& pattern);
  // The compiled pattern, for example "%1:s %2:s%5:s" (for inspection).
  const std::string& FormatString() const { return FFormatString; }
  const std::string& ApplicationName() const { return FApplicationName; }

  // The event's text. Raises EConvertError when the pattern holds a "%"
  // directive that its arguments cannot fill.
  std::string GetEventString(const TLogEvent& event) const;

 protected:
  std::string FApplicationName;
  std::string FPatternString;
  std::string FFormatString;
};

// Writes each event as one line (event text + CR LF) to the day's file
// GetLogFilesPath() + application name + "_" + local date "yyyy-mm-dd" +
// ".log". Each append opens, writes and closes the file; nothing is
// buffered. The folder is created when missing.
class TTarnelLogFileAppender : public TLogAppenderPattern {
 public:
  using TLogAppenderPattern::TLogAppenderPattern;

  // The file for events of the local date of `local_time`.
  std::string GetLogFileName(TDateTime local_time) const;
  // The file for events logged now.
  std::string GetLogFileName() const { return GetLogFileName(Now()); }
  // Appends to the file of the event's local date. Raises Exception when
  // the file cannot be opened or written.
  void AppendEvent(const TLogEvent& event) override;
};

// Sends each event's text to the debug monitor (DebugOut).
class TTarnelDebugAppender : public TLogAppenderPattern {
 public:
  using TLogAppenderPattern::TLogAppenderPattern;

  void AppendEvent(const TLogEvent& event) override;
};

}  // namespace qoro
