// The MySQL dialect of the event store: the generic statement texts.
// Duplicate registrations are dropped by "INSERT IGNORE"; statement 10 locks
// the rows it selects ("FOR UPDATE"), so concurrent lockers of one listener
// are serialised by the database.
//
// Over a network every statement is a round trip, so the lists of one call
// go to the server as few statements, each with its values bound:
// - PostEvents stores its events with multi-row inserts (statement 7 with
//   one "(...)" row per event), at most cEventCount rows and about
//   cPostedBytesPerStatement bytes of event text per statement;
// - ProcessEvents marks its GUIDs with "... WHERE GUID IN (...)", at most
//   cEventCount GUIDs per statement (500 statements took most of a second).
#pragma once

#include <cstddef>

#include "service/queue_manager.h"

namespace qoro {

class TQoroManagerMySql : public TQoroManagerSql {
 public:
  static constexpr const char* cClassName = "TQoroManagerMySql";
  // Event text per multi-row insert, well below the server's default
  // max_allowed_packet (16 MiB); a single larger event still goes alone.
  static constexpr std::size_t cPostedBytesPerStatement = 1 << 20;

 protected:
  void InsertPostedEvents(TDatabaseServiceConnection& AConnection, const std::string& AChannelGUID,
                          const TStrings& AEvents, std::int64_t ADelay) override;
  void MarkEventsProcessed(TDatabaseServiceConnection& AConnection,
                           const TStrings& AEventGUIDs) override;
};

}  // namespace qoro
