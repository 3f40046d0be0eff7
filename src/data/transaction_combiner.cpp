#include "data/transaction_combiner.h"

#include <algorithm>
#include <memory>

#include "data/db_error.h"
#include "data/db_recordset.h"
#include "data/service_connector.h"

namespace qoro {

TTransactionCombiner::TTransactionCombiner(int ALanes) : FLanes(std::max(ALanes, 1)) {
  for (TLane& lane : FLanes)
    FFreeLanes.push_back(&lane);
}

TTransactionCombiner::~TTransactionCombiner() = default;

void TTransactionCombiner::Run(TDatabaseServiceConnector& AConnector, const TBody& ABody) {
  TRequest request{&ABody, nullptr};
  TUniqueLock lock(FLock);
  FPending.push_back(&request);
  for (;;) {
    while (!request.Done && (request.Taken || FFreeLanes.empty()))
      lock.Wait(FGroupDone);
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
    for (TRequest* member : group)
      member->Done = true;
    FFreeLanes.push_back(lane);
    FGroupDone.notify_all();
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
  } catch (...) {
    transaction.reset();
    DropConnection(ALane);
    throw;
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
