// The event store on the test script's Firebird database file (embedded
// engine), and on its Firebird server; each skipped when it is not set up.
#include "service_event_store_cases.h"

namespace qoro {
namespace service_test {

INSTANTIATE_TEST_SUITE_P(Firebird, EventStoreTest, ::testing::Values(FirebirdEngine()),
                         [](const auto& info) { return info.param.Name; });

using FirebirdServerTest = EventStoreTest;

// The value of column AColumn of the event row AGUID.
std::int64_t EventColumn(const std::string& AGUID, const std::string& AColumn) {
  auto connection = gvConnector.load()->CreateConnection();
  auto recordset = connection->CreateDBRecordset("SELECT " + AColumn +
                                                 " FROM tbl_Event WHERE GUID = '" + AGUID + "'");
  recordset->Open();
  return recordset->Eof() ? -1 : recordset->Field(0).AsInteger();
}

// Another transaction updates the held event while DelayEvent waits for it;
// once that transaction commits, the delay meets an update conflict. It must
// not report success without storing the delay: it runs again and stores it.
TEST_P(FirebirdServerTest, ADelayThatMeetsAnUpdateConflictIsStored) {
  const std::vector<std::string> held = TwoEventsHeldByReader();
  ASSERT_EQ(held.size(), 2u);
  auto other = gvConnector.load()->CreateConnection();
  auto other_transaction = other->CreateDBTransaction();
  other_transaction->StartTransaction();
  other->CreateDBRecordset("UPDATE tbl_Event SET DelayInterval = 7 WHERE GUID = '" + held[0] + "'")
      ->Execute();
  TBackground delay([&] { CreateQoroManager()->DelayEvent(held[0], 30); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  other_transaction->Commit();
  EXPECT_EQ(delay.Join(), "");
  EXPECT_EQ(EventColumn(held[0], "DelayInterval"), 30);
}

INSTANTIATE_TEST_SUITE_P(FirebirdServer, FirebirdServerTest,
                         ::testing::Values(FirebirdServerEngine()),
                         [](const auto& info) { return info.param.Name; });

}  // namespace service_test
}  // namespace qoro
