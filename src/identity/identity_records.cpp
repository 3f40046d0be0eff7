#include "identity/identity_records.h"

#include "rpc/json_record.h"
#include "rpc/json_value.h"

namespace qoro {

const TSerializableClass* ISUserAccountClass = &TISUserAccount::StaticClass();
const TSerializableClass* ISOrgAccountClass = &TISOrgAccount::StaticClass();
const TSerializableClass* ISSpaceClass = nullptr;
const TSerializableClass* ISToolClass = nullptr;

namespace {

// A new record of `substitute` (or of Base while it is empty).
template <class Base>
TOwned<Base> CreateOf(const TSerializableClass* substitute) {
  if (substitute == nullptr)
    return New<Base>();
  return OwnedCast<Base>(substitute->Create());
}

// Empties `list`, freeing its items when asked, whatever FreeOnClear says.
void ClearItems(TAbstractList& list, bool free_objects) {
  if (free_objects)
    list.FreeAll();
  else
    list.SetCount(0);
}

// Clears `target` (freeing its items) and appends a clone of every item of
// `source`, in order.
template <class List>
void CopyItems(const List& source, List& target) {
  ClearItems(target, true);
  for (int i = 0; i < source.Count(); ++i)
    target.Add(source.GetItems(i)->Clone());
}

// A nested record or list is read only when its key is present; a value of
// the wrong JSON kind raises EInvalidCast.
void ReadNestedObject(const TJSONObject& o, const char* name, TSerializable* record) {
  if (const TJSONValue* value = o.Field(name))
    ReadJSONObject(value->AsObject(), record);
}

void ReadNestedList(const TJSONObject& o, const char* name, TAbstractList* list) {
  if (const TJSONValue* value = o.Field(name))
    ReadJSONList(value->AsArray(), list);
}

void AddBoolean(TJSONObject& o, const char* name, TBooleanByte value) {
  o.Add(name, static_cast<std::int32_t>(value));
}

}  // namespace

// TISParameter

TOwned<TISParameter> TISParameter::NewParameter() const {
  return New<TISParameter>();
}

void TISParameter::CopyTo(TISParameter& target) const {
  target.Name = Name;
  target.Value = Value;
}

TOwned<TISParameter> TISParameter::Clone() const {
  TOwned<TISParameter> copy = NewParameter();
  CopyTo(*copy);
  return copy;
}

void TISParameter::Serialize(TSerializer& s) {
  TSerializable::Serialize(s);
  s.WriteString("Name", Name);
  s.WriteString("Value", Value);
}

void TISParameter::DeSerialize(TSerializer& s) {
  TSerializable::DeSerialize(s);
  s.ReadString("Name", Name);
  s.ReadString("Value", Value);
}

void TISParameter::SerializeJSON(TJSONObject& o) {
  TSerializable::SerializeJSON(o);
  o.Add("Name", Name);
  o.Add("Value", Value);
}

void TISParameter::DeSerializeJSON(const TJSONObject& o) {
  TSerializable::DeSerializeJSON(o);
  Name = JSONObjectToString(o.Field("Name"));
  Value = JSONObjectToString(o.Field("Value"));
}

// TISParameters

TOwned<TISParameters> TISParameters::NewParameters() const {
  return New<TISParameters>();
}

void TISParameters::CopyTo(TISParameters& target) const {
  CopyItems(*Records, *target.Records);
}

TOwned<TISParameters> TISParameters::Clone() const {
  TOwned<TISParameters> copy = NewParameters();
  CopyTo(*copy);
  return copy;
}

void TISParameters::Add(TOwned<TISParameter> item) {
  Records->Add(std::move(item));
}
void TISParameters::Clear(bool free_objects) {
  ClearItems(*Records, free_objects);
}

void TISParameters::AutoInitialize() {
  TSerializable::AutoInitialize();
  Records = New<TISParameterList>(&TISParameter::StaticClass(), true);
}

void TISParameters::AutoFinalize() {
  Records.reset();
  TSerializable::AutoFinalize();
}

void TISParameters::Serialize(TSerializer& s) {
  TSerializable::Serialize(s);
  s.WriteEncodedArray("Records", Records.get());
}

void TISParameters::DeSerialize(TSerializer& s) {
  TSerializable::DeSerialize(s);
  s.ReadEncodedArray("Records", Records.get());
}

void TISParameters::SerializeJSON(TJSONObject& o) {
  TSerializable::SerializeJSON(o);
  o.Add("Records", CreateJSONList(Records.get()));
}

void TISParameters::DeSerializeJSON(const TJSONObject& o) {
  TSerializable::DeSerializeJSON(o);
  ReadNestedList(o, "Records", Records.get());
}

// TISAssets

void TISAssets::CopyTo(TISAssets& target) const {
  CopyItems(*Records, *target.Records);
}
void TISAssets::Add(TOwned<TISParameters> item) {
  Records->Add(std::move(item));
}
void TISAssets::Clear(bool free_objects) {
  ClearItems(*Records, free_objects);
}

void TISAssets::AutoInitialize() {
  TSerializable::AutoInitialize();
  Records = New<TISParametersList>(&TISParameters::StaticClass(), true);
}

void TISAssets::AutoFinalize() {
  Records.reset();
  TSerializable::AutoFinalize();
}

void TISAssets::Serialize(TSerializer& s) {
  TSerializable::Serialize(s);
  s.WriteEncodedArray("Records", Records.get());
}

void TISAssets::DeSerialize(TSerializer& s) {
  TSerializable::DeSerialize(s);
  s.ReadEncodedArray("Records", Records.get());
}

void TISAssets::SerializeJSON(TJSONObject& o) {
  TSerializable::SerializeJSON(o);
  o.Add("Records", CreateJSONList(Records.get()));
}

void TISAssets::DeSerializeJSON(const TJSONObject& o) {
  TSerializable::DeSerializeJSON(o);
  ReadNestedList(o, "Records", Records.get());
}

// TISUserAccount

void TISUserAccount::CopyTo(TISUserAccount& target) const {
  target.SessionID = SessionID;
  target.UserID = UserID;
  target.AccountID = AccountID;
  target.Username = Username;
  target.Domain = Domain;
  target.Password = Password;
  target.FirstName = FirstName;
  target.LastName = LastName;
  target.FullName = FullName;
  target.Organisation = Organisation;
  target.PrimaryAdministrator = PrimaryAdministrator;
  target.Email = Email;
  target.PasswordExpired = PasswordExpired;
  target.LastLoginDate = LastLoginDate;
  target.LastModifiedDate = LastModifiedDate;
  Parameters->CopyTo(*target.Parameters);
  Groups->CopyTo(*target.Groups);
}

TOwned<TISUserAccount> TISUserAccount::Clone() const {
  TOwned<TISUserAccount> copy = NewUserAccount();
  CopyTo(*copy);
  return copy;
}

void TISUserAccount::AutoInitialize() {
  TSerializable::AutoInitialize();
  PrimaryAdministrator = 0;
  LastLoginDate = NowUTC();
  LastModifiedDate = 0;
  Parameters = New<TISParameters>();
  Groups = New<TISAssets>();
}

void TISUserAccount::AutoFinalize() {
  Groups.reset();
  Parameters.reset();
  TSerializable::AutoFinalize();
}

void TISUserAccount::Serialize(TSerializer& s) {
  TSerializable::Serialize(s);
  s.WriteString("SessionID", SessionID);
  s.WriteString("UserID", UserID);
  s.WriteString("AccountID", AccountID);
  s.WriteString("Username", Username);
  s.WriteString("Domain", Domain);
  s.WriteString("Password", Password);
  s.WriteString("FirstName", FirstName);
  s.WriteString("LastName", LastName);
  s.WriteString("FullName", FullName);
  s.WriteString("Organisation", Organisation);
  s.WriteBoolean("PrimaryAdministrator", PrimaryAdministrator);
  s.WriteString("Email", Email);
  s.WriteBoolean("PasswordExpired", PasswordExpired);
  s.WriteDateTime("LastLoginDate", LastLoginDate);
  s.WriteDateTime("LastModifiedDate", LastModifiedDate);
  s.WriteObject("Parameters", Parameters.get());
  s.WriteObject("Groups", Groups.get());
}

void TISUserAccount::DeSerialize(TSerializer& s) {
  TSerializable::DeSerialize(s);
  s.ReadString("SessionID", SessionID);
  s.ReadString("UserID", UserID);
  s.ReadString("AccountID", AccountID);
  s.ReadString("Username", Username);
  s.ReadString("Domain", Domain);
  s.ReadString("Password", Password);
  s.ReadString("FirstName", FirstName);
  s.ReadString("LastName", LastName);
  s.ReadString("FullName", FullName);
  s.ReadString("Organisation", Organisation);
  s.ReadBoolean("PrimaryAdministrator", PrimaryAdministrator);
  s.ReadString("Email", Email);
  s.ReadBoolean("PasswordExpired", PasswordExpired);
  s.ReadDateTime("LastLoginDate", LastLoginDate);
  s.ReadDateTime("LastModifiedDate", LastModifiedDate);
  s.ReadObject("Parameters", Parameters.get());
  s.ReadObject("Groups", Groups.get());
}

void TISUserAccount::SerializeJSON(TJSONObject& o) {
  TSerializable::SerializeJSON(o);
  o.Add("SessionID", SessionID);
  o.Add("UserID", UserID);
  o.Add("AccountID", AccountID);
  o.Add("Username", Username);
  o.Add("Domain", Domain);
  o.Add("Password", Password);
  o.Add("FirstName", FirstName);
  o.Add("LastName", LastName);
  o.Add("FullName", FullName);
  o.Add("Organisation", Organisation);
  AddBoolean(o, "PrimaryAdministrator", PrimaryAdministrator);
  o.Add("Email", Email);
  AddBoolean(o, "PasswordExpired", PasswordExpired);
  o.Add("LastLoginDate", DateTimeToJSONString(LastLoginDate));
  o.Add("LastModifiedDate", DateTimeToJSONString(LastModifiedDate));
  o.Add("Parameters", CreateJSONObject(Parameters.get()));
  o.Add("Groups", CreateJSONObject(Groups.get()));
}

void TISUserAccount::DeSerializeJSON(const TJSONObject& o) {
  TSerializable::DeSerializeJSON(o);
  SessionID = JSONObjectToString(o.Field("SessionID"));
  UserID = JSONObjectToString(o.Field("UserID"));
  AccountID = JSONObjectToString(o.Field("AccountID"));
  Username = JSONObjectToString(o.Field("Username"));
  Domain = JSONObjectToString(o.Field("Domain"));
  Password = JSONObjectToString(o.Field("Password"));
  FirstName = JSONObjectToString(o.Field("FirstName"));
  LastName = JSONObjectToString(o.Field("LastName"));
  FullName = JSONObjectToString(o.Field("FullName"));
  Organisation = JSONObjectToString(o.Field("Organisation"));
  PrimaryAdministrator = JSONObjectToBoolean(o.Field("PrimaryAdministrator"));
  Email = JSONObjectToString(o.Field("Email"));
  PasswordExpired = JSONObjectToBoolean(o.Field("PasswordExpired"));
  LastLoginDate = JSONObjectToDateTime(o.Field("LastLoginDate"));
  LastModifiedDate = JSONObjectToDateTime(o.Field("LastModifiedDate"));
  ReadNestedObject(o, "Parameters", Parameters.get());
  ReadNestedObject(o, "Groups", Groups.get());
}

// TISUserAccounts

TOwned<TISUserAccounts> TISUserAccounts::NewUserAccounts() const {
  return New<TISUserAccounts>();
}

void TISUserAccounts::CopyTo(TISUserAccounts& target) const {
  CopyItems(*Users, *target.Users);
}

TOwned<TISUserAccounts> TISUserAccounts::Clone() const {
  TOwned<TISUserAccounts> copy = NewUserAccounts();
  CopyTo(*copy);
  return copy;
}

void TISUserAccounts::Add(TOwned<TISUserAccount> item) {
  Users->Add(std::move(item));
}
void TISUserAccounts::Clear(bool free_objects) {
  ClearItems(*Users, free_objects);
}

void TISUserAccounts::AutoInitialize() {
  TSerializable::AutoInitialize();
  Users = New<TISUserAccountList>(ISUserAccountClass, true);
}

void TISUserAccounts::AutoFinalize() {
  Users.reset();
  TSerializable::AutoFinalize();
}

void TISUserAccounts::Serialize(TSerializer& s) {
  TSerializable::Serialize(s);
  s.WriteEncodedArray("Users", Users.get());
}

void TISUserAccounts::DeSerialize(TSerializer& s) {
  TSerializable::DeSerialize(s);
  s.ReadEncodedArray("Users", Users.get());
}

void TISUserAccounts::SerializeJSON(TJSONObject& o) {
  TSerializable::SerializeJSON(o);
  o.Add("Users", CreateJSONList(Users.get()));
}

void TISUserAccounts::DeSerializeJSON(const TJSONObject& o) {
  TSerializable::DeSerializeJSON(o);
  ReadNestedList(o, "Users", Users.get());
}

// TISOrgAccount

void TISOrgAccount::CopyTo(TISOrgAccount& target) const {
  target.AccountID = AccountID;
  target.AccountName = AccountName;
  target.Site = Site;
  Parameters->CopyTo(*target.Parameters);
  Groups->CopyTo(*target.Groups);
  UserAccounts->CopyTo(*target.UserAccounts);
}

TOwned<TISOrgAccount> TISOrgAccount::Clone() const {
  TOwned<TISOrgAccount> copy = NewOrgAccount();
  CopyTo(*copy);
  return copy;
}

void TISOrgAccount::AutoInitialize() {
  TSerializable::AutoInitialize();
  Parameters = New<TISParameters>();
  Groups = New<TISAssets>();
  UserAccounts = New<TISUserAccounts>();
}

void TISOrgAccount::AutoFinalize() {
  UserAccounts.reset();
  Groups.reset();
  Parameters.reset();
  TSerializable::AutoFinalize();
}

void TISOrgAccount::Serialize(TSerializer& s) {
  TSerializable::Serialize(s);
  s.WriteString("SessionID", SessionID);
  s.WriteString("AccountID", AccountID);
  s.WriteString("AccountName", AccountName);
  s.WriteString("Site", Site);
  s.WriteObject("Parameters", Parameters.get());
  s.WriteObject("Groups", Groups.get());
  s.WriteObject("UserAccounts", UserAccounts.get());
}

void TISOrgAccount::DeSerialize(TSerializer& s) {
  TSerializable::DeSerialize(s);
  s.ReadString("SessionID", SessionID);
  s.ReadString("AccountID", AccountID);
  s.ReadString("AccountName", AccountName);
  s.ReadString("Site", Site);
  s.ReadObject("Parameters", Parameters.get());
  s.ReadObject("Groups", Groups.get());
  s.ReadObject("UserAccounts", UserAccounts.get());
}

void TISOrgAccount::SerializeJSON(TJSONObject& o) {
  TSerializable::SerializeJSON(o);
  o.Add("SessionID", SessionID);
  o.Add("AccountID", AccountID);
  o.Add("AccountName", AccountName);
  o.Add("Site", Site);
  o.Add("Parameters", CreateJSONObject(Parameters.get()));
  o.Add("Groups", CreateJSONObject(Groups.get()));
  o.Add("UserAccounts", CreateJSONObject(UserAccounts.get()));
}

void TISOrgAccount::DeSerializeJSON(const TJSONObject& o) {
  TSerializable::DeSerializeJSON(o);
  SessionID = JSONObjectToString(o.Field("SessionID"));
  AccountID = JSONObjectToString(o.Field("AccountID"));
  AccountName = JSONObjectToString(o.Field("AccountName"));
  Site = JSONObjectToString(o.Field("Site"));
  ReadNestedObject(o, "Parameters", Parameters.get());
  ReadNestedObject(o, "Groups", Groups.get());
  ReadNestedObject(o, "UserAccounts", UserAccounts.get());
}

// TISOrgAccounts

TOwned<TISOrgAccounts> TISOrgAccounts::NewOrgAccounts() const {
  return New<TISOrgAccounts>();
}

void TISOrgAccounts::CopyTo(TISOrgAccounts& target) const {
  CopyItems(*Records, *target.Records);
}

TOwned<TISOrgAccounts> TISOrgAccounts::Clone() const {
  TOwned<TISOrgAccounts> copy = NewOrgAccounts();
  CopyTo(*copy);
  return copy;
}

void TISOrgAccounts::Add(TOwned<TISOrgAccount> item) {
  Records->Add(std::move(item));
}
void TISOrgAccounts::Clear(bool free_objects) {
  ClearItems(*Records, free_objects);
}

void TISOrgAccounts::AutoInitialize() {
  TSerializable::AutoInitialize();
  Records = New<TISOrgAccountList>(ISOrgAccountClass, true);
}

void TISOrgAccounts::AutoFinalize() {
  Records.reset();
  TSerializable::AutoFinalize();
}

// TISTool

void TISTool::CopyTo(TISTool& target) const {
  target.ToolID = ToolID;
  target.Name = Name;
  target.URL = URL;
  target.Category = Category;
  target.Order = Order;
  target.Visibility = Visibility;
  target.Language = Language;
  target.SpaceID = SpaceID;
  target.IsFooterItem = IsFooterItem;
  target.Parameters = Parameters;
}

TOwned<TISTool> TISTool::Clone() const {
  TOwned<TISTool> copy = NewTool();
  CopyTo(*copy);
  return copy;
}

void TISTool::Serialize(TSerializer& s) {
  TSerializable::Serialize(s);
  s.WriteString("ToolID", ToolID);
  s.WriteString("Name", Name);
  s.WriteString("URL", URL);
  s.WriteString("Category", Category);
  s.WriteInteger("Order", Order);
  s.WriteInteger("Visibility", Visibility);
  s.WriteString("Language", Language);
  s.WriteString("SpaceID", SpaceID);
  s.WriteBoolean("IsFooterItem", IsFooterItem);
  s.WriteString("Parameters", Parameters);
}

void TISTool::DeSerialize(TSerializer& s) {
  TSerializable::DeSerialize(s);
  s.ReadString("ToolID", ToolID);
  s.ReadString("Name", Name);
  s.ReadString("URL", URL);
  s.ReadString("Category", Category);
  s.ReadInteger("Order", Order);
  s.ReadInteger("Visibility", Visibility);
  s.ReadString("Language", Language);
  s.ReadString("SpaceID", SpaceID);
  s.ReadBoolean("IsFooterItem", IsFooterItem);
  s.ReadString("Parameters", Parameters);
}

void TISTool::SerializeJSON(TJSONObject& o) {
  TSerializable::SerializeJSON(o);
  o.Add("ToolID", ToolID);
  o.Add("Name", Name);
  o.Add("URL", URL);
  o.Add("Category", Category);
  o.Add("Order", Order);
  o.Add("Visibility", Visibility);
  o.Add("Language", Language);
  o.Add("SpaceID", SpaceID);
  AddBoolean(o, "IsFooterItem", IsFooterItem);
  o.Add("Parameters", Parameters);
}

void TISTool::DeSerializeJSON(const TJSONObject& o) {
  TSerializable::DeSerializeJSON(o);
  ToolID = JSONObjectToString(o.Field("ToolID"));
  Name = JSONObjectToString(o.Field("Name"));
  URL = JSONObjectToString(o.Field("URL"));
  Category = JSONObjectToString(o.Field("Category"));
  Order = JSONObjectToInteger(o.Field("Order"));
  Visibility = JSONObjectToInteger(o.Field("Visibility"));
  Language = JSONObjectToString(o.Field("Language"));
  SpaceID = JSONObjectToString(o.Field("SpaceID"));
  IsFooterItem = JSONObjectToBoolean(o.Field("IsFooterItem"));
  Parameters = JSONObjectToString(o.Field("Parameters"));
}

// TISTools

TOwned<TISTools> TISTools::NewTools() const {
  return New<TISTools>();
}
void TISTools::CopyTo(TISTools& target) const {
  CopyItems(*Tools, *target.Tools);
}

TOwned<TISTools> TISTools::Clone() const {
  TOwned<TISTools> copy = NewTools();
  CopyTo(*copy);
  return copy;
}

TOwned<TISTool> TISTools::NewTool() const {
  return qoro::NewTool();
}
void TISTools::Add(TOwned<TISTool> item) {
  Tools->Add(std::move(item));
}
void TISTools::Clear(bool free_objects) {
  ClearItems(*Tools, free_objects);
}

void TISTools::AutoInitialize() {
  TSerializable::AutoInitialize();
  Tools = New<TISToolList>(ISToolClass ? ISToolClass : &TISTool::StaticClass(), true);
}

void TISTools::AutoFinalize() {
  Tools.reset();
  TSerializable::AutoFinalize();
}

void TISTools::Serialize(TSerializer& s) {
  TSerializable::Serialize(s);
  s.WriteEncodedArray("Tools", Tools.get());
}

void TISTools::DeSerialize(TSerializer& s) {
  TSerializable::DeSerialize(s);
  s.ReadEncodedArray("Tools", Tools.get());
}

void TISTools::SerializeJSON(TJSONObject& o) {
  TSerializable::SerializeJSON(o);
  o.Add("Tools", CreateJSONList(Tools.get()));
}

void TISTools::DeSerializeJSON(const TJSONObject& o) {
  TSerializable::DeSerializeJSON(o);
  ReadNestedList(o, "Tools", Tools.get());
}

// TISSpace

void TISSpace::CopyTo(TISSpace& target) const {
  target.SpaceID = SpaceID;
  target.Name = Name;
  target.IsPublic = IsPublic;
  target.Domain = Domain;
  target.AccountID = AccountID;
  target.GroupID = GroupID;
  target.ParentSpaceID = ParentSpaceID;
  target.DefaultLanguage = DefaultLanguage;
  target.Parameters = Parameters;
  Tools->CopyTo(*target.Tools);
}

TOwned<TISSpace> TISSpace::Clone() const {
  TOwned<TISSpace> copy = NewSpace();
  CopyTo(*copy);
  return copy;
}

TOwned<TISTool> TISSpace::NewTool() const {
  return qoro::NewTool();
}

void TISSpace::AutoInitialize() {
  TSerializable::AutoInitialize();
  IsPublic = 1;
  Tools = New<TISTools>();
}

void TISSpace::AutoFinalize() {
  Tools.reset();
  TSerializable::AutoFinalize();
}

void TISSpace::Serialize(TSerializer& s) {
  TSerializable::Serialize(s);
  s.WriteString("SpaceID", SpaceID);
  s.WriteString("Name", Name);
  s.WriteBoolean("IsPublic", IsPublic);
  s.WriteString("Domain", Domain);
  s.WriteString("AccountID", AccountID);
  s.WriteString("GroupID", GroupID);
  s.WriteString("ParentSpaceID", ParentSpaceID);
  s.WriteString("DefaultLanguage", DefaultLanguage);
  s.WriteString("Parameters", Parameters);
  s.WriteObject("Tools", Tools.get());
}

void TISSpace::DeSerialize(TSerializer& s) {
  TSerializable::DeSerialize(s);
  s.ReadString("SpaceID", SpaceID);
  s.ReadString("Name", Name);
  s.ReadBoolean("IsPublic", IsPublic);
  s.ReadString("Domain", Domain);
  s.ReadString("AccountID", AccountID);
  s.ReadString("GroupID", GroupID);
  s.ReadString("ParentSpaceID", ParentSpaceID);
  s.ReadString("DefaultLanguage", DefaultLanguage);
  s.ReadString("Parameters", Parameters);
  s.ReadObject("Tools", Tools.get());
}

void TISSpace::SerializeJSON(TJSONObject& o) {
  TSerializable::SerializeJSON(o);
  o.Add("SpaceID", SpaceID);
  o.Add("Name", Name);
  AddBoolean(o, "IsPublic", IsPublic);
  o.Add("Domain", Domain);
  o.Add("AccountID", AccountID);
  o.Add("GroupID", GroupID);
  o.Add("ParentSpaceID", ParentSpaceID);
  o.Add("DefaultLanguage", DefaultLanguage);
  o.Add("Parameters", Parameters);
  o.Add("Tools", CreateJSONObject(Tools.get()));
}

void TISSpace::DeSerializeJSON(const TJSONObject& o) {
  TSerializable::DeSerializeJSON(o);
  SpaceID = JSONObjectToString(o.Field("SpaceID"));
  Name = JSONObjectToString(o.Field("Name"));
  IsPublic = JSONObjectToBoolean(o.Field("IsPublic"));
  Domain = JSONObjectToString(o.Field("Domain"));
  AccountID = JSONObjectToString(o.Field("AccountID"));
  GroupID = JSONObjectToString(o.Field("GroupID"));
  ParentSpaceID = JSONObjectToString(o.Field("ParentSpaceID"));
  DefaultLanguage = JSONObjectToString(o.Field("DefaultLanguage"));
  Parameters = JSONObjectToString(o.Field("Parameters"));
  ReadNestedObject(o, "Tools", Tools.get());
}

// TISSpaces

TOwned<TISSpaces> TISSpaces::NewSpaces() const {
  return New<TISSpaces>();
}
void TISSpaces::CopyTo(TISSpaces& target) const {
  CopyItems(*Spaces, *target.Spaces);
}

TOwned<TISSpaces> TISSpaces::Clone() const {
  TOwned<TISSpaces> copy = NewSpaces();
  CopyTo(*copy);
  return copy;
}

TOwned<TISSpace> TISSpaces::NewSpace() const {
  return qoro::NewSpace();
}
void TISSpaces::Add(TOwned<TISSpace> item) {
  Spaces->Add(std::move(item));
}
void TISSpaces::Clear(bool free_objects) {
  ClearItems(*Spaces, free_objects);
}

void TISSpaces::AutoInitialize() {
  TSerializable::AutoInitialize();
  Spaces = New<TISSpaceList>(ISSpaceClass ? ISSpaceClass : &TISSpace::StaticClass(), true);
}

void TISSpaces::AutoFinalize() {
  Spaces.reset();
  TSerializable::AutoFinalize();
}

void TISSpaces::Serialize(TSerializer& s) {
  TSerializable::Serialize(s);
  s.WriteEncodedArray("Spaces", Spaces.get());
}

void TISSpaces::DeSerialize(TSerializer& s) {
  TSerializable::DeSerialize(s);
  s.ReadEncodedArray("Spaces", Spaces.get());
}

void TISSpaces::SerializeJSON(TJSONObject& o) {
  TSerializable::SerializeJSON(o);
  o.Add("Spaces", CreateJSONList(Spaces.get()));
}

void TISSpaces::DeSerializeJSON(const TJSONObject& o) {
  TSerializable::DeSerializeJSON(o);
  ReadNestedList(o, "Spaces", Spaces.get());
}

// AppInstances

void AppInstances::AutoInitialize() {
  TSerializable::AutoInitialize();
  Records = New<AppInstanceList>(&AppInstance::StaticClass(), true);
}

void AppInstances::AutoFinalize() {
  Records.reset();
  TSerializable::AutoFinalize();
}

// Result records

void TISResult::Serialize(TSerializer& s) {
  TSerializable::Serialize(s);
  s.WriteBoolean("Success", Success);
  s.WriteString("Message", Message);
}

void TISResult::DeSerialize(TSerializer& s) {
  TSerializable::DeSerialize(s);
  s.ReadBoolean("Success", Success);
  s.ReadString("Message", Message);
}

void TISResult::SerializeJSON(TJSONObject& o) {
  TSerializable::SerializeJSON(o);
  AddBoolean(o, "Success", Success);
  o.Add("Message", Message);
}

void TISResult::DeSerializeJSON(const TJSONObject& o) {
  TSerializable::DeSerializeJSON(o);
  Success = JSONObjectToBoolean(o.Field("Success"));
  Message = JSONObjectToString(o.Field("Message"));
}

void TISCreateResult::Serialize(TSerializer& s) {
  TISResult::Serialize(s);
  s.WriteString("Id", Id);
}

void TISCreateResult::DeSerialize(TSerializer& s) {
  TISResult::DeSerialize(s);
  s.ReadString("Id", Id);
}

void TISCreateResult::SerializeJSON(TJSONObject& o) {
  TISResult::SerializeJSON(o);
  o.Add("Id", Id);
}

void TISCreateResult::DeSerializeJSON(const TJSONObject& o) {
  TISResult::DeSerializeJSON(o);
  Id = JSONObjectToString(o.Field("Id"));
}

void TISQueryUsersResult::AutoInitialize() {
  TISResult::AutoInitialize();
  UserAccounts = New<TISUserAccounts>();
}

void TISQueryUsersResult::AutoFinalize() {
  UserAccounts.reset();
  TISResult::AutoFinalize();
}

void TISQueryUsersResult::Serialize(TSerializer& s) {
  TISResult::Serialize(s);
  s.WriteObject("UserAccounts", UserAccounts.get());
}

void TISQueryUsersResult::DeSerialize(TSerializer& s) {
  TISResult::DeSerialize(s);
  s.ReadObject("UserAccounts", UserAccounts.get());
}

void TISQueryUsersResult::SerializeJSON(TJSONObject& o) {
  TISResult::SerializeJSON(o);
  o.Add("UserAccounts", CreateJSONObject(UserAccounts.get()));
}

void TISQueryUsersResult::DeSerializeJSON(const TJSONObject& o) {
  TISResult::DeSerializeJSON(o);
  ReadNestedObject(o, "UserAccounts", UserAccounts.get());
}

// Factories of the substitution classes.

TOwned<TISUserAccount> NewUserAccount() {
  return CreateOf<TISUserAccount>(ISUserAccountClass);
}
TOwned<TISOrgAccount> NewOrgAccount() {
  return CreateOf<TISOrgAccount>(ISOrgAccountClass);
}
TOwned<TISSpace> NewSpace() {
  return CreateOf<TISSpace>(ISSpaceClass);
}
TOwned<TISTool> NewTool() {
  return CreateOf<TISTool>(ISToolClass);
}

}  // namespace qoro
