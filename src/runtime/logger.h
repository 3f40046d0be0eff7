// The process-wide logger. It filters events by level and hands each
// surviving event to its appenders (log_appender.h), holding one lock for
// the whole dispatch so lines of different threads never interleave.
// Nothing in the logging path raises into the caller.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <string>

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

  // `cls` becomes the event's EventClass and may be empty.
  void Fatal(const std::string& message, const TFormatArgs& args, const std::string& cls = "");
  void Fatal(const std::string& message, const std::string& cls = "");
  void Error(const std::string& message, const TFormatArgs& args, const std::string& cls = "");
  void Error(const std::exception& e, const std::string& detail, const std::string& cls = "");
  void Error(const std::string& message, const std::string& cls = "");
  void Warn(const std::string& message, const TFormatArgs& args, const std::string& cls = "");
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

// The root logger (created by InitializeLog).
TLogger& Logger();

// Creates the root logger at llDebug with the "TarnelLogFile" and
// "TarnelDebugOut" appenders; FinalizeLog frees them.
void InitializeLog();
void FinalizeLog();

// The catalog's log directory, ending in "/".
std::string GetLogFilesPath();
// Deletes *.log files in the log directory older than 30 days.
void RemoveOldLogFiles();
// Logs `s` at llInfo when the Plexa is running; with `shutdown_now`, logs
// nothing and ends the process at once with exit code 0.
void WriteToPlexaLog(const std::string& s, bool shutdown_now = false);

}  // namespace qoro
