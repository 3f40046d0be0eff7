#include "data/statement_watchdog.h"

#include <utility>

namespace qoro {

TStatementWatchdog::TStatementWatchdog(std::chrono::milliseconds bound) : FBound(bound) {}

TStatementWatchdog::~TStatementWatchdog() {
  {
    TLockGuard lock(FLock);
    FStopping = true;
  }
  FChanged.notify_all();
  if (FThread.joinable())
    FThread.join();
}

void TStatementWatchdog::Arm(std::function<void()> cancel) {
  if (!FThread.joinable())
    FThread = std::thread([this] { Run(); });
  {
    TLockGuard lock(FLock);
    FCancel = std::move(cancel);
    FDeadline = TClock::now() + FBound;
    FArmed = true;
    FFired = false;
  }
  FChanged.notify_all();
}

bool TStatementWatchdog::Disarm() {
  TLockGuard lock(FLock);
  FArmed = false;
  FCancel = nullptr;
  return FFired;
}

void TStatementWatchdog::Run() {
  TUniqueLock lock(FLock);
  while (!FStopping) {
    if (!FArmed) {
      lock.Wait(FChanged);
      continue;
    }
    if (TClock::now() < FDeadline) {
      lock.WaitUntil(FChanged, FDeadline);
      continue;
    }
    // Past the bound and still armed: cancel, under the lock, so that the
    // statement's thread cannot disarm (and free what the call uses) meanwhile.
    FArmed = false;
    FFired = true;
    if (FCancel) {
      try {
        FCancel();
      } catch (...) {
        // The statement then runs on; nothing else can be done here.
      }
    }
  }
}

TWatchedStatement::TWatchedStatement(TStatementWatchdog* watchdog, std::function<void()> cancel,
                                     bool& fired)
    : FWatchdog(cancel ? watchdog : nullptr), FFired(fired) {
  FFired = false;
  if (FWatchdog != nullptr)
    FWatchdog->Arm(std::move(cancel));
}

TWatchedStatement::~TWatchedStatement() {
  if (FWatchdog != nullptr)
    FFired = FWatchdog->Disarm();
}

}  // namespace qoro
