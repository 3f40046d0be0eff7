// TIdentityManagerServiceSoapIntf: the SOAP proxy of the remote identity
// service, one method per remote operation.
//
// Every operation is a document-wrapped call. For an operation Op:
//   - the SOAP action is "Op";
//   - the request body holds one wrapper element "Op" carrying the service
//     namespace (cIdentityServiceNamespace) as its default namespace; its
//     children are the method's arguments in order, under their plain names;
//   - the request header holds "APIVersion" and, for operations that act for
//     a session, "SessionID"; each carries the service namespace as its
//     default namespace;
//   - the reply is read from the wrapper "OpResponse".
//
//   auto proxy = std::make_unique<TIdentityManagerServiceSoapIntf>();
//   proxy->URL = "http://identity.example.net/?cls=soap";
//   proxy->APIVersion = "3.0";
//   TIDS_LoginResult* result = proxy->Login("ann", digest, true);
//   if (!proxy->FaultString.empty()) ...     // the service refused
//   // `result` lives until the proxy is freed (RegisterObject).
//
// Results: record replies are created by the proxy, registered with it
// (RegisterObject) and returned as pointers the proxy owns; they die with the
// proxy unless the caller takes them back with UnRegisterObject. A method
// never returns nullptr: a reply without the record yields an empty one.
// Scalar replies go to out-arguments (left empty or 0 when the reply has no
// such element).
//
// Errors: a SOAP fault raises nothing; it is left in FaultCode, FaultString
// and ErrorCode for the caller. A transport failure raises from Invoke
// (ETNLException "SOAP error in ..."); a reply that is not well-formed XML
// raises the parse error; a reply that is neither a fault nor a SOAP
// envelope holding "OpResponse" (an HTML page, an empty body, the answer of
// another operation) raises ETNLException "The identity service did not
// answer Op with a SOAP "OpResponse" message" (llError).
//
// Lifetime and threads: one proxy serves one remote operation at a time and
// is not shared between threads; the remote client creates a fresh proxy for
// each operation and frees it right after.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "identity/ids_records.h"
#include "rpc/soap_client.h"

namespace qoro {

class TXMLElement;

// The address each call hands BeginInvoke; the URL field, which the remote
// client always sets, replaces it.
inline constexpr char cIdentityServiceFallbackURL[] = "http://localhost:9999/?cls=soap";

// Raises ETNLException "The identity service did not answer <operation> with
// a SOAP "<operation>Response" message" (llError) unless `reply` is a SOAP
// envelope whose body holds the wrapper "<operation>Response". A reply of
// any other shape (an HTML page, an empty body, another operation's answer)
// must never pass for an empty answer. Every call that came back without a
// fault goes through it.
void CheckIdentityReply(TSoapDocument& reply, const std::string& operation);

class TIdentityManagerServiceSoapIntf : public TSoapHttpClient {
 public:
  TIdentityManagerServiceSoapIntf() = default;

  // Sent in the header of every request.
  std::string APIVersion;
  // Sent in the header of the operations that act for a session.
  std::string SessionID;

  // --- Sessions ---
  TIDS_LoginResult* Login(const std::string& Username, const std::string& Password,
                          bool SecureLogin);
  void Logout();
  TIDS_LoginResult* GetSessionInfo();
  void GetUserIDBySession(std::string& UserGUID);
  void AddIDSEvent(const std::string& EventKind);
  void TestConnection(TDateTime& ServerTime);

  // --- Users ---
  void ResetPassword(const std::string& Username, std::string& Email);
  void UpdatePassword(const std::string& NewPassword);
  // The reply record is of the registered class named by its xsi:type, or
  // TIDS_User.
  TIDS_User* GetUserInfo();
  TIDS_User* QueryFullUserDetails(const std::string& UserID);
  void CreateNewUser(TIDS_CreateUser* NewUser, std::string& NewGUID);
  // `User` is written polymorphically (its registered name as xsi:type).
  void AddUser(TIDS_User* User, std::string& AddUserGUID);
  void UpdateUser(TIDS_User* User);
  void ActivateUser(const std::string& UserID, const std::string& NewPassword,
                    const std::string& ProfilePicture);
  void DeactivateUser(const std::string& UserID);
  void DeleteUser(const std::string& UserID);
  void LogoutUser(const std::string& UserID);
  TIDS_QueryUsers* QueryUsersDetails(TIDS_UserFilter* Filter, std::int32_t BatchSize,
                                     const std::string& RecordLocator);

  // --- Organisations and reputation ---
  TIDS_Account* GetAccountInfo();
  void UpdateAccount(TIDS_Account* Account);
  TIDS_QueryAccounts* QueryAccountDetails(TIDS_AccountFilter* Filter, std::int32_t BatchSize,
                                          const std::string& RecordLocator);
  void GainReputationPoints(const std::string& AccountID, std::int32_t Points,
                            std::int32_t& CurrentPoints);
  void SpendReputationPoints(const std::string& AccountID, std::int32_t Points,
                             std::int32_t& CurrentPoints);
  void GainReputationPointsForUser(const std::string& UserID, std::int32_t Points,
                                   std::int32_t& CurrentPoints);
  void SpendReputationPointsForUser(const std::string& UserID, std::int32_t Points,
                                    std::int32_t& CurrentPoints);

  // --- Groups ("UserIds" and "GroupIds" are list texts passed unchanged) ---
  void CreateGroup(const std::string& GroupName, std::string& NewGUID);
  void CreateGroupInAccount(const std::string& OrganisationGUID, const std::string& GroupName,
                            std::string& NewGUID);
  void DeleteGroup(const std::string& GroupId);
  void UpdateGroup(const std::string& GroupId, const std::string& GroupName);
  void AddUsersToGroup(const std::string& GroupId, const std::string& UserIds);
  void RemoveUsersFromGroup(const std::string& GroupId, const std::string& UserIds);
  void AddUserToGroups(const std::string& UserId, const std::string& GroupIds);
  void RemoveUserFromGroups(const std::string& UserId, const std::string& GroupIds);
  TIDS_QueryGroups* QueryGroupDetails(TIDS_GroupFilter* Filter, std::int32_t BatchSize,
                                      const std::string& RecordLocator);

  // --- Spaces ---
  TIDS_Spaces* GetUserSpaces();
  TIDS_Space* GetSpace(const std::string& SpaceID);
  TIDS_Space* GetSpaceByDomain(const std::string& Domain);

  // --- Application instances ---
  TIDS_QueryAppInstances* QueryApplicationInstances(std::int32_t BatchSize,
                                                    const std::string& RecordLocator);
  void RegisterApplicationInstance(const std::string& AppInstanceID, const std::string& AppName,
                                   const std::string& InstanceURL, const std::string& Description,
                                   const std::string& Parameters);
  void UnregisterApplicationInstance(const std::string& AppInstanceID);
  void QueryApplicationInstanceOwnerAccountID(const std::string& AppInstanceID,
                                              std::string& OwnerAccountId);

 private:
  using TBodyWriter = std::function<void(TXMLElement& body)>;
  using TReplyReader = std::function<void(TXMLElement& reply)>;

  // One document-wrapped call of `operation`: starts it, writes the header
  // (SessionID when `for_session`), lets `write` fill the request wrapper,
  // invokes, lets `read` read the reply wrapper, and ends the call on every
  // path.
  void Call(const std::string& operation, bool for_session, const TBodyWriter& write,
            const TReplyReader& read);
  // Creates a T, reads it from the reply element `name` and registers it.
  template <class T>
  T* ReadRecord(TXMLElement& reply, const std::string& name);
  // The polymorphic user reply under `name`.
  TIDS_User* ReadPolyUser(TXMLElement& reply, const std::string& name);
};

}  // namespace qoro
