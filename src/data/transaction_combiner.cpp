#include "data/transaction_combiner.h"

#include <memory>

#include "data/db_error.h"
#include "data/db_recordset.h"
#include "data/service_connector.h"

namespace qoro {

TTransactionCombiner::~TTransactionCombiner() = default;

void TTransactionCombiner::Run(TDatabaseServiceConnector& AConnector, const TBody& ABody) {
  TRequest request{&ABody, nullptr, false};
  TUniqueLock lock(FLock);
  FPending.push_back(&request);
  for (;;) {
    while (!request.Done && FLeading)
      lock.Wait(FGroupDone);
    if (request.Done)
      break;
    // Nobody leads and our body still waits: lead one group, which holds
    // ours and whatever else waits, then let a waiting thread lead the
    // next, so that no thread works for the others for long.
    FLeading = true;
    TGroup group;
    group.swap(FPending);
    lock.Unlock();
    RunGroup(AConnector, group);
    lock.Lock();
    for (TRequest* member : group)
      member->Done = true;
    FLeading = false;
    FGroupDone.notify_all();
  }
  if (request.Error)
    std::rethrow_exception(request.Error);
}

void TTransactionCombiner::RunGroup(TDatabaseServiceConnector& AConnector, const TGroup& AGroup) {
  bool began = false;
  try {
    RunInOneTransaction(AConnector, AGroup, began);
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
      RunInOneTransaction(AConnector, {member}, began);
    } catch (...) {
      member->Error = std::current_exception();
    }
  }
}

void TTransactionCombiner::RunInOneTransaction(TDatabaseServiceConnector& AConnector,
                                               const TGroup& AGroup, bool& ABegan) {
  ABegan = false;
  std::unique_ptr<TAnyDBTransaction> transaction = Begin(AConnector);
  ABegan = true;
  for (TRequest* member : AGroup)
    (*member->Body)(*FConnection);
  try {
    transaction->Commit();
  } catch (...) {
    transaction.reset();
    DropConnection();
    throw;
  }
}

std::unique_ptr<TAnyDBTransaction> TTransactionCombiner::Begin(
    TDatabaseServiceConnector& AConnector) {
  for (;;) {
    // The same connection for every group: SQLite's page cache stays valid
    // from one transaction to the next, as no other connection writes
    // meanwhile.
    const bool kept = FConnection != nullptr;
    if (!kept)
      FConnection = AConnector.CreateConnection();
    // A failure leaves the transaction active: destroying it rolls back.
    std::unique_ptr<TAnyDBTransaction> transaction = FConnection->CreateDBTransaction();
    try {
      transaction->StartTransaction();
      return transaction;
    } catch (const EDatabaseError& e) {
      transaction.reset();
      DropConnection();
      // A server ends a connection that stayed idle too long, or restarts:
      // a kept connection that was lost is replaced once, unseen.
      if (!kept || !e.ConnectionLost)
        throw;
    } catch (...) {
      transaction.reset();
      DropConnection();
      throw;
    }
  }
}

void TTransactionCombiner::DropConnection() {
  FConnection->Discard();
  FConnection.reset();
}

}  // namespace qoro
