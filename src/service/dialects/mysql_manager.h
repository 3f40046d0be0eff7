// The MySQL dialect of the event store: the generic statement texts.
// Duplicate registrations are dropped by "INSERT IGNORE"; statement 10 locks
// the rows it selects ("FOR UPDATE"), so concurrent lockers of one listener
// are serialised by the database.
#pragma once

#include "service/queue_manager.h"

namespace qoro {

class TQoroManagerMySql : public TQoroManagerSql {
 public:
  static constexpr const char* cClassName = "TQoroManagerMySql";
};

}  // namespace qoro
