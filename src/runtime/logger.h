// The process-wide logger. It filters events by level and hands each
// surviving event to its appenders (log_appender.h), holding one lock for
// the whole dispatch so lines of different threads never interleave.
// Nothing in the logging path raises into the caller.
#pragma once

#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/date_time.h"
#include "runtime/format.h"
#include "runtime/log_event.h"
#include "runtime/log_level.h"

namespace qoro {

class TLogAppenderManager;

class TLogger {
 public:
  TLogger();
  ~TLogger();
  TLogger(const TLogger&) = delete;
  TLogger& operator=(const TLogger&) = delete;

  TLogLevel LogLevel() const { return FLogLevel; }
  void SetLogLevel(TLogLevel level) { FLogLevel = level; }
  TLogAppenderManager& Appenders() { return *FAppenders; }

  // `cls` becomes the event's EventClass and may be empty. The formatted
  // forms expand `message` with `args` (Format) when the level passes; a
  // message whose directives do not fit its arguments is logged as written.
  // The std::initializer_list forms take braced lists ({"x", 5}), which
  // would otherwise be ambiguous with the `cls` forms. Thread-safe.
  void Fatal(const std::string& message, const TFormatArgs& args, const std::string& cls = "");
  void Fatal(const std::string& message, std::initializer_list<TFormatArg> args,
             const std::string& cls = "");
  void Fatal(const std::string& message, const std::string& cls = "");
  void Error(const std::string& message, const TFormatArgs& args, const std::string& cls = "");
  void Error(const std::string& message, std::initializer_list<TFormatArg> args,
             const std::string& cls = "");
  void Error(const std::exception& e, const std::string& detail, const std::string& cls = "");
  void Error(const std::string& message, const std::string& cls = "");
  void Warn(const std::string& message, const TFormatArgs& args, const std::string& cls = "");
  void Warn(const std::string& message, std::initializer_list<TFormatArg> args,
            const std::string& cls = "");
  void Warn(const std::string& message, const std::string& cls = "");
  void Info(const std::string& message, const std::string& cls = "");
  void Debug(const std::string& message, const std::string& cls = "");
  void Trace(const std::string& message, const std::string& cls = "");

  // Below the threshold or with an empty message: nothing.
  void DoLog(TLogLevel level, const std::string& message, const std::string& cls);
  // Builds the event from `e` (its message plus CR LF plus a context trail).
  void DoLog(TLogLevel level, const std::string& message, const std::string& cls,
             const std::exception& e);
  // Dispatches to every appender whose level the event reaches; an appender
  // that raises loses this one event and the others still get it.
  void DoLog(const TLogEvent& event);

 private:
  std::mutex FCS;  // guards dispatch to the appenders
  std::unique_ptr<TLogAppenderManager> FAppenders;
  TLogLevel FLogLevel = llAll;
};

// The root logger. InitializeLog sets it up; used before that (or after
// FinalizeLog) it is a bare logger without appenders, which writes nothing.
// Thread-safe.
TLogger& Logger();

// Sets the root logger to llDebug and registers the "TarnelLogFile" and
// "TarnelDebugOut" appenders (each only once). Runs while the library
// loads, before other threads use the logger.
void InitializeLog();
// Unregisters and frees "TarnelDebugOut", then "TarnelLogFile", then frees
// the root logger. Runs while the library unloads; no thread may log then.
void FinalizeLog();

// The log directory (host_hooks.h), ending in "/".
std::string GetLogFilesPath();
// Deletes the files matching "*.log" in the log directory whose last write
// is strictly more than 30 days before now; directories are never deleted
// and failures are ignored.
void RemoveOldLogFiles();
// The same, measuring the age against `now_utc` instead of the clock.
void RemoveOldLogFiles(TDateTime now_utc);
// Logs `s` at llInfo when the Plexa is running (host_hooks.h); with
// `shutdown_now`, logs nothing and ends the process at once with exit code 0.
void WriteToPlexaLog(const std::string& s, bool shutdown_now = false);

}  // namespace qoro
