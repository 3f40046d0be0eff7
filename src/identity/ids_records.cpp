#include "identity/ids_records.h"

#include "rpc/serializable_registry.h"

namespace qoro {

namespace {

// Element names with their declared types. The writer drops the xsi:type
// attribute of non-polymorphic elements, so these go out as plain names.
std::string Str(const char* name) {
  return std::string(name) + " xsi:type=\"xsd:string\"";
}
std::string Bool(const char* name) {
  return std::string(name) + " xsi:type=\"xsd:boolean\"";
}
std::string Int(const char* name) {
  return std::string(name) + " xsi:type=\"xsd:int\"";
}
std::string DT(const char* name) {
  return std::string(name) + " xsi:type=\"xsd:dateTime\"";
}
std::string Rec(const char* name, const char* type) {
  return std::string(name) + " xsi:type=\"" + type + "\"";
}
const std::string cRecordsArray = "Records xsi:type=\"SOAP-ENC:Array\"";

}  // namespace

// TIDS_Parameter

void TIDS_Parameter::Serialize(TSerializer& s) {
  TSerializable::Serialize(s);
  s.WriteString(Str("Name"), Name);
  s.WriteString(Str("Value"), Value);
}

void TIDS_Parameter::DeSerialize(TSerializer& s) {
  TSerializable::DeSerialize(s);
  s.ReadString(Str("Name"), Name);
  s.ReadString(Str("Value"), Value);
}

// TIDS_Parameters

void TIDS_Parameters::AutoInitialize() {
  TSerializable::AutoInitialize();
  Records = New<TIDS_ParameterList>(&TIDS_Parameter::StaticClass(), true);
}

void TIDS_Parameters::AutoFinalize() {
  Records.reset();
  TSerializable::AutoFinalize();
}

void TIDS_Parameters::Serialize(TSerializer& s) {
  TSerializable::Serialize(s);
  s.WriteEncodedArray(cRecordsArray, Records.get());
}

void TIDS_Parameters::DeSerialize(TSerializer& s) {
  TSerializable::DeSerialize(s);
  s.ReadEncodedArray(cRecordsArray, Records.get());
}

// TIDS_Assets

void TIDS_Assets::AutoInitialize() {
  TSerializable::AutoInitialize();
  Records = New<TIDS_ParametersList>(&TIDS_Parameters::StaticClass(), true);
}

void TIDS_Assets::AutoFinalize() {
  Records.reset();
  TSerializable::AutoFinalize();
}

void TIDS_Assets::Serialize(TSerializer& s) {
  TSerializable::Serialize(s);
  s.WriteEncodedArray(cRecordsArray, Records.get());
}

void TIDS_Assets::DeSerialize(TSerializer& s) {
  TSerializable::DeSerialize(s);
  s.ReadEncodedArray(cRecordsArray, Records.get());
}

// TIDS_User

void TIDS_User::AutoInitialize() {
  TSerializable::AutoInitialize();
  Parameters = New<TIDS_Parameters>();
  Groups = New<TIDS_Assets>();
}

void TIDS_User::AutoFinalize() {
  Groups.reset();
  Parameters.reset();
  TSerializable::AutoFinalize();
}

void TIDS_User::Serialize(TSerializer& s) {
  TSerializable::Serialize(s);
  s.WriteString(Str("UserId"), UserId);
  s.WriteString(Str("AccountId"), AccountId);
  s.WriteString(Str("UserName"), UserName);
  s.WriteString(Str("Domain"), Domain);
  s.WriteString(Str("FirstName"), FirstName);
  s.WriteString(Str("LastName"), LastName);
  s.WriteString(Str("FullName"), FullName);
  s.WriteString(Str("Email"), Email);
  s.WriteString(Str("Organisation"), Organisation);
  s.WriteBoolean(Bool("PrimaryAdministrator"), PrimaryAdministrator);
  s.WriteDateTime(DT("LastLoginDate"), LastLoginDate);
  s.WriteDateTime(DT("LastModifiedDate"), LastModifiedDate);
  s.WriteObject(Rec("Parameters", "IDS_Parameters"), Parameters.get());
  s.WriteObject(Rec("Groups", "IDS_Assets"), Groups.get());
}

void TIDS_User::DeSerialize(TSerializer& s) {
  TSerializable::DeSerialize(s);
  s.ReadString(Str("UserId"), UserId);
  s.ReadString(Str("AccountId"), AccountId);
  s.ReadString(Str("UserName"), UserName);
  s.ReadString(Str("Domain"), Domain);
  s.ReadString(Str("FirstName"), FirstName);
  s.ReadString(Str("LastName"), LastName);
  s.ReadString(Str("FullName"), FullName);
  s.ReadString(Str("Email"), Email);
  s.ReadString(Str("Organisation"), Organisation);
  s.ReadBoolean(Bool("PrimaryAdministrator"), PrimaryAdministrator);
  s.ReadDateTime(DT("LastLoginDate"), LastLoginDate);
  s.ReadDateTime(DT("LastModifiedDate"), LastModifiedDate);
  s.ReadObject(Rec("Parameters", "IDS_Parameters"), Parameters.get());
  s.ReadObject(Rec("Groups", "IDS_Assets"), Groups.get());
}

// TIDS_CreateUser

void TIDS_CreateUser::Serialize(TSerializer& s) {
  TIDS_User::Serialize(s);
  s.WriteString(Str("Password"), Password);
}

void TIDS_CreateUser::DeSerialize(TSerializer& s) {
  TIDS_User::DeSerialize(s);
  s.ReadString(Str("Password"), Password);
}

// TIDS_Users

void TIDS_Users::AutoInitialize() {
  TSerializable::AutoInitialize();
  Records = New<TIDS_UserList>(&TIDS_User::StaticClass(), true);
}

void TIDS_Users::AutoFinalize() {
  Records.reset();
  TSerializable::AutoFinalize();
}

void TIDS_Users::Serialize(TSerializer& s) {
  TSerializable::Serialize(s);
  s.WriteEncodedArray(cRecordsArray, Records.get());
}

void TIDS_Users::DeSerialize(TSerializer& s) {
  TSerializable::DeSerialize(s);
  s.ReadEncodedArray(cRecordsArray, Records.get());
}

// TIDS_Account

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

void TIDS_Account::Serialize(TSerializer& s) {
  TSerializable::Serialize(s);
  s.WriteString(Str("AccountId"), AccountId);
  s.WriteString(Str("AccountName"), AccountName);
  s.WriteString(Str("Site"), Site);
  s.WriteObject(Rec("Parameters", "IDS_Parameters"), Parameters.get());
  s.WriteObject(Rec("Groups", "IDS_Assets"), Groups.get());
  s.WriteObject(Rec("Users", "IDS_Users"), Users.get());
}

void TIDS_Account::DeSerialize(TSerializer& s) {
  TSerializable::DeSerialize(s);
  s.ReadString(Str("AccountId"), AccountId);
  s.ReadString(Str("AccountName"), AccountName);
  s.ReadString(Str("Site"), Site);
  s.ReadObject(Rec("Parameters", "IDS_Parameters"), Parameters.get());
  s.ReadObject(Rec("Groups", "IDS_Assets"), Groups.get());
  s.ReadObject(Rec("Users", "IDS_Users"), Users.get());
}

// TIDS_LoginResult

void TIDS_LoginResult::AutoInitialize() {
  TSerializable::AutoInitialize();
  User = New<TIDS_User>();
}

void TIDS_LoginResult::AutoFinalize() {
  User.reset();
  TSerializable::AutoFinalize();
}

void TIDS_LoginResult::Serialize(TSerializer& s) {
  TSerializable::Serialize(s);
  s.WriteString(Str("SessionId"), SessionId);
  s.WriteObject(Rec("User", "IDS_User"), User.get());
  s.WriteDateTime(DT("LastUseDate"), LastUseDate);
  s.WriteBoolean(Bool("PasswordExpired"), PasswordExpired);
}

void TIDS_LoginResult::DeSerialize(TSerializer& s) {
  TSerializable::DeSerialize(s);
  s.ReadString(Str("SessionId"), SessionId);
  s.ReadObject(Rec("User", "IDS_User"), User.get());
  s.ReadDateTime(DT("LastUseDate"), LastUseDate);
  s.ReadBoolean(Bool("PasswordExpired"), PasswordExpired);
}

// TIDS_Tool

void TIDS_Tool::Serialize(TSerializer& s) {
  TSerializable::Serialize(s);
  s.WriteString(Str("ToolID"), ToolID);
  s.WriteString(Str("Name"), Name);
  s.WriteString(Str("URL"), URL);
  s.WriteString(Str("Category"), Category);
  s.WriteInteger(Int("Order"), Order);
  s.WriteInteger(Int("Visibility"), Visibility);
  s.WriteString(Str("Language"), Language);
  s.WriteString(Str("SpaceID"), SpaceID);
  s.WriteBoolean(Bool("IsFooterItem"), IsFooterItem);
  s.WriteString(Str("Parameters"), Parameters);
}

void TIDS_Tool::DeSerialize(TSerializer& s) {
  TSerializable::DeSerialize(s);
  s.ReadString(Str("ToolID"), ToolID);
  s.ReadString(Str("Name"), Name);
  s.ReadString(Str("URL"), URL);
  s.ReadString(Str("Category"), Category);
  s.ReadInteger(Int("Order"), Order);
  s.ReadInteger(Int("Visibility"), Visibility);
  s.ReadString(Str("Language"), Language);
  s.ReadString(Str("SpaceID"), SpaceID);
  s.ReadBoolean(Bool("IsFooterItem"), IsFooterItem);
  s.ReadString(Str("Parameters"), Parameters);
}

// TIDS_Tools

void TIDS_Tools::AutoInitialize() {
  TSerializable::AutoInitialize();
  Records = New<TIDS_ToolList>(&TIDS_Tool::StaticClass(), true);
}

void TIDS_Tools::AutoFinalize() {
  Records.reset();
  TSerializable::AutoFinalize();
}

void TIDS_Tools::Serialize(TSerializer& s) {
  TSerializable::Serialize(s);
  s.WriteEncodedArray(cRecordsArray, Records.get());
}

void TIDS_Tools::DeSerialize(TSerializer& s) {
  TSerializable::DeSerialize(s);
  s.ReadEncodedArray(cRecordsArray, Records.get());
}

// TIDS_Space

void TIDS_Space::AutoInitialize() {
  TSerializable::AutoInitialize();
  Tools = New<TIDS_Tools>();
}

void TIDS_Space::AutoFinalize() {
  Tools.reset();
  TSerializable::AutoFinalize();
}

void TIDS_Space::Serialize(TSerializer& s) {
  TSerializable::Serialize(s);
  s.WriteString(Str("SpaceID"), SpaceID);
  s.WriteString(Str("Name"), Name);
  s.WriteBoolean(Bool("IsPublic"), IsPublic);
  s.WriteString(Str("Domain"), Domain);
  s.WriteString(Str("AccountID"), AccountID);
  s.WriteString(Str("GroupID"), GroupID);
  s.WriteString(Str("ParentSpaceID"), ParentSpaceID);
  s.WriteString(Str("DefaultLanguage"), DefaultLanguage);
  s.WriteString(Str("Parameters"), Parameters);
  s.WriteObject(Rec("Tools", "IDS_Tools"), Tools.get());
}

void TIDS_Space::DeSerialize(TSerializer& s) {
  TSerializable::DeSerialize(s);
  s.ReadString(Str("SpaceID"), SpaceID);
  s.ReadString(Str("Name"), Name);
  s.ReadBoolean(Bool("IsPublic"), IsPublic);
  s.ReadString(Str("Domain"), Domain);
  s.ReadString(Str("AccountID"), AccountID);
  s.ReadString(Str("GroupID"), GroupID);
  s.ReadString(Str("ParentSpaceID"), ParentSpaceID);
  s.ReadString(Str("DefaultLanguage"), DefaultLanguage);
  s.ReadString(Str("Parameters"), Parameters);
  s.ReadObject(Rec("Tools", "IDS_Tools"), Tools.get());
}

// TIDS_Spaces

void TIDS_Spaces::AutoInitialize() {
  TSerializable::AutoInitialize();
  Records = New<TIDS_SpaceList>(&TIDS_Space::StaticClass(), true);
}

void TIDS_Spaces::AutoFinalize() {
  Records.reset();
  TSerializable::AutoFinalize();
}

void TIDS_Spaces::Serialize(TSerializer& s) {
  TSerializable::Serialize(s);
  s.WriteEncodedArray(cRecordsArray, Records.get());
}

void TIDS_Spaces::DeSerialize(TSerializer& s) {
  TSerializable::DeSerialize(s);
  s.ReadEncodedArray(cRecordsArray, Records.get());
}

// TIDS_AppInstance

void TIDS_AppInstance::Serialize(TSerializer& s) {
  TSerializable::Serialize(s);
  s.WriteString(Str("InstanceID"), InstanceID);
  s.WriteString(Str("InstanceName"), InstanceName);
  s.WriteString(Str("URL"), URL);
  s.WriteString(Str("Descriptions"), Descriptions);
  s.WriteString(Str("Parameters"), Parameters);
}

void TIDS_AppInstance::DeSerialize(TSerializer& s) {
  TSerializable::DeSerialize(s);
  s.ReadString(Str("InstanceID"), InstanceID);
  s.ReadString(Str("InstanceName"), InstanceName);
  s.ReadString(Str("URL"), URL);
  s.ReadString(Str("Descriptions"), Descriptions);
  s.ReadString(Str("Parameters"), Parameters);
}

// TIDS_UserFilter

void TIDS_UserFilter::AutoInitialize() {
  TSerializable::AutoInitialize();
  UserIds = New<StringList>();
}

void TIDS_UserFilter::AutoFinalize() {
  UserIds.reset();
  TSerializable::AutoFinalize();
}

void TIDS_UserFilter::Serialize(TSerializer& s) {
  TSerializable::Serialize(s);
  s.WriteString(Str("UserName"), UserName);
  s.WriteString(Str("FullName"), FullName);
  s.WriteString(Str("EMail"), EMail);
  s.WriteString(Str("Organisation"), Organisation);
  s.WriteString(Str("AccountId"), AccountId);
  s.WriteBoolean(Bool("Exact"), Exact);
  s.WriteEncodedStrings(Rec("UserIds", "_StringList"), UserIds.get());
  s.WriteDateTime(DT("Modified"), Modified);
  s.WriteBoolean(Bool("GetExtraData"), GetExtraData);
}

void TIDS_UserFilter::DeSerialize(TSerializer& s) {
  TSerializable::DeSerialize(s);
  s.ReadString(Str("UserName"), UserName);
  s.ReadString(Str("FullName"), FullName);
  s.ReadString(Str("EMail"), EMail);
  s.ReadString(Str("Organisation"), Organisation);
  s.ReadString(Str("AccountId"), AccountId);
  s.ReadBoolean(Bool("Exact"), Exact);
  s.ReadEncodedStrings(Rec("UserIds", "_StringList"), UserIds.get());
  s.ReadDateTime(DT("Modified"), Modified);
  s.ReadBoolean(Bool("GetExtraData"), GetExtraData);
}

// TIDS_AccountFilter

void TIDS_AccountFilter::AutoInitialize() {
  TSerializable::AutoInitialize();
  AccountIds = New<StringList>();
}

void TIDS_AccountFilter::AutoFinalize() {
  AccountIds.reset();
  TSerializable::AutoFinalize();
}

void TIDS_AccountFilter::Serialize(TSerializer& s) {
  TSerializable::Serialize(s);
  s.WriteEncodedStrings(Rec("AccountIds", "_StringList"), AccountIds.get());
  s.WriteDateTime(DT("Modified"), Modified);
  s.WriteBoolean(Bool("GetExtraData"), GetExtraData);
}

void TIDS_AccountFilter::DeSerialize(TSerializer& s) {
  TSerializable::DeSerialize(s);
  s.ReadEncodedStrings(Rec("AccountIds", "_StringList"), AccountIds.get());
  s.ReadDateTime(DT("Modified"), Modified);
  s.ReadBoolean(Bool("GetExtraData"), GetExtraData);
}

// TIDS_GroupFilter

void TIDS_GroupFilter::AutoInitialize() {
  TSerializable::AutoInitialize();
  GroupIds = New<StringList>();
}

void TIDS_GroupFilter::AutoFinalize() {
  GroupIds.reset();
  TSerializable::AutoFinalize();
}

void TIDS_GroupFilter::Serialize(TSerializer& s) {
  TSerializable::Serialize(s);
  s.WriteEncodedStrings(Rec("GroupIds", "_StringList"), GroupIds.get());
  s.WriteString(Str("OrganisationGUID"), OrganisationGUID);
  s.WriteDateTime(DT("Modified"), Modified);
}

void TIDS_GroupFilter::DeSerialize(TSerializer& s) {
  TSerializable::DeSerialize(s);
  s.ReadEncodedStrings(Rec("GroupIds", "_StringList"), GroupIds.get());
  s.ReadString(Str("OrganisationGUID"), OrganisationGUID);
  s.ReadDateTime(DT("Modified"), Modified);
}

// TIDS_GroupMembershipFilter

void TIDS_GroupMembershipFilter::AutoInitialize() {
  TSerializable::AutoInitialize();
  GroupMembershipIds = New<StringList>();
}

void TIDS_GroupMembershipFilter::AutoFinalize() {
  GroupMembershipIds.reset();
  TSerializable::AutoFinalize();
}

// The query pages

void TIDS_QueryUsers::AutoInitialize() {
  TSerializable::AutoInitialize();
  Records = New<TIDS_UserList>(&TIDS_User::StaticClass(), true);
}

void TIDS_QueryUsers::AutoFinalize() {
  Records.reset();
  TSerializable::AutoFinalize();
}

void TIDS_QueryUsers::Serialize(TSerializer& s) {
  TSerializable::Serialize(s);
  s.WriteBoolean(Bool("Done"), Done);
  s.WriteString(Str("RecordLocator"), RecordLocator);
  s.WriteEncodedArray(cRecordsArray, Records.get());
}

void TIDS_QueryUsers::DeSerialize(TSerializer& s) {
  TSerializable::DeSerialize(s);
  s.ReadBoolean(Bool("Done"), Done);
  s.ReadString(Str("RecordLocator"), RecordLocator);
  s.ReadEncodedArray(cRecordsArray, Records.get());
}

void TIDS_QueryAccounts::AutoInitialize() {
  TSerializable::AutoInitialize();
  Records = New<TIDS_AccountList>(&TIDS_Account::StaticClass(), true);
}

void TIDS_QueryAccounts::AutoFinalize() {
  Records.reset();
  TSerializable::AutoFinalize();
}

void TIDS_QueryAccounts::Serialize(TSerializer& s) {
  TSerializable::Serialize(s);
  s.WriteBoolean(Bool("Done"), Done);
  s.WriteString(Str("RecordLocator"), RecordLocator);
  s.WriteEncodedArray(cRecordsArray, Records.get());
}

void TIDS_QueryAccounts::DeSerialize(TSerializer& s) {
  TSerializable::DeSerialize(s);
  s.ReadBoolean(Bool("Done"), Done);
  s.ReadString(Str("RecordLocator"), RecordLocator);
  s.ReadEncodedArray(cRecordsArray, Records.get());
}

void TIDS_QueryAppInstances::AutoInitialize() {
  TSerializable::AutoInitialize();
  Records = New<TIDS_AppInstanceList>(&TIDS_AppInstance::StaticClass(), true);
}

void TIDS_QueryAppInstances::AutoFinalize() {
  Records.reset();
  TSerializable::AutoFinalize();
}

void TIDS_QueryAppInstances::Serialize(TSerializer& s) {
  TSerializable::Serialize(s);
  s.WriteBoolean(Bool("Done"), Done);
  s.WriteString(Str("RecordLocator"), RecordLocator);
  s.WriteEncodedArray(cRecordsArray, Records.get());
}

void TIDS_QueryAppInstances::DeSerialize(TSerializer& s) {
  TSerializable::DeSerialize(s);
  s.ReadBoolean(Bool("Done"), Done);
  s.ReadString(Str("RecordLocator"), RecordLocator);
  s.ReadEncodedArray(cRecordsArray, Records.get());
}

void TIDS_QueryGroups::AutoInitialize() {
  TSerializable::AutoInitialize();
  Groups = New<TIDS_Assets>();
}

void TIDS_QueryGroups::AutoFinalize() {
  Groups.reset();
  TSerializable::AutoFinalize();
}

void TIDS_QueryGroups::Serialize(TSerializer& s) {
  TSerializable::Serialize(s);
  s.WriteBoolean(Bool("Done"), Done);
  s.WriteString(Str("RecordLocator"), RecordLocator);
  s.WriteObject(Rec("Groups", "IDS_Assets"), Groups.get());
}

void TIDS_QueryGroups::DeSerialize(TSerializer& s) {
  TSerializable::DeSerialize(s);
  s.ReadBoolean(Bool("Done"), Done);
  s.ReadString(Str("RecordLocator"), RecordLocator);
  s.ReadObject(Rec("Groups", "IDS_Assets"), Groups.get());
}

void TIDS_QueryGroupMemberships::AutoInitialize() {
  TSerializable::AutoInitialize();
  GroupMemberships = New<TIDS_Assets>();
}

void TIDS_QueryGroupMemberships::AutoFinalize() {
  GroupMemberships.reset();
  TSerializable::AutoFinalize();
}

void TIDS_QueryGroupMemberships::Serialize(TSerializer& s) {
  TSerializable::Serialize(s);
  s.WriteBoolean(Bool("Done"), Done);
  s.WriteString(Str("RecordLocator"), RecordLocator);
  s.WriteObject(Rec("GroupMemberships", "IDS_Assets"), GroupMemberships.get());
}

void TIDS_QueryGroupMemberships::DeSerialize(TSerializer& s) {
  TSerializable::DeSerialize(s);
  s.ReadBoolean(Bool("Done"), Done);
  s.ReadString(Str("RecordLocator"), RecordLocator);
  s.ReadObject(Rec("GroupMemberships", "IDS_Assets"), GroupMemberships.get());
}

void RegisterIDSRecords() {
  RegisterSerializable("IDS_CreateUser", TIDS_CreateUser::StaticClass());
}

}  // namespace qoro
