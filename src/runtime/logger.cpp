/*
 * Filters log calls by level, turns the survivors into events and passes each event to the
 * appenders in list order under one lock. The level methods end in a DoLog overload that builds
 * the event and calls the dispatching overload, and both stages swallow exceptions. One root
 * logger serves the process; it is created on first use or by InitializeLog and published through
 * an atomic pointer, so that fetching it normally takes no lock. The remaining functions delete
 * old log files and offer a log call that can end the process instead.
 */
#include "runtime/logger.h"

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "runtime/context_stack.h"
#include "runtime/date_time.h"
#include "runtime/exceptions.h"
#include "runtime/host_hooks.h"
#include "runtime/log_appender.h"
#include "runtime/log_appender_manager.h"
#include "runtime/paths.h"
#include "runtime/strings.h"

namespace qoro {
namespace {

constexpr double cMaxLogFileAge = 30.0;  // days

// The root logger. Replaced only by InitializeLog and FinalizeLog, which run
// while the library loads and unloads; Logger() reads the pointer lock-free.
TMutex gvRootLoggerLock;  // guards FRootLogger's creation and release
std::unique_ptr<TLogger> FRootLogger GUARDED_BY(gvRootLoggerLock);
std::atomic<TLogger*> gvRootLogger{nullptr};

TLogger& CreateRootLoggerLocked() REQUIRES(gvRootLoggerLock) {
  if (!FRootLogger) {
    FRootLogger = std::make_unique<TLogger>();
    // Stored only once the logger is fully built. The release pairs with the acquire in Logger(),
    // so a thread that sees the pointer also sees a finished object.
    gvRootLogger.store(FRootLogger.get(), std::memory_order_release);
  }
  return *FRootLogger;
}

std::string ExceptionText(const std::exception& e) {
  if (const auto* own = dynamic_cast<const Exception*>(&e))
    return own->Message;
  // A null text becomes an empty one, because a std::string must not be built from a null pointer.
  const char* text = e.what();
  return text ? text : "";
}

// The message expanded with its arguments; a format that does not fit its
// arguments is logged as written rather than raising into the caller.
std::string ExpandMessage(const std::string& message, const TFormatArgs& args) {
  try {
    return Format(message, args);
  } catch (const std::exception&) {
    return message;
  }
}

bool HasLogExtension(const std::string& name) {
  // The size test must come first: for a shorter name the subtraction would wrap around and substr
  // would throw.
  return name.size() >= 4 && SameText(std::string_view(name).substr(name.size() - 4), ".log");
}

// Last-write time of a file as a UTC date-time; false when it cannot be read.
bool FileLastWriteUTC(const std::string& file_name, TDateTime& out) {
  struct stat st {};
  if (::stat(file_name.c_str(), &st) != 0)
    return false;
  // Joins seconds and nanoseconds into fractional seconds: 10 s and 500000000 ns give 10.5.
  out = UnixToDateTime(static_cast<double>(st.st_mtim.tv_sec) +
                       static_cast<double>(st.st_mtim.tv_nsec) / 1e9);
  return true;
}

}  // namespace

TLogger::TLogger() : FAppenders(std::make_unique<TLogAppenderManager>()) {}

// Defined here because the unique_ptr member needs the complete TLogAppenderManager to delete it,
// and the header only declares that type.
TLogger::~TLogger() = default;

void TLogger::Fatal(const std::string& message, const TFormatArgs& args, const std::string& cls) {
  // Tested before the expansion so that a filtered call costs no formatting; DoLog tests the level
  // again.
  if (llFatal >= FLogLevel)
    DoLog(llFatal, ExpandMessage(message, args), cls);
}

void TLogger::Fatal(const std::string& message, std::initializer_list<TFormatArg> args,
                    const std::string& cls) {
  if (llFatal >= FLogLevel)
    DoLog(llFatal, ExpandMessage(message, TFormatArgs(args)), cls);
}

// This form bypasses Format, so a "%" in the message is logged as it stands.
void TLogger::Fatal(const std::string& message, const std::string& cls) {
  DoLog(llFatal, message, cls);
}

void TLogger::Error(const std::string& message, const TFormatArgs& args, const std::string& cls) {
  if (llError >= FLogLevel)
    DoLog(llError, ExpandMessage(message, args), cls);
}

void TLogger::Error(const std::exception& e, const std::string& detail, const std::string& cls) {
  DoLog(llError, detail, cls, e);
}

void TLogger::Error(const std::string& message, std::initializer_list<TFormatArg> args,
                    const std::string& cls) {
  if (llError >= FLogLevel)
    DoLog(llError, ExpandMessage(message, TFormatArgs(args)), cls);
}

void TLogger::Error(const std::string& message, const std::string& cls) {
  DoLog(llError, message, cls);
}

void TLogger::Warn(const std::string& message, const TFormatArgs& args, const std::string& cls) {
  if (llWarn >= FLogLevel)
    DoLog(llWarn, ExpandMessage(message, args), cls);
}

void TLogger::Warn(const std::string& message, std::initializer_list<TFormatArg> args,
                   const std::string& cls) {
  if (llWarn >= FLogLevel)
    DoLog(llWarn, ExpandMessage(message, TFormatArgs(args)), cls);
}

void TLogger::Warn(const std::string& message, const std::string& cls) {
  DoLog(llWarn, message, cls);
}

void TLogger::Info(const std::string& message, const std::string& cls) {
  DoLog(llInfo, message, cls);
}

void TLogger::Debug(const std::string& message, const std::string& cls) {
  DoLog(llDebug, message, cls);
}

void TLogger::Trace(const std::string& message, const std::string& cls) {
  DoLog(llTrace, message, cls);
}

void TLogger::DoLog(TLogLevel level, const std::string& message, const std::string& cls) {
  if (level < FLogLevel || message.empty())
    return;
  try {
    TLogEvent event(level, message);
    event.EventClass = cls;
    DoLog(event);
  } catch (...) {
    // Logging never raises into the caller (not even out of memory).
  }
}

void TLogger::DoLog(TLogLevel level, const std::string& message, const std::string& cls,
                    const std::exception& e) {
  // An empty `message` does not stop the event here, unlike in the overload above, since the
  // exception still supplies text.
  if (level < FLogLevel)
    return;
  try {
    TLogEvent event(level, message);
    // An ETNLException brings its own stored context; for other exceptions the trail is read from
    // the context stack at this moment.
    const auto* tnl = dynamic_cast<const ETNLException*>(&e);
    event.Exception.ExceptionClass = ExceptionClassName(e);
    event.Exception.ExceptionMessage =
        ExceptionText(e) + "\r\n" + (tnl ? tnl->Context : ContextStack().AsString(""));
    event.EventClass = cls;
    DoLog(event);
  } catch (...) {
  }
}

void TLogger::DoLog(const TLogEvent& event) {
  if (event.Level < FLogLevel)
    return;
  // This mutex is not re-entrant, so an appender must not log through the same logger from within
  // AppendEvent.
  std::lock_guard<std::mutex> guard(FCS);
  const int count = [this] {
    try {
      return FAppenders->Count();
    } catch (...) {
      return 0;
    }
  }();
  for (int i = 0; i < count; ++i) {
    try {
      TLogAppender* appender = FAppenders->GetAppenderByIndex(i);
      // The second of two thresholds: with the logger at llDebug, a trace event never reaches this
      // test, even if the appender is set to llAll.
      if (event.Level >= appender->LogLevel())
        appender->AppendEvent(event);
    } catch (...) {
      // This appender loses this one event; the others still get it.
    }
  }
}

TLogger& Logger() {
  if (TLogger* logger = gvRootLogger.load(std::memory_order_acquire))
    return *logger;
  // Threads that both found the pointer null queue up here; CreateRootLoggerLocked checks again,
  // so only the first one creates the logger.
  TLockGuard guard(gvRootLoggerLock);
  return CreateRootLoggerLocked();
}

void InitializeLog() {
  TLockGuard guard(gvRootLoggerLock);
  TLogger& logger = CreateRootLoggerLocked();
  // A new logger starts at llAll, so this is what drops trace events. The appenders below are
  // registered at llAll and leave the filtering to this level.
  logger.SetLogLevel(llDebug);
  TLogAppenderManager& appenders = logger.Appenders();
  if (appenders.GetAppenderByName("TarnelLogFile") == nullptr) {
    // An llInfo event "started" without an exception renders as "14:05:09: INFO  started  ": the
    // level name is padded to five characters, and the empty exception leaves a blank of its own.
    appenders.RegisterAppender(std::make_unique<TTarnelLogFileAppender>(
        "TarnelLogFile", "{ltime}: {level} {message} {exception}", llAll));
  }
  if (appenders.GetAppenderByName("TarnelDebugOut") == nullptr) {
    appenders.RegisterAppender(std::make_unique<TTarnelDebugAppender>(
        "TarnelDebugOut", "{level} {message} {exception}", llAll));
  }
}

void FinalizeLog() {
  TLockGuard guard(gvRootLoggerLock);
  if (!FRootLogger)
    return;
  // The returned owner is discarded, which frees the appender in this very statement.
  FRootLogger->Appenders().UnRegisterAppender("TarnelDebugOut");
  FRootLogger->Appenders().UnRegisterAppender("TarnelLogFile");
  // Cleared before the logger is freed, so that Logger() stops handing out the old object. A later
  // call creates a new logger without appenders.
  gvRootLogger.store(nullptr, std::memory_order_release);
  FRootLogger.reset();
}

std::string GetLogFilesPath() {
  // Callers append a bare file name to this result, so the delimiter must be there.
  return IncludeTrailingPathDelimiter(HostLogDirectory());
}

void RemoveOldLogFiles() {
  RemoveOldLogFiles(NowUTC());
}

void RemoveOldLogFiles(TDateTime now_utc) {
  const std::string folder = GetLogFilesPath();
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec)
    return;
  // Ages are compared in whole milliseconds so that a file exactly 30 days
  // old is not pushed over the limit by floating-point noise.
  const auto max_age_ms = static_cast<long long>(cMaxLogFileAge * cMSecsPerDay);
  for (const std::filesystem::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!HasLogExtension(name) || entry.is_directory(ec))
      continue;
    const std::string file_name = folder + name;
    TDateTime written = 0;
    if (!FileLastWriteUTC(file_name, written))
      continue;
    // Date-times count in days, hence the factor. At 86,400,000 ms a day the limit is
    // 2,592,000,000, too large for 32 bits. A write time in the future gives a negative age and
    // the file stays.
    if (std::llround((now_utc - written) * cMSecsPerDay) > max_age_ms)
      DeleteFile(file_name);
  }
}

void WriteToPlexaLog(const std::string& s, bool shutdown_now) {
  if (shutdown_now) {
    // Ends the process at once: no clean-up code of other threads runs.
    std::fflush(nullptr);
    // Neither atexit handlers nor static destructors run, and flushing of open streams is not
    // guaranteed, which is why they are flushed first.
    std::_Exit(0);
  }
  if (HostPlexaIsRunning())
    Logger().Info(s);
}

}  // namespace qoro
