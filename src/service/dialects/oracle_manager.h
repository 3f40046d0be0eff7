// The Oracle dialect of the event store. Times are the server's SYSDATE.
// The database reports duplicate registrations as ORA-00001, which a
// registration lets pass; a deadlock (ORA-00060) runs the statement's
// transaction again (queue_manager.h). Look-ups by name take
// MAX(GUID); an empty AppId, stored as NULL, still finds its client row. The
// parameter "Data" is set as a large object (SetAsBlobFromString), which the
// ODBC path binds as a long text into the schema's CLOB column. Statement 11
// only takes rows that are still unlocked, so no event is handed to two
// clients at once.
#pragma once

#include <exception>
#include <string>

#include "service/queue_manager.h"

namespace qoro {

class TQoroManagerOracle : public TQoroManagerSql {
 public:
  static constexpr const char* cClassName = "TQoroManagerOracle";

  TDBServer DatabaseServer() const override { return dsOracle; }
  // The Oracle schema keeps "Data" in a CLOB.
  bool StoresEventDataAsBlob() const override { return true; }

 protected:
  const TSqlStatementTable* DialectStatements() const override;
  bool SwallowsError(const EDatabaseError& E) const override;
};

}  // namespace qoro
