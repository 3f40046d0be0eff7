// Throttling of failed sign-ins in the stand-in identity service.
//
// Every failed sign-in counts against the user it names and against the
// address it came from. When either has had `Failures` failures (per user)
// or `AddressFailures` failures (per address) within `Window`, further
// sign-ins of that user, or from that address, are refused for `LockOut`,
// right or wrong password alike, without the password being checked; the
// refusal says how long the caller must wait. A successful sign-in clears
// its user's count, not its address's (one account's good password must not
// buy another round of guesses at others). A lock-out ends on its own once
// its time is up; nothing is refused after that until the count fills
// again.
//
// Users are counted by the key the caller gives (the service passes the
// user's id when the name is a user's, else the name itself, without case):
// the name and the e-mail address of one user share one count. Keys are
// kept as SHA-256 digests, so a key's memory does not depend on what a
// caller sent.
//
// Bounded memory: at most `MaxTracked` users and as many addresses are
// counted. When a table is full, counts whose window and lock-out are over
// go first; if none is over, the one whose last failure is the oldest goes,
// never a running lock-out before every other count.
//
// Time comes from a clock the owner supplies (steady time), so tests can
// move it.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>

#include "runtime/mutex.h"

namespace qoro {

struct TSignInLimits {
  unsigned Failures = 10;         // per user within Window
  unsigned AddressFailures = 50;  // per address within Window
  std::chrono::seconds Window{60};
  std::chrono::seconds LockOut{60};
  std::size_t MaxTracked = 10000;  // per table (users, addresses)
};

class TSignInThrottle {
 public:
  using TClock = std::function<std::chrono::steady_clock::time_point()>;

  explicit TSignInThrottle(TSignInLimits limits = {}, TClock steady_now = {});
  TSignInThrottle(const TSignInThrottle&) = delete;
  TSignInThrottle& operator=(const TSignInThrottle&) = delete;

  // Zero when a sign-in of `user_key` from `address` may be tried now;
  // otherwise the whole seconds (at least 1) until it may.
  std::chrono::seconds RefusedFor(const std::string& user_key, const std::string& address);
  // Counts a failed sign-in of `user_key` from `address`.
  void RecordFailure(const std::string& user_key, const std::string& address);
  // Clears the count of `user_key` after a successful sign-in.
  void RecordSuccess(const std::string& user_key);

  // How many users and addresses are counted now.
  std::size_t TrackedUsers() const;
  std::size_t TrackedAddresses() const;

 private:
  using TTime = std::chrono::steady_clock::time_point;
  struct TCount {
    unsigned Failures = 0;
    TTime WindowStart{};
    TTime LastFailure{};
    TTime LockedUntil{};
  };
  using TTable = std::map<std::string, TCount>;

  static std::string Key(const std::string& text);
  std::chrono::seconds Remaining(const TTable& table, const std::string& key, TTime now) const
      REQUIRES(FLock);
  void Count(TTable& table, const std::string& key, unsigned limit, TTime now) REQUIRES(FLock);
  // Makes room for one more entry in a full table.
  void MakeRoom(TTable& table, TTime now) REQUIRES(FLock);
  bool IsOver(const TCount& count, TTime now) const;

  const TSignInLimits FLimits;
  const TClock FNow;
  mutable TMutex FLock;  // guards the two tables
  TTable FUsers GUARDED_BY(FLock);
  TTable FAddresses GUARDED_BY(FLock);
};

}  // namespace qoro
