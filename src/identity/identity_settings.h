// The identity client's settings: the address of the remote identity
// service, four switches that say which identity caches the client
// consults, and the size bound of those caches. They hold built-in values when the library loads;
// the service's start-up (PlexaStart) turns the session cache off and sets the address from the
// service configuration; the identity client and its transport only read them.
//
// The address may hold the placeholder "$servicedomain", which the transport
// resolves each time it connects (TPlexa::ResolveURL), so the built-in
// address follows the catalog's web-service domain name.
//
// Header-only. Thread-safe: the address is guarded by a
// lock, the switches and the cache bound are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "runtime/mutex.h"

namespace qoro {

// The built-in identity service address.
inline constexpr const char* cDefaultISUrl = "http://identity.$servicedomain/?cls=soap";

namespace identity_settings_detail {
inline TMutex gvISUrlLock;  // guards gvISUrl
inline std::string gvISUrl GUARDED_BY(gvISUrlLock) = cDefaultISUrl;
}  // namespace identity_settings_detail

// The identity service address in force.
inline std::string cISUrl() {
  TLockGuard lock(identity_settings_detail::gvISUrlLock);
  return identity_settings_detail::gvISUrl;
}

// Replaces the identity service address when `url` is not empty; an empty
// argument is ignored and the previous address stays.
inline void SetIdentityServiceURL(const std::string& url) {
  if (url.empty())
    return;
  TLockGuard lock(identity_settings_detail::gvISUrlLock);
  identity_settings_detail::gvISUrl = url;
}

// Whether the identity client answers look-ups from its caches (and fills
// them): sessions, user accounts, organisation accounts, spaces. All true at
// load. The caches exist and sweep whatever these say.
inline std::atomic<bool> cSessionCacheEnabled{true};
inline std::atomic<bool> cUserCacheEnabled{true};
inline std::atomic<bool> cOrgCacheEnabled{true};
inline std::atomic<bool> cSpaceCacheEnabled{true};

// The most entries one identity cache holds; adding past it drops the oldest
// entry (the one added first). The bound keeps the caches' memory finite
// whatever callers and the identity service send. At least 1.
inline std::atomic<std::int32_t> cIdentityCacheMaxEntries{10000};

}  // namespace qoro
