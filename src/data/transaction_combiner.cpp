#include "data/transaction_combiner.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "data/db_error.h"
#include "data/db_recordset.h"
#include "data/service_connector.h"

namespace qoro {

namespace {

// SQLite's primary result codes after which a failed COMMIT has kept
// nothing: the commit did not start (busy, locked, read-only, out of
// memory, interrupted, refused by a hook or a deferred constraint) or the
// journal could not take the transaction (disk full); the transaction is
// rolled back. An I/O error may leave a written commit behind.
bool SQLiteCommitKeptNothing(std::int32_t ACode) {
  switch (ACode & 0xFF) {
    case 5:   // SQLITE_BUSY
    case 6:   // SQLITE_LOCKED
    case 7:   // SQLITE_NOMEM
    case 8:   // SQLITE_READONLY
    case 9:   // SQLITE_INTERRUPT
    case 13:  // SQLITE_FULL
    case 19:  // SQLITE_CONSTRAINT
      return true;
    default:
      return false;
  }
}

// Whether the failure AError of a COMMIT is known to have kept nothing of
// the transaction: the server gave it up (a deadlock, a certification or
// serialization failure, data/db_error.h) or SQLite says the commit did not
// happen. Anything else, a connection lost while the COMMIT was under way
// above all, leaves the outcome unknown: the server may have committed and
// only its reply was lost.
bool CommitKeptNothing(const std::exception& AError) {
  const auto* db = dynamic_cast<const EDatabaseError*>(&AError);
  if (db == nullptr || db->ConnectionLost)
    return false;
  switch (db->Dialect) {
    case dbSQLite:
      return SQLiteCommitKeptNothing(db->ErrorCode);
    case dbMySQL:
      return TransientErrorOf(*db, dsMySQL) != teNone;
    case dbFirebird:
      return TransientErrorOf(*db, dsFirebird) != teNone;
    case dbODBC:
      return db->SQLState == "40001";  // serialization failure, rolled back
    case dbPostgreSQL:
      return TransientErrorOf(*db, dsPostgreSQL) != teNone;
  }
  return false;
}

}  // namespace

ECommitOutcomeUnknown::ECommitOutcomeUnknown(const std::exception& ACause)
    : ETNLException(
          "The database did not confirm the commit, so this call's work may or may not "
          "have been stored; check before trying it again (" +
              std::string(ACause.what()) + ")",
          "", 0, llError) {}

TTransactionCombiner::TTransactionCombiner(int ALanes) : FLanes(std::max(ALanes, 1)) {
  for (TLane& lane : FLanes)
    FFreeLanes.push_back(&lane);
}

TTransactionCombiner::~TTransactionCombiner() = default;

void TTransactionCombiner::Run(TDatabaseServiceConnector& AConnector, const TBody& ABody) {
  TRequest request{&ABody};
  TUniqueLock lock(FLock);
  FPending.push_back(&request);
  for (;;) {
    while (!request.Done && (request.Taken || FFreeLanes.empty()))
      lock.Wait(request.Wake);
    if (request.Done)
      break;
    // A lane is free and our body still waits: lead one group on it, which
    // holds ours and whatever else waits, then let a waiting thread lead
    // the next, so that no thread works for the others for long.
    TLane* lane = FFreeLanes.back();
    FFreeLanes.pop_back();
    TGroup group;
    group.swap(FPending);
    for (TRequest* member : group)
      member->Taken = true;
    lock.Unlock();
    RunGroup(AConnector, *lane, group);
    lock.Lock();
    FFreeLanes.push_back(lane);
    // Only the threads that have something to do wake: the members of the
    // group, whose work is done, and the oldest waiting body's thread,
    // which leads the next group on the lane just freed. Waking every
    // waiting thread for each group would send most of them back to sleep
    // at once, each paying two context switches and a turn at FLock. The
    // notices go out under FLock: a member that saw Done may return and
    // destroy its request as soon as FLock is free.
    for (TRequest* member : group) {
      member->Done = true;
      if (member != &request)
        member->Wake.notify_one();
    }
    if (!FPending.empty())
      FPending.front()->Wake.notify_one();
  }
  if (request.Error)
    std::rethrow_exception(request.Error);
}

void TTransactionCombiner::RunGroup(TDatabaseServiceConnector& AConnector, TLane& ALane,
                                    const TGroup& AGroup) {
  bool began = false;
  try {
    RunInOneTransaction(AConnector, ALane, AGroup, began);
    return;
  } catch (const ECommitOutcomeUnknown&) {
    // The group's work may be stored: running a body again could store it
    // twice. Every body fails with the unknown outcome.
    for (TRequest* member : AGroup)
      member->Error = std::current_exception();
    return;
  } catch (...) {
    // A transaction that could not even begin (no connection, the write
    // lock not had in time) would fail the same way for each body alone.
    if (AGroup.size() == 1 || !began) {
      for (TRequest* member : AGroup)
        member->Error = std::current_exception();
      return;
    }
  }
  // Nothing of the group was kept: each body again on its own, so that one
  // failure stays with the body that caused it.
  for (TRequest* member : AGroup) {
    try {
      RunInOneTransaction(AConnector, ALane, {member}, began);
    } catch (...) {
      member->Error = std::current_exception();
    }
  }
}

void TTransactionCombiner::RunInOneTransaction(TDatabaseServiceConnector& AConnector, TLane& ALane,
                                               const TGroup& AGroup, bool& ABegan) {
  ABegan = false;
  std::unique_ptr<TAnyDBTransaction> transaction = Begin(AConnector, ALane);
  ABegan = true;
  for (TRequest* member : AGroup)
    (*member->Body)(*ALane);
  try {
    transaction->Commit();
  } catch (const std::exception& e) {
    transaction.reset();
    DropConnection(ALane);
    if (!CommitKeptNothing(e))
      throw ECommitOutcomeUnknown(e);
    throw;
  } catch (...) {
    transaction.reset();
    DropConnection(ALane);
    throw ECommitOutcomeUnknown(std::runtime_error("no error text"));
  }
}

std::unique_ptr<TAnyDBTransaction> TTransactionCombiner::Begin(
    TDatabaseServiceConnector& AConnector, TLane& ALane) {
  for (;;) {
    // The same connection for every group of the lane: SQLite's page cache
    // stays valid from one transaction to the next, as no other connection
    // writes meanwhile.
    const bool kept = ALane != nullptr;
    if (!kept)
      ALane = AConnector.CreateConnection();
    // A failure leaves the transaction active: destroying it rolls back.
    std::unique_ptr<TAnyDBTransaction> transaction = ALane->CreateDBTransaction();
    try {
      transaction->StartTransaction();
      return transaction;
    } catch (const EDatabaseError& e) {
      transaction.reset();
      DropConnection(ALane);
      // A server ends a connection that stayed idle too long, or restarts:
      // a kept connection that was lost is replaced once, unseen.
      if (!kept || !e.ConnectionLost)
        throw;
    } catch (...) {
      transaction.reset();
      DropConnection(ALane);
      throw;
    }
  }
}

void TTransactionCombiner::DropConnection(TLane& ALane) {
  ALane->Discard();
  ALane.reset();
}

}  // namespace qoro
