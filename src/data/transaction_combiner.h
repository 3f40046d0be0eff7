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
// keep their own outcome. A failing commit is handled the same way; a
// transaction that cannot begin fails every body of its group. Bodies
// must therefore leave nothing behind outside the transaction, may run more
// than once, and must not call Run themselves.
//
// Thread-safe. The combiner keeps one connection from the connector given
// to Run (the same connector every time) until it is destroyed, or until a
// transaction on it fails to begin or to commit: then the connection is
// closed (not given back to the pool), as its state is unknown, and the next
// transaction opens a new one. When the kept connection turns out to be
// lost as the transaction begins (a server ended it while idle), the
// transaction begins once more on a new connection.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "runtime/mutex.h"

namespace qoro {

class TAnyDBTransaction;
class TDatabaseServiceConnection;
class TDatabaseServiceConnector;

class TTransactionCombiner {
 public:
  using TBody = std::function<void(TDatabaseServiceConnection&)>;

  TTransactionCombiner() = default;
  ~TTransactionCombiner();
  TTransactionCombiner(const TTransactionCombiner&) = delete;
  TTransactionCombiner& operator=(const TTransactionCombiner&) = delete;

  // Runs ABody in a transaction, possibly shared with bodies of other
  // threads, and returns once it committed; raises what ABody (or the
  // commit of its own transaction) raised.
  void Run(TDatabaseServiceConnector& AConnector, const TBody& ABody);

 private:
  struct TRequest {
    const TBody* Body;
    std::exception_ptr Error;
    bool Done = false;
  };
  using TGroup = std::vector<TRequest*>;

  // Runs the group in one transaction; on a failure, each body alone.
  void RunGroup(TDatabaseServiceConnector& AConnector, const TGroup& AGroup);
  // Runs the bodies in one transaction on the kept connection; raises the
  // first failure after rolling back. ABegan tells whether the transaction
  // began. A failed begin or commit drops the kept connection.
  void RunInOneTransaction(TDatabaseServiceConnector& AConnector, const TGroup& AGroup,
                           bool& ABegan);
  // Begins a transaction on the kept connection (made when there is none);
  // raises what the begin raised, after closing the connection.
  std::unique_ptr<TAnyDBTransaction> Begin(TDatabaseServiceConnector& AConnector);
  // Closes the kept connection, whose state is unknown after a failed begin
  // or commit; the next group opens a new one.
  void DropConnection();

  TMutex FLock;  // guards FPending, FLeading and every TRequest::Done
  std::condition_variable FGroupDone;
  TGroup FPending GUARDED_BY(FLock);
  bool FLeading GUARDED_BY(FLock) = false;  // a thread is running groups
  // The connection groups run on, made on first use; used only by the
  // thread that leads.
  std::unique_ptr<TDatabaseServiceConnection> FConnection;
};

}  // namespace qoro
