// The Microsoft SQL Server dialect of the event store (reached through
// ODBC). Times are the server's GetDate(). The database reports duplicate
// registrations as errors 2627 (a unique constraint) and 2601 (a unique
// index), which a registration lets pass; other integrity violations that
// share their SQLSTATE "23000" are raised. Statement 11 only
// takes rows that are still unlocked, so no event is handed to two clients
// at once.
#pragma once

#include <exception>
#include <string>

#include "service/queue_manager.h"

namespace qoro {

class TQoroManagerMSSQL : public TQoroManagerSql {
 public:
  static constexpr const char* cClassName = "TQoroManagerMSSQL";

  TDBServer DatabaseServer() const override { return dsSQLServer; }

 protected:
  const TSqlStatementTable* DialectStatements() const override;
  bool SwallowsError(const EDatabaseError& E) const override;
};

}  // namespace qoro
