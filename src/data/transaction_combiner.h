// Group commit: short write transactions that threads submit at the same
// time run together in one transaction with one commit.
//
// An engine with a single writer (SQLite) serialises every write
// transaction, and each one pays for taking the write lock, for handing it
// to the next thread and for a log flush at its commit. When many threads
// write at once, the combiner lets one of them (the leader) take every body
// waiting at that moment, run them one after the other in one transaction on
// one connection, commit once and wake the others; bodies that arrive
// meanwhile form the next group.
//
// Guarantees, for each body: Run returns only after the transaction holding
// the body's work has committed, so what it wrote is as durable as in a
// transaction of its own; when the body raises, none of its work is kept and
// Run raises the same exception in the submitting thread, while the other
// bodies of its group are run again, each in a transaction of its own, and
// keep their own outcome. A failing commit is handled the same way only
// when it is known to have kept nothing (the database gave the transaction
// up as a deadlock or a certification or serialization failure, or SQLite
// says the commit did not happen). Any other failing commit, a connection
// lost while the COMMIT was under way above all, has an unknown outcome:
// the database may have committed the group and only the reply was lost,
// so no body runs again and Run raises ECommitOutcomeUnknown in every
// thread of the group. A transaction that cannot begin fails every body of
// its group. Bodies must therefore leave nothing behind outside the
// transaction, may run more than once, and must not call Run themselves.
//
// Lanes: a combiner of one lane runs one group at a time, which an engine
// with a single writer needs. With more lanes, up to that many groups run
// at once, each on a connection of its own: a server that runs
// transactions side by side (InnoDB) then works on one group's statements
// while another group commits or waits for its rows, and the bodies that
// arrive meanwhile still go out together. Rows that two groups both touch
// are the database's to order (row locks); a group that the database gives
// up as a deadlock is run again body by body, as any failed group.
//
// Thread-safe. The combiner keeps a connection per lane from the connector
// given to Run (the same connector every time) until it is destroyed, or
// until a transaction on it fails to begin or to commit: then the
// connection is closed (not given back to the pool), as its state is
// unknown, and the lane's next transaction opens a new one. When a kept
// connection turns out to be lost as the transaction begins (a server ended
// it while idle), the transaction begins once more on a new connection.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/exceptions.h"
#include "runtime/mutex.h"

namespace qoro {

// Raised by Run for every body of a group whose commit failed with an
// unknown outcome; the message says so and ends with the commit's error
// text in brackets. Not an EDatabaseError, so nothing takes it for a
// failure to run again (data/transaction_retry.h).
class ECommitOutcomeUnknown : public ETNLException {
 public:
  explicit ECommitOutcomeUnknown(const std::exception& ACause);
  std::string ClassName() const override { return "ECommitOutcomeUnknown"; }
};

class TAnyDBTransaction;
class TDatabaseServiceConnection;
class TDatabaseServiceConnector;

class TTransactionCombiner {
 public:
  using TBody = std::function<void(TDatabaseServiceConnection&)>;

  // ALanes: how many groups may run at once (at least 1).
  explicit TTransactionCombiner(int ALanes = 1);
  ~TTransactionCombiner();
  TTransactionCombiner(const TTransactionCombiner&) = delete;
  TTransactionCombiner& operator=(const TTransactionCombiner&) = delete;

  // Runs ABody in a transaction, possibly shared with bodies of other
  // threads, and returns once it committed; raises what ABody (or the
  // commit of its own transaction) raised, or ECommitOutcomeUnknown.
  void Run(TDatabaseServiceConnector& AConnector, const TBody& ABody);

 private:
  struct TRequest {
    const TBody* Body;
    std::exception_ptr Error{};
    bool Taken = false;  // a leader took it into its group
    bool Done = false;
    // Signalled (under FLock) when the request is done, or when it waits
    // first in FPending and a lane has become free for it to lead.
    std::condition_variable Wake{};
  };
  using TGroup = std::vector<TRequest*>;
  // The connection a lane's groups run on, made on first use; used only by
  // the thread that leads on the lane.
  using TLane = std::unique_ptr<TDatabaseServiceConnection>;

  // Runs the group in one transaction; on a failure, each body alone.
  void RunGroup(TDatabaseServiceConnector& AConnector, TLane& ALane, const TGroup& AGroup);
  // Runs the bodies in one transaction on the lane's connection; raises the
  // first failure after rolling back. ABegan tells whether the transaction
  // began. A failed begin or commit drops the lane's connection.
  void RunInOneTransaction(TDatabaseServiceConnector& AConnector, TLane& ALane,
                           const TGroup& AGroup, bool& ABegan);
  // Begins a transaction on the lane's connection (made when there is
  // none); raises what the begin raised, after closing the connection.
  std::unique_ptr<TAnyDBTransaction> Begin(TDatabaseServiceConnector& AConnector, TLane& ALane);
  // Closes the lane's connection, whose state is unknown after a failed
  // begin or commit; the lane's next group opens a new one.
  static void DropConnection(TLane& ALane);

  TMutex FLock;  // guards FPending, FFreeLanes and every TRequest's Taken and Done
  TGroup FPending GUARDED_BY(FLock);
  std::vector<TLane*> FFreeLanes GUARDED_BY(FLock);  // lanes no thread leads on
  std::vector<TLane> FLanes;  // fixed in number; each used by its leader only
};

}  // namespace qoro
