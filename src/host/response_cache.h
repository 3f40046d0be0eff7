// Server-side caching of response bodies.
//
// A per-request server that allows caching (FileLifeTimeInCache > 0) has its
// documents kept in files of the server cache folder. TResponseCache turns a
// request into a cache key and gives each key a file name; TServerCache
// stores bodies in those files and serves them while they are fresh. Both
// are process-wide (see dispatch.h: ResponseCache(), ServerCache()).
//
// Lock order: TServerCache's section first, TResponseCache's second (the
// document cache asks the server for its file name, which asks the response
// cache). Both sections are re-entrant.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/date_time.h"
#include "runtime/mutex.h"

namespace qoro {

class THttpRequest;
class THttpServer;

// The hash of a key: h = 5381, h = h * 33 + c in 32-bit arithmetic, letters
// a-z taken as A-Z when not case-sensitive. The bucket is the low 8 bits.
std::uint32_t StringHash(const std::string& key, bool case_sensitive);

// A dictionary of string keys to owned objects in 256 hashed buckets, each
// a sorted list searched by binary search. Not thread-safe: the owner
// guards it.
template <class T>
class THashStringList {
 public:
  using TItem = std::pair<std::string, std::unique_ptr<T>>;
  using TBucket = std::vector<TItem>;
  static constexpr int cBucketCount = 256;

  explicit THashStringList(bool case_sensitive) : FCaseSensitive(case_sensitive) {}
  THashStringList(const THashStringList&) = delete;
  THashStringList& operator=(const THashStringList&) = delete;

  bool CaseSensitive() const { return FCaseSensitive; }

  // Adds `key` with `object`. A key already present keeps its object and
  // the new one is freed; returns false then.
  bool AddValue(const std::string& key, std::unique_ptr<T> object) {
    TBucket& bucket = BucketOf(key);
    auto [at, found] = Find(bucket, key);
    if (found)
      return false;
    bucket.insert(bucket.begin() + at, TItem(key, std::move(object)));
    return true;
  }
  // The object of `key` (still owned by the list), or null.
  T* GetValue(const std::string& key) const {
    const TBucket& bucket = FHashArray[Bucket(key)];
    auto [at, found] = Find(bucket, key);
    return found ? bucket[at].second.get() : nullptr;
  }
  bool KeyExists(const std::string& key) const { return Has(key); }
  // Removes `key` and hands its object to the caller; null when absent.
  std::unique_ptr<T> RetrieveValue(const std::string& key) {
    TBucket& bucket = BucketOf(key);
    auto [at, found] = Find(bucket, key);
    if (!found)
      return nullptr;
    std::unique_ptr<T> object = std::move(bucket[at].second);
    bucket.erase(bucket.begin() + at);
    return object;
  }
  // Every key with its object (not owned), bucket by bucket.
  std::vector<std::pair<std::string, T*>> GetAllValues() const {
    std::vector<std::pair<std::string, T*>> all;
    for (const TBucket& bucket : FHashArray) {
      for (const TItem& item : bucket)
        all.emplace_back(item.first, item.second.get());
    }
    return all;
  }
  // Frees every object and empties every bucket.
  void DestroyAllObjects() {
    for (TBucket& bucket : FHashArray)
      bucket.clear();
  }
  int GetHashStringsCount() const { return cBucketCount; }
  const TBucket& GetHashStrings(int index) const { return FHashArray[index]; }

 private:
  std::size_t Bucket(const std::string& key) const {
    return StringHash(key, FCaseSensitive) & 0xFF;
  }
  TBucket& BucketOf(const std::string& key) { return FHashArray[Bucket(key)]; }
  bool Has(const std::string& key) const { return Find(FHashArray[Bucket(key)], key).second; }
  int Compare(const std::string& a, const std::string& b) const;
  // Position of `key` in the sorted bucket (or where it belongs) and
  // whether it is there.
  std::pair<std::size_t, bool> Find(const TBucket& bucket, const std::string& key) const {
    std::size_t lo = 0;
    std::size_t hi = bucket.size();
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      const int c = Compare(bucket[mid].first, key);
      if (c == 0)
        return {mid, true};
      if (c < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return {lo, false};
  }

  bool FCaseSensitive;
  TBucket FHashArray[cBucketCount];
};

// Compares two keys: exactly, or without case (ASCII) when
// `case_sensitive` is false.
int CompareKeys(const std::string& a, const std::string& b, bool case_sensitive);

template <class T>
int THashStringList<T>::Compare(const std::string& a, const std::string& b) const {
  return CompareKeys(a, b, FCaseSensitive);
}

struct TResponseCacheItem {
  std::string FileName;      // without folder
  TDateTime LastAccess = 0;  // UTC
};

// Request -> cache key -> file name. Thread-safe (FCacheCS).
class TResponseCache {
 public:
  static constexpr std::int32_t cMaxItems = 1000;

  // `instance_id` prefixes every file name ("<id>_<n>.cache");
  // `cache_folder` gives the server cache folder (ending in "/").
  TResponseCache(std::string instance_id, std::function<std::string()> cache_folder);
  TResponseCache(const TResponseCache&) = delete;
  TResponseCache& operator=(const TResponseCache&) = delete;

  // The key: document name + "(" + the non-empty parameters but "cls",
  // "sid", "sbd", "ctx", "cbf", "Format", "DocumentName" as name=value
  // joined by "&" + ")" + the browser's engine id + ".pdf" (reports) or
  // ".htm".
  static std::string RequestToString(const THttpRequest& request);
  // The file name for the request's key: the key's item, else a new item
  // (or, with 1000 items, the least recently used one, re-keyed) with a new
  // file name. Updates the item's LastAccess.
  std::string GetRequestFileName(const THttpRequest& request);
  // The same for a ready key.
  std::string GetFileNameForKey(const std::string& key);
  // The item with the smallest LastAccess and its key; null when empty.
  std::pair<std::string, TResponseCacheItem*> GetOldestItem();
  std::int32_t Count();
  // Replaces the clock that stamps LastAccess (NowUTC by default).
  void SetClock(std::function<TDateTime()> clock);

 private:
  std::string NewFileName() REQUIRES(FCacheCS);
  std::pair<std::string, TResponseCacheItem*> OldestItem() REQUIRES(FCacheCS);

  const std::string FInstanceId;
  const std::function<std::string()> FCacheFolder;
  // FCacheCS guards FCache, FCacheCount, FCacheIndex and FClock.
  TRecursiveMutex FCacheCS;
  THashStringList<TResponseCacheItem> FCache GUARDED_BY(FCacheCS){false};
  std::int32_t FCacheCount GUARDED_BY(FCacheCS) = 0;
  std::int32_t FCacheIndex GUARDED_BY(FCacheCS) = 0;
  std::function<TDateTime()> FClock GUARDED_BY(FCacheCS) = NowUTC;
};

// Cached documents in files. Thread-safe (CriticalSection).
class TServerCache {
 public:
  // `cache_folder` gives the server cache folder (ending in "/").
  explicit TServerCache(std::function<std::string()> cache_folder);
  TServerCache(const TServerCache&) = delete;
  TServerCache& operator=(const TServerCache&) = delete;

  // The last-modification time (UTC) of `file_name` in the cache folder,
  // or now (UTC) when it does not exist.
  TDateTime GetFileTimeStamp(const std::string& file_name);
  // The server's cached file exists and has not expired.
  bool FreshCopyExistsInCache(THttpServer& server);
  // Writes the cached file's bytes into the server's response (nothing
  // when the file is missing).
  void LoadDocumentFromCache(THttpServer& server);
  // Writes the response's bytes (its first Size bytes) to the cached file.
  void SaveDocumentToCache(THttpServer& server);

 private:
  std::string PathOf(const std::string& file_name) const;

  const std::function<std::string()> FCacheFolder;
  std::recursive_mutex CriticalSection;  // guards the cache files
};

}  // namespace qoro
