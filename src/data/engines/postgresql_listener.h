// One connection per process that LISTENs on a PostgreSQL notification
// channel, calls back when another session NOTIFYs on it, and NOTIFYs on it
// itself when asked (Announce).
//
// The listener owns a thread and one libpq connection, made from a libpq
// connect string (TPostgreSQLEngine::ConnectString). The thread connects
// (without blocking: PQconnectStart and PQconnectPoll), runs LISTEN, both
// within AConnectTimeout, and then waits on the connection's socket. Each
// notice whose payload is not AOwnPayload (the process's own notices: it has
// already told itself) counts, and every batch of notices read at once ends
// in one call of AOnNotice. Notices are folded: the callback says
// "something may be due", never what or how many.
//
// Announce asks the thread to send one NOTIFY with AOwnPayload. It does not
// wait: the asks add up in an eventfd, and the thread reads them all and
// then sends one notice for them, so under load there is at most one notice
// in flight, and every ask is followed by a notice sent after it. The notice is its own statement
// on this connection, sent after the commits it announces, not inside their transactions: a
// transaction that notifies holds PostgreSQL's notify lock from its commit's start to its end,
// through the log flush, so notifying posts would commit one at a time instead of in groups. A
// notice that writes nothing to the log commits without a flush.
//
// A lost connection (the server restarted or failed over, the network
// dropped it, keep-alives found the peer gone) is made again after a pause
// that doubles from cFirstPause to cLongestPause; after each LISTEN that
// succeeds the callback runs once, since notices sent while the connection
// was down are lost, and an Announce asked meanwhile is sent. Failures go
// to the log (warning, once until the next LISTEN; the connect string
// never).
//
// Bounds: the server bounds a payload at 8000 bytes and the listener never
// keeps one; it reads what the socket holds and drains PQnotifies after each
// read; every statement it sends waits at most AConnectTimeout for its
// answer, after which the connection is dropped and made again. The
// destructor stops the thread at once (an eventfd ends its waits, a
// connection being made is dropped) and joins it.
//
// Thread-safety: AOnNotice runs on the listener's thread and must be safe to
// call from it; Announce and the counters may be called from any thread.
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
  // How many notices this listener sent.
  std::uint64_t Announced() const { return FAnnounced.load(); }

  // Asks for a NOTIFY (above). Cheap: one write to an eventfd.
  void Announce();

 private:
  // The thread's body: connect, listen, wait, until stopped.
  void Run();
  // A new connection, or nullptr when it failed (logged) or the stop came.
  pg_conn* Connect();
  // Sends AText on AConnection and reads its answer (and the notices that
  // come meanwhile); false when it failed (logged), took longer than the
  // connect timeout, or the stop came.
  bool RunCommand(pg_conn* AConnection, const std::string& AText);
  // Reads notices and sends the asked ones until the connection is lost or
  // the stop comes.
  void Receive(pg_conn* AConnection);
  // Drains PQnotifies and calls back for those of others.
  void TakeNotices(pg_conn* AConnection);
  // Reads the asks of Announce and sends one NOTIFY for them; false when
  // the connection failed.
  bool SendAnnounced(pg_conn* AConnection);
  // Logs a failure once until the next LISTEN succeeds.
  void NoteFailure(const std::string& AWhat);
  enum class TWait { Ready, Announce, TimedOut, Stopped };
  // Waits until the socket `fd` is ready (`for_write` or for reading), the
  // stop is asked, with `for_announce` an Announce is waiting, or `until`
  // passes.
  TWait WaitForSocket(int fd, bool for_write, std::chrono::steady_clock::time_point until,
                      bool for_announce = false);
  // Sleeps up to `pause`, less when the stop is asked.
  void Pause(std::chrono::milliseconds pause);
  bool Stopping() const { return FStop.load(); }

  const std::string FConnectString;
  const std::string FChannel;
  const std::string FOwnPayload;
  const std::chrono::seconds FConnectTimeout;
  const std::function<void()> FOnNotice;
  bool FFailureLogged = false;  // the thread's own
  // Eventfds: the destructor writes FStopFd to end the thread's waits;
  // Announce adds its asks to FAnnounceFd.
  int FStopFd = -1;
  int FAnnounceFd = -1;
  std::atomic<bool> FStop{false};
  std::atomic<std::uint64_t> FListens{0};
  std::atomic<std::uint64_t> FNotices{0};
  std::atomic<std::uint64_t> FAnnounced{0};
  std::thread FThread;  // last: starts once every member above is set
};

}  // namespace qoro
