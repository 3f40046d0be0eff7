/*
 * Gives the identity records their field lists, set-up, teardown and copying. Each VisitFields
 * presents its base class's fields first and then its own to whatever visitor is passed in.
 * AutoInitialize creates the child records that VisitFields hands on, and AutoFinalize drops them.
 * The factories at the end read the replaceable class pointers at each call, so Clone and the
 * collections follow a substituted class, but records made earlier keep theirs.
 */
#include "identity/identity_records.h"

namespace qoro {

// The pointer can be changed at run time, though the class it points to is const. A substitute
// must derive from TISUserAccount, since CreateOf casts what it creates to that type.
const TSerializableClass* ISUserAccountClass = &TISUserAccount::StaticClass();
const TSerializableClass* ISOrgAccountClass = &TISOrgAccount::StaticClass();
// nullptr means no substitute: CreateOf then builds a plain TISSpace and TISSpaces::ItemClass
// answers with that same class. ISToolClass works alike.
const TSerializableClass* ISSpaceClass = nullptr;
const TSerializableClass* ISToolClass = nullptr;

namespace {

// A new record of `substitute` (or of Base while it is empty).
template <class Base>
TOwned<Base> CreateOf(const TSerializableClass* substitute) {
  if (substitute == nullptr)
    return New<Base>();
  // The object keeps its substituted class behind the Base pointer; only the type of the owner is
  // narrowed.
  return OwnedCast<Base>(substitute->Create());
}

}  // namespace

// TISParameter

TOwned<TISParameter> TISParameter::NewParameter() const {
  return New<TISParameter>();
}

TOwned<TISParameter> TISParameter::Clone() const {
  TOwned<TISParameter> copy = NewParameter();
  CopyTo(*copy);
  return copy;
}

void TISParameter::VisitFields(TFieldVisitor& v) {
  TSerializable::VisitFields(v);
  v.String("Name", Name);
  v.String("Value", Value);
}

// The collections

TOwned<TISParameters> TISParameters::NewParameters() const {
  return New<TISParameters>();
}

TOwned<TISUserAccounts> TISUserAccounts::NewUserAccounts() const {
  return New<TISUserAccounts>();
}
// Returns the pointer as it stands, without the fallback of TISTools and TISSpaces, because this
// one starts out set. A nullptr stored there would come back from here too.
const TSerializableClass* TISUserAccounts::ItemClass() const {
  return ISUserAccountClass;
}

TOwned<TISOrgAccounts> TISOrgAccounts::NewOrgAccounts() const {
  return New<TISOrgAccounts>();
}
const TSerializableClass* TISOrgAccounts::ItemClass() const {
  return ISOrgAccountClass;
}

TOwned<TISTools> TISTools::NewTools() const {
  return New<TISTools>();
}
TOwned<TISTool> TISTools::NewTool() const {
  // The qualifier is needed: a plain NewTool() would find this member first and call itself
  // without end.
  return qoro::NewTool();
}
const TSerializableClass* TISTools::ItemClass() const {
  // Falls back to the class that CreateOf also falls back to, so the declared item class and the
  // created items agree.
  return ISToolClass ? ISToolClass : &TISTool::StaticClass();
}

TOwned<TISSpaces> TISSpaces::NewSpaces() const {
  return New<TISSpaces>();
}
TOwned<TISSpace> TISSpaces::NewSpace() const {
  return qoro::NewSpace();
}
const TSerializableClass* TISSpaces::ItemClass() const {
  return ISSpaceClass ? ISSpaceClass : &TISSpace::StaticClass();
}

// TISUserAccount

TOwned<TISUserAccount> TISUserAccount::Clone() const {
  // Creates the currently substituted class, which need not be the class of the record being
  // cloned.
  TOwned<TISUserAccount> copy = NewUserAccount();
  CopyTo(*copy);
  return copy;
}

void TISUserAccount::AutoInitialize() {
  TSerializable::AutoInitialize();
  PrimaryAdministrator = 0;
  // Until it is overwritten, this is the time the record was created, not that of a recorded
  // login.
  LastLoginDate = NowUTC();
  LastModifiedDate = 0;
  // VisitFields passes on the raw pointers of both children, so without these two lines a visitor
  // would get null in place of a record.
  Parameters = New<TISParameters>();
  Groups = New<TISAssets>();
}

void TISUserAccount::AutoFinalize() {
  // Children go in the reverse order of their creation and before the base class, which was set up
  // first.
  Groups.reset();
  Parameters.reset();
  TSerializable::AutoFinalize();
}

void TISUserAccount::VisitFields(TFieldVisitor& v) {
  TSerializable::VisitFields(v);
  v.String("SessionID", SessionID);
  v.String("UserID", UserID);
  v.String("AccountID", AccountID);
  v.String("Username", Username);
  v.String("Domain", Domain);
  v.String("Password", Password);
  v.String("FirstName", FirstName);
  v.String("LastName", LastName);
  v.String("FullName", FullName);
  v.String("Organisation", Organisation);
  v.Boolean("PrimaryAdministrator", PrimaryAdministrator);
  v.String("Email", Email);
  v.Boolean("PasswordExpired", PasswordExpired);
  v.DateTime("LastLoginDate", LastLoginDate);
  v.DateTime("LastModifiedDate", LastModifiedDate);
  v.Object("Parameters", Parameters.get());
  v.Object("Groups", Groups.get());
}

// TISOrgAccount

void TISOrgAccount::CopyTo(TISOrgAccount& target) const {
  // CopyFields makes no exception for SessionID, so the value is set aside across it. Copying a
  // record with session "S1" onto one with "S2" leaves "S2" in place.
  std::string kept = std::move(target.SessionID);  // the caller's, never copied
  CopyFields(*this, target);
  target.SessionID = std::move(kept);
}

TOwned<TISOrgAccount> TISOrgAccount::Clone() const {
  TOwned<TISOrgAccount> copy = NewOrgAccount();
  // CopyTo keeps the target's SessionID, so the clone has the one it was created with, not this
  // record's.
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

void TISOrgAccount::VisitFields(TFieldVisitor& v) {
  TSerializable::VisitFields(v);
  v.String("SessionID", SessionID);
  v.String("AccountID", AccountID);
  v.String("AccountName", AccountName);
  v.String("Site", Site);
  v.Object("Parameters", Parameters.get());
  v.Object("Groups", Groups.get());
  v.Object("UserAccounts", UserAccounts.get());
}

// TISTool

TOwned<TISTool> TISTool::Clone() const {
  TOwned<TISTool> copy = NewTool();
  CopyTo(*copy);
  return copy;
}

void TISTool::VisitFields(TFieldVisitor& v) {
  TSerializable::VisitFields(v);
  v.String("ToolID", ToolID);
  v.String("Name", Name);
  v.String("URL", URL);
  v.String("Category", Category);
  v.Integer("Order", Order);
  v.Integer("Visibility", Visibility);
  v.String("Language", Language);
  v.String("SpaceID", SpaceID);
  v.Boolean("IsFooterItem", IsFooterItem);
  // Plain text here and in TISSpace, not the TISParameters record that the accounts hold under the
  // same name.
  v.String("Parameters", Parameters);
}

// TISSpace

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
  // A space is public unless a caller or a field read in says otherwise, so a private one must be
  // marked explicitly.
  IsPublic = 1;
  Tools = New<TISTools>();
}

void TISSpace::AutoFinalize() {
  Tools.reset();
  TSerializable::AutoFinalize();
}

void TISSpace::VisitFields(TFieldVisitor& v) {
  TSerializable::VisitFields(v);
  v.String("SpaceID", SpaceID);
  v.String("Name", Name);
  v.Boolean("IsPublic", IsPublic);
  v.String("Domain", Domain);
  v.String("AccountID", AccountID);
  v.String("GroupID", GroupID);
  v.String("ParentSpaceID", ParentSpaceID);
  v.String("DefaultLanguage", DefaultLanguage);
  v.String("Parameters", Parameters);
  v.Object("Tools", Tools.get());
}

// Result records

void TISResult::VisitFields(TFieldVisitor& v) {
  TSerializable::VisitFields(v);
  v.Boolean("Success", Success);
  v.String("Message", Message);
}

void TISCreateResult::VisitFields(TFieldVisitor& v) {
  // Goes through TISResult, so Success and Message are visited ahead of Id.
  TISResult::VisitFields(v);
  v.String("Id", Id);
}

void TISQueryUsersResult::AutoInitialize() {
  TISResult::AutoInitialize();
  // Starts as an empty collection, so a result without users still offers a list and not null.
  UserAccounts = New<TISUserAccounts>();
}

void TISQueryUsersResult::AutoFinalize() {
  UserAccounts.reset();
  TISResult::AutoFinalize();
}

void TISQueryUsersResult::VisitFields(TFieldVisitor& v) {
  TISResult::VisitFields(v);
  v.Object("UserAccounts", UserAccounts.get());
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
