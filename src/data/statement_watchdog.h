// A watchdog that cancels a statement which runs past its bound, for the
// drivers that have no time-out of their own for a statement (Firebird 3,
// ODBC drivers that ignore SQL_ATTR_QUERY_TIMEOUT while they wait for a
// row lock, ...). One watchdog serves one connection: the thread that runs
// a statement arms it with the driver's cancel call (fb_cancel_operation,
// SQLCancel), runs the statement, and disarms it; when the bound passes
// first, the watchdog's own thread makes the cancel call, and the
// statement fails with the driver's "cancelled" error, which the caller
// turns into a clear time-out error because Disarm says the watchdog fired.
//
// Ownership: the watchdog owns its thread, started on the first Arm and
// stopped and joined by the destructor. The cancel callable belongs to the
// watchdog from Arm until Disarm returns.
//
// Thread safety: Arm and Disarm are called by the one thread that uses the
// connection; the cancel callable runs on the watchdog's thread, under the
// watchdog's lock, so once Disarm has returned it is neither running nor
// going to run (a cancel call that hangs delays that Disarm).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>

#include "runtime/mutex.h"

namespace qoro {

class TStatementWatchdog {
 public:
  using TClock = std::chrono::steady_clock;

  // A watchdog that cancels what runs longer than `bound`.
  explicit TStatementWatchdog(std::chrono::milliseconds bound);
  ~TStatementWatchdog();
  TStatementWatchdog(const TStatementWatchdog&) = delete;
  TStatementWatchdog& operator=(const TStatementWatchdog&) = delete;

  std::chrono::milliseconds Bound() const { return FBound; }

  // Starts timing one statement: `cancel` runs once if Disarm is not called
  // within the bound. A second Arm before Disarm replaces the first.
  void Arm(std::function<void()> cancel);
  // Stops timing; true when the cancel call was made (the statement ran
  // past its bound).
  bool Disarm();

 private:
  void Run();

  const std::chrono::milliseconds FBound;
  TMutex FLock;  // guards everything below but the thread object
  std::condition_variable FChanged;
  bool FArmed GUARDED_BY(FLock) = false;
  bool FFired GUARDED_BY(FLock) = false;
  bool FStopping GUARDED_BY(FLock) = false;
  TClock::time_point FDeadline GUARDED_BY(FLock);
  std::function<void()> FCancel GUARDED_BY(FLock);
  std::thread FThread;  // started by the first Arm, on the connection's thread
};

// Arms a watchdog for one scope: declare it after the statement it
// watches, so that it disarms before the statement goes, also when an
// error leaves the scope. On leaving, `fired` tells whether the watchdog
// cancelled the statement.
class TWatchedStatement {
 public:
  // Arms `watchdog` with `cancel`; nothing when either is empty.
  TWatchedStatement(TStatementWatchdog* watchdog, std::function<void()> cancel, bool& fired);
  ~TWatchedStatement();
  TWatchedStatement(const TWatchedStatement&) = delete;
  TWatchedStatement& operator=(const TWatchedStatement&) = delete;

 private:
  TStatementWatchdog* FWatchdog;
  bool& FFired;
};

}  // namespace qoro
