/*
 * Turns each call of the identity proxy into one SOAP round trip and hands back its reply. Public
 * methods supply an operation name, a session flag and two small functions; Call runs the write
 * one before Invoke and the read one after it, so captured references need to live only until Call
 * returns. Records from replies go through ReadRecord or ReadPolyUser, which register them with
 * the proxy, while scalars go straight into the caller's reference. APIVersion and SessionID have
 * to be set on the proxy before the call that sends them. FaultCode and FaultString decide whether
 * the reply's shape is checked.
 */
#include "identity/identity_proxy.h"

#include "rpc/xml_element.h"
#include "runtime/exceptions.h"

namespace qoro {

namespace {

// Element names with their declared types; the writer leaves the xsi:type
// out of non-polymorphic elements.
std::string Str(const char* name) {
  // The type travels inside the name: Str("Email") gives the text Email xsi:type="xsd:string",
  // used as is for both writing and reading. Nothing is escaped, so callers pass plain literals.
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
// Unlike the helpers above, no xsd prefix is added: Rec("Space", "IDS_Space") gives Space
// xsi:type="IDS_Space".
std::string Rec(const char* name, const char* type) {
  return std::string(name) + " xsi:type=\"" + type + "\"";
}
// A header element: its declared type and the service namespace.
std::string HeaderName(const char* name) {
  // Each header element carries the namespace itself, because Call sets none on the header as a
  // whole. Body arguments need no such text, as they inherit it from their wrapper.
  return std::string(name) + " xmlns=\"" + cIdentityServiceNamespace + "\" xsi:type=\"xsd:string\"";
}

// Ends the call in progress when it goes out of scope.
class TInvokeScope {
 public:
  // Keeps only a reference, so the client must outlive the scope; Call meets this by passing
  // itself.
  explicit TInvokeScope(TSoapHttpClient& client) : FClient(client) {}
  // Runs on a normal return and during unwinding alike, so a raise from write, Invoke, the reply
  // check or read still ends the call. Destructors are noexcept by default, hence EndInvoke must
  // not let an exception out here.
  ~TInvokeScope() { FClient.EndInvoke(); }
  // Copying is barred because a second scope on the same client would run EndInvoke twice.
  TInvokeScope(const TInvokeScope&) = delete;
  TInvokeScope& operator=(const TInvokeScope&) = delete;

 private:
  TSoapHttpClient& FClient;
};

// For operations without arguments: the wrapper element is still sent, with its namespace but no
// children.
const auto kNoBody = [](TXMLElement&) {};
// For operations with nothing to read back. Call still checks the reply's shape when no fault
// came, so a wrong answer raises even for these.
const auto kNoReply = [](TXMLElement&) {};

}  // namespace

void CheckIdentityReply(TSoapDocument& reply, const std::string& operation) {
  const std::string response_name = operation + "Response";
  // The envelope is asked for its body only when the root matches. Any other root leaves body
  // null, and the || below then raises before body is used. For "Login" the wrapper looked for is
  // "LoginResponse".
  const TXMLElement* body = reply.ShortName() == "Envelope" ? reply.Children("Body") : nullptr;
  if (body == nullptr || body->Children(response_name) == nullptr) {
    RaiseError("The identity service did not answer " + operation + " with a SOAP \"" +
                   response_name + "\" message",
               0, llError);
  }
}

void TIdentityManagerServiceSoapIntf::Call(const std::string& operation, bool for_session,
                                           const TBodyWriter& write, const TReplyReader& read) {
  // The operation name serves as both the SOAP action and the request wrapper. The reply wrapper
  // built here and the one built in CheckIdentityReply must stay the same text.
  BeginInvoke(cIdentityServiceFallbackURL, operation, ssDocumentWrapped, operation,
              operation + "Response");
  // Built only after BeginInvoke has returned, so a raise from BeginInvoke itself does not lead to
  // EndInvoke. It lives to the end of Call, which keeps the call open while read works on the
  // reply.
  TInvokeScope scope(*this);
  TXMLElement* header = RequestHeader();
  header->WriteString(HeaderName("APIVersion"), APIVersion);
  // Login, TestConnection, ResetPassword, CreateNewUser, GetSpace and
  // QueryApplicationInstanceOwnerAccountID pass false and work without a session. The others send
  // whatever SessionID holds, as nothing here tests that it is filled.
  if (for_session)
    header->WriteString(HeaderName("SessionID"), SessionID);
  TXMLElement* body = RequestBody();
  // Set on the wrapper as the default namespace, so it covers the unprefixed argument elements
  // that write adds below it.
  body->SetAttribute("xmlns", cIdentityServiceNamespace);
  write(*body);
  Invoke();
  // A fault has no operation wrapper, so checking it would replace the service's own message with
  // a general error. One filled field is enough to skip the check.
  if (FaultCode.empty() && FaultString.empty())
    CheckIdentityReply(*Method->Reply, operation);
  // Runs after a fault as well, which is how the record methods still return an empty registered
  // record. Callers therefore have to look at the fault fields before they use a result.
  read(*ReplyBody());
}

template <class T>
T* TIdentityManagerServiceSoapIntf::ReadRecord(TXMLElement& reply, const std::string& name) {
  // Owned locally until it is registered, so a raise while reading frees the record and the proxy
  // never keeps a half-read one.
  TOwned<T> record = New<T>();
  reply.ReadObject(name, record.get());
  // Ownership moves to the proxy here. The cast is not checked at run time; it holds because the
  // object was made as a T just above.
  return static_cast<T*>(RegisterObject(std::move(record)));
}

TIDS_User* TIdentityManagerServiceSoapIntf::ReadPolyUser(TXMLElement& reply,
                                                         const std::string& name) {
  // ReadPolyObject creates the object itself, whereas in ReadRecord the class is fixed by T.
  // OwnedCast then narrows the owned pointer to TIDS_User.
  TOwned<TIDS_User> user =
      OwnedCast<TIDS_User>(reply.ReadPolyObject(name, &TIDS_User::StaticClass()));
  // An empty pointer would break the promise that a record is returned, so a plain TIDS_User takes
  // its place and is registered like one that was read.
  if (!user)
    user = New<TIDS_User>();
  return static_cast<TIDS_User*>(RegisterObject(std::move(user)));
}

// Sessions

TIDS_LoginResult* TIdentityManagerServiceSoapIntf::Login(const std::string& Username,
                                                         const std::string& Password,
                                                         bool SecureLogin) {
  // Filled by the read function through its captured reference. Call either reaches read or
  // raises, so a normal return never hands out this nullptr. The other methods that return a
  // record follow the same pattern.
  TIDS_LoginResult* result = nullptr;
  Call(
      "Login", false,
      [&](TXMLElement& body) {
        // Arguments are written in the operation's own order. Password goes out as handed in;
        // nothing here hashes it, so a digest is the caller's work.
        body.WriteString(Str("Username"), Username);
        body.WriteString(Str("Password"), Password);
        body.WriteBoolean(Bool("SecureLogin"), SecureLogin ? 1 : 0);
      },
      [&](TXMLElement& reply) {
        result = ReadRecord<TIDS_LoginResult>(reply, Rec("LoginResult", "IDS_LoginResult"));
      });
  return result;
}

// Leaves SessionID on the proxy as it was, so a later session operation on the same proxy would
// still send it.
void TIdentityManagerServiceSoapIntf::Logout() {
  Call("Logout", true, kNoBody, kNoReply);
}

// Reads the same LoginResult element and record type as Login, but names the session through the
// header alone.
TIDS_LoginResult* TIdentityManagerServiceSoapIntf::GetSessionInfo() {
  TIDS_LoginResult* result = nullptr;
  Call("GetSessionInfo", true, kNoBody, [&](TXMLElement& reply) {
    result = ReadRecord<TIDS_LoginResult>(reply, Rec("LoginResult", "IDS_LoginResult"));
  });
  return result;
}

// UserGUID is written only by the read function, so it keeps its old value when the transport or
// the reply check raises. The same holds for the other out-arguments.
void TIdentityManagerServiceSoapIntf::GetUserIDBySession(std::string& UserGUID) {
  Call("GetUserIDBySession", true, kNoBody,
       [&](TXMLElement& reply) { reply.ReadString(Str("UserGUID"), UserGUID); });
}

void TIdentityManagerServiceSoapIntf::AddIDSEvent(const std::string& EventKind) {
  Call(
      "AddIDSEvent", true,
      [&](TXMLElement& body) { body.WriteString(Str("EventKind"), EventKind); }, kNoReply);
}

// Needs APIVersion but no SessionID, so it can be called before Login.
void TIdentityManagerServiceSoapIntf::TestConnection(TDateTime& ServerTime) {
  Call("TestConnection", false, kNoBody,
       [&](TXMLElement& reply) { reply.ReadDateTime(DT("ServerTime"), ServerTime); });
}

// Users

void TIdentityManagerServiceSoapIntf::ResetPassword(const std::string& Username,
                                                    std::string& Email) {
  Call(
      "ResetPassword", false,
      [&](TXMLElement& body) { body.WriteString(Str("Username"), Username); },
      [&](TXMLElement& reply) { reply.ReadString(Str("Email"), Email); });
}

// The body does not name the user: the SessionID header is the only thing in the request that
// tells whose password is meant.
void TIdentityManagerServiceSoapIntf::UpdatePassword(const std::string& NewPassword) {
  Call(
      "UpdatePassword", true,
      [&](TXMLElement& body) { body.WriteString(Str("NewPassword"), NewPassword); }, kNoReply);
}

TIDS_User* TIdentityManagerServiceSoapIntf::GetUserInfo() {
  TIDS_User* result = nullptr;
  // "UserDetails" is passed bare, without Rec, because the reply's own xsi:type chooses the class.
  Call("GetUserInfo", true, kNoBody,
       [&](TXMLElement& reply) { result = ReadPolyUser(reply, "UserDetails"); });
  return result;
}

TIDS_User* TIdentityManagerServiceSoapIntf::QueryFullUserDetails(const std::string& UserID) {
  TIDS_User* result = nullptr;
  Call(
      "QueryFullUserDetails", true,
      [&](TXMLElement& body) { body.WriteString(Str("UserID"), UserID); },
      [&](TXMLElement& reply) { result = ReadPolyUser(reply, "UserDetails"); });
  return result;
}

// Sends no session, unlike AddUser. NewUser is declared as IDS_CreateUser whatever its run-time
// class, while AddUser declares the registered class of the object it is given.
void TIdentityManagerServiceSoapIntf::CreateNewUser(TIDS_CreateUser* NewUser,
                                                    std::string& NewGUID) {
  Call(
      "CreateNewUser", false,
      [&](TXMLElement& body) { body.WriteObject(Rec("NewUser", "IDS_CreateUser"), NewUser); },
      [&](TXMLElement& reply) { reply.ReadString(Str("NewGUID"), NewGUID); });
}

// The bare name "User" leaves the xsi:type to WritePolyObject; a name built by Rec would declare
// the type a second time.
void TIdentityManagerServiceSoapIntf::AddUser(TIDS_User* User, std::string& AddUserGUID) {
  Call(
      "AddUser", true, [&](TXMLElement& body) { body.WritePolyObject("User", User); },
      [&](TXMLElement& reply) { reply.ReadString(Str("AddUserGUID"), AddUserGUID); });
}

void TIdentityManagerServiceSoapIntf::UpdateUser(TIDS_User* User) {
  Call(
      "UpdateUser", true, [&](TXMLElement& body) { body.WritePolyObject("User", User); }, kNoReply);
}

void TIdentityManagerServiceSoapIntf::ActivateUser(const std::string& UserID,
                                                   const std::string& NewPassword,
                                                   const std::string& ProfilePicture) {
  Call(
      "ActivateUser", true,
      [&](TXMLElement& body) {
        body.WriteString(Str("UserID"), UserID);
        body.WriteString(Str("NewPassword"), NewPassword);
        body.WriteString(Str("ProfilePicture"), ProfilePicture);
      },
      kNoReply);
}

void TIdentityManagerServiceSoapIntf::DeactivateUser(const std::string& UserID) {
  Call(
      "DeactivateUser", true, [&](TXMLElement& body) { body.WriteString(Str("UserID"), UserID); },
      kNoReply);
}

void TIdentityManagerServiceSoapIntf::DeleteUser(const std::string& UserID) {
  Call(
      "DeleteUser", true, [&](TXMLElement& body) { body.WriteString(Str("UserID"), UserID); },
      kNoReply);
}

void TIdentityManagerServiceSoapIntf::LogoutUser(const std::string& UserID) {
  Call(
      "LogoutUser", true, [&](TXMLElement& body) { body.WriteString(Str("UserID"), UserID); },
      kNoReply);
}

// BatchSize and RecordLocator are forwarded without a check or default, and nothing here loops, so
// a caller makes one call per batch. Each result stays registered, so repeated queries on one
// proxy add up until it is freed.
TIDS_QueryUsers* TIdentityManagerServiceSoapIntf::QueryUsersDetails(
    TIDS_UserFilter* Filter, std::int32_t BatchSize, const std::string& RecordLocator) {
  TIDS_QueryUsers* result = nullptr;
  Call(
      "QueryUsersDetails", true,
      [&](TXMLElement& body) {
        body.WriteObject(Rec("Filter", "IDS_UserFilter"), Filter);
        body.WriteInteger(Int("BatchSize"), BatchSize);
        body.WriteString(Str("RecordLocator"), RecordLocator);
      },
      [&](TXMLElement& reply) {
        result = ReadRecord<TIDS_QueryUsers>(reply, Rec("QueryResult", "IDS_QueryUsers"));
      });
  return result;
}

// Organisations and reputation

TIDS_Account* TIdentityManagerServiceSoapIntf::GetAccountInfo() {
  TIDS_Account* result = nullptr;
  Call("GetAccountInfo", true, kNoBody, [&](TXMLElement& reply) {
    result = ReadRecord<TIDS_Account>(reply, Rec("AccountDetails", "IDS_Account"));
  });
  return result;
}

// The record goes out as "Account" but comes back from GetAccountInfo as "AccountDetails"; the two
// element names are not interchangeable.
void TIdentityManagerServiceSoapIntf::UpdateAccount(TIDS_Account* Account) {
  Call(
      "UpdateAccount", true,
      [&](TXMLElement& body) { body.WriteObject(Rec("Account", "IDS_Account"), Account); },
      kNoReply);
}

TIDS_QueryAccounts* TIdentityManagerServiceSoapIntf::QueryAccountDetails(
    TIDS_AccountFilter* Filter, std::int32_t BatchSize, const std::string& RecordLocator) {
  TIDS_QueryAccounts* result = nullptr;
  Call(
      "QueryAccountDetails", true,
      [&](TXMLElement& body) {
        body.WriteObject(Rec("Filter", "IDS_AccountFilter"), Filter);
        body.WriteInteger(Int("BatchSize"), BatchSize);
        body.WriteString(Str("RecordLocator"), RecordLocator);
      },
      [&](TXMLElement& reply) {
        // The batch queries share the element name "QueryResult", so the record class and the
        // declared type text have to be changed as a pair.
        result = ReadRecord<TIDS_QueryAccounts>(reply, Rec("QueryResult", "IDS_QueryAccounts"));
      });
  return result;
}

namespace {

// The body and reply of the four reputation operations.
void WritePoints(TXMLElement& body, const char* id_name, const std::string& id,
                 std::int32_t points) {
  // id_name is "AccountID" or "UserID", the only difference between the account and user forms.
  // Points goes out with the sign it came with, so gaining and spending are told apart by the
  // operation name alone.
  body.WriteString(Str(id_name), id);
  body.WriteInteger(Int("Points"), points);
}

}  // namespace

// CurrentPoints is output only: its incoming value is not sent. With AccountID "A1" and Points 50
// the body holds those two elements in that order, and the new balance is taken from the reply,
// not worked out here.
void TIdentityManagerServiceSoapIntf::GainReputationPoints(const std::string& AccountID,
                                                           std::int32_t Points,
                                                           std::int32_t& CurrentPoints) {
  Call(
      "GainReputationPoints", true,
      [&](TXMLElement& body) { WritePoints(body, "AccountID", AccountID, Points); },
      [&](TXMLElement& reply) { reply.ReadInteger(Int("CurrentPoints"), CurrentPoints); });
}

void TIdentityManagerServiceSoapIntf::SpendReputationPoints(const std::string& AccountID,
                                                            std::int32_t Points,
                                                            std::int32_t& CurrentPoints) {
  Call(
      "SpendReputationPoints", true,
      [&](TXMLElement& body) { WritePoints(body, "AccountID", AccountID, Points); },
      [&](TXMLElement& reply) { reply.ReadInteger(Int("CurrentPoints"), CurrentPoints); });
}

void TIdentityManagerServiceSoapIntf::GainReputationPointsForUser(const std::string& UserID,
                                                                  std::int32_t Points,
                                                                  std::int32_t& CurrentPoints) {
  Call(
      "GainReputationPointsForUser", true,
      [&](TXMLElement& body) { WritePoints(body, "UserID", UserID, Points); },
      [&](TXMLElement& reply) { reply.ReadInteger(Int("CurrentPoints"), CurrentPoints); });
}

void TIdentityManagerServiceSoapIntf::SpendReputationPointsForUser(const std::string& UserID,
                                                                   std::int32_t Points,
                                                                   std::int32_t& CurrentPoints) {
  Call(
      "SpendReputationPointsForUser", true,
      [&](TXMLElement& body) { WritePoints(body, "UserID", UserID, Points); },
      [&](TXMLElement& reply) { reply.ReadInteger(Int("CurrentPoints"), CurrentPoints); });
}

// Groups

void TIdentityManagerServiceSoapIntf::CreateGroup(const std::string& GroupName,
                                                  std::string& NewGUID) {
  Call(
      "CreateGroup", true,
      [&](TXMLElement& body) { body.WriteString(Str("GroupName"), GroupName); },
      [&](TXMLElement& reply) { reply.ReadString(Str("NewGUID"), NewGUID); });
}

// Names the organisation in the body, ahead of the group name; CreateGroup leaves it out of the
// request.
void TIdentityManagerServiceSoapIntf::CreateGroupInAccount(const std::string& OrganisationGUID,
                                                           const std::string& GroupName,
                                                           std::string& NewGUID) {
  Call(
      "CreateGroupInAccount", true,
      [&](TXMLElement& body) {
        body.WriteString(Str("OrganisationGUID"), OrganisationGUID);
        body.WriteString(Str("GroupName"), GroupName);
      },
      [&](TXMLElement& reply) { reply.ReadString(Str("NewGUID"), NewGUID); });
}

void TIdentityManagerServiceSoapIntf::DeleteGroup(const std::string& GroupId) {
  Call(
      "DeleteGroup", true, [&](TXMLElement& body) { body.WriteString(Str("GroupId"), GroupId); },
      kNoReply);
}

void TIdentityManagerServiceSoapIntf::UpdateGroup(const std::string& GroupId,
                                                  const std::string& GroupName) {
  Call(
      "UpdateGroup", true,
      [&](TXMLElement& body) {
        body.WriteString(Str("GroupId"), GroupId);
        body.WriteString(Str("GroupName"), GroupName);
      },
      kNoReply);
}

namespace {

// Writes both values in the order given. A list of IDs stays one string element and is not split.
// All four texts are plain strings, so the compiler will not notice a name paired with the wrong
// value.
void WritePair(TXMLElement& body, const char* first_name, const std::string& first,
               const char* second_name, const std::string& second) {
  body.WriteString(Str(first_name), first);
  body.WriteString(Str(second_name), second);
}

}  // namespace

void TIdentityManagerServiceSoapIntf::AddUsersToGroup(const std::string& GroupId,
                                                      const std::string& UserIds) {
  Call(
      "AddUsersToGroup", true,
      [&](TXMLElement& body) { WritePair(body, "GroupId", GroupId, "UserIds", UserIds); },
      kNoReply);
}

void TIdentityManagerServiceSoapIntf::RemoveUsersFromGroup(const std::string& GroupId,
                                                           const std::string& UserIds) {
  Call(
      "RemoveUsersFromGroup", true,
      [&](TXMLElement& body) { WritePair(body, "GroupId", GroupId, "UserIds", UserIds); },
      kNoReply);
}

// The mirror of AddUsersToGroup: one user with a list of groups. The single ID is again written
// first and the list second.
void TIdentityManagerServiceSoapIntf::AddUserToGroups(const std::string& UserId,
                                                      const std::string& GroupIds) {
  Call(
      "AddUserToGroups", true,
      [&](TXMLElement& body) { WritePair(body, "UserId", UserId, "GroupIds", GroupIds); },
      kNoReply);
}

void TIdentityManagerServiceSoapIntf::RemoveUserFromGroups(const std::string& UserId,
                                                           const std::string& GroupIds) {
  Call(
      "RemoveUserFromGroups", true,
      [&](TXMLElement& body) { WritePair(body, "UserId", UserId, "GroupIds", GroupIds); },
      kNoReply);
}

TIDS_QueryGroups* TIdentityManagerServiceSoapIntf::QueryGroupDetails(
    TIDS_GroupFilter* Filter, std::int32_t BatchSize, const std::string& RecordLocator) {
  TIDS_QueryGroups* result = nullptr;
  Call(
      "QueryGroupDetails", true,
      [&](TXMLElement& body) {
        body.WriteObject(Rec("Filter", "IDS_GroupFilter"), Filter);
        body.WriteInteger(Int("BatchSize"), BatchSize);
        body.WriteString(Str("RecordLocator"), RecordLocator);
      },
      [&](TXMLElement& reply) {
        result = ReadRecord<TIDS_QueryGroups>(reply, Rec("QueryResult", "IDS_QueryGroups"));
      });
  return result;
}

// Spaces

TIDS_Spaces* TIdentityManagerServiceSoapIntf::GetUserSpaces() {
  TIDS_Spaces* result = nullptr;
  Call("GetUserSpaces", true, kNoBody, [&](TXMLElement& reply) {
    result = ReadRecord<TIDS_Spaces>(reply, Rec("Spaces", "IDS_Spaces"));
  });
  return result;
}

// Works without a session, whereas GetSpaceByDomain sends one, so a caller that has no SessionID
// yet can look up a space only by its ID.
TIDS_Space* TIdentityManagerServiceSoapIntf::GetSpace(const std::string& SpaceID) {
  TIDS_Space* result = nullptr;
  Call(
      "GetSpace", false, [&](TXMLElement& body) { body.WriteString(Str("SpaceID"), SpaceID); },
      [&](TXMLElement& reply) {
        result = ReadRecord<TIDS_Space>(reply, Rec("Space", "IDS_Space"));
      });
  return result;
}

TIDS_Space* TIdentityManagerServiceSoapIntf::GetSpaceByDomain(const std::string& Domain) {
  TIDS_Space* result = nullptr;
  Call(
      "GetSpaceByDomain", true, [&](TXMLElement& body) { body.WriteString(Str("Domain"), Domain); },
      [&](TXMLElement& reply) {
        result = ReadRecord<TIDS_Space>(reply, Rec("Space", "IDS_Space"));
      });
  return result;
}

// Application instances

TIDS_QueryAppInstances* TIdentityManagerServiceSoapIntf::QueryApplicationInstances(
    std::int32_t BatchSize, const std::string& RecordLocator) {
  TIDS_QueryAppInstances* result = nullptr;
  Call(
      "QueryApplicationInstances", true,
      [&](TXMLElement& body) {
        body.WriteInteger(Int("BatchSize"), BatchSize);
        body.WriteString(Str("RecordLocator"), RecordLocator);
      },
      [&](TXMLElement& reply) {
        result =
            ReadRecord<TIDS_QueryAppInstances>(reply, Rec("QueryResult", "IDS_QueryAppInstances"));
      });
  return result;
}

void TIdentityManagerServiceSoapIntf::RegisterApplicationInstance(const std::string& AppInstanceID,
                                                                  const std::string& AppName,
                                                                  const std::string& InstanceURL,
                                                                  const std::string& Description,
                                                                  const std::string& Parameters) {
  Call(
      "RegisterApplicationInstance", true,
      [&](TXMLElement& body) {
        body.WriteString(Str("AppInstanceID"), AppInstanceID);
        body.WriteString(Str("AppName"), AppName);
        // The element is "URL" although the argument is InstanceURL. A parameter named URL would
        // hide the proxy's own URL field, which holds the address of the service.
        body.WriteString(Str("URL"), InstanceURL);
        body.WriteString(Str("Description"), Description);
        body.WriteString(Str("Parameters"), Parameters);
      },
      kNoReply);
}

void TIdentityManagerServiceSoapIntf::UnregisterApplicationInstance(
    const std::string& AppInstanceID) {
  Call(
      "UnregisterApplicationInstance", true,
      [&](TXMLElement& body) { body.WriteString(Str("AppInstanceID"), AppInstanceID); }, kNoReply);
}

void TIdentityManagerServiceSoapIntf::QueryApplicationInstanceOwnerAccountID(
    const std::string& AppInstanceID, std::string& OwnerAccountId) {
  // The reply element ends in "Id", unlike the "AccountID" of the reputation requests; XML names
  // are case-sensitive, so the spelling has to stay.
  Call(
      "QueryApplicationInstanceOwnerAccountID", false,
      [&](TXMLElement& body) { body.WriteString(Str("AppInstanceID"), AppInstanceID); },
      [&](TXMLElement& reply) { reply.ReadString(Str("OwnerAccountId"), OwnerAccountId); });
}

}  // namespace qoro
