/*
 * Stamps a new event with the current UTC time and derives its local time.
 */
#include "runtime/log_event.h"

namespace qoro {

TLogEvent::TLogEvent(TLogLevel level, std::string message)
    : Level(level), Message(std::move(message)) {
  SetStartTime(NowUTC());
}

void TLogEvent::SetStartTime(TDateTime utc) {
  FStartTime = utc;
  FStartTimeLocal = UTCToLocal(utc);
}

}  // namespace qoro
