// The Microsoft SQL Server dialect of the event store (reached through
// ODBC). Times are the server's GetDate(). The database reports duplicate
// registrations as integrity-constraint violations, which are swallowed: the
// ODBC drivers report them with SQLSTATE "23000" (the OLE DB providers with
// DB_E_INTEGRITYVIOLATION, 0x80040E2F, also accepted). Statement 11 only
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
