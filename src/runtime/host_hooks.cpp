/*
 * One process-wide set of three replaceable functions supplies values to the runtime. The setters
 * store through Install and the readers fetch through Snapshot, both under the same lock, and the
 * readers fall back to a built-in default when the function is empty.
 */
#include "runtime/host_hooks.h"

#include "runtime/mutex.h"
#include "runtime/paths.h"

namespace qoro {
namespace {

struct THostHooks {
  TMutex Lock;  // guards the three functions below
  TStringProvider LogDirectory GUARDED_BY(Lock);
  TStringProvider ApplicationName GUARDED_BY(Lock);
  TBoolProbe PlexaRunning GUARDED_BY(Lock);
};

THostHooks& Hooks() {
  // Being built on first use, the hooks are ready even for calls made during static
  // initialization.
  static THostHooks hooks;
  return hooks;
}

// Copies under the lock and calls outside it, so a provider may be slow.
template <class F>
F Snapshot(F THostHooks::*member) {
  THostHooks& hooks = Hooks();
  TLockGuard guard(hooks.Lock);
  return hooks.*member;
}

template <class F>
void Install(F THostHooks::*member, F value) {
  THostHooks& hooks = Hooks();
  TLockGuard guard(hooks.Lock);
  hooks.*member = std::move(value);
}

}  // namespace

void SetLogDirectoryProvider(TStringProvider provider) {
  Install(&THostHooks::LogDirectory, std::move(provider));
}

void SetApplicationNameProvider(TStringProvider provider) {
  Install(&THostHooks::ApplicationName, std::move(provider));
}

void SetPlexaRunningProbe(TBoolProbe probe) {
  Install(&THostHooks::PlexaRunning, std::move(probe));
}

std::string HostLogDirectory() {
  // Holding a copy keeps the function alive while it runs, even if another thread replaces the
  // hook meanwhile.
  const TStringProvider provider = Snapshot(&THostHooks::LogDirectory);
  if (provider)
    return provider();
  // The default is worked out at each call, not stored.
  return IncludeTrailingPathDelimiter(GetCurrentDir()) + "Log/";
}

std::string HostApplicationName() {
  const TStringProvider provider = Snapshot(&THostHooks::ApplicationName);
  return provider ? provider() : std::string("Qoro");
}

bool HostPlexaIsRunning() {
  const TBoolProbe probe = Snapshot(&THostHooks::PlexaRunning);
  return probe ? probe() : false;
}

}  // namespace qoro
