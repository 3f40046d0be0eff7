// The remote identity client: the identity client (identity_client.h) whose
// operations call the remote identity service through its SOAP proxy
// (identity_proxy.h), convert the service's wire records (ids_records.h) into
// identity records, page through queries and turn SOAP faults into errors.
//
// Every remote operation pushes a context entry "<class>.<operation>", asks
// the owning TISRemoteClient for a fresh proxy (CreateRemoteIntf), copies
// the client's session id into the proxy for operations that act for a
// session, calls the proxy, checks its fault fields, converts the reply and
// frees the proxy on every path.
//
// Errors. Transport failures and unreadable replies pass through
// HandleContextException: ETNLException and ETNLClientException propagate
// unchanged, anything else becomes an ETNLException at llError (the
// reputation "Gain" operations pass transport exceptions through unwrapped).
// A SOAP fault raises what each operation's comment says; the space
// operations answer false and DoLogout ignores a fault. Client errors
// (ETNLClientException) are used only where the caller is at fault: a
// rejected sign-in and a session the service rejects.
//
// Paged queries (users, groups, organisations, application instances) end
// when the service says Done, sends an empty page or, for a limited batch,
// has sent the batch. A faulty service that does neither is not followed
// for ever: a query stops with ETNLException "The identity service's <query>
// did not end within <n> pages" after cMaxIdentityQueryPages pages, and
// "... sent more than <n> records" past cMaxIdentityQueryRecords records.
//
// Class substitution. The wire-to-record conversions live in the setter
// classes TISRemoteAccountSetter and TISRemoteSpaceSetter: stateless
// singletons with virtual conversions. A descendant sub-client substitutes
// its own conversions by overriding AccountSetterclass / SpaceSetterClass
// to return the singleton of a descendant setter.
//
// Thread-safety: a client and its sub-clients belong to one request thread;
// remote operations share no mutable state (each builds its own proxy), so
// any number of clients may work at the same time. The setter singletons are
// immutable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "identity/identity_client.h"
#include "identity/identity_proxy.h"
#include "identity/ids_records.h"

namespace qoro {

class TISRemoteClient;

// The bounds of one paged identity query (see the file comment).
inline constexpr int cMaxIdentityQueryPages = 1000;
inline constexpr int cMaxIdentityQueryRecords = 100000;

// Counts the pages and records of one paged query; CountPage raises past
// the bounds. `query` names the operation in the error ("QueryUsersDetails").
class TPagedQueryBound {
 public:
  explicit TPagedQueryBound(std::string query) : FQuery(std::move(query)) {}
  // Counts one page of `records` records.
  void CountPage(int records);

 private:
  std::string FQuery;
  int FPages = 0;
  long long FRecords = 0;
};

// The MD5 digest (RFC 1321) of the text's bytes as 32 lower-case hex digits.
// The identity service expects this, not the clear password, on sign-in.
std::string String_MD5Digest(const std::string& text);

// Conversions from the service's user and account records. Use the
// singleton; descendants override and provide their own singleton.
class TISRemoteAccountSetter {
 public:
  virtual ~TISRemoteAccountSetter() = default;
  static const TISRemoteAccountSetter& Instance();

  // Fills `account` from `user`: the identity fields, LastLoginDate := now
  // (UTC); Username := Email when the user has no UserName; FullName :=
  // FirstName + " " + LastName trimmed when it has none; the parameters
  // replaced by copies; each wire group appended to the account's groups.
  // SessionID, Password and PasswordExpired are left alone.
  virtual void SetUserAccount_FromUser(TISRemoteClient& client, TISUserAccount& account,
                                       TIDS_User& user) const;
  // SetUserAccount_FromUser (through this setter's virtual) with the result's
  // user, then SessionID := SessionId, LastLoginDate := LastUseDate and
  // PasswordExpired := false.
  virtual void SetUserAccount_FromLoginResult(TISRemoteClient& client, TISUserAccount& account,
                                              TIDS_LoginResult& result) const;
  // AccountID, AccountName, Site; parameters replaced; groups appended; one
  // new ISUserAccountClass record per wire user, filled by
  // SetUserAccount_FromUser, appended to UserAccounts.
  virtual void SetOrgAccount_FromAccount(TISRemoteClient& client, TISOrgAccount& organisation,
                                         TIDS_Account& account) const;

 protected:
  TISRemoteAccountSetter() = default;
};

// The conversion from the service's space record.
class TISRemoteSpaceSetter {
 public:
  virtual ~TISRemoteSpaceSetter() = default;
  static const TISRemoteSpaceSetter& Instance();

  // Copies every scalar field, then appends one new tool (the space's tool
  // factory) per wire tool, in order.
  virtual void SetSpace_FromIDSSpace(TISRemoteClient& client, TISSpace& space,
                                     TIDS_Space& wire_space) const;

 protected:
  TISRemoteSpaceSetter() = default;
};

// Base of the four remote sub-clients: access to the remote owner.
class TISRemoteSubClient {
 public:
  explicit TISRemoteSubClient(TISClient& owner);
  virtual ~TISRemoteSubClient() = default;

  TISRemoteClient& RemoteOwner() const { return FRemoteOwner; }

 protected:
  // A fresh proxy of the owner; with `for_session` the owner's session id is
  // copied into it.
  std::unique_ptr<TIdentityManagerServiceSoapIntf> NewIntf(bool for_session) const;
  // One call on a fresh proxy with the owner's session, under the context
  // entry `context`: a fault of the reply is raised (no prefix), and
  // failures leave through the context's exception handling.
  void CallForSession(const std::string& context,
                      const std::function<void(TIdentityManagerServiceSoapIntf&)>& call) const;

 private:
  TISRemoteClient& FRemoteOwner;
};

class TISRemoteUserSessionsClient : public TISUserSessionsClient, protected TISRemoteSubClient {
 public:
  explicit TISRemoteUserSessionsClient(TISClient& owner)
      : TISUserSessionsClient(owner), TISRemoteSubClient(owner) {}

  virtual const TISRemoteAccountSetter& AccountSetterclass() const;

  // Login with the digest of `password` (the text unchanged when
  // `password_encoded`), SecureLogin true. A fault with ErrorCode "401" or
  // "404" raises ETNLClientException(fault string, -1, llTrace); any other
  // fault ETNLException(fault string, 0, llError).
  void DoLogin(const std::string& user_name, const std::string& password, TISUserAccount& account,
               bool password_encoded) override;
  // Logout; a fault is ignored.
  void DoLogout() override;
  // GetSessionInfo. A fault raises "Failed to get session: " + fault string:
  // ETNLClientException(-1, llDebug) for ErrorCode "402", else ETNLException
  // at llError.
  void DoGetSessionInfo(TISUserAccount& account, bool dont_use_cache) override;
  // GetUserIDBySession; fault: "Failed to get user Id: " + fault string.
  std::string DoGetUserIDBySession(bool dont_use_cache) override;
  // AddIDSEvent; fault: "Failed to register event: " + event kind.
  void DoAddISEvent(const std::string& event_kind) override;
};

// Faults raise ETNLException(prefix + fault string, 0, llError) with the
// prefix each operation names.
class TISRemoteUserAccountsClient : public TISUserAccountsClient, protected TISRemoteSubClient {
 public:
  explicit TISRemoteUserAccountsClient(TISClient& owner)
      : TISUserAccountsClient(owner), TISRemoteSubClient(owner) {}

  virtual const TISRemoteAccountSetter& AccountSetterclass() const;

  // "Failed to retrieve user: "
  void DoQueryFullUserDetails(const std::string& user_id, TISUserAccount& account) override;
  // "Failed to get user account: "; the account's SessionID becomes the
  // client's session id.
  void DoGetUserAccount(TISUserAccount& account, bool dont_use_cache) override;
  // "Failed to get org account: "
  void DoGetOrgAccount(TISOrgAccount& organisation, bool dont_use_cache) override;
  // Paged queries with batch size 0; an empty id list answers an empty
  // collection without a call. "QueryUsersDetails Failed: " /
  // "QueryAccountDetails Failed: ". The caller owns the result.
  TOwned<TISUserAccounts> DoQueryUsers(const StringList& user_ids) override;
  TOwned<TISOrgAccounts> DoQueryOrganisations(const StringList& account_ids) override;

  // "Failed to reset password: "; `email` receives the reply.
  void ResetPassword(const std::string& user_name, std::string& email) override;
  // "Failed to change password: "
  void ChangePassword(const std::string& new_password) override;
  // The four below run the inherited cache step first. "Failed to activate
  // user account: " (the custom message is not sent), "Failed to deactivate
  // user account: ", "Failed to delete user account: ", "Failed to logout
  // user account: ".
  void ActivateUserAccount(const std::string& user_id, const std::string& new_password,
                           const std::string& custom_message,
                           const std::string& profile_picture) override;
  void DeactivateUserAccount(const std::string& user_id) override;
  void DeleteUserAccount(const std::string& user_id) override;
  void LogoutUserAccount(const std::string& user_id) override;
  // Inherited cache step (drops the user's cached sessions and account),
  // UpdateUser, and after it the cached account once more (a read during
  // the update may have cached the former one). The caller's record is never
  // cached. "Failed to update user account: "
  void UpdateUserAccount(TISUserAccount& account) override;
  // CreateNewUser; `new_id` receives NewGUID. "Failed to create user
  // account: "
  void CreateUserAccount(TISUserAccount& account, std::string& new_id) override;
  // AddUser; `user_id` receives AddUserGUID; when it is not empty the
  // account's UserID is set to it and the answer is true. "Failed to create
  // user account: "
  bool AddUserAccount(TISUserAccount& account, std::string& user_id) override;
  // The user query by text: `query` is "name=value" pairs separated by "|"
  // with the names UserName, FullName, Email, Organisation and UserIds (a
  // comma list). Sent only when a criterion is set or the query is exactly
  // "*"; otherwise (and for an empty query) the answer is an empty
  // collection without a call. Paged with `max_count` as batch size.
  // "QueryUsersDetails Failed: "
  TOwned<TISUserAccounts> QueryUsers(const std::string& query, const std::string& account_id,
                                     std::int32_t max_count, bool exact) override;
  using TISUserAccountsClient::QueryUsers;
  // Paged group queries (page size 0). "QueryGroups Failed: "
  TOwned<TISAssets> QueryGroups(const StringList& group_ids) override;
  TOwned<TISAssets> QueryGroups(const std::string& organisation_guid) override;
  // Return CurrentPoints. "Failed to gain reputation points: " / "Failed to
  // spend reputation points: ". The Gain operations pass transport
  // exceptions through unwrapped.
  std::int32_t GainReputationPoints(const std::string& account_id, std::int32_t points) override;
  std::int32_t SpendReputationPoints(const std::string& account_id, std::int32_t points) override;
  std::int32_t GainReputationPointsForUser(const std::string& user_id,
                                           std::int32_t points) override;
  std::int32_t SpendReputationPointsForUser(const std::string& user_id,
                                            std::int32_t points) override;
  // Group operations: a fault raises its fault string alone. Create*: true
  // when the service answered a new id; the others: true.
  bool CreateGroup(const std::string& group_name, std::string& group_id) override;
  bool CreateGroupInAccount(const std::string& organisation_guid, const std::string& group_name,
                            std::string& group_id) override;
  bool DeleteGroup(const std::string& group_id) override;
  bool UpdateGroup(const std::string& group_id, const std::string& group_name) override;
  bool AddUsersToGroup(const std::string& group_id, const std::string& user_ids) override;
  bool RemoveUsersFromGroup(const std::string& group_id, const std::string& user_ids) override;
  bool AddUserToGroups(const std::string& user_id, const std::string& group_ids) override;
  bool RemoveUserFromGroups(const std::string& user_id, const std::string& group_ids) override;
  // Inherited cache step (drops the cached organisation), UpdateAccount,
  // and the cached organisation once more; the caller's record is never
  // cached. "Failed to update organisation account: "
  void UpdateOrgAccount(TISOrgAccount& organisation) override;

 private:
  // The paged QueryUsersDetails loop; converts each wire user into a record
  // of ISUserAccountClass.
  TOwned<TISUserAccounts> PagedQueryUsers(TIDS_UserFilter& filter, std::int32_t batch_size);
  // The paged QueryGroupDetails loop.
  TOwned<TISAssets> PagedQueryGroups(TIDS_GroupFilter& filter);
};

// Each operation converts the reply into its target whatever the outcome and
// answers true when the call ended without a fault, false after a fault
// (which raises nothing).
class TISRemoteUserSpacesClient : public TISUserSpacesClient, protected TISRemoteSubClient {
 public:
  explicit TISRemoteUserSpacesClient(TISClient& owner)
      : TISUserSpacesClient(owner), TISRemoteSubClient(owner) {}

  virtual const TISRemoteSpaceSetter& SpaceSetterClass() const;

  bool DoGetUserSpaces(TISSpaces& spaces) override;
  bool DoGetSpace(const std::string& space_id, TISSpace& space) override;
  bool DoGetSpaceByDomain(const std::string& domain, TISSpace& space) override;
};

// Faults raise ETNLException whose user message is the operation's prefix
// followed by the fault string.
class TISRemoteApplicationsClient : public TISApplicationsClient, protected TISRemoteSubClient {
 public:
  explicit TISRemoteApplicationsClient(TISClient& owner)
      : TISApplicationsClient(owner), TISRemoteSubClient(owner) {}

  // Paged; "Failed to query Application : ". The caller owns the result.
  TOwned<AppInstances> QueryApplicationInstances(std::int32_t batch_size) override;
  // "Failed to Register Application : "
  void RegisterApplicationInstance(const std::string& app_id, const std::string& app_name,
                                   const std::string& parameters, const std::string& description,
                                   const std::string& url) override;
  // "Failed to Unregister Application : "
  void UnregisterApplicationInstance(const std::string& app_id) override;
  // "Failed to query application owner account ID: "
  std::string QueryOwnerAccountId(const std::string& app_id) override;
};

class TISRemoteClient : public TISClient {
 public:
  TISRemoteClient() = default;

  // Sent as APIVersion with every request.
  std::string RequestAPIVersion = "3.0";

  // A new proxy whose URL is cISUrl() resolved by the application
  // (TPlexa::ResolveURL: "$servicedomain" becomes the catalog's web-service
  // domain name), whose APIVersion is RequestAPIVersion and whose calls are
  // bounded by the catalog's outbound settings (connect time-out,
  // IdentityTimeout for each call, reply sizes). The caller owns it.
  virtual std::unique_ptr<TIdentityManagerServiceSoapIntf> CreateRemoteIntf();

  TSubClientClass<TISUserAccountsClient> UserAccountsClass() override;
  TSubClientClass<TISUserSessionsClient> UserSessionsClass() override;
  TSubClientClass<TISUserSpacesClient> UserSpacesClass() override;
  TSubClientClass<TISApplicationsClient> ApplicationsClass() override;

  // TestConnection; the server time is discarded. A fault raises "Failed to
  // check connection: " + fault string.
  void CheckConnection() override;
};

// Makes TISRemoteClient the class of every identity client the library
// creates (ISClientClass).
void SetRemoteISClientClass();

// The identity transport's load-time registrations: the wire records with
// the serializer's registry (RegisterIDSRecords) and the remote client as
// ISClientClass. Call once at library load, before requests are served; not
// thread-safe.
void RegisterIdentityTransport();

}  // namespace qoro
