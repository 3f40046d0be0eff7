/*
 * Keeps objects as serialised text in maps searched by id, and ages the entries out on a
 * background thread. An add turns the object into text and stamps the time; a lookup renews the
 * use stamp and parses the text into the caller's object, so no live object is shared. Callers and
 * the validator thread meet only at the map, which is touched under the cache's lock. The four
 * process-wide caches are created together on first access and must not be reached for after they
 * have been finalized.
 */
#include "identity/identity_cache.h"

#include <algorithm>

#include "identity/identity_records.h"
#include "identity/identity_settings.h"
#include "rpc/typed_list.h"
#include "runtime/context_stack.h"
#include "runtime/exceptions.h"

namespace qoro {

namespace {

// TDateTime differences count in days, so this factor turns them into the milliseconds of the
// limits: 0.05 days gives 4,320,000 ms, which is past the one-hour limit of 3,600,000.
constexpr double cMSecsPerDayValue = 24.0 * 3600000.0;

}  // namespace

// TISCacheRecord

TISCacheRecord::TISCacheRecord(TSerializable* object, const std::string& user_data, TDateTime now)
    : LastUseTime(now), LoginTime(now), UserData(user_data) {
  // A null object leaves Data empty, but the entry still exists and counts towards the size bound.
  Serialize(object);
}

void TISCacheRecord::Serialize(TSerializable* object) {
  if (object == nullptr)
    return;
  TOwned<TCacheSerializer> document = New<TCacheSerializer>("CacheRecord");
  object->Serialize(*document);
  Data = document->Value();
}

void TISCacheRecord::Deserialize(TSerializable* object) const {
  if (object == nullptr)
    return;
  TOwned<TCacheSerializer> document = New<TCacheSerializer>("CacheRecord");
  document->SetValue(Data);
  object->DeSerialize(*document);
}

// Either limit is enough. An entry added at 12:00 and last read at 12:55 is expired at 13:01: it
// has been idle for only 360,000 ms, but its age is 3,660,000 ms.
bool TISCacheRecord::IsExpired(TDateTime time) const {
  const double age = (time - LoginTime) * cMSecsPerDayValue;
  const double idle = (time - LastUseTime) * cMSecsPerDayValue;
  return age > cMaxSessionTime || idle > cMaxSessionIdleTime;
}

// TISObjectCache

TISObjectCache::TISObjectCache(bool should_validate, std::int32_t interval_ms, TClock clock)
    : FClock(clock ? std::move(clock) : TClock(&NowUTC)) {
  if (!should_validate)
    return;
  FTerminateEvent = std::make_unique<TAutoResetEvent>();
  FTerminatedEvent = std::make_unique<TAutoResetEvent>();
  FSweepInterval = interval_ms;
  // Started last, because the thread waits on the terminate event and reads the interval at once.
  FThread = std::thread([this] { ValidatorThreadProc(); });
}

TISObjectCache::~TISObjectCache() {
  // Without validation no thread was started and the events are null, so there is nothing to
  // signal.
  if (FThread.joinable()) {
    FTerminateEvent->SetEvent();
    // The thread sweeps this cache: it must have ended before the list and
    // the lock go, however long its last sweep takes.
    FThread.join();
  }
  Clear();
}

void TISObjectCache::ValidatorThreadProc() {
  TContextGuard entry("CacheValidatorThreadProc");
  // The wait is both timer and stop signal: a timeout leads to a sweep, a set event ends the loop.
  // With both the interval and the idle limit at ten minutes, an entry last read one minute after
  // a sweep survives the next one (idle nine minutes) and goes at the one after.
  while (FTerminateEvent->WaitFor(FSweepInterval) == TWaitResult::wrTimeout) {
    try {
      Sweep();
    } catch (...) {
      // A failed sweep leaves the entries for the next one.
    }
  }
  FTerminatedEvent->SetEvent();
}

void TISObjectCache::InternalAddObject(const std::string& object_id,
                                       std::unique_ptr<TISCacheRecord> record) {
  auto found = FCacheList.find(object_id);
  if (found != FCacheList.end()) {
    // Replacing does not grow the map, so nothing is evicted; the key keeps its old spelling.
    found->second = std::move(record);
    return;
  }
  // At least 1, since with a bound of 0 the loop below would go on to ask an empty map for its
  // oldest entry.
  const std::size_t bound = static_cast<std::size_t>(std::max(1, cIdentityCacheMaxEntries.load()));
  // A loop, because the bound may have been lowered since the last add: with 100 entries and a
  // bound of 90, eleven go and the new one makes 90.
  while (FCacheList.size() >= bound)
    FCacheList.erase(OldestEntry());
  FCacheList.emplace(object_id, std::move(record));
}

TISObjectCache::TCacheList::iterator TISObjectCache::OldestEntry() {
  // Scans the whole map by LoginTime, so frequent reads do not protect an entry from eviction.
  return std::min_element(FCacheList.begin(), FCacheList.end(), [](const auto& a, const auto& b) {
    return a.second->LoginTime < b.second->LoginTime;
  });
}

TISCacheRecord* TISObjectCache::InternalGetObject(const std::string& object_id) {
  auto found = FCacheList.find(object_id);
  return found == FCacheList.end() ? nullptr : found->second.get();
}

void TISObjectCache::AddObject(const std::string& object_id, const std::string& user_data,
                               TSerializable* object) {
  TContextGuard entry(
      Format("TISObjectCache.AddObject"
             "ObjectID = %s; UserData = %s",
             {object_id, user_data}));
  CallWrapped([&] {
    TLockGuard lock(FCriticalSection);
    // Built before the old entry is erased: if serialising throws, that entry stays.
    auto record = std::make_unique<TISCacheRecord>(object, user_data, CurrentTime());
    // Erase first so that the stored key takes the new id's spelling.
    FCacheList.erase(object_id);
    InternalAddObject(object_id, std::move(record));
  });
}

bool TISObjectCache::GetObject(const std::string& object_id, TSerializable* object) {
  TContextGuard entry(
      Format("TISObjectCache.GetObject"
             "ObjectID = %s",
             {object_id}));
  return CallWrapped([&] {
    TLockGuard lock(FCriticalSection);
    TISCacheRecord* record = InternalGetObject(object_id);
    if (record == nullptr)
      return false;
    // LoginTime is left alone, so reads cannot carry an entry past the one-hour limit.
    record->UpdateLastUseTimeStamp(CurrentTime());
    record->Deserialize(object);
    return true;
  });
}

void TISObjectCache::KillObject(const std::string& object_id) {
  TContextGuard entry(
      Format("TISObjectCache.KillObject"
             "ObjectID = %s ",
             {object_id}));
  CallWrapped([&] {
    TLockGuard lock(FCriticalSection);
    FCacheList.erase(object_id);
  });
}

void TISObjectCache::Invalidate(const std::string& user_data) {
  TContextGuard entry(
      Format("TISObjectCache.Invalidate"
             "UserData = %s",
             {user_data}));
  CallWrapped([&] {
    TLockGuard lock(FCriticalSection);
    // User data is not the map's key and several entries may share it, so every entry is compared.
    std::erase_if(FCacheList,
                  [&](const auto& item) { return SameText(item.second->UserData, user_data); });
  });
}

void TISObjectCache::Sweep() {
  TContextGuard entry("TISObjectCache.Sweep");
  CallWrapped([&] {
    TLockGuard lock(FCriticalSection);
    const TDateTime now = CurrentTime();
    std::erase_if(FCacheList, [&](const auto& item) { return item.second->IsExpired(now); });
  });
}

void TISObjectCache::Clear() {
  TLockGuard lock(FCriticalSection);
  TContextGuard entry("TISObjectCache.Clear");
  FCacheList.clear();
}

void TISObjectCache::AddObjects(TAbstractList*) {
  RaiseError("TISObjectCache.AddObjects Not implemented!", "", 0, llError);
}

int TISObjectCache::Count() {
  TLockGuard lock(FCriticalSection);
  return static_cast<int>(FCacheList.size());
}

void TISObjectCache::AddRecordsByKey(TAbstractList* list, const std::string& context,
                                     const std::function<std::string(TSerializable&)>& key_of) {
  TContextGuard entry(context);
  CallWrapped([&] {
    TLockGuard lock(FCriticalSection);
    // A null list or one of another type gives null here, and nothing is added.
    auto* records = dynamic_cast<TSerializableList*>(list);
    for (int i = 0; records != nullptr && i < records->Count(); ++i) {
      TSerializable* record = records->GetItems(i);
      // A later record with the same id replaces the earlier one. If a record throws, those before
      // it remain stored.
      InternalAddObject(key_of(*record),
                        std::make_unique<TISCacheRecord>(record, "", CurrentTime()));
    }
  });
}

void TISUserCache::AddObjects(TAbstractList* list) {
  AddRecordsByKey(list, "TISUserCache.AddUsers", [](TSerializable& record) {
    // The reference cast throws std::bad_cast for a record of another type.
    return dynamic_cast<TISUserAccount&>(record).UserID;
  });
}

void TISOrgCache::AddObjects(TAbstractList* list) {
  AddRecordsByKey(list, "TISOrgCache.AddOrganizations", [](TSerializable& record) {
    return dynamic_cast<TISOrgAccount&>(record).AccountID;
  });
}

// The singletons.

namespace {

struct TIdentityCaches {
  std::unique_ptr<TISObjectCache> Sessions;
  std::unique_ptr<TISUserCache> Users;
  std::unique_ptr<TISOrgCache> Orgs;
  std::unique_ptr<TISObjectCache> Spaces;
};

TIdentityCaches& Caches() {
  static TIdentityCaches caches;
  return caches;
}

// Stays set after finalizing, so the caches are not created a second time.
std::once_flag gvCachesCreated;

void CreateCaches() {
  TIdentityCaches& caches = Caches();
  caches.Sessions = std::make_unique<TISObjectCache>(true, cSessionSweepInterval);
  caches.Users = std::make_unique<TISUserCache>(true, cSessionSweepInterval);
  caches.Orgs = std::make_unique<TISOrgCache>(true, cSessionSweepInterval);
  caches.Spaces = std::make_unique<TISObjectCache>(true, cSessionSweepInterval);
}

}  // namespace

void InitializeIdentityCaches() {
  std::call_once(gvCachesCreated, CreateCaches);
}

void FinalizeIdentityCaches() {
  TIdentityCaches& caches = Caches();
  // Each reset waits for that cache's validator thread to end; a repeated call finds null pointers
  // and does nothing.
  caches.Sessions.reset();
  caches.Users.reset();
  caches.Orgs.reset();
  caches.Spaces.reset();
}

TISObjectCache& SessionsCache() {
  InitializeIdentityCaches();
  return *Caches().Sessions;
}

TISUserCache& UserCache() {
  InitializeIdentityCaches();
  return *Caches().Users;
}

TISOrgCache& OrgCache() {
  InitializeIdentityCaches();
  return *Caches().Orgs;
}

TISObjectCache& SpaceCache() {
  InitializeIdentityCaches();
  return *Caches().Spaces;
}

}  // namespace qoro
