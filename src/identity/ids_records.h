// The identity service's wire records: what the remote identity service and
// this library exchange in the bodies of its SOAP operations.
//
// Each record is a TSerializable whose fields are listed once (VisitFields,
// rpc/record_fields.h); the service speaks only their XML form. Every element name is
// declared together with its xsi:type attribute (`UserId xsi:type="xsd:string"`);
// the XML writer leaves that attribute out except on polymorphic elements, so
// an element goes out under its plain name and a reader finds it by that
// name. Nested records go out with WriteObject, the "Records" arrays with
// WriteEncodedArray, string lists with WriteEncodedStrings.
//
// Both sides use these records: the remote identity client (remote_client.h)
// writes requests and reads replies with them, and the stand-in identity
// service reads requests and writes replies with the same declarations, so
// the two cannot drift apart.
//
// Ownership: a record owns its nested records and lists, created empty in
// AutoInitialize; a typed list owns its items (free-on-clear).
//
// Records are plain values and not synchronized.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "rpc/record_collection.h"
#include "rpc/serializable.h"
#include "rpc/serializer.h"
#include "rpc/typed_list.h"
#include "runtime/date_time.h"

namespace qoro {

// The target namespace of the identity service's interface: the default
// namespace of every request wrapper, reply wrapper and header element.
inline constexpr char cIdentityServiceNamespace[] = "urn:qoro:identity:IdentityManagerService";

class TIDS_Parameter : public TSerializable {
  QORO_SERIALIZABLE(TIDS_Parameter, TSerializable)

  std::string Name;
  std::string Value;

  void VisitFields(TFieldVisitor& v) override;
};
QORO_OBJECT_LIST(TIDS_ParameterList, TIDS_Parameter, "_TIDS_ParameterList");

// A parameter set.
class TIDS_Parameters : public TRecordCollection<TIDS_ParameterList> {
  QORO_SERIALIZABLE(TIDS_Parameters, TSerializable)

  TIDS_Parameters() : TRecordCollection("Records", "SOAP-ENC:Array") {}
  TOwned<TIDS_ParameterList>& Records = Items;
};
QORO_OBJECT_LIST(TIDS_ParametersList, TIDS_Parameters, "_TIDS_ParametersList");

// Groups: one parameter set per group.
class TIDS_Assets : public TRecordCollection<TIDS_ParametersList> {
  QORO_SERIALIZABLE(TIDS_Assets, TSerializable)

  TIDS_Assets() : TRecordCollection("Records", "SOAP-ENC:Array") {}
  TOwned<TIDS_ParametersList>& Records = Items;
};

class TIDS_User : public TSerializable {
  QORO_SERIALIZABLE(TIDS_User, TSerializable)

  std::string UserId;
  std::string AccountId;
  std::string UserName;
  std::string Domain;
  std::string FirstName;
  std::string LastName;
  std::string FullName;
  std::string Email;
  std::string Organisation;
  TBooleanByte PrimaryAdministrator = 0;
  TDateTime LastLoginDate = 0;
  TDateTime LastModifiedDate = 0;
  TOwned<TIDS_Parameters> Parameters;
  TOwned<TIDS_Assets> Groups;

  void AutoInitialize() override;
  void AutoFinalize() override;
  void VisitFields(TFieldVisitor& v) override;
};
QORO_OBJECT_LIST(TIDS_UserList, TIDS_User, "_TIDS_UserList");

// A new user with its initial password; registered as "IDS_CreateUser"
// (RegisterIDSRecords).
class TIDS_CreateUser : public TIDS_User {
  QORO_SERIALIZABLE(TIDS_CreateUser, TIDS_User)

  std::string Password;

  void VisitFields(TFieldVisitor& v) override;
};

class TIDS_Users : public TRecordCollection<TIDS_UserList> {
  QORO_SERIALIZABLE(TIDS_Users, TSerializable)

  TIDS_Users() : TRecordCollection("Records", "SOAP-ENC:Array") {}
  TOwned<TIDS_UserList>& Records = Items;
};

class TIDS_Account : public TSerializable {
  QORO_SERIALIZABLE(TIDS_Account, TSerializable)

  std::string AccountId;
  std::string AccountName;
  std::string Site;
  TOwned<TIDS_Parameters> Parameters;
  TOwned<TIDS_Assets> Groups;
  TOwned<TIDS_Users> Users;

  void AutoInitialize() override;
  void AutoFinalize() override;
  void VisitFields(TFieldVisitor& v) override;
};
QORO_OBJECT_LIST(TIDS_AccountList, TIDS_Account, "_TIDS_AccountList");

class TIDS_LoginResult : public TSerializable {
  QORO_SERIALIZABLE(TIDS_LoginResult, TSerializable)

  std::string SessionId;
  TOwned<TIDS_User> User;
  TDateTime LastUseDate = 0;
  TBooleanByte PasswordExpired = 0;

  void AutoInitialize() override;
  void AutoFinalize() override;
  void VisitFields(TFieldVisitor& v) override;
};

class TIDS_Tool : public TSerializable {
  QORO_SERIALIZABLE(TIDS_Tool, TSerializable)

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

  void VisitFields(TFieldVisitor& v) override;
};
QORO_OBJECT_LIST(TIDS_ToolList, TIDS_Tool, "_TIDS_ToolList");

class TIDS_Tools : public TRecordCollection<TIDS_ToolList> {
  QORO_SERIALIZABLE(TIDS_Tools, TSerializable)

  TIDS_Tools() : TRecordCollection("Records", "SOAP-ENC:Array") {}
  TOwned<TIDS_ToolList>& Records = Items;
};

class TIDS_Space : public TSerializable {
  QORO_SERIALIZABLE(TIDS_Space, TSerializable)

  std::string SpaceID;
  std::string Name;
  TBooleanByte IsPublic = 0;
  std::string Domain;
  std::string AccountID;
  std::string GroupID;
  std::string ParentSpaceID;
  std::string DefaultLanguage;
  std::string Parameters;
  TOwned<TIDS_Tools> Tools;

  void AutoInitialize() override;
  void AutoFinalize() override;
  void VisitFields(TFieldVisitor& v) override;
};
QORO_OBJECT_LIST(TIDS_SpaceList, TIDS_Space, "_TIDS_SpaceList");

class TIDS_Spaces : public TRecordCollection<TIDS_SpaceList> {
  QORO_SERIALIZABLE(TIDS_Spaces, TSerializable)

  TIDS_Spaces() : TRecordCollection("Records", "SOAP-ENC:Array") {}
  TOwned<TIDS_SpaceList>& Records = Items;
};

class TIDS_AppInstance : public TSerializable {
  QORO_SERIALIZABLE(TIDS_AppInstance, TSerializable)

  std::string InstanceID;
  std::string InstanceName;
  std::string URL;
  // The instance's description (the service's element name is plural).
  std::string Descriptions;
  std::string Parameters;

  void VisitFields(TFieldVisitor& v) override;
};
QORO_OBJECT_LIST(TIDS_AppInstanceList, TIDS_AppInstance, "_TIDS_AppInstanceList");

// The criteria of a user query. Empty texts and an empty UserIds list are
// no criteria.
class TIDS_UserFilter : public TSerializable {
  QORO_SERIALIZABLE(TIDS_UserFilter, TSerializable)

  std::string UserName;
  std::string FullName;
  std::string EMail;
  std::string Organisation;
  std::string AccountId;
  TBooleanByte Exact = 0;
  TOwned<StringList> UserIds;
  TDateTime Modified = 0;
  TBooleanByte GetExtraData = 0;

  void AutoInitialize() override;
  void AutoFinalize() override;
  void VisitFields(TFieldVisitor& v) override;
};

class TIDS_AccountFilter : public TSerializable {
  QORO_SERIALIZABLE(TIDS_AccountFilter, TSerializable)

  TOwned<StringList> AccountIds;
  TDateTime Modified = 0;
  TBooleanByte GetExtraData = 0;

  void AutoInitialize() override;
  void AutoFinalize() override;
  void VisitFields(TFieldVisitor& v) override;
};

class TIDS_GroupFilter : public TSerializable {
  QORO_SERIALIZABLE(TIDS_GroupFilter, TSerializable)

  TOwned<StringList> GroupIds;
  std::string OrganisationGUID;
  TDateTime Modified = 0;

  void AutoInitialize() override;
  void AutoFinalize() override;
  void VisitFields(TFieldVisitor& v) override;
};

// Its fields never travel: it writes and reads no elements.
class TIDS_GroupMembershipFilter : public TSerializable {
  QORO_SERIALIZABLE(TIDS_GroupMembershipFilter, TSerializable)

  TOwned<StringList> GroupMembershipIds;
  TDateTime Modified = 0;

  void AutoInitialize() override;
  void AutoFinalize() override;
};

// One page of a query: Done, RecordLocator, then the page's records (a
// list of records, or a group record) under the page's wire name.
// RecordLocator counts the records the service has delivered so far; Done
// is true on the last page.
template <class Payload>
class TIDS_QueryPage : public TSerializable {
 public:
  TBooleanByte Done = 0;
  std::string RecordLocator;

  void AutoInitialize() override {
    TSerializable::AutoInitialize();
    if constexpr (std::is_base_of_v<TAbstractList, Payload>) {
      using TItem = std::remove_pointer_t<decltype(std::declval<const Payload&>().GetItems(0))>;
      Page = New<Payload>(&TItem::StaticClass(), true);
    } else {
      Page = New<Payload>();
    }
  }
  void AutoFinalize() override {
    Page.reset();
    TSerializable::AutoFinalize();
  }
  void VisitFields(TFieldVisitor& v) override {
    TSerializable::VisitFields(v);
    v.Boolean({"Done", "xsd:boolean"}, Done);
    v.String({"RecordLocator", "xsd:string"}, RecordLocator);
    if constexpr (std::is_base_of_v<TAbstractList, Payload>)
      v.List(FPageName, Page.get());
    else
      v.Object(FPageName, Page.get());
  }

 protected:
  TIDS_QueryPage(const char* name, const char* xml_type) : FPageName(name, xml_type) {}
  TOwned<Payload> Page;

 private:
  TFieldName FPageName;
};

class TIDS_QueryUsers : public TIDS_QueryPage<TIDS_UserList> {
  QORO_SERIALIZABLE(TIDS_QueryUsers, TSerializable)

  TIDS_QueryUsers() : TIDS_QueryPage("Records", "SOAP-ENC:Array") {}
  TOwned<TIDS_UserList>& Records = Page;
};

class TIDS_QueryAccounts : public TIDS_QueryPage<TIDS_AccountList> {
  QORO_SERIALIZABLE(TIDS_QueryAccounts, TSerializable)

  TIDS_QueryAccounts() : TIDS_QueryPage("Records", "SOAP-ENC:Array") {}
  TOwned<TIDS_AccountList>& Records = Page;
};

class TIDS_QueryAppInstances : public TIDS_QueryPage<TIDS_AppInstanceList> {
  QORO_SERIALIZABLE(TIDS_QueryAppInstances, TSerializable)

  TIDS_QueryAppInstances() : TIDS_QueryPage("Records", "SOAP-ENC:Array") {}
  TOwned<TIDS_AppInstanceList>& Records = Page;
};

class TIDS_QueryGroups : public TIDS_QueryPage<TIDS_Assets> {
  QORO_SERIALIZABLE(TIDS_QueryGroups, TSerializable)

  TIDS_QueryGroups() : TIDS_QueryPage("Groups", "IDS_Assets") {}
  TOwned<TIDS_Assets>& Groups = Page;
};

class TIDS_QueryGroupMemberships : public TIDS_QueryPage<TIDS_Assets> {
  QORO_SERIALIZABLE(TIDS_QueryGroupMemberships, TSerializable)

  TIDS_QueryGroupMemberships() : TIDS_QueryPage("GroupMemberships", "IDS_Assets") {}
  TOwned<TIDS_Assets>& GroupMemberships = Page;
};

// Registers TIDS_CreateUser with the serializer's class registry under
// "IDS_CreateUser". Called once at library load, before requests are
// served; not thread-safe (see serializable_registry.h).
void RegisterIDSRecords();

}  // namespace qoro
