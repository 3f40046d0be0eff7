// The sign-in sessions of the stand-in identity service, kept in memory.
//
// A session identifier is 128 random bits from OpenSSL's generator, written
// as a GUID (36 upper-case characters, 8-4-4-4-12, no braces). A session
// ends on Logout or when it has not been used for the idle time; every
// successful lookup counts as a use. Expired sessions are dropped when they
// are looked up and when a new session is made.
//
// Time comes from a clock the owner supplies (steady time), so tests can
// move it.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "runtime/date_time.h"
#include "runtime/mutex.h"

namespace qoro {

using TSteadyClock = std::function<std::chrono::steady_clock::time_point()>;

struct TSession {
  std::string SessionId;
  std::string UserId;
  // When the session was last used, as a UTC date-time for the wire.
  TDateTime LastUseDate = 0;
};

class TSessionTable {
 public:
  // `idle` is the time after which an unused session ends. `steady_now`
  // and `utc_now` default to the system clocks.
  explicit TSessionTable(std::chrono::seconds idle, TSteadyClock steady_now = {},
                         std::function<TDateTime()> utc_now = {});
  TSessionTable(const TSessionTable&) = delete;
  TSessionTable& operator=(const TSessionTable&) = delete;

  // Opens a session for the user and returns it. Raises std::runtime_error
  // when the random generator fails.
  TSession Open(const std::string& user_id);
  // The live session with that id, marked as used now; nothing when it is
  // unknown or has expired (an expired one is dropped). The returned
  // LastUseDate is the time of the use before this one.
  std::optional<TSession> Use(const std::string& session_id);
  // Ends the session; false when it was unknown or had expired.
  bool Close(const std::string& session_id);
  // Ends every session of the user (signed out, deactivated or deleted by
  // an administrator); returns how many were live.
  std::size_t CloseAllOf(const std::string& user_id);
  // Live sessions (expired ones not yet dropped are not counted).
  std::size_t Count() const;

 private:
  struct TEntry {
    TSession Session;
    std::chrono::steady_clock::time_point LastUse;
  };
  bool Expired(const TEntry& entry, std::chrono::steady_clock::time_point now) const;
  // Caller holds FLock.
  void DropExpired(std::chrono::steady_clock::time_point now) REQUIRES(FLock);

  const std::chrono::seconds FIdle;
  const TSteadyClock FSteadyNow;
  const std::function<TDateTime()> FUtcNow;

  mutable TMutex FLock;  // guards FSessions
  std::unordered_map<std::string, TEntry> FSessions GUARDED_BY(FLock);
};

// A new session identifier: 16 random bytes as an upper-case GUID text.
std::string NewSessionId();

}  // namespace qoro
