// The event store on the test script's private MariaDB server (the MySQL
// dialect); skipped when the server is not set up.
#include "service_event_store_cases.h"

namespace qoro {
namespace service_test {

INSTANTIATE_TEST_SUITE_P(MariaDB, EventStoreTest, ::testing::Values(MariaDBEngine()),
                         [](const auto& info) { return info.param.Name; });

}  // namespace service_test
}  // namespace qoro
