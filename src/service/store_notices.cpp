#include "service/store_notices.h"

#include <chrono>
#include <memory>

#include "data/engines/postgresql_engine.h"
#include "data/engines/postgresql_listener.h"
#include "data/service_connector.h"
#include "runtime/guid.h"
#include "runtime/mutex.h"
#include "service/read_waiters.h"

namespace qoro {
namespace {

// The process's one listening connection: made by StartStoreNotices,
// dropped by StopStoreNotices, guarded by gvListenerLock (which is never
// held while the listener's callback runs: the callback takes no lock of
// this file).
TMutex gvListenerLock;
std::unique_ptr<TPostgreSQLListener> gvListener GUARDED_BY(gvListenerLock);

}  // namespace

const std::string& ProcessNoticeToken() {
  static const std::string token = NewGUID();
  return token;
}

void StartStoreNotices(const TDatabaseServiceConnector& AConnector) {
  StopStoreNotices();
  const auto* postgresql = dynamic_cast<const TPostgreSQLServiceConnector*>(&AConnector);
  if (postgresql == nullptr)
    return;
  const TDBConnectParams params = postgresql->ConnectParams();
  auto listener = std::make_unique<TPostgreSQLListener>(
      TPostgreSQLEngine().ConnectString(params), cStoreNoticeChannel, ProcessNoticeToken(),
      std::chrono::seconds(params.ConnectTimeoutSeconds), [] { NotifyEventWaiters(); });
  TLockGuard guard(gvListenerLock);
  gvListener = std::move(listener);
}

void AnnounceDueEvents() {
  TLockGuard guard(gvListenerLock);
  if (gvListener)
    gvListener->Announce();
}

void StopStoreNotices() {
  std::unique_ptr<TPostgreSQLListener> listener;
  {
    TLockGuard guard(gvListenerLock);
    listener = std::move(gvListener);
  }
  // Joined here, outside the lock.
  listener.reset();
}

std::uint64_t StoreNoticeListens() {
  TLockGuard guard(gvListenerLock);
  return gvListener ? gvListener->Listens() : 0;
}

std::uint64_t StoreNoticesHeard() {
  TLockGuard guard(gvListenerLock);
  return gvListener ? gvListener->Notices() : 0;
}

}  // namespace qoro

namespace qoro {

std::uint64_t StoreNoticesSent() {
  TLockGuard guard(gvListenerLock);
  return gvListener ? gvListener->Announced() : 0;
}

}  // namespace qoro
