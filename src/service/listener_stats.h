// Per-listener counts of the event store for the metrics page: how many
// unprocessed events each listener has due (ready to be read), delayed (not
// due yet) and held (locked to a client), and how long ago the oldest due
// event was posted.
//
// ReadListenerStats runs one grouped query over tbl_Listener and tbl_Event
// in the dialect of the started service, and one over the dead-lettered
// events by the listener they came from (DeadLetteredFrom) (its due test is the one of the
// dialect's cSqlGetEventsForLock, so "due" means what ReadEvents means).
// The event store may be shared by many processes: the counts are the
// store's, not this process's.
//
// TListenerStatsCache keeps the last answer for a short time so that a
// scraper every few seconds costs one query per interval, however many
// scrapers there are.
//
// Errors: ReadListenerStats raises "Qoro was not initialized. Call
// InitializeQoro method" before the service started, and the database's
// errors. The cache passes them on and keeps nothing for a failure.
// Thread-safety: both may be used from any thread; the cache serialises
// its refreshes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/mutex.h"

namespace qoro {

struct TListenerStats {
  std::string Listener;
  std::int64_t Due = 0;
  std::int64_t Delayed = 0;
  std::int64_t Held = 0;
  // Seconds since the oldest due event was posted; 0 when none is due.
  double OldestDueAgeSeconds = 0;
  // Unprocessed events dead-lettered from this listener (they wait in its
  // dead-letter listener, where they count as that listener's events too).
  std::int64_t DeadLettered = 0;
};

// The grouped query's text for a dialect class name ("TQoroManagerSQLite",
// "TQoroManagerMySql", "TQoroManagerFirebird", "TQoroManagerOracle",
// "TQoroManagerMSSQL"); empty for any other.
std::string ListenerStatsSql(const std::string& dialect_class_name);

// The dialect's test that an unprocessed event on the alias "e" is due, as
// in its cSqlGetEventsForLock; empty for a class name not listed above.
std::string DueEventTestSql(const std::string& dialect_class_name);

// One row per listener, in listener name order. See the errors above.
std::vector<TListenerStats> ReadListenerStats();

class TListenerStatsCache {
 public:
  explicit TListenerStatsCache(std::chrono::milliseconds max_age) : FMaxAge(max_age) {}

  // The kept rows when younger than the maximum age, else fresh ones.
  std::vector<TListenerStats> Get();

 private:
  const std::chrono::milliseconds FMaxAge;
  TMutex FLock;  // guards the two fields below, held during a refresh
  std::vector<TListenerStats> FRows GUARDED_BY(FLock);
  std::chrono::steady_clock::time_point FReadAt GUARDED_BY(FLock){};
};

}  // namespace qoro
