#include "service/dialects/mysql_manager.h"

#include <algorithm>
#include <cstddef>
#include <memory>

#include "data/db_recordset.h"
#include "data/service_connector.h"

namespace qoro {

void TQoroManagerMySql::MarkEventsProcessed(TDatabaseServiceConnection& AConnection,
                                            const TStrings& AEventGUIDs) {
  for (std::size_t from = 0; from < AEventGUIDs.size(); from += cEventCount) {
    const std::size_t to = std::min(AEventGUIDs.size(), from + cEventCount);
    std::string guids;
    for (std::size_t i = from; i < to; ++i) {
      if (i > from)
        guids += ",";
      guids += "'" + AConnection.EscapeString(AEventGUIDs[i]) + "'";
    }
    AConnection
        .CreateDBRecordset("UPDATE tbl_Event SET Processed = 1 WHERE GUID IN (" + guids + ")")
        ->Execute();
  }
}

}  // namespace qoro
