/*
 * Drives one libpq connection by hand with poll, so that every wait for the server also watches an
 * eventfd that ends it. Run gets a connection from Connect, sends LISTEN through RunCommand and
 * stays in Receive until the connection fails or the stop comes; it alone closes what Connect
 * handed over. RunCommand and Receive both end in TakeNotices, as a notice can arrive together
 * with a statement's answer. Other threads touch only the eventfds and the atomics, so the
 * connection and FFailureLogged need no lock.
 */
#include "data/engines/postgresql_listener.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "runtime/exceptions.h"
#include "runtime/logger.h"

namespace qoro {
namespace {

using TClock = std::chrono::steady_clock;

// How long one wait for notices lasts before it is started again (only so
// that the loop never sleeps without a bound).
constexpr std::chrono::seconds cReceiveWait{60};

// The name goes unquoted into LISTEN and NOTIFY, so nothing that would need quoting passes. Upper
// case is refused because the server folds unquoted names to lower case; 63 characters pass, 64 do
// not.
bool IsPlainIdentifier(const std::string& AName) {
  return !AName.empty() && AName.size() < 64 && std::all_of(AName.begin(), AName.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// SendAnnounced puts the payload between single quotes without escaping, so no quote or backslash
// may pass. An empty text does pass.
bool IsPlainPayload(const std::string& AText) {
  return AText.size() < 256 && std::all_of(AText.begin(), AText.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-';
         });
}

// Copies the text, since PQfinish frees libpq's buffer, and cuts its closing line break so that
// NoteFailure can go on in the same line.
std::string ErrorOf(PGconn* AConnection) {
  std::string message = PQerrorMessage(AConnection);
  while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
    message.pop_back();
  return message;
}

}  // namespace

// A timeout below one second is raised to one: with zero, WaitForSocket would find each deadline
// already past.
TPostgreSQLListener::TPostgreSQLListener(std::string AConnectString, std::string AChannel,
                                         std::string AOwnPayload,
                                         std::chrono::seconds AConnectTimeout,
                                         std::function<void()> AOnNotice)
    : FConnectString(std::move(AConnectString)),
      FChannel(std::move(AChannel)),
      FOwnPayload(std::move(AOwnPayload)),
      FConnectTimeout(std::max(AConnectTimeout, std::chrono::seconds(1))),
      FOnNotice(std::move(AOnNotice)) {
  if (!IsPlainIdentifier(FChannel) || !IsPlainPayload(FOwnPayload))
    throw ETNLException("Invalid notification channel name or payload", "", 0, llError);
  FStopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  FAnnounceFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // No destructor runs after a constructor throws, so whichever descriptor was made is closed
  // here.
  if (FStopFd < 0 || FAnnounceFd < 0) {
    if (FStopFd >= 0)
      close(FStopFd);
    if (FAnnounceFd >= 0)
      close(FAnnounceFd);
    throw ETNLException("Could not make the listener's wake-up descriptors", "", 0, llError);
  }
  FThread = std::thread([this] { Run(); });
}

TPostgreSQLListener::~TPostgreSQLListener() {
  FStop.store(true);
  const std::uint64_t one = 1;
  // Nothing reads FStopFd, so it stays readable and ends later waits too, not just the current
  // one.
  [[maybe_unused]] const ssize_t written = write(FStopFd, &one, sizeof one);
  if (FThread.joinable())
    FThread.join();
  // Closed only after the join: until then the thread may still poll them.
  close(FStopFd);
  close(FAnnounceFd);
}

void TPostgreSQLListener::Announce() {
  // The eventfd adds the asks up until the thread reads it: every ask
  // before that read is covered by the one notice sent after it.
  const std::uint64_t one = 1;
  // A write can fail only when the counter is full, and then a notice is due anyway.
  [[maybe_unused]] const ssize_t written = write(FAnnounceFd, &one, sizeof one);
}

void TPostgreSQLListener::Run() {
  std::chrono::milliseconds pause = cFirstPause;
  while (!Stopping()) {
    if (PGconn* connection = Connect()) {
      // Non-blocking mode comes before the first statement; otherwise sending could block inside
      // libpq, where the stop does not reach.
      if (PQsetnonblocking(connection, 1) == 0 && RunCommand(connection, "LISTEN " + FChannel)) {
        FFailureLogged = false;
        pause = cFirstPause;
        FListens.fetch_add(1);
        // Whatever was sent while no connection listened is lost: every
        // waiter looks once.
        FOnNotice();
        Receive(connection);
      } else if (!Stopping()) {
        // After a timeout RunCommand has already logged the reason, and this call adds nothing.
        NoteFailure(ErrorOf(connection));
      }
      PQfinish(connection);
    }
    if (Stopping())
      break;
    Pause(pause);
    // Failed attempts wait 100, 200, 400, 800, 1600, 3200 and then 5000 ms each time.
    pause = std::min(pause * 2, cLongestPause);
  }
}

PGconn* TPostgreSQLListener::Connect() {
  PGconn* connection = PQconnectStart(FConnectString.c_str());
  if (connection == nullptr) {
    NoteFailure("out of memory");
    return nullptr;
  }
  const TClock::time_point deadline = TClock::now() + FConnectTimeout;
  // libpq expects the first wait to be for writing, before PQconnectPoll has been called.
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  while (PQstatus(connection) != CONNECTION_BAD && status != PGRES_POLLING_FAILED) {
    if (status == PGRES_POLLING_OK)
      return connection;
    // The socket is asked for on each round, as libpq may change it when it tries another host.
    // The one deadline covers all hosts together.
    const TWait wait =
        WaitForSocket(PQsocket(connection), status == PGRES_POLLING_WRITING, deadline);
    if (wait != TWait::Ready) {
      if (wait == TWait::TimedOut)
        NoteFailure("no connection within the connect timeout");
      PQfinish(connection);
      return nullptr;
    }
    status = PQconnectPoll(connection);
  }
  NoteFailure(ErrorOf(connection));
  PQfinish(connection);
  return nullptr;
}

// One deadline covers both sending and answer. After false the connection may be in the middle of
// a statement, so the callers give it up.
bool TPostgreSQLListener::RunCommand(PGconn* AConnection, const std::string& AText) {
  if (!PQsendQuery(AConnection, AText.c_str()))
    return false;
  const TClock::time_point deadline = TClock::now() + FConnectTimeout;
  const auto wait_for = [&](bool for_write) {
    for (;;) {
      const TWait wait = WaitForSocket(PQsocket(AConnection), for_write, deadline);
      if (wait == TWait::Ready)
        return true;
      if (wait == TWait::TimedOut)
        NoteFailure("no answer within the connect timeout");
      return false;
    }
  };
  // The statements are short: flushing once mostly sends them whole.
  for (int flushed; (flushed = PQflush(AConnection)) != 0;) {
    if (flushed < 0 || !wait_for(true))
      return false;
  }
  bool succeeded = true;
  for (;;) {
    // PQgetResult would block while the answer is incomplete, so input is read until libpq is no
    // longer busy.
    while (PQisBusy(AConnection)) {
      if (!wait_for(false) || !PQconsumeInput(AConnection))
        return false;
    }
    // Results are read up to the null even after an error; libpq takes no new statement before
    // that.
    PGresult* result = PQgetResult(AConnection);
    if (result == nullptr)
      break;
    const ExecStatusType status = PQresultStatus(result);
    succeeded = succeeded && (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK);
    PQclear(result);
  }
  // Notices read along with the answer already sit in libpq's memory, where poll on the socket
  // would not show them.
  TakeNotices(AConnection);
  return succeeded;
}

void TPostgreSQLListener::Receive(PGconn* AConnection) {
  while (!Stopping()) {
    const TWait wait =
        WaitForSocket(PQsocket(AConnection), false, TClock::now() + cReceiveWait, true);
    if (wait == TWait::Announce) {
      if (!SendAnnounced(AConnection))
        return;
      continue;
    }
    if (wait != TWait::Ready)
      continue;  // the stop, or a quiet minute
    if (!PQconsumeInput(AConnection)) {
      NoteFailure("the listening connection was lost: " + ErrorOf(AConnection));
      return;
    }
    TakeNotices(AConnection);
    // Checked after TakeNotices, so that notices read before the loss still reach the callback.
    if (PQstatus(AConnection) == CONNECTION_BAD) {
      NoteFailure("the listening connection was lost");
      return;
    }
  }
}

// Three notices, one of them with FOwnPayload, add 2 to FNotices and make one callback.
void TPostgreSQLListener::TakeNotices(PGconn* AConnection) {
  std::uint64_t heard = 0;
  while (PGnotify* notice = PQnotifies(AConnection)) {
    if (notice->extra == nullptr || FOwnPayload != notice->extra)
      ++heard;
    PQfreemem(notice);
  }
  if (heard > 0) {
    FNotices.fetch_add(heard);
    FOnNotice();
  }
}

bool TPostgreSQLListener::SendAnnounced(PGconn* AConnection) {
  // The asks so far are read (and so cleared) before the notice is sent:
  // one made meanwhile makes the eventfd readable again.
  std::uint64_t asks = 0;
  // The read returns the sum and resets it: three asks give 3, one NOTIFY and one more in
  // FAnnounced. With nothing to read it fails at once, and the connection is kept.
  if (read(FAnnounceFd, &asks, sizeof asks) != static_cast<ssize_t>(sizeof asks) || asks == 0)
    return true;
  // A statement of its own that writes nothing: it commits without waiting
  // for a log flush, and the server delivers it at once.
  if (!RunCommand(AConnection, "NOTIFY " + FChannel + ", '" + FOwnPayload + "'")) {
    Announce();  // sent on the next connection
    if (!Stopping())
      NoteFailure("a notice could not be sent: " + ErrorOf(AConnection));
    return false;
  }
  FAnnounced.fetch_add(1);
  return true;
}

TPostgreSQLListener::TWait TPostgreSQLListener::WaitForSocket(int fd, bool for_write,
                                                              TClock::time_point until,
                                                              bool for_announce) {
  // poll skips a negative descriptor and would sleep until the deadline.
  if (fd < 0)
    return TWait::TimedOut;
  pollfd fds[3] = {{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0},
                   {FStopFd, POLLIN, 0},
                   {FAnnounceFd, POLLIN, 0}};
  for (;;) {
    if (Stopping())
      return TWait::Stopped;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - TClock::now());
    if (left.count() <= 0)
      return TWait::TimedOut;
    // The count of 2 leaves out FAnnounceFd, the last entry. The cap keeps the cast to int in
    // range; a longer wait goes round again.
    const int ready = poll(fds, for_announce ? 3 : 2,
                           static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
    if (ready < 0 && errno != EINTR)
      return TWait::TimedOut;
    if (ready <= 0)
      continue;
    if (fds[1].revents != 0)
      return TWait::Stopped;
    // An error or a hang-up is ready too: the next read reports it.
    if (fds[0].revents != 0)
      return TWait::Ready;
    // Looked at last: if the socket is ready too, the ask stays in the eventfd for the next wait.
    if (for_announce && fds[2].revents != 0)
      return TWait::Announce;
  }
}

// FAnnounceFd is not watched here, so an ask does not shorten the pause; it waits for the next
// connection.
void TPostgreSQLListener::Pause(std::chrono::milliseconds pause) {
  pollfd stop = {FStopFd, POLLIN, 0};
  const TClock::time_point until = TClock::now() + pause;
  while (!Stopping()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - TClock::now());
    if (left.count() <= 0 || poll(&stop, 1, static_cast<int>(left.count())) > 0)
      return;
  }
}

void TPostgreSQLListener::NoteFailure(const std::string& AWhat) {
  if (FFailureLogged)
    return;
  FFailureLogged = true;
  Logger().Warn("PostgreSQL notices: " + AWhat +
                "; waiting readers look at the store on their own until it listens again");
}

}  // namespace qoro
