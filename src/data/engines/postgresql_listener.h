// One connection that LISTENs on a PostgreSQL notification channel and
// calls back when another session NOTIFYs on it.
//
// The listener owns a thread and one libpq connection, made from a libpq
// connect string (TPostgreSQLEngine::ConnectString). The thread connects
// (without blocking: PQconnectStart and PQconnectPoll), runs LISTEN, both
// within AConnectTimeout, and then waits on the connection's socket. Each notice whose payload is not AOwnPayload (the
// process's own notices: it has already told itself) counts, and every batch
// of notices read at once ends in one call of AOnNotice. Notices are folded:
// the callback says "something may be due", never what or how many.
//
// A lost connection (the server restarted or failed over, the network
// dropped it, keep-alives found the peer gone) is made again after a pause
// that doubles from cFirstPause to cLongestPause; after each LISTEN that
// succeeds the callback runs once, since notices sent while the connection
// was down are lost. Failures go to the log (warning; the connect string
// never does).
//
// Bounds: the server bounds a payload at 8000 bytes and the listener never
// keeps one; it reads what the socket holds and drains PQnotifies after each
// read. The destructor stops the thread at once (an eventfd wakes its wait,
// a connection being made is dropped) and joins it.
//
// Thread-safety: AOnNotice runs on the listener's thread and must be safe to
// call from it; the counters may be read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

// libpq's connection (PGconn).
struct pg_conn;

namespace qoro {

class TPostgreSQLListener {
 public:
  static constexpr std::chrono::milliseconds cFirstPause{100};
  static constexpr std::chrono::milliseconds cLongestPause{5000};

  // Starts the thread. AChannel is an SQL identifier of letters, digits and
  // "_" (it goes into LISTEN's text); anything else raises ETNLException.
  TPostgreSQLListener(std::string AConnectString, std::string AChannel, std::string AOwnPayload,
                      std::chrono::seconds AConnectTimeout, std::function<void()> AOnNotice);
  ~TPostgreSQLListener();
  TPostgreSQLListener(const TPostgreSQLListener&) = delete;
  TPostgreSQLListener& operator=(const TPostgreSQLListener&) = delete;

  // How many times LISTEN succeeded (1 after the first connection, one
  // more after each connection made again).
  std::uint64_t Listens() const { return FListens.load(); }
  // How many notices of other sessions were read.
  std::uint64_t Notices() const { return FNotices.load(); }

 private:
  // The thread's body: connect, listen, wait, until stopped.
  void Run();
  // A new connection, or nullptr when it failed (logged) or the stop came.
  pg_conn* Connect();
  // LISTEN on AConnection; false when it failed (logged) or the stop came.
  bool Listen(pg_conn* AConnection);
  // Reads notices until the connection is lost or the stop comes.
  void Receive(pg_conn* AConnection);
  // Logs a failure once until the next LISTEN succeeds.
  void NoteFailure(const std::string& AWhat);
  // Waits until the socket `fd` is ready (`for_write` or for reading), the
  // stop is asked or `until` passes. True when the socket is ready.
  bool WaitForSocket(int fd, bool for_write, std::chrono::steady_clock::time_point until);
  // Sleeps up to `pause`, less when the stop is asked.
  void Pause(std::chrono::milliseconds pause);
  bool Stopping() const { return FStop.load(); }

  const std::string FConnectString;
  const std::string FChannel;
  const std::string FOwnPayload;
  const std::chrono::seconds FConnectTimeout;
  const std::function<void()> FOnNotice;
  bool FFailureLogged = false;  // the thread's own
  // An eventfd that the destructor writes to wake the thread's wait.
  int FWakeFd = -1;
  std::atomic<bool> FStop{false};
  std::atomic<std::uint64_t> FListens{0};
  std::atomic<std::uint64_t> FNotices{0};
  std::thread FThread;  // last: starts once every member above is set
};

}  // namespace qoro
