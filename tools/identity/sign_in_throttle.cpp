/*
 * Counts failed sign-ins in two tables, one by user and one by address, and tells how long further
 * tries are refused. RecordFailure feeds both tables through Count, which opens windows and starts
 * lock-outs, while RefusedFor only reads them. A caller therefore asks RefusedFor before a sign-in
 * and reports the outcome afterwards. One lock guards both tables.
 */
#include "sign_in_throttle.h"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

namespace qoro {

TSignInThrottle::TSignInThrottle(TSignInLimits limits, TClock steady_now)
    : FLimits(limits),
      FNow(steady_now ? std::move(steady_now)
                      : TClock([] { return std::chrono::steady_clock::now(); })) {
  // With a limit of 0, MakeRoom would find no victim in an empty table and erase its end iterator.
  if (FLimits.MaxTracked == 0)
    throw std::invalid_argument("the sign-in throttle must track at least one key");
}

// The digest gives keys of one fixed size, however long the text from the request is.
std::string TSignInThrottle::Key(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return std::string(reinterpret_cast<const char*>(digest), length);
}

bool TSignInThrottle::IsOver(const TCount& count, TTime now) const {
  return now >= count.LockedUntil && now - count.WindowStart >= FLimits.Window;
}

// With 1.2 seconds left the answer is 2; zero means not refused.
std::chrono::seconds TSignInThrottle::Remaining(const TTable& table, const std::string& key,
                                                TTime now) const {
  const auto found = table.find(key);
  if (found == table.end() || now >= found->second.LockedUntil)
    return std::chrono::seconds(0);
  // Rounded up, so that a caller who waits that long is let in.
  const auto left = found->second.LockedUntil - now;
  return std::chrono::ceil<std::chrono::seconds>(left);
}

std::chrono::seconds TSignInThrottle::RefusedFor(const std::string& user_key,
                                                 const std::string& address) {
  const TTime now = FNow();
  TLockGuard lock(FLock);
  // Both limits apply, so the longer wait counts.
  return std::max(Remaining(FUsers, Key(user_key), now), Remaining(FAddresses, Key(address), now));
}

void TSignInThrottle::MakeRoom(TTable& table, TTime now) {
  std::erase_if(table, [&](const auto& entry) { return IsOver(entry.second, now); });
  if (table.size() < FLimits.MaxTracked)
    return;
  // Nothing is over: the oldest count goes, a running lock-out last.
  auto victim = table.end();
  for (auto it = table.begin(); it != table.end(); ++it) {
    const bool locked = now < it->second.LockedUntil;
    if (victim == table.end()) {
      victim = it;
      continue;
    }
    const bool victim_locked = now < victim->second.LockedUntil;
    // An unlocked entry replaces a locked victim; between two alike, the older last failure goes.
    if (locked != victim_locked ? !locked : it->second.LastFailure < victim->second.LastFailure)
      victim = it;
  }
  table.erase(victim);
}

void TSignInThrottle::Count(TTable& table, const std::string& key, unsigned limit, TTime now) {
  auto found = table.find(key);
  if (found == table.end()) {
    if (table.size() >= FLimits.MaxTracked)
      MakeRoom(table, now);
    found = table.emplace(key, TCount{}).first;
  }
  TCount& count = found->second;
  // The window is fixed, not sliding: with 60 seconds, failures at 0 and 59 count together, but
  // one at 61 starts again at 1.
  if (now - count.WindowStart >= FLimits.Window || count.Failures == 0) {
    count.Failures = 0;
    count.WindowStart = now;
  }
  count.LastFailure = now;
  if (++count.Failures >= limit) {
    count.LockedUntil = now + FLimits.LockOut;
    // The next window starts when the lock-out ends.
    count.Failures = 0;
    // Lying in the future, this start makes IsOver keep the entry for a full window after the
    // lock-out.
    count.WindowStart = count.LockedUntil;
  }
}

void TSignInThrottle::RecordFailure(const std::string& user_key, const std::string& address) {
  const TTime now = FNow();
  TLockGuard lock(FLock);
  Count(FUsers, Key(user_key), FLimits.Failures, now);
  Count(FAddresses, Key(address), FLimits.AddressFailures, now);
}

void TSignInThrottle::RecordSuccess(const std::string& user_key) {
  TLockGuard lock(FLock);
  // The address count stays, so one successful sign-in does not wipe out failures against other
  // users.
  FUsers.erase(Key(user_key));
}

std::size_t TSignInThrottle::TrackedUsers() const {
  TLockGuard lock(FLock);
  return FUsers.size();
}

std::size_t TSignInThrottle::TrackedAddresses() const {
  TLockGuard lock(FLock);
  return FAddresses.size();
}

}  // namespace qoro
