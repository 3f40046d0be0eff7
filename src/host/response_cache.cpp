/*
 * Maps requests to cache file names and moves response bodies between those files and the servers'
 * responses. A request is first reduced to a text key; the key's item then supplies a file name,
 * and a new or re-keyed item gets a freshly numbered one. The document cache works only with the
 * name the server reports, so it knows nothing of keys. Names are kept without their folder, which
 * is asked for again whenever a path is built.
 */
#include "host/response_cache.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "host/http_request.h"
#include "host/http_server.h"
#include "runtime/format.h"
#include "runtime/strings.h"

namespace qoro {
namespace {

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Requests that differ only in these parameters get the same key and so share one cached file.
bool IsIgnoredParameter(const std::string& name) {
  static const char* const cIgnored[] = {"cls", "sid",    "sbd",         "ctx",
                                         "cbf", "Format", "DocumentName"};
  for (const char* ignored : cIgnored) {
    if (SameText(name, ignored))
      return true;
  }
  return false;
}

}  // namespace

// Letters must be folded here just as in CompareKeys, or two keys that compare equal could land in
// different buckets and never meet. Without case, "a" gives 5381 * 33 + 65 = 177638, whose low 8
// bits are bucket 230, the same as for "A".
std::uint32_t StringHash(const std::string& key, bool case_sensitive) {
  std::uint32_t h = 5381;
  for (const char ch : key) {
    auto c = static_cast<unsigned char>(ch);
    if (!case_sensitive && c >= 'a' && c <= 'z')
      c = static_cast<unsigned char>(c - 'a' + 'A');
    h = h * 33 + c;
  }
  return h;
}

// Bytes are compared as unsigned values, so the order does not depend on the signedness of char.
// When one key is a prefix of the other, the shorter sorts first: "ab" against "ABC" without case
// gives -1.
int CompareKeys(const std::string& a, const std::string& b, bool case_sensitive) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    int ca = static_cast<unsigned char>(a[i]);
    int cb = static_cast<unsigned char>(b[i]);
    if (!case_sensitive) {
      if (ca >= 'a' && ca <= 'z')
        ca -= 'a' - 'A';
      if (cb >= 'a' && cb <= 'z')
        cb -= 'a' - 'A';
    }
    if (ca != cb)
      return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size())
    return 0;
  return a.size() < b.size() ? -1 : 1;
}

// --- TResponseCache -----------------------------------------------------------

TResponseCache::TResponseCache(std::string instance_id, std::function<std::string()> cache_folder)
    : FInstanceId(std::move(instance_id)), FCacheFolder(std::move(cache_folder)) {}

// Parameters keep their order, so "a=1&b=2" and "b=2&a=1" are different keys. For document "Menu"
// with a=1, an empty b, sid=7 and c=3 the key starts "Menu(a=1&c=3)", followed by engine id and
// extension.
std::string TResponseCache::RequestToString(const THttpRequest& request) {
  std::string parameters;
  for (const TURLParameter& p : request.URLParameters) {
    if (p.Value.empty() || IsIgnoredParameter(p.Name))
      continue;
    parameters += p.Name + "=" + p.Value + "&";
  }
  if (!parameters.empty())
    parameters.pop_back();
  const char* extension = request.RequestKind() == rkReport ? ".pdf" : ".htm";
  return request.UrlDocumentName() + "(" + parameters + ")" + request.Browser->EngineID + extension;
}

std::string TResponseCache::GetRequestFileName(const THttpRequest& request) {
  return GetFileNameForKey(RequestToString(request));
}

std::string TResponseCache::GetFileNameForKey(const std::string& key) {
  TLockGuard lock(FCacheCS);
  TResponseCacheItem* item = FCache.GetValue(key);
  if (!item) {
    std::unique_ptr<TResponseCacheItem> entry;
    if (FCacheCount >= cMaxItems) {
      // Reuse the least recently used item under the new key; its old file
      // stays behind in the folder.
      const auto [old_key, oldest] = OldestItem();
      (void)oldest;
      entry = FCache.RetrieveValue(old_key);
    }
    if (!entry) {
      entry = std::make_unique<TResponseCacheItem>();
      // Counted only for a new item; a re-keyed one replaces its old entry, so the total stays at
      // cMaxItems.
      ++FCacheCount;
    }
    // The raw pointer outlives the move because only ownership changes hands. AddValue cannot meet
    // a duplicate: the lookup above missed under the same lock.
    item = entry.get();
    FCache.AddValue(key, std::move(entry));
    // A re-keyed item needs a new name too, or the new key would be served the body stored for the
    // old one.
    item->FileName = NewFileName();
  }
  // Hits are stamped as well as new items; this is what makes the smallest LastAccess the least
  // recently used.
  item->LastAccess = FClock();
  return item->FileName;
}

std::string TResponseCache::NewFileName() {
  const std::string folder = FCacheFolder ? FCacheFolder() : std::string();
  while (true) {
    // Raised before use, so numbering starts at 1 and a number that was skipped or handed out is
    // not tried again.
    ++FCacheIndex;
    std::string name = FormatV("%s_%d.cache", FInstanceId, FCacheIndex);
    const std::string path = folder + name;
    if (!FileExists(path))
      return name;
    // A leftover of this number: delete it, or move on to the next number.
    if (std::remove(path.c_str()) == 0)
      return name;
  }
}

std::pair<std::string, TResponseCacheItem*> TResponseCache::GetOldestItem() {
  TLockGuard lock(FCacheCS);
  return OldestItem();
}

// Walks a copy of the whole key list, a cost paid on each miss once the cache is full. With equal
// times the first item in bucket order wins.
std::pair<std::string, TResponseCacheItem*> TResponseCache::OldestItem() {
  std::pair<std::string, TResponseCacheItem*> oldest{"", nullptr};
  for (const auto& [key, item] : FCache.GetAllValues()) {
    if (!oldest.second || item->LastAccess < oldest.second->LastAccess)
      oldest = {key, item};
  }
  return oldest;
}

void TResponseCache::SetClock(std::function<TDateTime()> clock) {
  TLockGuard lock(FCacheCS);
  // An empty function restores NowUTC, so FClock can be called without a check.
  FClock = clock ? std::move(clock) : std::function<TDateTime()>(NowUTC);
}

std::int32_t TResponseCache::Count() {
  TLockGuard lock(FCacheCS);
  return FCacheCount;
}

// --- TServerCache ------------------------------------------------------------------

TServerCache::TServerCache(std::function<std::string()> cache_folder)
    : FCacheFolder(std::move(cache_folder)) {}

std::string TServerCache::PathOf(const std::string& file_name) const {
  return (FCacheFolder ? FCacheFolder() : std::string()) + file_name;
}

TDateTime TServerCache::GetFileTimeStamp(const std::string& file_name) {
  std::lock_guard<std::recursive_mutex> lock(CriticalSection);
  struct stat st {};
  // An empty name is ruled out first because its path would be the folder itself, for which stat
  // succeeds.
  if (file_name.empty() || ::stat(PathOf(file_name).c_str(), &st) != 0)
    return NowUTC();
  return UnixToDateTime(static_cast<double>(st.st_mtim.tv_sec) +
                        static_cast<double>(st.st_mtim.tv_nsec) / 1e9);
}

// The lock ends with this call, so the answer may be out of date by the time the document is
// loaded; LoadDocumentFromCache therefore copes with a missing file.
bool TServerCache::FreshCopyExistsInCache(THttpServer& server) {
  std::lock_guard<std::recursive_mutex> lock(CriticalSection);
  const std::string name = server.FileNameInCache();
  return !name.empty() && FileExists(PathOf(name)) && NowUTC() < server.CacheFileExpiration();
}

void TServerCache::LoadDocumentFromCache(THttpServer& server) {
  std::lock_guard<std::recursive_mutex> lock(CriticalSection);
  std::ifstream file(PathOf(server.FileNameInCache()), std::ios::binary);
  if (!file)
    return;
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  server.Response.WriteBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
}

void TServerCache::SaveDocumentToCache(THttpServer& server) {
  std::lock_guard<std::recursive_mutex> lock(CriticalSection);
  // Truncation keeps the tail of a longer earlier body from surviving behind a shorter new one.
  std::ofstream file(PathOf(server.FileNameInCache()), std::ios::binary | std::ios::trunc);
  const THttpResponse& response = server.Response;
  if (file && response.Buffer() && response.Size() > 0) {
    file.write(reinterpret_cast<const char*>(response.Buffer()), response.Size());
  }
}

}  // namespace qoro
