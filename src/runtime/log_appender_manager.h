// The logger's ordered list of appenders. It owns the appenders registered
// with it and frees those still registered when it is destroyed.
//
// Thread-safe: every operation takes the manager's own re-entrant lock.
// When both are needed, the logger's dispatch lock is taken first.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runtime/log_appender.h"
#include "runtime/mutex.h"

namespace qoro {

class TLogAppenderManager {
 public:
  TLogAppenderManager() = default;
  ~TLogAppenderManager() = default;
  TLogAppenderManager(const TLogAppenderManager&) = delete;
  TLogAppenderManager& operator=(const TLogAppenderManager&) = delete;

  // Appends `appender` to the list and takes ownership of it.
  void RegisterAppender(std::unique_ptr<TLogAppender> appender);
  // Removes the first appender named `name` (without case) and hands it
  // back to the caller; nullptr when there is none.
  std::unique_ptr<TLogAppender> UnRegisterAppender(const std::string& name);
  // The first appender named `name` (without case), still owned by the
  // manager; nullptr when there is none.
  TLogAppender* GetAppenderByName(const std::string& name);
  int Count();
  // The appender at `index`, still owned by the manager. Raises Exception
  // "Index error: _TLogAppenderList.GetItems(<index>)" when out of range.
  TLogAppender* GetAppenderByIndex(int index);

 private:
  // The first appender named `name` (without case), or nullptr.
  TLogAppender* FindAppender(const std::string& name) REQUIRES(FCS);

  TRecursiveMutex FCS;  // guards FAppenderList
  std::vector<std::unique_ptr<TLogAppender>> FAppenderList GUARDED_BY(FCS);
};

}  // namespace qoro
