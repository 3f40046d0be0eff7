/*
 * Checks the identity records as data: their defaults, how CopyTo and Clone treat nested objects,
 * and what JSON and XML keep. Records are made by factory functions such as NewUserAccount, which
 * take the class from a replaceable variable. Nested lists belong to their record, so the copy
 * tests look at object identity and destruction as well as values.
 */
#include "identity/identity_records.h"

#include <gtest/gtest.h>

#include <memory>

#include "rpc/json_value.h"
#include "rpc/xml_document.h"
#include "runtime/exceptions.h"

namespace qoro {
namespace {

// Takes the common base class, so one helper serves every record type. The caller owns the
// returned object.
std::unique_ptr<TJSONObject> ToJSON(TSerializable& record) {
  auto object = std::make_unique<TJSONObject>();
  record.SerializeJSON(*object);
  return object;
}

// Groups is a list of parameter sets, so one group is a whole set. Its value is then read two
// levels down, through Records of Groups and Records of the set.
TOwned<TISParameters> ParameterSet(const std::string& name, const std::string& value) {
  TOwned<TISParameters> set = New<TISParameters>();
  TOwned<TISParameter> parameter = New<TISParameter>();
  parameter->Name = name;
  parameter->Value = value;
  set->Add(std::move(parameter));
  return set;
}

// Flags are written as the number 0 and empty lists still appear, with an empty Records array. A
// new account already has a login date, but its modification date is written as an empty string.
TEST(IdentityRecordsTest, FreshUserAccountHasItsDefaultsInJSON) {
  TOwned<TISUserAccount> account = NewUserAccount();
  auto json = ToJSON(*account);
  EXPECT_EQ(json->Field("PrimaryAdministrator")->NumberValue(), 0);
  EXPECT_EQ(json->Field("PasswordExpired")->NumberValue(), 0);
  EXPECT_FALSE(json->Field("LastLoginDate")->StringValue().empty());
  EXPECT_EQ(json->Field("LastModifiedDate")->StringValue(), "");
  EXPECT_EQ(json->Field("Parameters")->Generate(), R"({"Records":[]})");
  EXPECT_EQ(json->Field("Groups")->Generate(), R"({"Records":[]})");
  EXPECT_GT(account->LastLoginDate, 0);
}

TEST(IdentityRecordsTest, FreshSpaceIsPublic) {
  TOwned<TISSpace> space = NewSpace();
  EXPECT_EQ(ToJSON(*space)->Field("IsPublic")->NumberValue(), 1);
}

// CopyTo carries over the account data and its groups but leaves the session id of the target
// alone.
TEST(IdentityRecordsTest, OrgAccountCopyKeepsTargetSession) {
  TOwned<TISOrgAccount> source = NewOrgAccount();
  source->SessionID = "source-session";
  source->AccountID = "A1";
  source->AccountName = "Acme";
  source->Groups->Add(ParameterSet("Group", "Admins"));
  TOwned<TISOrgAccount> target = NewOrgAccount();
  target->SessionID = "target-session";
  source->CopyTo(*target);
  EXPECT_EQ(target->SessionID, "target-session");
  EXPECT_EQ(target->AccountName, "Acme");
  ASSERT_EQ(target->Groups->Records->Count(), 1);
  EXPECT_EQ(target->Groups->Records->GetItems(0)->Records->GetItems(0)->Value, "Admins");
}

// The copy replaces the target's list and does not append to it: one old tool and two new ones end
// as two.
TEST(IdentityRecordsTest, SpaceCopyClonesToolsAndFreesTheOldOnes) {
  TOwned<TISSpace> source = NewSpace();
  for (const char* name : {"Mail", "Files"}) {
    TOwned<TISTool> tool = NewTool();
    tool->Name = name;
    source->Tools->Add(std::move(tool));
  }
  TOwned<TISSpace> target = NewSpace();
  bool old_tool_freed = false;
  TOwned<TISTool> old_tool = NewTool();
  // The hook runs when the tool is destroyed, which makes the release of the old list visible to
  // the test.
  old_tool->SetOnDestroy([&](TSerializable&) { old_tool_freed = true; });
  target->Tools->Add(std::move(old_tool));

  source->CopyTo(*target);

  EXPECT_TRUE(old_tool_freed);
  ASSERT_EQ(target->Tools->Tools->Count(), 2);
  EXPECT_EQ(target->Tools->Tools->GetItems(0)->Name, "Mail");
  EXPECT_EQ(target->Tools->Tools->GetItems(1)->Name, "Files");
  // Different addresses with equal names show that the tools were cloned; the source must still
  // have its own two.
  EXPECT_NE(target->Tools->Tools->GetItems(0), source->Tools->Tools->GetItems(0));
  EXPECT_EQ(source->Tools->Tools->Count(), 2);
}

// Reading is not a merge for simple fields: a missing Password turns "secret" into NilString and a
// missing flag becomes NilBoolean. A missing nested record is left as it was, so the group stays.
// The text "True" is accepted as 1.
TEST(IdentityRecordsTest, JSONReadOverwritesMissingScalarsAndKeepsMissingRecords) {
  TOwned<TISUserAccount> account = NewUserAccount();
  account->Password = "secret";
  account->Groups->Add(ParameterSet("Group", "Staff"));
  auto json = TJSONObject::Create();
  json->Add("Username", "ann");
  json->Add("PrimaryAdministrator", "True");
  account->DeSerializeJSON(*json);
  EXPECT_EQ(account->Username, "ann");
  EXPECT_EQ(account->Password, NilString);
  EXPECT_EQ(account->PrimaryAdministrator, 1);
  EXPECT_EQ(account->PasswordExpired, NilBoolean);
  EXPECT_EQ(account->Groups->Records->Count(), 1);
}

// A string where a nested object is expected raises an error; it is not skipped like a missing
// field.
TEST(IdentityRecordsTest, NestedValueOfTheWrongKindIsAnInvalidCast) {
  TOwned<TISSpace> space = NewSpace();
  auto json = TJSONObject::Create();
  json->Add("Tools", "not an object");
  EXPECT_THROW(space->DeSerializeJSON(*json), EInvalidCast);
}

// Passes through the XML text and a second document, so nothing can survive by sharing objects.
// The parameter value contains characters that XML must escape.
TEST(IdentityRecordsTest, UserAccountSurvivesAnXMLRoundTrip) {
  TOwned<TISUserAccount> account = NewUserAccount();
  account->UserID = "U-1";
  account->Email = "ann@example.com";
  account->PrimaryAdministrator = 1;
  // Half a day is exact in binary, so the date is a fair test of the fraction.
  account->LastModifiedDate = 43000.5;
  account->Parameters->Add(New<TISParameter>());
  account->Parameters->Records->GetItems(0)->Name = "Theme";
  account->Parameters->Records->GetItems(0)->Value = "dark & <blue>";
  account->Groups->Add(ParameterSet("Group", "Staff"));

  TOwned<TXMLDocument> written = New<TXMLDocument>("CacheRecord");
  account->Serialize(*written);
  TOwned<TXMLDocument> read = New<TXMLDocument>("CacheRecord");
  read->SetValue(written->Value());
  TOwned<TISUserAccount> copy = NewUserAccount();
  copy->DeSerialize(*read);

  EXPECT_EQ(copy->UserID, "U-1");
  EXPECT_EQ(copy->Email, "ann@example.com");
  EXPECT_EQ(copy->PrimaryAdministrator, 1);
  EXPECT_DOUBLE_EQ(copy->LastModifiedDate, 43000.5);
  ASSERT_EQ(copy->Parameters->Records->Count(), 1);
  EXPECT_EQ(copy->Parameters->Records->GetItems(0)->Value, "dark & <blue>");
  ASSERT_EQ(copy->Groups->Records->Count(), 1);
  EXPECT_EQ(copy->Groups->Records->GetItems(0)->Records->GetItems(0)->Value, "Staff");
}

// Adds no fields; its class name is what tells it from the base class.
class TCustomAccount : public TISUserAccount {
  QORO_SERIALIZABLE(TCustomAccount, TISUserAccount)
};

TEST(IdentityRecordsTest, SubstitutionClassIsUsedByFactoriesAndClone) {
  const TSerializableClass* saved = ISUserAccountClass;
  ISUserAccountClass = &TCustomAccount::StaticClass();
  TOwned<TISUserAccount> account = NewUserAccount();
  TOwned<TISUserAccount> clone = account->Clone();
  // Restored before the checks, so a failing one cannot leave the substitute in place for other
  // tests. The clone is made earlier, while the substitute is active.
  ISUserAccountClass = saved;
  EXPECT_EQ(account->ClassName(), "TCustomAccount");
  EXPECT_EQ(clone->ClassName(), "TCustomAccount");
}

// The first list holds an account and still writes nothing, so the missing fields are not due to
// an empty list.
TEST(IdentityRecordsTest, UnsentListsHaveNoWireFields) {
  TOwned<TISOrgAccounts> orgs = New<TISOrgAccounts>();
  orgs->Add(NewOrgAccount());
  TOwned<AppInstances> apps = New<AppInstances>();
  EXPECT_EQ(ToJSON(*orgs)->Count(), 0);
  EXPECT_EQ(ToJSON(*apps)->Count(), 0);
}

}  // namespace
}  // namespace qoro
