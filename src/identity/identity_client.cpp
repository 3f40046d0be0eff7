/*
 * Implements the caching layer that answers who a session belongs to and looks up users,
 * organisations and spaces. A public operation checks its arguments, tries the matching cache,
 * calls a virtual Do operation on a miss and stores the answer, while operations that change a
 * record drop it from the caches instead. TISClient holds the session id that its sub-clients read
 * back through their owner reference, so ValidateSession must set it before it asks for the
 * session's user. The caches are reached through global accessors rather than held by a client.
 * The base Do operations raise or return an empty result, which leaves a transport to override
 * them.
 */
#include "identity/identity_client.h"

#include "host/catalog.h"
#include "identity/identity_cache.h"
#include "identity/identity_settings.h"
#include "rpc/serializer.h"
#include "rpc/typed_list.h"
#include "runtime/context_stack.h"
#include "runtime/exceptions.h"
#include "runtime/log_text.h"
#include "runtime/strings.h"

namespace qoro {

// The null initialiser is a constant, so it is in place before any load-time code runs and cannot
// overwrite a factory registered from another source file's initialiser.
TISClientClass ISClientClass = nullptr;
std::function<std::unique_ptr<TISClient>(THttpServer* server)> CreateISClientProc;
std::function<void(std::unique_ptr<TISClient>)> DestroyISClientProc;

// Does not return, and callers rely on that: they carry on after the blank check without a return
// of their own.
void RaiseBlankSession() {
  RaiseClientError("Access denied! Session ID cannot be blank.", -1, llDebug);
}

// The match is exact: "" and NilString are blank, while an id of one space is not.
bool IsBlankSessionId(const std::string& session_id) {
  return session_id.empty() || session_id == NilString;
}

// Read from the owner on each call and returned as a copy, so a sub-client created earlier sees an
// id that ValidateSession sets later.
std::string TAbstractISInterfaceClient::SessionId() const {
  return FOwner.SessionId;
}

// Sessions

void TISUserSessionsClient::DoLogin(const std::string&, const std::string&, TISUserAccount&, bool) {
  // Raising rather than returning matters to Login, which would otherwise go on to cache an
  // account nobody filled in.
  RaiseError("Sign in failed!", 0, llError);
}

void TISUserSessionsClient::DoLogout() {}

void TISUserSessionsClient::DoGetSessionInfo(TISUserAccount&, bool) {
  // The id is masked because it is a credential and this text travels with the exception.
  RaiseError("Failed to get session: " + MaskSessionID(SessionId()), 0, llError);
}

std::string TISUserSessionsClient::DoGetUserIDBySession(bool) {
  return "";
}

void TISUserSessionsClient::DoAddISEvent(const std::string&) {}

// The cache key is the SessionID that DoLogin put into the account, not the owner's SessionId,
// which this method leaves unchanged. When DoLogin raises, nothing is cached.
void TISUserSessionsClient::Login(const std::string& user_name, const std::string& password,
                                  TISUserAccount& account, bool password_encoded) {
  DoLogin(user_name, password, account, password_encoded);
  if (cSessionCacheEnabled)
    SessionsCache().AddObject(account.SessionID, account.UserID, &account);
}

// The cached entry goes only after DoLogout has returned; if that raises, the entry stays.
void TISUserSessionsClient::Logout() {
  DoLogout();
  if (cSessionCacheEnabled)
    SessionsCache().KillObject(SessionId());
}

void TISUserSessionsClient::GetSessionInfo(TISUserAccount& account, bool dont_use_cache) {
  TContextGuard entry("TISUserSessionsClient.GetSessionInfo");
  // One copy serves the blank check, the lookup, the comparison and the store, so all four work on
  // the same id.
  const std::string session_id = SessionId();
  if (IsBlankSessionId(session_id))
    RaiseBlankSession();
  // dont_use_cache skips only this lookup. The fresh answer is still stored below, where it serves
  // later callers that accept cached data.
  if (cSessionCacheEnabled && !dont_use_cache && SessionsCache().GetObject(session_id, &account))
    return;
  DoGetSessionInfo(account, dont_use_cache);
  // Case is ignored, so asking for "ab12" and receiving "AB12" passes. The check comes before the
  // store, so an answer for another session is never cached under this id.
  if (!SameText(session_id, account.SessionID)) {
    // Session ids are credentials: the one the service answered may be a
    // live session that the caller only nearly named.
    RaiseError(
        "Bad Session ID! " + Format("Expected %s, Got %s",
                                    {MaskSessionID(session_id), MaskSessionID(account.SessionID)}),
        0, llError);
  }
  // Keyed by the id that was asked for, not the one received: in the "ab12" and "AB12" case the
  // entry is filed under "ab12", the spelling this client's next lookup and its Logout use.
  if (cSessionCacheEnabled)
    SessionsCache().AddObject(session_id, account.UserID, &account);
}

std::string TISUserSessionsClient::GetUserIDBySession(bool dont_use_cache) {
  const std::string session_id = SessionId();
  if (IsBlankSessionId(session_id))
    RaiseBlankSession();
  if (cSessionCacheEnabled && !dont_use_cache) {
    // The cache hands out whole records, so a scratch account is needed just to read its UserID.
    TOwned<TISUserAccount> cached = NewUserAccount();
    // A miss ends here with an empty string and does not fall through to DoGetUserIDBySession. A
    // caller that needs the service's answer passes dont_use_cache.
    return SessionsCache().GetObject(session_id, cached.get()) ? cached->UserID : std::string();
  }
  return DoGetUserIDBySession(dont_use_cache);
}

// Accounts

void TISUserAccountsClient::DoGetUserAccount(TISUserAccount&, bool) {
  RaiseError("Failed to get user account", 0, llError);
}

void TISUserAccountsClient::DoGetOrgAccount(TISOrgAccount&, bool) {
  RaiseError("Failed to get org account", 0, llError);
}

void TISUserAccountsClient::DoQueryFullUserDetails(const std::string&, TISUserAccount&) {
  RaiseError("Failed to get full user details", 0, llError);
}

// A null result means no answer; QueryUsers passes it on to its caller and caches nothing.
TOwned<TISUserAccounts> TISUserAccountsClient::DoQueryUsers(const StringList&) {
  return nullptr;
}

TOwned<TISOrgAccounts> TISUserAccountsClient::DoQueryOrganisations(const StringList&) {
  return nullptr;
}

std::string TISUserAccountsClient::GetApplicationInstanceId() {
  return Catalog().NodeID();
}

void TISUserAccountsClient::ResetPassword(const std::string&, std::string&) {}
void TISUserAccountsClient::ChangePassword(const std::string&) {}

// No cache is read or filled at this level; the flag is simply handed to the Do operation.
void TISUserAccountsClient::GetUserAccount(TISUserAccount& account, bool dont_use_cache) {
  DoGetUserAccount(account, dont_use_cache);
}

void TISUserAccountsClient::GetOrgAccount(TISOrgAccount& organisation, bool dont_use_cache) {
  DoGetOrgAccount(organisation, dont_use_cache);
}

// Both caches have to be cleared, because a session entry carries its own copy of the account and
// GetSessionInfo would keep answering with the old one. Sessions are filed by session id with the
// user id as attached data, hence Invalidate here and KillObject for the user cache, whose key is
// the user id.
void TISUserAccountsClient::ForgetUser(const std::string& user_id) {
  CallWrapped([&] {
    if (cSessionCacheEnabled)
      SessionsCache().Invalidate(user_id);
    if (cUserCacheEnabled)
      UserCache().KillObject(user_id);
  });
}

// Only the cache side is handled here, so the password, message and picture go unused. An override
// replaces this body, so it has to call it or ForgetUser for the cached copies to go.
void TISUserAccountsClient::ActivateUserAccount(const std::string& user_id, const std::string&,
                                                const std::string&, const std::string&) {
  ForgetUser(user_id);
}

void TISUserAccountsClient::DeactivateUserAccount(const std::string& user_id) {
  ForgetUser(user_id);
}

void TISUserAccountsClient::DeleteUserAccount(const std::string& user_id) {
  ForgetUser(user_id);
}

void TISUserAccountsClient::LogoutUserAccount(const std::string& user_id) {
  ForgetUser(user_id);
}

void TISUserAccountsClient::UpdateUserAccount(TISUserAccount& account) {
  // The caller's record is not cached: it holds fields an update never
  // sends (PrimaryAdministrator, Groups, ...), and the service may refuse
  // it. The next read fetches what the service holds.
  ForgetUser(account.UserID);
}

void TISUserAccountsClient::CreateUserAccount(TISUserAccount&, std::string&) {}

bool TISUserAccountsClient::AddUserAccount(TISUserAccount&, std::string&) {
  return false;
}

void TISUserAccountsClient::QueryFullUserDetails(const std::string& user_id,
                                                 TISUserAccount& account, bool check_cache) {
  CallWrapped([&] {
    if (check_cache && UserCache().GetObject(user_id, &account))
      return;
    // The order matters: UpdateUser files the record under the UserID found in it, so the account
    // must be filled first. A cache hit has already left the lambda and is not stored again.
    DoQueryFullUserDetails(user_id, account);
    FOwner.UpdateUser(account);
  });
}

namespace {

// One record per id, in order, each read from `cache`; nothing as soon as
// one id is not cached, or when the switch is off or the list empty.
template <class Collection, class NewRecord>
TOwned<Collection> FromCache(bool enabled, TISObjectCache& cache, const StringList& ids,
                             NewRecord new_record) {
  // An empty list yields null, not an empty collection, so callers treat it as a miss and pass the
  // empty list to their Do operation.
  if (!enabled || ids.Count() == 0)
    return nullptr;
  TOwned<Collection> collection = New<Collection>();
  for (int i = 0; i < ids.Count(); ++i) {
    // Each id needs a new record because the collection takes ownership of it below.
    auto record = new_record();
    // All or nothing: for ids a, b, c with only b missing, the copy of a is discarded, c is never
    // looked up, and the caller asks for all three again.
    if (!cache.GetObject(ids.GetItems(i), record.get()))
      return nullptr;
    collection->Add(std::move(record));
  }
  return collection;
}

}  // namespace

TOwned<TISUserAccounts> TISUserAccountsClient::QueryUsers(const StringList& user_ids,
                                                          bool dont_use_cache) {
  return CallWrapped([&] {
    TOwned<TISUserAccounts> users;
    if (!dont_use_cache)
      users = FromCache<TISUserAccounts>(cUserCacheEnabled, UserCache(), user_ids, NewUserAccount);
    // Null covers a bypassed cache, a disabled one, an empty list and a missing id alike. The
    // whole list is then requested, so the result never mixes cached and fresh records.
    if (!users) {
      users = DoQueryUsers(user_ids);
      // The Do operation may answer null, which must not be dereferenced; it is returned as it is.
      if (users)
        FOwner.UpdateUsers(*users);
    }
    return users;
  });
}

TOwned<TISUserAccounts> TISUserAccountsClient::QueryUsers(const std::string&, const std::string&,
                                                          std::int32_t, bool) {
  return nullptr;
}

TOwned<TISOrgAccounts> TISUserAccountsClient::QueryOrganisations(const StringList& account_ids) {
  return CallWrapped([&] {
    TOwned<TISOrgAccounts> organisations =
        FromCache<TISOrgAccounts>(cOrgCacheEnabled, OrgCache(), account_ids, NewOrgAccount);
    // Unlike QueryUsers, this call has no flag to bypass the cache. Dropping an entry, as
    // UpdateOrgAccount does, is what sends the next query for it to DoQueryOrganisations.
    if (!organisations) {
      organisations = DoQueryOrganisations(account_ids);
      if (organisations)
        FOwner.UpdateOrganisations(*organisations);
    }
    return organisations;
  });
}

TOwned<TISAssets> TISUserAccountsClient::QueryGroups(const StringList&) {
  return nullptr;
}
TOwned<TISAssets> TISUserAccountsClient::QueryGroups(const std::string&) {
  return nullptr;
}

// The account is ignored and nothing is recorded: 50 points in gives 50 back, and the three
// variants below behave the same way.
std::int32_t TISUserAccountsClient::GainReputationPoints(const std::string&, std::int32_t points) {
  return points;
}

std::int32_t TISUserAccountsClient::SpendReputationPoints(const std::string&, std::int32_t points) {
  return points;
}

std::int32_t TISUserAccountsClient::GainReputationPointsForUser(const std::string&,
                                                                std::int32_t points) {
  return points;
}

std::int32_t TISUserAccountsClient::SpendReputationPointsForUser(const std::string&,
                                                                 std::int32_t points) {
  return points;
}

// On this false answer group_id is left as the caller passed it.
bool TISUserAccountsClient::CreateGroup(const std::string&, std::string&) {
  return false;
}
bool TISUserAccountsClient::CreateGroupInAccount(const std::string&, const std::string&,
                                                 std::string&) {
  return false;
}
bool TISUserAccountsClient::DeleteGroup(const std::string&) {
  return false;
}
bool TISUserAccountsClient::UpdateGroup(const std::string&, const std::string&) {
  return false;
}
bool TISUserAccountsClient::AddUsersToGroup(const std::string&, const std::string&) {
  return false;
}
bool TISUserAccountsClient::RemoveUsersFromGroup(const std::string&, const std::string&) {
  return false;
}
bool TISUserAccountsClient::AddUserToGroups(const std::string&, const std::string&) {
  return false;
}
bool TISUserAccountsClient::RemoveUserFromGroups(const std::string&, const std::string&) {
  return false;
}

// Only AccountID is read from the record, so it must be set even if the other fields are not.
void TISUserAccountsClient::UpdateOrgAccount(TISOrgAccount& organisation) {
  ForgetOrganisation(organisation.AccountID);
}

void TISUserAccountsClient::ForgetOrganisation(const std::string& account_id) {
  // Not the caller's record, as for users: it holds groups and users that
  // an update never sends.
  CallWrapped([&] {
    if (cOrgCacheEnabled)
      OrgCache().KillObject(account_id);
  });
}

// Spaces

bool TISUserSpacesClient::DoGetUserSpaces(TISSpaces&) {
  return false;
}
bool TISUserSpacesClient::DoGetSpace(const std::string&, TISSpace&) {
  return false;
}
bool TISUserSpacesClient::DoGetSpaceByDomain(const std::string&, TISSpace&) {
  return false;
}

namespace {

// The space cache in front of a Do operation.
template <class Target, class Fetch>
bool CachedSpaceLookup(const std::string& key, Target& target, Fetch fetch) {
  // The fetch callback must fill the same object that `target` refers to, since that object is
  // what gets stored after a positive answer.
  return CallWrapped([&] {
    if (cSpaceCacheEnabled && SpaceCache().GetObject(key, &target))
      return true;
    const bool found = fetch();
    // Negative answers are not cached, so a space that was not found is asked for again on the
    // next call and can appear as soon as it exists.
    if (found && cSpaceCacheEnabled)
      SpaceCache().AddObject(key, "", &target);
    return found;
  });
}

}  // namespace

bool TISUserSpacesClient::GetUserSpaces(TISSpaces& spaces) {
  // The prefixes keep three kinds of key apart in one cache: space id "7" becomes "Space7" and
  // domain "7" becomes "Domain7". This entry holds a TISSpaces and the other two a TISSpace, so a
  // shared key would mix record types.
  return CachedSpaceLookup("Session" + SessionId(), spaces,
                           [&] { return DoGetUserSpaces(spaces); });
}

bool TISUserSpacesClient::GetSpace(const std::string& space_id, TISSpace& space) {
  return CachedSpaceLookup("Space" + space_id, space, [&] { return DoGetSpace(space_id, space); });
}

bool TISUserSpacesClient::GetSpaceByDomain(const std::string& domain, TISSpace& space) {
  return CachedSpaceLookup("Domain" + domain, space,
                           [&] { return DoGetSpaceByDomain(domain, space); });
}

// Applications

TOwned<AppInstances> TISApplicationsClient::QueryApplicationInstances(std::int32_t) {
  return nullptr;
}
void TISApplicationsClient::RegisterApplicationInstance(const std::string&, const std::string&,
                                                        const std::string&, const std::string&,
                                                        const std::string&) {}
void TISApplicationsClient::UnregisterApplicationInstance(const std::string&) {}
std::string TISApplicationsClient::QueryOwnerAccountId(const std::string&) {
  return "";
}

// TISClient

namespace {
// Each instantiation has the signature TSubClientClass expects, so its address can be returned as
// a sub-client class.
template <class Base>
std::unique_ptr<Base> CreateSubClient(TISClient& owner) {
  return std::make_unique<Base>(owner);
}
}  // namespace

// The sub-clients are destroyed with the client, so references obtained from UserAccounts() and
// its siblings must not outlive it.
TISClient::~TISClient() = default;

void TISClient::InvalidateCache() {
  if (cSessionCacheEnabled)
    SessionsCache().Clear();
  if (cUserCacheEnabled)
    UserCache().Clear();
  if (cOrgCacheEnabled)
    OrgCache().Clear();
  if (cSpaceCacheEnabled)
    SpaceCache().Clear();
}

// A transport overrides this to return its own factory. That factory still returns a pointer to
// the base type, and the virtual destructor lets the derived object be deleted through it.
TSubClientClass<TISUserAccountsClient> TISClient::UserAccountsClass() {
  return &CreateSubClient<TISUserAccountsClient>;
}
TSubClientClass<TISUserSessionsClient> TISClient::UserSessionsClass() {
  return &CreateSubClient<TISUserSessionsClient>;
}
TSubClientClass<TISUserSpacesClient> TISClient::UserSpacesClass() {
  return &CreateSubClient<TISUserSpacesClient>;
}
TSubClientClass<TISApplicationsClient> TISClient::ApplicationsClass() {
  return &CreateSubClient<TISApplicationsClient>;
}

void TISClient::CheckConnection() {}
std::string TISClient::OwnerAccountId() {
  return "";
}

// The virtual entry point around the non-virtual ValidateSession: a transport can add steps here
// while the session check itself stays fixed.
void TISClient::ValidateRequest(const std::string& session_id, bool dont_use_cache,
                                TISUserAccount& account) {
  ValidateSession(session_id, dont_use_cache, account);
}

void TISClient::ValidateSession(const std::string& session_id, bool dont_use_cache,
                                TISUserAccount& account) {
  // Checked before the assignment, so a refused blank id leaves the previous SessionId in place.
  if (IsBlankSessionId(session_id))
    RaiseBlankSession();
  // Must come before the call below: GetSessionInfo takes no id and reads this field through its
  // owner.
  SessionId = session_id;
  UserSessions().GetSessionInfo(account, dont_use_cache);
}

// Filed under the record's own UserID, the same key that ForgetUser later removes.
void TISClient::UpdateUser(TISUserAccount& account) {
  if (cUserCacheEnabled)
    UserCache().AddObject(account.UserID, "", &account);
}

void TISClient::UpdateOrganisation(TISOrgAccount& organisation) {
  if (cOrgCacheEnabled)
    OrgCache().AddObject(organisation.AccountID, "", &organisation);
}

void TISClient::UpdateUsers(TISUserAccounts& accounts) {
  if (cUserCacheEnabled)
    UserCache().AddObjects(accounts.Users.get());
}

void TISClient::UpdateOrganisations(TISOrgAccounts& organisations) {
  if (cOrgCacheEnabled)
    OrgCache().AddObjects(organisations.Records.get());
}

// Creation waits for the first call because the class function is virtual: called from the
// TISClient constructor, it would not reach a transport's override. The unlocked check relies on
// the client staying on one thread.
TISUserAccountsClient& TISClient::UserAccounts() {
  if (!FUserAccounts)
    FUserAccounts = UserAccountsClass()(*this);
  return *FUserAccounts;
}

TISUserSessionsClient& TISClient::UserSessions() {
  if (!FUserSessions)
    FUserSessions = UserSessionsClass()(*this);
  return *FUserSessions;
}

TISUserSpacesClient& TISClient::UserSpaces() {
  if (!FUserSpaces)
    FUserSpaces = UserSpacesClass()(*this);
  return *FUserSpaces;
}

TISApplicationsClient& TISClient::Applications() {
  if (!FApplications)
    FApplications = ApplicationsClass()(*this);
  return *FApplications;
}

// A set hook decides alone: if it returns null, ISClientClass is not tried. Callers must allow for
// a null client in either case.
std::unique_ptr<TISClient> CreateISClient(THttpServer* server) {
  if (CreateISClientProc)
    return CreateISClientProc(server);
  return ISClientClass ? ISClientClass() : nullptr;
}

// The client is taken by value, so ownership ends here even without a hook: the parameter's
// destructor then frees it.
void DestroyISClient(std::unique_ptr<TISClient> client) {
  if (DestroyISClientProc)
    DestroyISClientProc(std::move(client));
}

}  // namespace qoro
