// The Firebird dialect of the event store. Times are the server's
// CURRENT_TIMESTAMP. The database reports duplicate registrations as
// unique-key violations (SQLCODE -803), which are swallowed together with
// deadlocks (SQLCODE -913): the statement had no effect and the operation
// goes on. Statement 10 takes no row lock; statement 11 only takes rows that
// are still unlocked, so no event is handed to two clients at once.
#pragma once

#include <exception>
#include <string>

#include "service/queue_manager.h"

namespace qoro {

class TQoroManagerFirebird : public TQoroManagerSql {
 public:
  static constexpr const char* cClassName = "TQoroManagerFirebird";

  void InternalExceptionHandle(const std::exception& E) override;
  std::string GetSql(int ASqlIndex) override;
};

}  // namespace qoro
