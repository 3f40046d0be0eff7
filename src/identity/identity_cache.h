// The identity object caches: keyed stores of identity records, held as XML
// text so that every reader gets its own copy, with a secondary key (the
// user data), entry ages and a sweeping thread per cache.
//
// An entry expires when it is older than an hour since it was added or has
// not been read for ten minutes; expiry takes effect only at a sweep, so an
// expired entry is served until the next sweep removes it, and every read
// extends its idle limit. Whether the identity client consults a cache is
// decided by the client's settings, never by the cache.
//
// Size: a cache holds at most cIdentityCacheMaxEntries entries
// (identity_settings.h); an add that would pass the bound first drops the
// entry with the oldest LoginTime.
//
// Thread-safety: every public operation takes the cache's lock for its whole
// duration; all operations may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "rpc/xml_document.h"
#include "runtime/auto_reset_event.h"
#include "runtime/date_time.h"
#include "runtime/mutex.h"
#include "runtime/strings.h"

namespace qoro {

class TSerializable;
class TAbstractList;

inline constexpr std::int32_t cSessionSweepInterval = 600000;  // ms between sweeps
inline constexpr std::int32_t cMaxSessionTime = 3600000;       // ms since creation
inline constexpr std::int32_t cMaxSessionIdleTime = 600000;    // ms since last read

// The XML document an entry's text is made with (root "CacheRecord").
class TCacheSerializer : public TXMLDocument {
  QORO_SERIALIZABLE(TCacheSerializer, TXMLDocument)
  TCacheSerializer() = default;
  explicit TCacheSerializer(const std::string& root_name) : TXMLDocument(root_name) {}
};

// One cache entry.
class TISCacheRecord {
 public:
  // Times are UTC; `now` is the creation time.
  TISCacheRecord(TSerializable* object, const std::string& user_data, TDateTime now);
  virtual ~TISCacheRecord() = default;

  // Data := the object's XML text (nothing for nullptr).
  void Serialize(TSerializable* object);
  // Reads Data into the object (nothing for nullptr).
  void Deserialize(TSerializable* object) const;
  void UpdateLastUseTimeStamp(TDateTime now) { LastUseTime = now; }
  // Older than cMaxSessionTime since LoginTime, or idle longer than
  // cMaxSessionIdleTime since LastUseTime (strictly greater).
  virtual bool IsExpired(TDateTime time) const;

  TDateTime LastUseTime;
  TDateTime LoginTime;
  std::string Data;
  std::string UserData;
};

class TISObjectCache {
 public:
  using TClock = std::function<TDateTime()>;

  // With `should_validate`, starts a validator thread that sweeps every
  // `interval_ms`. `clock` gives the current UTC time (NowUTC by default;
  // tests pass their own).
  TISObjectCache(bool should_validate, std::int32_t interval_ms, TClock clock = nullptr);
  // Stops the validator thread and waits until it has ended (a sweep in
  // progress finishes first), then clears. The thread never outlives the
  // cache.
  virtual ~TISObjectCache();
  TISObjectCache(const TISObjectCache&) = delete;
  TISObjectCache& operator=(const TISObjectCache&) = delete;

  // Stores the object's XML text under `object_id` (ids compare without
  // case), replacing any entry stored under it; drops the oldest entry
  // first when the cache is full.
  void AddObject(const std::string& object_id, const std::string& user_data, TSerializable* object);
  // When an entry is stored under the id: refreshes its LastUseTime, reads it
  // into `object` and returns true. Otherwise returns false and leaves the
  // object alone.
  bool GetObject(const std::string& object_id, TSerializable* object);
  // Removes the entry stored under the id, if any.
  void KillObject(const std::string& object_id);
  // Removes every entry whose UserData equals `user_data` (without case).
  void Invalidate(const std::string& user_data);
  // Removes every entry that is expired now.
  void Sweep();
  virtual void Clear();
  // Stores every record of `list` (a list of records). The base raises
  // "TISObjectCache.AddObjects Not implemented!".
  virtual void AddObjects(TAbstractList* list);

  void Lock() ACQUIRE(FCriticalSection) { FCriticalSection.lock(); }
  void Unlock() RELEASE(FCriticalSection) { FCriticalSection.unlock(); }

  int Count();
  std::int32_t SweepInterval() const { return FSweepInterval; }

 protected:
  // List work without locking; callers hold the lock. InternalAddObject
  // replaces the entry stored under the id, or drops the oldest entry when
  // the cache is full.
  void InternalAddObject(const std::string& object_id, std::unique_ptr<TISCacheRecord> record)
      REQUIRES(FCriticalSection);
  TISCacheRecord* InternalGetObject(const std::string& object_id) REQUIRES(FCriticalSection);
  TDateTime CurrentTime() const { return FClock(); }
  // Under the lock and the context entry `context`, stores every record of
  // `list` (a list of records) under key_of(record), with empty user data.
  void AddRecordsByKey(TAbstractList* list, const std::string& context,
                       const std::function<std::string(TSerializable&)>& key_of);

 private:
  struct TIdLess {
    bool operator()(const std::string& a, const std::string& b) const {
      return LowerCase(a) < LowerCase(b);
    }
  };

  using TCacheList = std::map<std::string, std::unique_ptr<TISCacheRecord>, TIdLess>;

  void ValidatorThreadProc();
  // The entry added first (oldest LoginTime). Caller holds the lock; the
  // list is not empty.
  TCacheList::iterator OldestEntry() REQUIRES(FCriticalSection);

  TClock FClock;
  std::int32_t FSweepInterval = 0;
  TRecursiveMutex FCriticalSection;  // guards FCacheList and its records
  TCacheList FCacheList GUARDED_BY(FCriticalSection);
  std::unique_ptr<TAutoResetEvent> FTerminateEvent;
  std::unique_ptr<TAutoResetEvent> FTerminatedEvent;
  std::thread FThread;
};

// Caches user accounts by UserID.
class TISUserCache : public TISObjectCache {
 public:
  using TISObjectCache::TISObjectCache;
  void AddObjects(TAbstractList* list) override;
};

// Caches organisation accounts by AccountID.
class TISOrgCache : public TISObjectCache {
 public:
  using TISObjectCache::TISObjectCache;
  void AddObjects(TAbstractList* list) override;
};

// The four process-wide caches, created with validator threads on first
// use (the library creates them when it loads).
TISObjectCache& SessionsCache();
TISUserCache& UserCache();
TISOrgCache& OrgCache();
TISObjectCache& SpaceCache();
// Creates all four (library load) / frees them in that order (unload).
void InitializeIdentityCaches();
void FinalizeIdentityCaches();

}  // namespace qoro
