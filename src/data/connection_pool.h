// The process-wide connection pool. Connections made with the same
// parameters (TDBConnectParams::PoolKey) are reused: Acquire hands out an
// idle one or opens a new one, and the lease gives it back when it ends.
//
// Limits, per set of parameters (TDBPoolLimits, injectable for tests):
//   - at most MaxConnections (100) open connections; when all are in use,
//     Acquire waits up to WaitMs (120000) for one to come back, then raises
//     ETNLException "Timeout expired waiting for pooled connection. Total
//     connections opened %d";
//   - a connection idle longer than IdleCloseMs (10 minutes) is closed (idle
//     connections are swept whenever the pool is used, so no thread of its
//     own is needed, which keeps the pool safe across fork());
//   - a connection idle longer than PingAfterIdleMs (1000 ms) is pinged
//     before it is handed out; when the ping fails the connection is closed
//     and Acquire goes on with the next idle one, or opens a new one (so
//     after a database restart the dead connections are weeded out without
//     a caller ever getting one);
//   - a connection on which the driver reported the connection lost
//     (TDBConnection::Broken) is closed when it comes back instead of being
//     kept.
//
// SQLite connections of one pool share a write gate (see
// TDBConnection::ShareWriteGate): the pool's writers take turns in the
// process instead of polling the database file's lock.
//
// Thread-safe: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "data/db_connection.h"
#include "runtime/mutex.h"

namespace qoro {

struct TDBPoolLimits {
  int MaxConnections = 100;
  std::int64_t WaitMs = 120000;
  std::int64_t IdleCloseMs = 600000;
  std::int64_t PingAfterIdleMs = 1000;
};

class TDBConnectionPool;

// A connection taken from the pool. Movable; returns the connection to the
// pool when destroyed or Release()d. Discard() closes it instead (for a
// connection left in an unknown state).
class TPooledConnection {
 public:
  TPooledConnection() = default;
  TPooledConnection(TDBConnectionPool* pool, std::string key, std::unique_ptr<TDBConnection> c)
      : FPool(pool), FKey(std::move(key)), FConnection(std::move(c)) {}
  TPooledConnection(TPooledConnection&&) noexcept = default;
  TPooledConnection& operator=(TPooledConnection&& other) noexcept;
  ~TPooledConnection() { Release(); }

  TDBConnection* get() const { return FConnection.get(); }
  TDBConnection* operator->() const { return FConnection.get(); }
  TDBConnection& operator*() const { return *FConnection; }
  explicit operator bool() const { return FConnection != nullptr; }

  void Release();
  void Discard();

 private:
  TDBConnectionPool* FPool = nullptr;  // not owned
  std::string FKey;
  std::unique_ptr<TDBConnection> FConnection;
};

class TDBConnectionPool {
 public:
  explicit TDBConnectionPool(TDBPoolLimits limits = {}) : FLimits(limits) {}
  // Closes every idle connection. Leases must have ended before.
  ~TDBConnectionPool();
  TDBConnectionPool(const TDBConnectionPool&) = delete;
  TDBConnectionPool& operator=(const TDBConnectionPool&) = delete;

  // An idle connection made with the same parameters, else a new one (which
  // is opened outside the pool's lock). Raises as described at the top, or
  // the connection's own error when opening fails.
  TPooledConnection Acquire(const TDBConnectParams& params);

  TDBPoolLimits Limits() const;
  // Applies to later Acquire calls.
  void SetLimits(const TDBPoolLimits& limits);

  // Counters for the parameters' pool: open connections (idle + in use),
  // and idle ones.
  int OpenCount(const TDBConnectParams& params) const;
  int IdleCount(const TDBConnectParams& params) const;

  // Counters over every set of parameters: connections leased out, idle,
  // and callers waiting in Acquire for one to come back.
  struct TStats {
    int InUse = 0;
    int Idle = 0;
    int Waiting = 0;
  };
  TStats Stats() const;

  // Closes every idle connection now.
  void CloseIdle();

 private:
  friend class TPooledConnection;
  using TClock = std::chrono::steady_clock;
  struct TIdle {
    std::unique_ptr<TDBConnection> Connection;
    TClock::time_point Since;
  };
  struct TKeyPool {
    std::vector<TIdle> Idle;  // most recently returned last
    int Open = 0;             // idle + leased
    // SQLite: shared by every connection of this key (made on first use).
    std::shared_ptr<std::timed_mutex> WriteGate;
  };

  // An idle connection (`ping` says whether it must answer a ping before
  // use), or an empty lease after reserving a place for a new one. Waits
  // and raises as Acquire.
  TPooledConnection TakeOrReserve(const TDBConnectParams& params, const std::string& key,
                                  bool& ping);
  // Opens the connection whose place is reserved; gives the place back when
  // opening fails.
  TPooledConnection Open(const TDBConnectParams& params, const std::string& key);
  void GiveBack(const std::string& key, std::unique_ptr<TDBConnection> c);
  void Forget(const std::string& key);
  // Moves idle connections older than the limit into `closing`; caller
  // destroys them after unlocking.
  void SweepLocked(TClock::time_point now, std::vector<std::unique_ptr<TDBConnection>>& closing)
      REQUIRES(FLock);

  mutable TMutex FLock;               // guards FLimits and FPools
  std::condition_variable FReturned;  // signalled when a connection comes back or closes
  TDBPoolLimits FLimits GUARDED_BY(FLock);
  std::map<std::string, TKeyPool> FPools GUARDED_BY(FLock);
  int FWaiting GUARDED_BY(FLock) = 0;  // callers blocked in Acquire
};

// The process-wide pool, made on first use (thread-safe). Lives until the
// process ends.
TDBConnectionPool& GlobalConnectionPool();

}  // namespace qoro
