/*
 * Keeps sign-in sessions in a map by identifier and ends them after an idle time. Idle time is
 * measured on the steady clock, so setting the system clock does not end or prolong a session; the
 * UTC time is kept only to be reported. Expired entries may stay in the map until Open, Use or a
 * close removes them, so each lookup tests for expiry itself. The map is touched only under FLock.
 */
#include "session_table.h"

#include <cstdio>

#include "password_hash.h"

namespace qoro {

std::string NewSessionId() {
  unsigned char bytes[16];
  RandomBytes(bytes, sizeof(bytes));
  // 32 hex digits, 4 hyphens and the terminating zero.
  char text[37];
  std::snprintf(text, sizeof(text),
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

TSessionTable::TSessionTable(std::chrono::seconds idle, TSteadyClock steady_now,
                             std::function<TDateTime()> utc_now)
    : FIdle(idle),
      FSteadyNow(steady_now ? std::move(steady_now) : TSteadyClock(std::chrono::steady_clock::now)),
      FUtcNow(utc_now ? std::move(utc_now) : std::function<TDateTime()>(NowUTC)) {}

// A session ends at exactly the idle time: with 30 minutes, one last used 30:00 ago is over.
bool TSessionTable::Expired(const TEntry& entry, std::chrono::steady_clock::time_point now) const {
  return now - entry.LastUse >= FIdle;
}

void TSessionTable::DropExpired(std::chrono::steady_clock::time_point now) {
  std::erase_if(FSessions, [&](const auto& item) { return Expired(item.second, now); });
}

TSession TSessionTable::Open(const std::string& user_id) {
  TEntry entry;
  entry.Session.SessionId = NewSessionId();
  entry.Session.UserId = user_id;
  entry.Session.LastUseDate = FUtcNow();
  entry.LastUse = FSteadyNow();
  TLockGuard lock(FLock);
  // Sweeping here keeps abandoned sessions from piling up, as nobody looks them up again.
  DropExpired(entry.LastUse);
  FSessions[entry.Session.SessionId] = entry;
  return entry.Session;
}

std::optional<TSession> TSessionTable::Use(const std::string& session_id) {
  const auto now = FSteadyNow();
  TLockGuard lock(FLock);
  auto found = FSessions.find(session_id);
  if (found == FSessions.end())
    return std::nullopt;
  if (Expired(found->second, now)) {
    FSessions.erase(found);
    return std::nullopt;
  }
  // Copied before the update so that the caller gets the time of the previous use.
  TSession before = found->second.Session;
  found->second.LastUse = now;
  found->second.Session.LastUseDate = FUtcNow();
  return before;
}

bool TSessionTable::Close(const std::string& session_id) {
  const auto now = FSteadyNow();
  TLockGuard lock(FLock);
  auto found = FSessions.find(session_id);
  if (found == FSessions.end())
    return false;
  // Tested before the erase, which invalidates the iterator.
  const bool live = !Expired(found->second, now);
  FSessions.erase(found);
  return live;
}

std::size_t TSessionTable::CloseAllOf(const std::string& user_id) {
  const auto now = FSteadyNow();
  TLockGuard lock(FLock);
  std::size_t live = 0;
  for (auto it = FSessions.begin(); it != FSessions.end();) {
    if (it->second.Session.UserId == user_id) {
      live += Expired(it->second, now) ? 0 : 1;
      // erase returns the next entry, so only the other branch advances.
      it = FSessions.erase(it);
    } else {
      ++it;
    }
  }
  return live;
}

std::size_t TSessionTable::Count() const {
  const auto now = FSteadyNow();
  TLockGuard lock(FLock);
  std::size_t live = 0;
  for (const auto& item : FSessions) {
    if (!Expired(item.second, now))
      ++live;
  }
  return live;
}

}  // namespace qoro
