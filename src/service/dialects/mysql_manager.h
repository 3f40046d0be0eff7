// The MySQL dialect of the event store: the generic statement texts.
// Duplicate registrations are dropped by "INSERT IGNORE"; statement 10 locks
// the rows it selects ("FOR UPDATE"), so concurrent lockers of one listener
// are serialised by the database. ProcessEvents marks its list with one
// statement per cEventCount GUIDs ("... WHERE GUID IN (...)", each GUID
// escaped by the client library) instead of one per GUID: over a network
// every statement is a round trip, and 500 of them took most of a second.
#pragma once

#include "service/queue_manager.h"

namespace qoro {

class TQoroManagerMySql : public TQoroManagerSql {
 public:
  static constexpr const char* cClassName = "TQoroManagerMySql";

 protected:
  void MarkEventsProcessed(TDatabaseServiceConnection& AConnection,
                           const TStrings& AEventGUIDs) override;
};

}  // namespace qoro
