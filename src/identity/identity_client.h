// The identity client: the library's one way to ask who a caller is and to
// act on users, organisations, groups and spaces.
//
// A TISClient owns four sub-clients (sessions, accounts, spaces, application
// instances), created on first use. Each sub-client implements its public
// operations once, here, with the argument checks, the identity caches and
// their bookkeeping, and delegates the actual work to the operations whose
// names begin with Do, which a transport overrides. The base Do operations
// answer with a fixed error or an empty result. The only transport is the
// remote one (identity/remote_client.h); CreateISClient builds clients of
// the class ISClientClass names.
//
// Whether an operation consults and fills a cache is decided by the switches
// cSessionCacheEnabled, cUserCacheEnabled, cOrgCacheEnabled and
// cSpaceCacheEnabled, never by the cache.
//
// Errors: operations raise ETNLException or ETNLClientException (foreign
// exceptions are wrapped with HandleContextException). A blank session id is
// the client error "Access denied! Session ID cannot be blank." (code -1,
// llDebug).
//
// Thread-safety: a client and its sub-clients belong to one request thread
// and are not shared; the caches they use lock themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "identity/identity_records.h"

namespace qoro {

class TISClient;
class THttpServer;
class StringList;

// Base of the four sub-clients.
class TAbstractISInterfaceClient {
 public:
  explicit TAbstractISInterfaceClient(TISClient& owner) : FOwner(owner) {}
  virtual ~TAbstractISInterfaceClient() = default;
  TAbstractISInterfaceClient(const TAbstractISInterfaceClient&) = delete;
  TAbstractISInterfaceClient& operator=(const TAbstractISInterfaceClient&) = delete;

  // The owning client's session id.
  std::string SessionId() const;
  TISClient& Owner() const { return FOwner; }

 protected:
  TISClient& FOwner;
};

class TISUserSessionsClient : public TAbstractISInterfaceClient {
 public:
  using TAbstractISInterfaceClient::TAbstractISInterfaceClient;

  // Base: raises "Sign in failed!".
  virtual void DoLogin(const std::string& user_name, const std::string& password,
                       TISUserAccount& account, bool password_encoded);
  // Base: nothing.
  virtual void DoLogout();
  // Base: raises "Failed to get session: " + the session id.
  virtual void DoGetSessionInfo(TISUserAccount& account, bool dont_use_cache);
  // Base: empty.
  virtual std::string DoGetUserIDBySession(bool dont_use_cache);
  // Base: nothing.
  virtual void DoAddISEvent(const std::string& event_kind);

  // DoLogin, then (session cache on) caches the account under its SessionID
  // with its UserID as user data.
  virtual void Login(const std::string& user_name, const std::string& password,
                     TISUserAccount& account, bool password_encoded);
  // DoLogout, then (session cache on) drops the session's entry.
  virtual void Logout();
  // Fills `account` with the session's user: from the session cache when it
  // is on and `dont_use_cache` is false, else from DoGetSessionInfo. Raises
  // the blank-session client error for an empty session id, and "Bad Session
  // ID! Expected <asked>, Got <received>" when the answer names another
  // session (compared without case).
  virtual void GetSessionInfo(TISUserAccount& account, bool dont_use_cache);
  // The session's user id: from the session cache when it is on and
  // `dont_use_cache` is false (empty when not cached), else
  // DoGetUserIDBySession.
  virtual std::string GetUserIDBySession(bool dont_use_cache);
};

class TISUserAccountsClient : public TAbstractISInterfaceClient {
 public:
  using TAbstractISInterfaceClient::TAbstractISInterfaceClient;

  // Base Do operations raise "Failed to get user account", "Failed to get
  // org account", "Failed to get full user details"; the queries answer
  // nullptr.
  virtual void DoGetUserAccount(TISUserAccount& account, bool dont_use_cache);
  virtual void DoGetOrgAccount(TISOrgAccount& organisation, bool dont_use_cache);
  virtual void DoQueryFullUserDetails(const std::string& user_id, TISUserAccount& account);
  virtual TOwned<TISUserAccounts> DoQueryUsers(const StringList& user_ids);
  virtual TOwned<TISOrgAccounts> DoQueryOrganisations(const StringList& account_ids);

  // The catalog's node identifier.
  virtual std::string GetApplicationInstanceId();
  virtual void ResetPassword(const std::string& user_name, std::string& email);
  virtual void ChangePassword(const std::string& new_password);
  virtual void GetUserAccount(TISUserAccount& account, bool dont_use_cache);
  virtual void GetOrgAccount(TISOrgAccount& organisation, bool dont_use_cache);
  // The four below drop the user's sessions (session cache on) and the
  // user's entry (user cache on).
  virtual void ActivateUserAccount(const std::string& user_id, const std::string& new_password,
                                   const std::string& custom_message,
                                   const std::string& profile_picture);
  virtual void DeactivateUserAccount(const std::string& user_id);
  virtual void DeleteUserAccount(const std::string& user_id);
  virtual void LogoutUserAccount(const std::string& user_id);
  // Drops the user's cached sessions and cached account (as the switches
  // allow). The caller's record itself is never cached: only what the
  // identity service returns is.
  virtual void UpdateUserAccount(TISUserAccount& account);
  virtual void CreateUserAccount(TISUserAccount& account, std::string& new_id);
  virtual bool AddUserAccount(TISUserAccount& account, std::string& user_id);
  // From the user cache when `check_cache` holds and the user is cached,
  // else DoQueryFullUserDetails, then the owner's UpdateUser.
  virtual void QueryFullUserDetails(const std::string& user_id, TISUserAccount& account,
                                    bool check_cache);
  // All users from the cache, or (when one is missing) DoQueryUsers for all
  // and the owner's UpdateUsers. The caller owns the result (may be null).
  virtual TOwned<TISUserAccounts> QueryUsers(const StringList& user_ids, bool dont_use_cache);
  // The user query by text; base: nullptr.
  virtual TOwned<TISUserAccounts> QueryUsers(const std::string& query,
                                             const std::string& account_id, std::int32_t max_count,
                                             bool exact);
  virtual TOwned<TISOrgAccounts> QueryOrganisations(const StringList& account_ids);
  virtual TOwned<TISAssets> QueryGroups(const StringList& group_ids);
  virtual TOwned<TISAssets> QueryGroups(const std::string& organisation_guid);
  // Reputation: base answers `points` unchanged.
  virtual std::int32_t GainReputationPoints(const std::string& account_id, std::int32_t points);
  virtual std::int32_t SpendReputationPoints(const std::string& account_id, std::int32_t points);
  virtual std::int32_t GainReputationPointsForUser(const std::string& user_id, std::int32_t points);
  virtual std::int32_t SpendReputationPointsForUser(const std::string& user_id,
                                                    std::int32_t points);
  // Groups: base answers false.
  virtual bool CreateGroup(const std::string& group_name, std::string& group_id);
  virtual bool CreateGroupInAccount(const std::string& organisation_guid,
                                    const std::string& group_name, std::string& group_id);
  virtual bool DeleteGroup(const std::string& group_id);
  virtual bool UpdateGroup(const std::string& group_id, const std::string& group_name);
  virtual bool AddUsersToGroup(const std::string& group_id, const std::string& user_ids);
  virtual bool RemoveUsersFromGroup(const std::string& group_id, const std::string& user_ids);
  virtual bool AddUserToGroups(const std::string& user_id, const std::string& group_ids);
  virtual bool RemoveUserFromGroups(const std::string& user_id, const std::string& group_ids);
  // Drops the cached organisation (organisation cache on); the caller's
  // record is never cached.
  virtual void UpdateOrgAccount(TISOrgAccount& organisation);

 protected:
  // Drops the user's sessions and cached account, as the switches allow.
  void ForgetUser(const std::string& user_id);
  // Drops the cached organisation, as its switch allows.
  void ForgetOrganisation(const std::string& account_id);
};

class TISUserSpacesClient : public TAbstractISInterfaceClient {
 public:
  using TAbstractISInterfaceClient::TAbstractISInterfaceClient;

  // Base Do operations answer false.
  virtual bool DoGetUserSpaces(TISSpaces& spaces);
  virtual bool DoGetSpace(const std::string& space_id, TISSpace& space);
  virtual bool DoGetSpaceByDomain(const std::string& domain, TISSpace& space);

  // From the space cache (keys "Session" + session id, "Space" + space id,
  // "Domain" + domain) when it is on and holds the key; else the Do
  // operation, whose positive answer is then cached.
  virtual bool GetUserSpaces(TISSpaces& spaces);
  virtual bool GetSpace(const std::string& space_id, TISSpace& space);
  virtual bool GetSpaceByDomain(const std::string& domain, TISSpace& space);
};

class TISApplicationsClient : public TAbstractISInterfaceClient {
 public:
  using TAbstractISInterfaceClient::TAbstractISInterfaceClient;

  // The base returns nothing for every operation.
  virtual TOwned<AppInstances> QueryApplicationInstances(std::int32_t batch_size);
  virtual void RegisterApplicationInstance(const std::string& app_id, const std::string& app_name,
                                           const std::string& parameters,
                                           const std::string& description, const std::string& url);
  virtual void UnregisterApplicationInstance(const std::string& app_id);
  virtual std::string QueryOwnerAccountId(const std::string& app_id);
};

template <class T>
using TSubClientClass = std::unique_ptr<T> (*)(TISClient& owner);

class TISClient {
 public:
  TISClient() = default;
  virtual ~TISClient();
  TISClient(const TISClient&) = delete;
  TISClient& operator=(const TISClient&) = delete;

  // Clears every cache whose switch is on (process-wide).
  virtual void InvalidateCache();
  // The sub-client classes a transport substitutes.
  virtual TSubClientClass<TISUserAccountsClient> UserAccountsClass();
  virtual TSubClientClass<TISUserSessionsClient> UserSessionsClass();
  virtual TSubClientClass<TISUserSpacesClient> UserSpacesClass();
  virtual TSubClientClass<TISApplicationsClient> ApplicationsClass();
  // Base: nothing.
  virtual void CheckConnection();
  // Base: empty.
  virtual std::string OwnerAccountId();
  // ValidateSession with the same arguments.
  virtual void ValidateRequest(const std::string& session_id, bool dont_use_cache,
                               TISUserAccount& account);
  // Raises the blank-session client error for a blank id
  // (IsBlankSessionId); otherwise makes it the client's SessionId and fills
  // `account` through GetSessionInfo.
  void ValidateSession(const std::string& session_id, bool dont_use_cache, TISUserAccount& account);

  // Cache bookkeeping, each when its cache's switch is on.
  void UpdateUser(TISUserAccount& account);
  void UpdateOrganisation(TISOrgAccount& organisation);
  void UpdateUsers(TISUserAccounts& accounts);
  void UpdateOrganisations(TISOrgAccounts& organisations);

  // The sub-clients, created on first use and owned by the client.
  TISUserAccountsClient& UserAccounts();
  TISUserSessionsClient& UserSessions();
  TISUserSpacesClient& UserSpaces();
  TISApplicationsClient& Applications();

  // The session on whose behalf the client acts.
  std::string SessionId;

 private:
  std::unique_ptr<TISUserAccountsClient> FUserAccounts;
  std::unique_ptr<TISUserSessionsClient> FUserSessions;
  std::unique_ptr<TISUserSpacesClient> FUserSpaces;
  std::unique_ptr<TISApplicationsClient> FApplications;
};

// The class of identity client CreateISClient builds (a factory); the
// remote client's at library load.
using TISClientClass = std::unique_ptr<TISClient> (*)();
extern TISClientClass ISClientClass;

// Optional hooks replacing creation and destruction; empty by default.
extern std::function<std::unique_ptr<TISClient>(THttpServer* server)> CreateISClientProc;
extern std::function<void(std::unique_ptr<TISClient>)> DestroyISClientProc;

// A new identity client: the creation hook's when set, else an instance of
// ISClientClass (nullptr when that is empty). `server` is only handed to the
// hook.
std::unique_ptr<TISClient> CreateISClient(THttpServer* server);
// Frees the client through the destruction hook when set.
void DestroyISClient(std::unique_ptr<TISClient> client);

// Raises the blank-session client error.
[[noreturn]] void RaiseBlankSession();
// Whether a session id is blank: empty, or the serializer's absent-value
// marker NilString (a JSON call without "SessionID"). A blank id is refused
// by name and never sent to the identity service.
bool IsBlankSessionId(const std::string& session_id);

}  // namespace qoro
