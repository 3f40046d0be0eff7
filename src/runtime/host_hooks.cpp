#include "runtime/host_hooks.h"

#include <mutex>

#include "runtime/paths.h"

namespace qoro {
namespace {

struct THostHooks {
  std::mutex Lock;  // guards the three functions below
  TStringProvider LogDirectory;
  TStringProvider ApplicationName;
  TBoolProbe PlexaRunning;
};

THostHooks& Hooks() {
  static THostHooks hooks;
  return hooks;
}

// Copies under the lock and calls outside it, so a provider may be slow.
template <class F>
F Snapshot(F THostHooks::*member) {
  THostHooks& hooks = Hooks();
  std::lock_guard<std::mutex> guard(hooks.Lock);
  return hooks.*member;
}

template <class F>
void Install(F THostHooks::*member, F value) {
  THostHooks& hooks = Hooks();
  std::lock_guard<std::mutex> guard(hooks.Lock);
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
  const TStringProvider provider = Snapshot(&THostHooks::LogDirectory);
  if (provider)
    return provider();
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
