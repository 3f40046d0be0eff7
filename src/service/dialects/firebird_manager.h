// The Firebird dialect of the event store. Times are the server's
// CURRENT_TIMESTAMP. The database reports duplicate registrations as
// unique-key violations (SQLCODE -803), which a registration lets pass: the
// statement had no effect and the operation goes on. Deadlocks and update
// conflicts (SQLCODE -913) give the statement's transaction up, whether it
// runs on its own or inside a transaction, and it runs again
// (queue_manager.h). Statement 10 takes no row lock; statement 11 only
// takes rows that are still unlocked, and a transaction whose snapshot
// chose a row that another one locked meanwhile meets an update conflict,
// so no event is handed to two clients at once.
#pragma once

#include <exception>
#include <string>

#include "service/queue_manager.h"

namespace qoro {

class TQoroManagerFirebird : public TQoroManagerSql {
 public:
  static constexpr const char* cClassName = "TQoroManagerFirebird";

  TDBServer DatabaseServer() const override { return dsFirebird; }

 protected:
  const TSqlStatementTable* DialectStatements() const override;
  bool SwallowsError(const EDatabaseError& E) const override;
};

}  // namespace qoro
