// Plug-in Plexas: other libraries built with this framework that a worker
// or debug Plexa loads and hands requests to, chosen by the request's host
// name or by a virtual folder at the start of its URL. They are configured in
// the application INI file (section "PlexaPlugins").
//
// TPlexaPlugIn is one configured plug-in; StartUp loads its library with
// dlopen and finds its exported procedures, ShutDown calls its
// "ShutdownProc" and unloads it. TPlexaPlugins is the catalog's list of them.
//
// Thread safety: TPlexaPlugins guards its list with a multi-reader lock:
// lookups hold the reader side, Add the writer side. Loading and unloading
// (StartUp / ShutDown) happen on the start-up thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/app_ini.h"
#include "host/server_implementation.h"
#include "runtime/mutex.h"

namespace qoro {

class TPlexaPlugIn {
 public:
  using TPluginConfProc = void (*)(char* buffer);
  using TShutdownProc = void (*)();
  using TStartupProc = void (*)();

  explicit TPlexaPlugIn(const TPlugInDescription& description);
  // Unloads the library when it is still loaded (without calling
  // ShutdownProc: that is ShutDown's job).
  ~TPlexaPlugIn();
  TPlexaPlugIn(const TPlexaPlugIn&) = delete;
  TPlexaPlugIn& operator=(const TPlexaPlugIn&) = delete;

  const std::string& Name() const { return FName; }
  const std::string& VirtualFolder() const { return FVirtualFolder; }
  // Path of the library file.
  const std::string& Addr() const { return FAddr; }
  const std::string& Host() const { return FHost; }
  bool Loaded() const { return FDLLHandle != nullptr; }
  // The exported procedures; null while not loaded or when the library
  // lacks them.
  TPlugInEntryProc EntryProc() const { return FEntryProc; }
  TPluginConfProc PluginConfProc() const { return FPluginConfProc; }
  TShutdownProc ShutdownProc() const { return FShutdownProc; }

  // When the library file exists: loads it, keeps "EntryProc",
  // "PluginConfProc" and "ShutdownProc" and calls "StartupProc" when it is
  // exported. A file that is missing or fails to load leaves the plug-in
  // unloaded (the reason is logged as a warning). Does nothing when loaded.
  void StartUp();
  // When loaded: calls "ShutdownProc" when present, unloads the library and
  // forgets the handle and the procedures.
  void ShutDown();

  // Free for callers.
  void* Tag = nullptr;

 private:
  std::string FName;
  std::string FVirtualFolder;
  std::string FAddr;
  std::string FHost;
  void* FDLLHandle = nullptr;  // dlopen handle
  TPlugInEntryProc FEntryProc = nullptr;
  TPluginConfProc FPluginConfProc = nullptr;
  TShutdownProc FShutdownProc = nullptr;
};

class TPlexaPlugins {
 public:
  TPlexaPlugins() = default;
  TPlexaPlugins(const TPlexaPlugins&) = delete;
  TPlexaPlugins& operator=(const TPlexaPlugins&) = delete;

  // Appends `plugin` (taking ownership) and enters it under its host name
  // (a host name already present keeps its first plug-in; an empty host is
  // not entered). Returns the
  // plug-in, owned by the list. Takes the writer lock.
  TPlexaPlugIn& Add(std::unique_ptr<TPlexaPlugIn> plugin);
  // The plug-ins in configuration order (not owned; they live as long as
  // the list). Takes the reader lock.
  std::vector<TPlexaPlugIn*> GetPlugins() const;
  // The plug-in for a request: by `host` (already cut at its first ":"),
  // compared without case; failing that, the first plug-in whose virtual
  // folder is not empty and with which `url` begins as a folder. Null when
  // none. Takes the reader lock.
  TPlexaPlugIn* GetPluginByHost(const std::string& host, const std::string& url) const;
  std::size_t Count() const;

 private:
  // FSynchronizer guards FPlugins and FPluginsByHost.
  mutable TSharedMutex FSynchronizer;
  std::vector<std::unique_ptr<TPlexaPlugIn>> FPlugins GUARDED_BY(FSynchronizer);
  // Sorted by host without case; first entry per host wins.
  std::vector<std::pair<std::string, TPlexaPlugIn*>> FPluginsByHost GUARDED_BY(FSynchronizer);
};

// Begins-as-folder rule: after removing one leading "/" from both, `text` is
// at least as long as `folder`, begins with it (without case), and the next
// character, if any, is "/" or "?".
bool UrlBeginsWithFolder(const std::string& text, const std::string& folder);

}  // namespace qoro
