/*
 * Loads plug-in libraries through the dynamic loader and picks the one that takes a request. A
 * plug-in object starts as configuration alone; StartUp gives it a library handle and procedure
 * pointers, and ShutDown takes them away again, so the handle alone tells whether it is loaded.
 * The list owns the objects in configuration order, while the host index holds plain pointers to
 * the same objects. Nothing is removed from either, so those pointers stay valid as long as the
 * list does.
 */
#include "host/plugin_registry.h"

#include <dlfcn.h>

#include <algorithm>
#include <mutex>

#include "runtime/format.h"
#include "runtime/logger.h"
#include "runtime/paths.h"
#include "runtime/strings.h"

namespace qoro {

TPlexaPlugIn::TPlexaPlugIn(const TPlugInDescription& description)
    : FName(description.Name),
      FVirtualFolder(description.VirtualFolder),
      FAddr(description.Path),
      FHost(description.Host) {}

TPlexaPlugIn::~TPlexaPlugIn() {
  if (FDLLHandle != nullptr) {
    ::dlclose(FDLLHandle);
  }
}

void TPlexaPlugIn::StartUp() {
  if (FDLLHandle != nullptr || !FileExists(FAddr)) {
    return;
  }
  // RTLD_NOW makes unresolved symbols fail here and not later during a request; RTLD_LOCAL keeps
  // this library's symbols from resolving those of libraries loaded afterwards.
  void* handle = ::dlopen(FAddr.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror hands out the latest loader error and clears it, so it is read before another loader
    // call.
    const char* reason = ::dlerror();
    Logger().Warn(FormatV("Plug-in Plexa %s could not be loaded from \"%s\": %s", FName, FAddr,
                          reason ? reason : "unknown error"));
    return;
  }
  FDLLHandle = handle;
  FEntryProc = reinterpret_cast<TPlugInEntryProc>(::dlsym(handle, "EntryProc"));
  FPluginConfProc = reinterpret_cast<TPluginConfProc>(::dlsym(handle, "PluginConfProc"));
  FShutdownProc = reinterpret_cast<TShutdownProc>(::dlsym(handle, "ShutdownProc"));
  auto startup = reinterpret_cast<TStartupProc>(::dlsym(handle, "StartupProc"));
  if (startup != nullptr) {
    startup();
  }
}

// ShutdownProc has to run before dlclose, while its code is still mapped. Clearing the handle and
// pointers afterwards turns a second call into a no-op, keeps the destructor from closing the
// library twice and lets StartUp load it again.
void TPlexaPlugIn::ShutDown() {
  if (FDLLHandle == nullptr) {
    return;
  }
  if (FShutdownProc != nullptr) {
    FShutdownProc();
  }
  ::dlclose(FDLLHandle);
  FDLLHandle = nullptr;
  FEntryProc = nullptr;
  FPluginConfProc = nullptr;
  FShutdownProc = nullptr;
}

namespace {

bool LessNoCase(const std::string& a, const std::string& b) {
  return LowerCase(a) < LowerCase(b);
}

}  // namespace

TPlexaPlugIn& TPlexaPlugins::Add(std::unique_ptr<TPlexaPlugIn> plugin) {
  TLockGuard lock(FSynchronizer);
  // Taken before the move empties `plugin`. The object keeps its address when the vector grows,
  // which is why the host index may point to it.
  TPlexaPlugIn& added = *plugin;
  FPlugins.push_back(std::move(plugin));
  const std::string& host = added.Host();
  if (host.empty()) {
    // A plug-in reached only by its virtual folder: entered under an empty
    // host it would catch every request that has no Host header.
    return added;
  }
  auto at = std::lower_bound(FPluginsByHost.begin(), FPluginsByHost.end(), host,
                             [](const std::pair<std::string, TPlexaPlugIn*>& item,
                                const std::string& key) { return LessNoCase(item.first, key); });
  // lower_bound stops at the first host not less than the new one, so an equal host can only be
  // here, and inserting here keeps the order the search relies on.
  if (at == FPluginsByHost.end() || !SameText(at->first, host)) {
    FPluginsByHost.insert(at, {host, &added});
  }
  return added;
}

std::vector<TPlexaPlugIn*> TPlexaPlugins::GetPlugins() const {
  TLockGuard lock(FSynchronizer, cShared);
  std::vector<TPlexaPlugIn*> plugins;
  plugins.reserve(FPlugins.size());
  for (const auto& plugin : FPlugins) {
    plugins.push_back(plugin.get());
  }
  return plugins;
}

TPlexaPlugIn* TPlexaPlugins::GetPluginByHost(const std::string& host,
                                             const std::string& url) const {
  TLockGuard lock(FSynchronizer, cShared);
  auto at = std::lower_bound(FPluginsByHost.begin(), FPluginsByHost.end(), host,
                             [](const std::pair<std::string, TPlexaPlugIn*>& item,
                                const std::string& key) { return LessNoCase(item.first, key); });
  if (at != FPluginsByHost.end() && SameText(at->first, host)) {
    return at->second;
  }
  // Configuration order decides between folders: with "shop" ahead of "shop/admin", the URL
  // "/shop/admin/x" goes to "shop".
  for (const auto& plugin : FPlugins) {
    if (!plugin->VirtualFolder().empty() && UrlBeginsWithFolder(url, plugin->VirtualFolder())) {
      return plugin.get();
    }
  }
  return nullptr;
}

std::size_t TPlexaPlugins::Count() const {
  TLockGuard lock(FSynchronizer, cShared);
  return FPlugins.size();
}

bool UrlBeginsWithFolder(const std::string& text, const std::string& folder) {
  std::string_view t(text);
  std::string_view f(folder);
  if (!t.empty() && t.front() == '/') {
    t.remove_prefix(1);
  }
  if (!f.empty() && f.front() == '/') {
    f.remove_prefix(1);
  }
  if (t.size() < f.size() || !SameText(t.substr(0, f.size()), f)) {
    return false;
  }
  // The folder has to end at a boundary: "shop" matches "/Shop/cart" and "/shop?id=1" but not
  // "/shopping", where "p" follows.
  return t.size() == f.size() || t[f.size()] == '/' || t[f.size()] == '?';
}

}  // namespace qoro
