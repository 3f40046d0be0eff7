/*
 * Checks the element names and values that the IDS records put into XML and read back. Tests
 * serialize a record into an element, take its text, parse that into a new element and read a
 * second record from it, so the text is all that connects the two. Filters are also checked for
 * what they leave out, and the type registry for its part in polymorphic reads.
 */
#include "identity/ids_records.h"

#include <gtest/gtest.h>

#include "rpc/serializable_registry.h"
#include "rpc/xml_element.h"

namespace qoro {
namespace {

// Builds an element without a name and lets the text fill it. The records are read from its
// children.
TOwned<TXMLElement> Parse(const std::string& text) {
  TOwned<TXMLElement> element = New<TXMLElement>();
  element->SetValue(text);
  return element;
}

// Covers the kinds of field a user has: strings, a flag, a date with milliseconds, a parameter
// list and a list of parameter lists. Each call builds a new user, so a page can own two of them.
TOwned<TIDS_User> SampleUser() {
  TOwned<TIDS_User> user = New<TIDS_User>();
  user->UserId = "U1";
  user->AccountId = "A1";
  user->UserName = "ann";
  user->Email = "ann@example.org";
  user->FirstName = "Ann";
  user->LastName = "Lee";
  user->PrimaryAdministrator = 1;
  user->LastModifiedDate = EncodeDateTime(2024, 5, 6, 7, 8, 9, 250);
  TOwned<TIDS_Parameter> p = New<TIDS_Parameter>();
  p->Name = "Lang";
  p->Value = "en";
  user->Parameters->Records->Add(std::move(p));
  // A group is itself a parameter list, so "G7" ends up two Records levels below Groups.
  TOwned<TIDS_Parameters> group = New<TIDS_Parameters>();
  TOwned<TIDS_Parameter> g = New<TIDS_Parameter>();
  g->Name = "GroupId";
  g->Value = "G7";
  group->Records->Add(std::move(g));
  user->Groups->Records->Add(std::move(group));
  return user;
}

// The declared xsi:type stays out of the text; the service's spellings
// ("UserId", "AccountId") are the element names; a read finds every field.
TEST(IDSRecordsTest, UserTravelsUnderPlainNamesAndReadsBack) {
  TOwned<TIDS_User> user = SampleUser();
  TOwned<TXMLElement> element = New<TXMLElement>("User", nullptr, "");
  user->Serialize(*element);
  const std::string text = element->Value();
  EXPECT_EQ(text.find("xsi:type"), std::string::npos) << text;
  EXPECT_NE(text.find("<UserId>U1</UserId>"), std::string::npos) << text;
  EXPECT_NE(text.find("<AccountId>A1</AccountId>"), std::string::npos) << text;
  // The flag is held as the number 1, travels as "true" and is read back as 1.
  EXPECT_NE(text.find("<PrimaryAdministrator>true</PrimaryAdministrator>"), std::string::npos);

  TOwned<TIDS_User> copy = New<TIDS_User>();
  copy->DeSerialize(*Parse(text));
  EXPECT_EQ(copy->UserId, "U1");
  EXPECT_EQ(copy->AccountId, "A1");
  EXPECT_EQ(copy->UserName, "ann");
  EXPECT_EQ(copy->Email, "ann@example.org");
  EXPECT_EQ(copy->PrimaryAdministrator, 1);
  // Dates are counted in days, so 1e-8 is just under a millisecond. Losing the 250 milliseconds
  // would shift the date by about 2.9e-6 and fail.
  EXPECT_NEAR(copy->LastModifiedDate, user->LastModifiedDate, 1e-8);
  ASSERT_EQ(copy->Parameters->Records->Count(), 1);
  EXPECT_EQ(copy->Parameters->Records->GetItems(0)->Name, "Lang");
  EXPECT_EQ(copy->Parameters->Records->GetItems(0)->Value, "en");
  ASSERT_EQ(copy->Groups->Records->Count(), 1);
  ASSERT_EQ(copy->Groups->Records->GetItems(0)->Records->Count(), 1);
  EXPECT_EQ(copy->Groups->Records->GetItems(0)->Records->GetItems(0)->Value, "G7");
}

TEST(IDSRecordsTest, QueryPageReadsDoneLocatorAndRecords) {
  TOwned<TIDS_QueryUsers> page = New<TIDS_QueryUsers>();
  page->Done = 0;
  page->RecordLocator = "4";
  page->Records->Add(SampleUser());
  page->Records->Add(SampleUser());
  TOwned<TXMLElement> element = New<TXMLElement>("QueryResult", nullptr, "");
  page->Serialize(*element);

  TOwned<TIDS_QueryUsers> copy = New<TIDS_QueryUsers>();
  // Starts with the opposite value, so the 0 below can only come from the text.
  copy->Done = 1;
  copy->DeSerialize(*Parse(element->Value()));
  EXPECT_EQ(copy->Done, 0);
  // The locator is kept as text, even when it looks like a number.
  EXPECT_EQ(copy->RecordLocator, "4");
  ASSERT_EQ(copy->Records->Count(), 2);
  EXPECT_EQ(copy->Records->GetItems(1)->UserName, "ann");
}

// The filter's e-mail criterion is "EMail"; the ids go as an encoded
// string list.
TEST(IDSRecordsTest, UserFilterWritesEMailAndEncodedIds) {
  TOwned<TIDS_UserFilter> filter = New<TIDS_UserFilter>();
  filter->EMail = "a@x";
  filter->UserIds->Add("U1");
  filter->UserIds->Add("U2");
  TOwned<TXMLElement> element = New<TXMLElement>("Filter", nullptr, "");
  filter->Serialize(*element);
  EXPECT_EQ(element->ChildData("EMail"), "a@x");
  // Lookup of child names respects case: "EMail" is found above and "Email" is not.
  EXPECT_EQ(element->Children("Email"), nullptr);
  TXMLElement* ids = element->Children("UserIds");
  // Stops the test here, since the following lines use the pointer.
  ASSERT_NE(ids, nullptr);
  ASSERT_EQ(ids->ChildCount(), 2);
  // The index starts at zero, so 1 is the second id; each id is a child element of its own.
  EXPECT_EQ(ids->ChildrenByIndex(1)->ElementData(), "U2");

  TOwned<TIDS_UserFilter> copy = New<TIDS_UserFilter>();
  copy->DeSerialize(*Parse(element->Value()));
  EXPECT_EQ(copy->EMail, "a@x");
  ASSERT_EQ(copy->UserIds->Count(), 2);
  EXPECT_EQ(copy->UserIds->GetItems(0), "U1");
}

// Both criteria are set, and still no child element is written; the filter's content stays out of
// the XML.
TEST(IDSRecordsTest, GroupMembershipFilterWritesNothing) {
  TOwned<TIDS_GroupMembershipFilter> filter = New<TIDS_GroupMembershipFilter>();
  filter->GroupMembershipIds->Add("M1");
  filter->Modified = EncodeDateTime(2024, 1, 1, 0, 0, 0, 0);
  TOwned<TXMLElement> element = New<TXMLElement>("Filter", nullptr, "");
  filter->Serialize(*element);
  EXPECT_EQ(element->ChildCount(), 0);
}

// Registered as "IDS_CreateUser", a new user written polymorphically names
// its type and reads back as a TIDS_CreateUser with its password.
TEST(IDSRecordsTest, CreateUserIsRegisteredForPolymorphicUse) {
  // Registration has to come before the lookup and the polymorphic read, which find the class by
  // its registered name.
  RegisterIDSRecords();
  EXPECT_EQ(FindRegisteredSerializable("IDS_CreateUser", nullptr), &TIDS_CreateUser::StaticClass());

  TOwned<TIDS_CreateUser> user = New<TIDS_CreateUser>();
  user->UserName = "bob";
  user->Password = "pw";
  TOwned<TXMLElement> body = New<TXMLElement>("Body", nullptr, "");
  body->WritePolyObject("User", user.get());
  const std::string text = body->Value();
  EXPECT_NE(text.find("xsi:type=\"IDS_CreateUser\""), std::string::npos) << text;

  // TIDS_User is only the expected base class here. The xsi:type in the text selects the derived
  // class, and without it there would be no place for the password.
  TOwned<TSerializable> read = Parse(text)->ReadPolyObject("User", &TIDS_User::StaticClass());
  // Gives null for a plain TIDS_User, so the assertion below proves the derived type before its
  // fields are read.
  auto* created = dynamic_cast<TIDS_CreateUser*>(read.get());
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->UserName, "bob");
  EXPECT_EQ(created->Password, "pw");
}

// List classes have a leading underscore in their runtime name, which differs from the C++ name.
TEST(IDSRecordsTest, ListsCarryTheirShownNames) {
  EXPECT_EQ(TIDS_ParameterList::StaticClass().ClassName(), "_TIDS_ParameterList");
  EXPECT_EQ(TIDS_AppInstanceList::StaticClass().ClassName(), "_TIDS_AppInstanceList");
  TOwned<TIDS_Spaces> spaces = New<TIDS_Spaces>();
  EXPECT_EQ(spaces->Records->MemberClass, &TIDS_Space::StaticClass());
  // The list owns its spaces and frees them when it is cleared.
  EXPECT_TRUE(spaces->Records->FreeOnClear);
}

}  // namespace
}  // namespace qoro
