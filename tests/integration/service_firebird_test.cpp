// The event store on the test script's Firebird database file (embedded
// engine); skipped when the file is not set up.
#include "service_event_store_cases.h"

namespace qoro {
namespace service_test {

INSTANTIATE_TEST_SUITE_P(Firebird, EventStoreTest, ::testing::Values(FirebirdEngine()),
                         [](const auto& info) { return info.param.Name; });

}  // namespace service_test
}  // namespace qoro
