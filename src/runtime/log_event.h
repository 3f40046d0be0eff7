// One logged occurrence: what the logger hands to each of its appenders.
// Created by the logger for one dispatch and freed right after it.
#pragma once

#include <string>

#include "runtime/date_time.h"
#include "runtime/log_level.h"

namespace qoro {

// The exception a log event carries; both texts are empty for an event
// without an exception.
struct TExceptionInfo {
  std::string ExceptionMessage;
  std::string ExceptionClass;
};

class TLogEvent {
 public:
  // An event of `level` with `message`, stamped with the current time.
  TLogEvent(TLogLevel level, std::string message);

  // The moment of the event in UTC.
  TDateTime StartTime() const { return FStartTime; }
  // The same moment in local time.
  TDateTime StartTimeLocal() const { return FStartTimeLocal; }
  // Sets the UTC moment and, always with it, the local one.
  void SetStartTime(TDateTime utc);

  TLogLevel Level;
  std::string EventClass;  // free classification text; mostly empty
  std::string Message;
  TExceptionInfo Exception;

 private:
  TDateTime FStartTime = 0;
  TDateTime FStartTimeLocal = 0;
};

}  // namespace qoro
