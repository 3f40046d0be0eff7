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

bool IsPlainIdentifier(const std::string& AName) {
  return !AName.empty() && AName.size() < 64 &&
         std::all_of(AName.begin(), AName.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
         });
}

std::string ErrorOf(PGconn* AConnection) {
  std::string message = PQerrorMessage(AConnection);
  while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
    message.pop_back();
  return message;
}

}  // namespace

TPostgreSQLListener::TPostgreSQLListener(std::string AConnectString, std::string AChannel,
                                         std::string AOwnPayload,
                                         std::chrono::seconds AConnectTimeout,
                                         std::function<void()> AOnNotice)
    : FConnectString(std::move(AConnectString)),
      FChannel(std::move(AChannel)),
      FOwnPayload(std::move(AOwnPayload)),
      FConnectTimeout(std::max(AConnectTimeout, std::chrono::seconds(1))),
      FOnNotice(std::move(AOnNotice)) {
  if (!IsPlainIdentifier(FChannel))
    throw ETNLException("Invalid notification channel name", "", 0, llError);
  FWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (FWakeFd < 0)
    throw ETNLException("Could not make the listener's wake-up descriptor", "", 0, llError);
  FThread = std::thread([this] { Run(); });
}

TPostgreSQLListener::~TPostgreSQLListener() {
  FStop.store(true);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(FWakeFd, &one, sizeof one);
  if (FThread.joinable())
    FThread.join();
  close(FWakeFd);
}

void TPostgreSQLListener::Run() {
  std::chrono::milliseconds pause = cFirstPause;
  while (!Stopping()) {
    if (PGconn* connection = Connect()) {
      if (Listen(connection)) {
        FFailureLogged = false;
        pause = cFirstPause;
        FListens.fetch_add(1);
        // Whatever was sent while no connection listened is lost: every
        // waiter looks once.
        FOnNotice();
        Receive(connection);
      }
      PQfinish(connection);
    }
    if (Stopping())
      break;
    Pause(pause);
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
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  while (PQstatus(connection) != CONNECTION_BAD) {
    if (status == PGRES_POLLING_OK)
      return connection;
    if (status == PGRES_POLLING_FAILED)
      break;
    if (!WaitForSocket(PQsocket(connection), status == PGRES_POLLING_WRITING, deadline)) {
      if (!Stopping())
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

bool TPostgreSQLListener::Listen(PGconn* AConnection) {
  if (PQsetnonblocking(AConnection, 1) != 0 ||
      !PQsendQuery(AConnection, ("LISTEN " + FChannel).c_str())) {
    NoteFailure(ErrorOf(AConnection));
    return false;
  }
  const TClock::time_point deadline = TClock::now() + FConnectTimeout;
  // The query is short: flushing it once mostly sends it all.
  while (PQflush(AConnection) == 1) {
    if (!WaitForSocket(PQsocket(AConnection), true, deadline))
      return false;
  }
  bool listening = false;
  for (;;) {
    while (PQisBusy(AConnection)) {
      if (!WaitForSocket(PQsocket(AConnection), false, deadline)) {
        if (!Stopping())
          NoteFailure("no answer to LISTEN within the connect timeout");
        return false;
      }
      if (!PQconsumeInput(AConnection)) {
        NoteFailure(ErrorOf(AConnection));
        return false;
      }
    }
    PGresult* result = PQgetResult(AConnection);
    if (result == nullptr)
      break;
    if (PQresultStatus(result) == PGRES_COMMAND_OK)
      listening = true;
    else
      NoteFailure(ErrorOf(AConnection));
    PQclear(result);
  }
  return listening;
}

void TPostgreSQLListener::Receive(PGconn* AConnection) {
  while (!Stopping()) {
    if (!WaitForSocket(PQsocket(AConnection), false, TClock::now() + cReceiveWait))
      continue;
    if (!PQconsumeInput(AConnection)) {
      NoteFailure("the listening connection was lost: " + ErrorOf(AConnection));
      return;
    }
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
    if (PQstatus(AConnection) == CONNECTION_BAD) {
      NoteFailure("the listening connection was lost");
      return;
    }
  }
}

bool TPostgreSQLListener::WaitForSocket(int fd, bool for_write, TClock::time_point until) {
  if (fd < 0)
    return false;
  pollfd fds[2] = {{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0},
                   {FWakeFd, POLLIN, 0}};
  for (;;) {
    if (Stopping())
      return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - TClock::now());
    if (left.count() <= 0)
      return false;
    const int ready = poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
    if (ready < 0 && errno != EINTR)
      return false;
    if (ready > 0 && fds[1].revents != 0)
      return false;
    // An error or a hang-up is ready too: the next read reports it.
    if (ready > 0 && fds[0].revents != 0)
      return true;
  }
}

void TPostgreSQLListener::Pause(std::chrono::milliseconds pause) {
  pollfd wake = {FWakeFd, POLLIN, 0};
  const TClock::time_point until = TClock::now() + pause;
  while (!Stopping()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - TClock::now());
    if (left.count() <= 0 || poll(&wake, 1, static_cast<int>(left.count())) > 0)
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
