/*
 * Describes the identity records to the serializer and manages the life of what they own.
 * AutoInitialize creates the nested records and lists, VisitFields hands each field to a visitor
 * together with its element name and type, and AutoFinalize releases the owned objects. Visiting
 * has to happen between the other two steps, because the nested objects are passed as raw pointers
 * taken from members that are null outside that span. RegisterIDSRecords stands apart and ties a
 * wire name to the class for a new user.
 */
#include "identity/ids_records.h"

#include "rpc/serializable_registry.h"

namespace qoro {

namespace {

// The schema types the service's elements declare. The writer drops the
// xsi:type attribute of non-polymorphic elements, so these go out as plain
// names.
constexpr char cStr[] = "xsd:string";
constexpr char cBool[] = "xsd:boolean";
constexpr char cInt[] = "xsd:int";
constexpr char cDT[] = "xsd:dateTime";
// The one name here outside the xsd prefix; it goes with v.Strings, for the id lists of the
// filters.
constexpr char cStrings[] = "_StringList";

}  // namespace

// The base class visits its fields first, then this record adds its own, so the order of the calls
// is the order in which a visitor meets the fields. The other records follow the same pattern.
void TIDS_Parameter::VisitFields(TFieldVisitor& v) {
  TSerializable::VisitFields(v);
  v.String({"Name", cStr}, Name);
  v.String({"Value", cStr}, Value);
}

// The base is set up before the members are filled. A fresh user therefore has empty Parameters
// and Groups rather than null ones, and a reply can be read straight into them.
void TIDS_User::AutoInitialize() {
  TSerializable::AutoInitialize();
  Parameters = New<TIDS_Parameters>();
  Groups = New<TIDS_Assets>();
}

// Undoes AutoInitialize in reverse, with the base last. Both members are null afterwards, so
// visiting the record again would pass null pointers.
void TIDS_User::AutoFinalize() {
  Groups.reset();
  Parameters.reset();
  TSerializable::AutoFinalize();
}

// The quoted names are the contract with the service, while the C++ members are bound by
// reference. Renaming a member changes nothing on the wire; changing a quoted name makes the
// reader miss the element.
void TIDS_User::VisitFields(TFieldVisitor& v) {
  TSerializable::VisitFields(v);
  v.String({"UserId", cStr}, UserId);
  v.String({"AccountId", cStr}, AccountId);
  v.String({"UserName", cStr}, UserName);
  v.String({"Domain", cStr}, Domain);
  v.String({"FirstName", cStr}, FirstName);
  v.String({"LastName", cStr}, LastName);
  v.String({"FullName", cStr}, FullName);
  v.String({"Email", cStr}, Email);
  v.String({"Organisation", cStr}, Organisation);
  v.Boolean({"PrimaryAdministrator", cBool}, PrimaryAdministrator);
  v.DateTime({"LastLoginDate", cDT}, LastLoginDate);
  v.DateTime({"LastModifiedDate", cDT}, LastModifiedDate);
  // get() lends the nested record without giving up ownership: the visitor can work on its
  // contents but cannot replace the object held here.
  v.Object({"Parameters", "IDS_Parameters"}, Parameters.get());
  v.Object({"Groups", "IDS_Assets"}, Groups.get());
}

// Runs the user's own list first, so Password follows the fourteen fields declared there.
// Parameters and Groups come from the inherited AutoInitialize, which is why this class has none
// of its own.
void TIDS_CreateUser::VisitFields(TFieldVisitor& v) {
  TIDS_User::VisitFields(v);
  v.String({"Password", cStr}, Password);
}

// Users starts as an empty collection, so creating an account creates no user records. Each user
// added later carries its own Parameters and Groups, separate from the account's.
void TIDS_Account::AutoInitialize() {
  TSerializable::AutoInitialize();
  Parameters = New<TIDS_Parameters>();
  Groups = New<TIDS_Assets>();
  Users = New<TIDS_Users>();
}

void TIDS_Account::AutoFinalize() {
  Users.reset();
  Groups.reset();
  Parameters.reset();
  TSerializable::AutoFinalize();
}

void TIDS_Account::VisitFields(TFieldVisitor& v) {
  TSerializable::VisitFields(v);
  v.String({"AccountId", cStr}, AccountId);
  v.String({"AccountName", cStr}, AccountName);
  v.String({"Site", cStr}, Site);
  v.Object({"Parameters", "IDS_Parameters"}, Parameters.get());
  v.Object({"Groups", "IDS_Assets"}, Groups.get());
  v.Object({"Users", "IDS_Users"}, Users.get());
}

// User exists from the start, even before a reply is read, so a non-null User does not show that a
// login succeeded.
void TIDS_LoginResult::AutoInitialize() {
  TSerializable::AutoInitialize();
  User = New<TIDS_User>();
}

void TIDS_LoginResult::AutoFinalize() {
  User.reset();
  TSerializable::AutoFinalize();
}

void TIDS_LoginResult::VisitFields(TFieldVisitor& v) {
  TSerializable::VisitFields(v);
  v.String({"SessionId", cStr}, SessionId);
  v.Object({"User", "IDS_User"}, User.get());
  v.DateTime({"LastUseDate", cDT}, LastUseDate);
  v.Boolean({"PasswordExpired", cBool}, PasswordExpired);
}

void TIDS_Tool::VisitFields(TFieldVisitor& v) {
  TSerializable::VisitFields(v);
  v.String({"ToolID", cStr}, ToolID);
  v.String({"Name", cStr}, Name);
  v.String({"URL", cStr}, URL);
  v.String({"Category", cStr}, Category);
  v.Integer({"Order", cInt}, Order);
  v.Integer({"Visibility", cInt}, Visibility);
  v.String({"Language", cStr}, Language);
  v.String({"SpaceID", cStr}, SpaceID);
  v.Boolean({"IsFooterItem", cBool}, IsFooterItem);
  // Plain text here, as in TIDS_Space and TIDS_AppInstance, not the nested TIDS_Parameters record
  // that users and accounts hold under the same element name.
  v.String({"Parameters", cStr}, Parameters);
}

void TIDS_Space::AutoInitialize() {
  TSerializable::AutoInitialize();
  Tools = New<TIDS_Tools>();
}

void TIDS_Space::AutoFinalize() {
  Tools.reset();
  TSerializable::AutoFinalize();
}

void TIDS_Space::VisitFields(TFieldVisitor& v) {
  TSerializable::VisitFields(v);
  v.String({"SpaceID", cStr}, SpaceID);
  v.String({"Name", cStr}, Name);
  v.Boolean({"IsPublic", cBool}, IsPublic);
  v.String({"Domain", cStr}, Domain);
  // Spelled AccountID here but AccountId in users, accounts and user filters. XML names are
  // case-sensitive, so the spellings must not be unified on this side alone.
  v.String({"AccountID", cStr}, AccountID);
  v.String({"GroupID", cStr}, GroupID);
  v.String({"ParentSpaceID", cStr}, ParentSpaceID);
  v.String({"DefaultLanguage", cStr}, DefaultLanguage);
  v.String({"Parameters", cStr}, Parameters);
  v.Object({"Tools", "IDS_Tools"}, Tools.get());
}

void TIDS_AppInstance::VisitFields(TFieldVisitor& v) {
  TSerializable::VisitFields(v);
  v.String({"InstanceID", cStr}, InstanceID);
  v.String({"InstanceName", cStr}, InstanceName);
  v.String({"URL", cStr}, URL);
  v.String({"Descriptions", cStr}, Descriptions);
  v.String({"Parameters", cStr}, Parameters);
}

// The list has to exist before a caller can add ids to it; left empty, it sets no criterion.
void TIDS_UserFilter::AutoInitialize() {
  TSerializable::AutoInitialize();
  UserIds = New<StringList>();
}

void TIDS_UserFilter::AutoFinalize() {
  UserIds.reset();
  TSerializable::AutoFinalize();
}

void TIDS_UserFilter::VisitFields(TFieldVisitor& v) {
  TSerializable::VisitFields(v);
  v.String({"UserName", cStr}, UserName);
  v.String({"FullName", cStr}, FullName);
  // EMail in the filter, Email in TIDS_User: two distinct element names for the same kind of
  // value.
  v.String({"EMail", cStr}, EMail);
  v.String({"Organisation", cStr}, Organisation);
  v.String({"AccountId", cStr}, AccountId);
  v.Boolean({"Exact", cBool}, Exact);
  v.Strings({"UserIds", cStrings}, UserIds.get());
  v.DateTime({"Modified", cDT}, Modified);
  v.Boolean({"GetExtraData", cBool}, GetExtraData);
}

void TIDS_AccountFilter::AutoInitialize() {
  TSerializable::AutoInitialize();
  AccountIds = New<StringList>();
}

void TIDS_AccountFilter::AutoFinalize() {
  AccountIds.reset();
  TSerializable::AutoFinalize();
}

void TIDS_AccountFilter::VisitFields(TFieldVisitor& v) {
  TSerializable::VisitFields(v);
  v.Strings({"AccountIds", cStrings}, AccountIds.get());
  v.DateTime({"Modified", cDT}, Modified);
  v.Boolean({"GetExtraData", cBool}, GetExtraData);
}

void TIDS_GroupFilter::AutoInitialize() {
  TSerializable::AutoInitialize();
  GroupIds = New<StringList>();
}

void TIDS_GroupFilter::AutoFinalize() {
  GroupIds.reset();
  TSerializable::AutoFinalize();
}

void TIDS_GroupFilter::VisitFields(TFieldVisitor& v) {
  TSerializable::VisitFields(v);
  v.Strings({"GroupIds", cStrings}, GroupIds.get());
  v.String({"OrganisationGUID", cStr}, OrganisationGUID);
  v.DateTime({"Modified", cDT}, Modified);
}

// The list is created as in the other filters, so callers can fill it the same way although it is
// not visited.
void TIDS_GroupMembershipFilter::AutoInitialize() {
  TSerializable::AutoInitialize();
  GroupMembershipIds = New<StringList>();
}

void TIDS_GroupMembershipFilter::AutoFinalize() {
  GroupMembershipIds.reset();
  TSerializable::AutoFinalize();
}

void RegisterIDSRecords() {
  // Registers the class itself, not an instance. The wire name has no leading T, unlike the C++
  // class name.
  RegisterSerializable("IDS_CreateUser", TIDS_CreateUser::StaticClass());
}

}  // namespace qoro
