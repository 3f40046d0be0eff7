/*
 * Keeps database connections open between uses, in one sub-pool per key built from the connect
 * parameters, and lends them out as leases. Acquire loops over TakeOrReserve, which under FLock
 * yields either an idle connection or a reserved place that Open then fills outside the lock. A
 * lease ends in GiveBack, which shelves the connection, or in Discard, which closes it and frees
 * its place through Forget. Both wake the callers blocked in TakeOrReserve. Open must rise and
 * fall with the reserved, leased and idle connections, since it is what enforces the limit.
 */
#include "data/connection_pool.h"

#include "data/db_engine.h"
#include "runtime/exceptions.h"
#include "runtime/logger.h"

namespace qoro {

// The connection already held goes back to its own pool first, before FPool and FKey are
// overwritten; otherwise it would be counted under the wrong key.
TPooledConnection& TPooledConnection::operator=(TPooledConnection&& other) noexcept {
  if (this != &other) {
    Release();
    FPool = other.FPool;
    FKey = std::move(other.FKey);
    FConnection = std::move(other.FConnection);
    other.FPool = nullptr;
  }
  return *this;
}

// Moving FConnection out leaves it null, so a second Release, or the destructor after it, does
// nothing. A lease without a pool simply closes its connection.
void TPooledConnection::Release() {
  if (!FConnection)
    return;
  if (FPool)
    FPool->GiveBack(FKey, std::move(FConnection));
  else
    FConnection.reset();
}

void TPooledConnection::Discard() {
  if (!FConnection)
    return;
  // Closed before Forget frees the place, so a woken waiter cannot open a replacement while this
  // one still counts against the server.
  FConnection.reset();
  if (FPool)
    FPool->Forget(FKey);
}

TDBConnectionPool::~TDBConnectionPool() {
  TLockGuard guard(FLock);
  FPools.clear();
}

TDBPoolLimits TDBConnectionPool::Limits() const {
  TLockGuard guard(FLock);
  return FLimits;
}

void TDBConnectionPool::SetLimits(const TDBPoolLimits& limits) {
  TLockGuard guard(FLock);
  FLimits = limits;
}

int TDBConnectionPool::OpenCount(const TDBConnectParams& params) const {
  TLockGuard guard(FLock);
  // find rather than operator[], so that asking about unknown parameters adds no entry.
  auto it = FPools.find(params.PoolKey());
  return it == FPools.end() ? 0 : it->second.Open;
}

int TDBConnectionPool::IdleCount(const TDBConnectParams& params) const {
  TLockGuard guard(FLock);
  auto it = FPools.find(params.PoolKey());
  return it == FPools.end() ? 0 : static_cast<int>(it->second.Idle.size());
}

TDBConnectionPool::TStats TDBConnectionPool::Stats() const {
  TLockGuard guard(FLock);
  TStats stats;
  for (const auto& [key, pool] : FPools) {
    stats.Idle += static_cast<int>(pool.Idle.size());
    // Open also counts places reserved for connections still being opened, so those show as in
    // use: Open 5 with 2 idle gives 3.
    stats.InUse += pool.Open - static_cast<int>(pool.Idle.size());
  }
  stats.Waiting = FWaiting;
  return stats;
}

void TDBConnectionPool::CloseIdle() {
  // Filled under the lock but destroyed after it, so slow closes do not hold up other threads.
  std::vector<std::unique_ptr<TDBConnection>> closing;
  {
    TLockGuard guard(FLock);
    for (auto& [key, pool] : FPools) {
      for (auto& idle : pool.Idle)
        closing.push_back(std::move(idle.Connection));
      pool.Open -= static_cast<int>(pool.Idle.size());
      pool.Idle.clear();
    }
  }
  // Closing idle connections lowers Open, which may let a waiter open one of its own.
  FReturned.notify_all();
}

// Covers every key, not just the caller's. The comparison is strict: with a limit of 600000 ms,
// one idle for exactly that long stays.
void TDBConnectionPool::SweepLocked(TClock::time_point now,
                                    std::vector<std::unique_ptr<TDBConnection>>& closing) {
  auto limit = std::chrono::milliseconds(FLimits.IdleCloseMs);
  for (auto& [key, pool] : FPools) {
    auto& idle = pool.Idle;
    for (auto it = idle.begin(); it != idle.end();) {
      if (now - it->Since > limit) {
        closing.push_back(std::move(it->Connection));
        it = idle.erase(it);
        --pool.Open;
      } else {
        ++it;
      }
    }
  }
}

TPooledConnection TDBConnectionPool::Acquire(const TDBConnectParams& params) {
  const std::string key = params.PoolKey();
  // Idle connections are tried most recent first; one that has been idle
  // long enough to have been dropped by the server (or by a restart of it)
  // must answer a ping, else it is closed and the next one is tried. Every
  // round takes one connection out of the pool, so this ends.
  for (;;) {
    // An empty lease means a place is reserved, and Open must follow to fill it or give it back.
    bool ping = false;
    TPooledConnection lease = TakeOrReserve(params, key, ping);
    if (!lease || !ping || lease->Ping())
      return lease ? std::move(lease) : Open(params, key);
    Logger().Warn("A pooled database connection did not answer, closing it: " +
                  lease->Description());
    lease.Discard();
  }
}

TPooledConnection TDBConnectionPool::TakeOrReserve(const TDBConnectParams& params,
                                                   const std::string& key, bool& ping) {
  std::vector<std::unique_ptr<TDBConnection>> closing;  // closed outside the lock
  TUniqueLock lock(FLock);
  auto now = TClock::now();
  SweepLocked(now, closing);
  // Fixed once before the loop, so wake-ups that bring nothing do not extend the total wait.
  const auto deadline = now + std::chrono::milliseconds(FLimits.WaitMs);
  for (;;) {
    TKeyPool& pool = FPools[key];
    if (!pool.Idle.empty()) {
      // The most recently used one: the likeliest to be alive.
      TIdle idle = std::move(pool.Idle.back());
      pool.Idle.pop_back();
      // With the default 1000 ms, a connection idle for 1500 ms is pinged and one idle for 400 ms
      // is handed out directly.
      ping = TClock::now() - idle.Since > std::chrono::milliseconds(FLimits.PingAfterIdleMs);
      return TPooledConnection(this, key, std::move(idle.Connection));
    }
    if (pool.Open < FLimits.MaxConnections) {
      ++pool.Open;  // reserved; opened by Open, outside the lock
      if (!pool.WriteGate && NewDBEngine(params.Dialect)->HasSingleWriter())
        pool.WriteGate = std::make_shared<std::timed_mutex>();
      return TPooledConnection();
    }
    ++FWaiting;
    const bool notified = lock.WaitUntil(FReturned, deadline);
    --FWaiting;
    // A timeout alone is not an error: if a connection or a place became free at the last moment,
    // the loop goes round and takes it.
    if (!notified && FPools[key].Idle.empty() && FPools[key].Open >= FLimits.MaxConnections) {
      RaiseError("Timeout expired waiting for pooled connection. Total connections opened %d",
                 TFormatArgs{static_cast<std::int64_t>(FPools[key].Open)}, 0, llError);
    }
  }
}

TPooledConnection TDBConnectionPool::Open(const TDBConnectParams& params, const std::string& key) {
  std::shared_ptr<std::timed_mutex> write_gate;
  {
    TLockGuard guard(FLock);
    write_gate = FPools[key].WriteGate;
  }
  try {
    auto connection = std::make_unique<TDBConnection>(params);
    if (write_gate)
      connection->ShareWriteGate(std::move(write_gate));
    return TPooledConnection(this, key, std::move(connection));
  } catch (...) {
    // Gives back the place TakeOrReserve counted; without this, each failed open would shrink the
    // pool for good.
    Forget(key);
    throw;
  }
}

void TDBConnectionPool::GiveBack(const std::string& key, std::unique_ptr<TDBConnection> c) {
  std::vector<std::unique_ptr<TDBConnection>> closing;
  if (c->Broken()) {
    // The driver reported it lost: the next user would only meet the same
    // error.
    Logger().Warn("Closing a broken database connection: " + c->Description());
    c.reset();
    Forget(key);
    return;
  }
  if (c->InTransaction()) {
    // A connection left inside a transaction must not carry it to the next
    // user.
    try {
      c->Rollback();
    } catch (const std::exception& e) {
      Logger().Warn("Rolling back a pooled connection failed, closing it: " +
                    std::string(e.what()));
      c.reset();
      Forget(key);
      return;
    }
  }
  {
    TLockGuard guard(FLock);
    auto now = TClock::now();
    FPools[key].Idle.push_back({std::move(c), now});
    SweepLocked(now, closing);
  }
  // Waiters of all keys share FReturned, so waking just one might pick a caller waiting for
  // another key.
  FReturned.notify_all();
}

// Frees one place after a connection was closed or failed to open. The key's entry stays even at
// zero, and with it the write gate.
void TDBConnectionPool::Forget(const std::string& key) {
  {
    TLockGuard guard(FLock);
    auto it = FPools.find(key);
    if (it != FPools.end() && it->second.Open > 0)
      --it->second.Open;
  }
  FReturned.notify_all();
}

TDBConnectionPool& GlobalConnectionPool() {
  // Never destroyed: connections may still be handed back by threads that
  // outlive static destruction.
  static TDBConnectionPool* pool = new TDBConnectionPool();
  return *pool;
}

}  // namespace qoro
