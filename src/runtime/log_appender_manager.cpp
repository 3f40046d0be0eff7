/*
 * Keeps the appenders in registration order and finds them by name or position, with the list
 * locked during each operation. The lookups hand out plain pointers that are used after the lock
 * is released, so such a pointer is good only until its appender is unregistered and freed or the
 * manager is destroyed.
 */
#include "runtime/log_appender_manager.h"

#include "runtime/exceptions.h"
#include "runtime/format.h"
#include "runtime/strings.h"

namespace qoro {

void TLogAppenderManager::RegisterAppender(std::unique_ptr<TLogAppender> appender) {
  if (!appender)
    return;
  TLockGuard guard(FCS);
  FAppenderList.push_back(std::move(appender));
}

std::unique_ptr<TLogAppender> TLogAppenderManager::UnRegisterAppender(const std::string& name) {
  TLockGuard guard(FCS);
  TLogAppender* found = FindAppender(name);
  for (auto it = FAppenderList.begin(); it != FAppenderList.end(); ++it) {
    // Without a match `found` is null and equals no element, because RegisterAppender refuses null
    // appenders.
    if (it->get() == found) {
      // Ownership moves out first; the erase would otherwise destroy the appender.
      std::unique_ptr<TLogAppender> appender = std::move(*it);
      FAppenderList.erase(it);
      return appender;
    }
  }
  return nullptr;
}

TLogAppender* TLogAppenderManager::GetAppenderByName(const std::string& name) {
  TLockGuard guard(FCS);
  return FindAppender(name);
}

TLogAppender* TLogAppenderManager::FindAppender(const std::string& name) {
  for (const auto& appender : FAppenderList) {
    if (SameText(appender->Name(), name))
      return appender.get();
  }
  return nullptr;
}

int TLogAppenderManager::Count() {
  TLockGuard guard(FCS);
  return static_cast<int>(FAppenderList.size());
}

TLogAppender* TLogAppenderManager::GetAppenderByIndex(int index) {
  TLockGuard guard(FCS);
  if (index < 0 || index >= static_cast<int>(FAppenderList.size())) {
    throw Exception(FormatV("Index error: _TLogAppenderList.GetItems(%d)", index));
  }
  return FAppenderList[index].get();
}

}  // namespace qoro
