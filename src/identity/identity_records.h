// The identity client's records: user accounts (which also describe a
// signed-in session), organisation accounts, spaces with their tools,
// name/value parameters, groups, application instances, and the result
// records the identity web methods return.
//
// Every record is a TSerializable with two wire forms: the XML form through
// the serializer (scalars by name, nested records with WriteObject, lists
// with WriteEncodedArray) and the JSON form (booleans and integers as
// numbers, date-times as DateTimeToJSONString texts, nested records as
// objects, lists as arrays). Reading JSON: a missing scalar key overwrites
// the field with the unset marker (NilString, NilBoolean, NilInteger, 0); a
// missing nested record or list is left as it was; a nested value of the
// wrong JSON kind raises EInvalidCast.
//
// Ownership: a record owns every nested record and list it holds (created in
// AutoInitialize); a list wrapper owns its items. CopyTo copies deeply into
// an existing target: the target's nested lists are cleared (items freed)
// and refilled with clones, in order. Clone returns a new record the caller
// owns.
//
// Records are plain values and not synchronized.
#pragma once

#include <string>

#include "rpc/record_collection.h"
#include "rpc/serializable.h"
#include "rpc/serializer.h"
#include "rpc/typed_list.h"
#include "runtime/date_time.h"

namespace qoro {

class TISParameter : public TSerializable {
  QORO_SERIALIZABLE(TISParameter, TSerializable)

  std::string Name;
  std::string Value;

  virtual TOwned<TISParameter> NewParameter() const;
  virtual void CopyTo(TISParameter& target) const { CopyFields(*this, target); }
  TOwned<TISParameter> Clone() const;

  void VisitFields(TFieldVisitor& v) override;
};
QORO_OBJECT_LIST(TISParameterList, TISParameter, "_TISParameterList");

// A parameter set: one list of TISParameter under "Records".
class TISParameters : public TRecordCollection<TISParameterList> {
  QORO_SERIALIZABLE(TISParameters, TSerializable)

  TISParameters() : TRecordCollection("Records") {}
  TOwned<TISParameterList>& Records = Items;

  virtual TOwned<TISParameters> NewParameters() const;
  virtual void CopyTo(TISParameters& target) const { CopyItemsTo(target); }
  TOwned<TISParameters> Clone() const { return CloneInto(NewParameters()); }
};
QORO_OBJECT_LIST(TISParametersList, TISParameters, "_TISParametersList");

// A user's or organisation's groups: one parameter set per group, under
// "Records". The group parameters are the identity service's; the client
// does not interpret them.
class TISAssets : public TRecordCollection<TISParametersList> {
  QORO_SERIALIZABLE(TISAssets, TSerializable)

  TISAssets() : TRecordCollection("Records") {}
  TOwned<TISParametersList>& Records = Items;

  void CopyTo(TISAssets& target) const { CopyItemsTo(target); }
};

// A user account; also the result of a session check.
class TISUserAccount : public TSerializable {
  QORO_SERIALIZABLE(TISUserAccount, TSerializable)

  std::string SessionID;
  std::string UserID;
  std::string AccountID;
  std::string Username;
  std::string Domain;
  // Sent only when an account is created; never filled from the service.
  std::string Password;
  std::string FirstName;
  std::string LastName;
  std::string FullName;
  std::string Organisation;
  TBooleanByte PrimaryAdministrator = 0;
  std::string Email;
  TBooleanByte PasswordExpired = 0;
  // Defaults to the UTC time of construction.
  TDateTime LastLoginDate = 0;
  TDateTime LastModifiedDate = 0;
  TOwned<TISParameters> Parameters;
  TOwned<TISAssets> Groups;

  // Copies every field, SessionID and Password included.
  virtual void CopyTo(TISUserAccount& target) const { CopyFields(*this, target); }
  // A new account of ISUserAccountClass filled by CopyTo.
  TOwned<TISUserAccount> Clone() const;

  void AutoInitialize() override;
  void AutoFinalize() override;
  void VisitFields(TFieldVisitor& v) override;
};
QORO_OBJECT_LIST(TISUserAccountList, TISUserAccount, "_TISUserAccountList");

class TISUserAccounts : public TRecordCollection<TISUserAccountList> {
  QORO_SERIALIZABLE(TISUserAccounts, TSerializable)

  TISUserAccounts() : TRecordCollection("Users") {}
  TOwned<TISUserAccountList>& Users = Items;

  virtual TOwned<TISUserAccounts> NewUserAccounts() const;
  virtual void CopyTo(TISUserAccounts& target) const { CopyItemsTo(target); }
  TOwned<TISUserAccounts> Clone() const { return CloneInto(NewUserAccounts()); }

 protected:
  const TSerializableClass* ItemClass() const override;
};

class TISOrgAccount : public TSerializable {
  QORO_SERIALIZABLE(TISOrgAccount, TSerializable)

  // Set by the caller; never filled from the identity service.
  std::string SessionID;
  std::string AccountID;
  std::string AccountName;
  std::string Site;
  TOwned<TISParameters> Parameters;
  TOwned<TISAssets> Groups;
  TOwned<TISUserAccounts> UserAccounts;

  // Copies everything but SessionID, which the target keeps.
  virtual void CopyTo(TISOrgAccount& target) const;
  TOwned<TISOrgAccount> Clone() const;

  void AutoInitialize() override;
  void AutoFinalize() override;
  void VisitFields(TFieldVisitor& v) override;
};
QORO_OBJECT_LIST(TISOrgAccountList, TISOrgAccount, "_TISOrgAccountList");

// A list of organisation accounts; it is never sent, so it has no wire
// fields.
class TISOrgAccounts : public TRecordCollection<TISOrgAccountList> {
  QORO_SERIALIZABLE(TISOrgAccounts, TSerializable)

  TISOrgAccounts() : TRecordCollection(nullptr) {}
  TOwned<TISOrgAccountList>& Records = Items;

  virtual TOwned<TISOrgAccounts> NewOrgAccounts() const;
  virtual void CopyTo(TISOrgAccounts& target) const { CopyItemsTo(target); }
  TOwned<TISOrgAccounts> Clone() const { return CloneInto(NewOrgAccounts()); }

 protected:
  const TSerializableClass* ItemClass() const override;
};

class TISTool : public TSerializable {
  QORO_SERIALIZABLE(TISTool, TSerializable)

  std::string ToolID;
  std::string Name;
  std::string URL;
  std::string Category;
  std::int32_t Order = 0;
  std::int32_t Visibility = 0;
  std::string Language;
  std::string SpaceID;
  TBooleanByte IsFooterItem = 0;
  std::string Parameters;

  virtual void CopyTo(TISTool& target) const { CopyFields(*this, target); }
  TOwned<TISTool> Clone() const;

  void VisitFields(TFieldVisitor& v) override;
};
QORO_OBJECT_LIST(TISToolList, TISTool, "_TISToolList");

class TISTools : public TRecordCollection<TISToolList> {
  QORO_SERIALIZABLE(TISTools, TSerializable)

  TISTools() : TRecordCollection("Tools") {}
  TOwned<TISToolList>& Tools = Items;

  virtual TOwned<TISTools> NewTools() const;
  virtual void CopyTo(TISTools& target) const { CopyItemsTo(target); }
  TOwned<TISTools> Clone() const { return CloneInto(NewTools()); }
  // A new tool of ISToolClass (TISTool while that is empty); not added.
  TOwned<TISTool> NewTool() const;

 protected:
  const TSerializableClass* ItemClass() const override;
};

class TISSpace : public TSerializable {
  QORO_SERIALIZABLE(TISSpace, TSerializable)

  std::string SpaceID;
  std::string Name;
  TBooleanByte IsPublic = 1;
  std::string Domain;
  std::string AccountID;
  std::string GroupID;
  std::string ParentSpaceID;
  std::string DefaultLanguage;
  // Comma-separated name=value text; "CookieBase" prefixes login cookies.
  std::string Parameters;
  TOwned<TISTools> Tools;

  // Copies every field; the target's tools are replaced by clones.
  virtual void CopyTo(TISSpace& target) const { CopyFields(*this, target); }
  TOwned<TISSpace> Clone() const;
  TOwned<TISTool> NewTool() const;

  void AutoInitialize() override;
  void AutoFinalize() override;
  void VisitFields(TFieldVisitor& v) override;
};
QORO_OBJECT_LIST(TISSpaceList, TISSpace, "_TISSpaceList");

class TISSpaces : public TRecordCollection<TISSpaceList> {
  QORO_SERIALIZABLE(TISSpaces, TSerializable)

  TISSpaces() : TRecordCollection("Spaces") {}
  TOwned<TISSpaceList>& Spaces = Items;

  virtual TOwned<TISSpaces> NewSpaces() const;
  virtual void CopyTo(TISSpaces& target) const { CopyItemsTo(target); }
  TOwned<TISSpaces> Clone() const { return CloneInto(NewSpaces()); }
  // A new space of ISSpaceClass (TISSpace while that is empty); not added.
  TOwned<TISSpace> NewSpace() const;

 protected:
  const TSerializableClass* ItemClass() const override;
};

// An application instance registered at the identity service; filled from
// the service only, so it has no wire fields.
class AppInstance : public TSerializable {
  QORO_SERIALIZABLE(AppInstance, TSerializable)

  std::string InstanceID;
  std::string InstanceName;
  std::string URL;
  std::string Description;
  std::string Parameters;
};
QORO_OBJECT_LIST(AppInstanceList, AppInstance, "_AppInstanceList");

class AppInstances : public TRecordCollection<AppInstanceList> {
  QORO_SERIALIZABLE(AppInstances, TSerializable)

  AppInstances() : TRecordCollection(nullptr) {}
  TOwned<AppInstanceList>& Records = Items;
};

// Result records of the identity web methods.
class TISResult : public TSerializable {
  QORO_SERIALIZABLE(TISResult, TSerializable)

  TBooleanByte Success = 0;
  std::string Message;

  void VisitFields(TFieldVisitor& v) override;
};

class TISCreateResult : public TISResult {
  QORO_SERIALIZABLE(TISCreateResult, TISResult)

  // Identifier of the created user or group.
  std::string Id;

  void VisitFields(TFieldVisitor& v) override;
};

class TISQueryUsersResult : public TISResult {
  QORO_SERIALIZABLE(TISQueryUsersResult, TISResult)

  // The users the query produced; owned.
  TOwned<TISUserAccounts> UserAccounts;

  void AutoInitialize() override;
  void AutoFinalize() override;
  void VisitFields(TFieldVisitor& v) override;
};

// Class substitution: the classes the identity client instantiates. An
// application may point them at descendants before start-up; set on the
// loading thread and only read afterwards. ISSpaceClass and ISToolClass
// start empty (nullptr), and the factories then use the base class.
extern const TSerializableClass* ISUserAccountClass;
extern const TSerializableClass* ISOrgAccountClass;
extern const TSerializableClass* ISSpaceClass;
extern const TSerializableClass* ISToolClass;

// Fresh records of the current substitution classes; not added anywhere.
TOwned<TISUserAccount> NewUserAccount();
TOwned<TISOrgAccount> NewOrgAccount();
TOwned<TISSpace> NewSpace();
TOwned<TISTool> NewTool();

}  // namespace qoro
