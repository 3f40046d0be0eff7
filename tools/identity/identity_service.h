// The SOAP operations of the stand-in identity service, free of sockets: one
// request text in, one answer out.
//
// Wire format (document-wrapped SOAP 1.1, the identity proxy's side of it):
//   - the request body holds one wrapper element named after the operation
//     (any prefix; looked up without case), its children the operation's
//     body elements; when the body holds no element the SOAP action names
//     the operation;
//   - the header holds "APIVersion" and, for operations that act for a
//     session, "SessionID";
//   - the answer wraps the reply elements in "<Op>Response", in the service
//     namespace (cIdentityServiceNamespace), HTTP status 200;
//   - a refusal or error answers a SOAP fault, HTTP status 500: FaultCode
//     ("soap:Client" when the caller is at fault, else "soap:Server"),
//     FaultString (at most 255 characters), an empty FaultActor, and a
//     FaultDetail holding "ErrorCode" and "ErrorMessage", followed by the
//     empty response wrapper.
//
// It answers every operation the identity client's transport sends. Who may
// call what:
//   - no session: Login, TestConnection, ResetPassword, GetSpace,
//     GetSpaceByDomain (a page needs its space before anyone signs in),
//     QueryApplicationInstanceOwnerAccountID; CreateNewUser only when the
//     service runs with sign-up open (AllowSignUp), else only with an
//     administrator's session in the header;
//   - any live session: Logout, GetSessionInfo, GetUserIDBySession,
//     GetUserInfo, GetAccountInfo, GetUserSpaces, UpdatePassword (its own),
//     AddIDSEvent, the reads QueryUsersDetails, QueryFullUserDetails,
//     QueryAccountDetails, QueryGroupDetails, the reputation operations on
//     its own account and its account's users, and the application
//     instances of its own account;
//   - an administrator (PrimaryAdministrator) of the account: AddUser,
//     UpdateUser, ActivateUser, DeactivateUser, DeleteUser, LogoutUser,
//     UpdateAccount, CreateGroup, CreateGroupInAccount, DeleteGroup,
//     UpdateGroup and the four group membership operations, each only on
//     users and groups of the administrator's own account. A user may also
//     UpdateUser and LogoutUser itself.
//
// Failed sign-ins are throttled per user and per address
// (sign_in_throttle.h): past the limits, Login answers 429 "Too many failed
// sign-ins: try again in <n> seconds" without checking the password.
//
// Refusals (ErrorCode): 401 "Invalid user name or password" (Login); 429
// (Login, throttled); 402
// "Session not found" (no live session where one is needed); 403
// "Permission denied" (a session that may not do this) and "Sign-up is
// closed"; 404 for an unknown user, group, account, space or instance, and
// for one outside the caller's account; 409 for a name or id already taken
// and for points that would run out; 400 for a malformed request or a text
// past the store's bounds; 413 when the store is full; 501 for an
// operation it does not know ("Unknown operation \"<name>\"!"); 500 for an
// internal failure.
//
// Paged queries (QueryUsersDetails, QueryAccountDetails, QueryGroupDetails,
// QueryApplicationInstances): RecordLocator counts the records delivered so
// far (empty for the first page); BatchSize 0 (or less) means all the rest.
// The reply's RecordLocator is the new count and Done tells whether nothing
// is left.
//
// Sign-up: a new user made without an administrator's session gets an
// account of its own (a new AccountId); an administrator's new users join
// the administrator's account. Neither may make an administrator.
//
// ResetPassword answers the same empty "Email" for every name, known or
// not: this stand-in sends no mail and changes nothing, and tells nobody
// who exists.
//
// AddIDSEvent is acknowledged and not kept.
//
// Logging: one line per refusal, sign-in and change, through the given
// sink, built only from the operation's own name, the error code and
// stored identifiers: never any text of the request (names, passwords,
// digests, session identifiers).
//
// Thread-safety: Handle may be called from many threads at once; the store
// and the session table guard themselves.
#pragma once

#include <functional>
#include <string>

#include "identity_store.h"
#include "session_table.h"
#include "sign_in_throttle.h"

namespace qoro {

struct TSoapAnswer {
  int Status = 200;
  std::string ContentType = "text/xml; charset=utf-8";
  std::string Body;
};

struct TIdentityServiceOptions {
  // Anyone may create a user with CreateNewUser (off: administrators only).
  bool AllowSignUp = false;
  // The throttle of failed sign-ins, and its clock (default: steady time).
  TSignInLimits SignInLimits;
  TSignInThrottle::TClock SignInClock;
};

class TIdentityService {
 public:
  using TLogSink = std::function<void(const std::string& line)>;

  // `store` and `sessions` are not owned and must outlive the service.
  // `utc_now` (default NowUTC) gives the dates written on the wire; `log`
  // (default: nothing) receives the log lines.
  TIdentityService(TIdentityStore& store, TSessionTable& sessions,
                   std::function<TDateTime()> utc_now = {}, TLogSink log = {},
                   TIdentityServiceOptions options = {});
  TIdentityService(const TIdentityService&) = delete;
  TIdentityService& operator=(const TIdentityService&) = delete;

  // Answers one request. `soap_action` is the SOAPAction header (quotes
  // allowed, may be empty); `remote_address` is the caller's address as the
  // connection gives it (what failed sign-ins are counted against). Never
  // raises: every failure is a fault answer.
  TSoapAnswer Handle(const std::string& soap_action, const std::string& request_text,
                     const std::string& remote_address = "");

  class TCall;

 private:
  using THandler = void (TIdentityService::*)(TCall& call);
  struct TOperation {
    const char* Name;
    THandler Handler;
  };
  static const TOperation* FindOperation(const std::string& name);

  // Sessions
  void Login(TCall& call);
  void Logout(TCall& call);
  void GetSessionInfo(TCall& call);
  void GetUserIDBySession(TCall& call);
  void AddIDSEvent(TCall& call);
  void TestConnection(TCall& call);
  // Users
  void GetUserInfo(TCall& call);
  void QueryFullUserDetails(TCall& call);
  void QueryUsersDetails(TCall& call);
  void CreateNewUser(TCall& call);
  void AddUser(TCall& call);
  void UpdateUser(TCall& call);
  void ActivateUser(TCall& call);
  void DeactivateUser(TCall& call);
  void DeleteUser(TCall& call);
  void LogoutUser(TCall& call);
  void ResetPassword(TCall& call);
  void UpdatePassword(TCall& call);
  // Accounts and reputation
  void GetAccountInfo(TCall& call);
  void UpdateAccount(TCall& call);
  void QueryAccountDetails(TCall& call);
  void GainReputationPoints(TCall& call);
  void SpendReputationPoints(TCall& call);
  void GainReputationPointsForUser(TCall& call);
  void SpendReputationPointsForUser(TCall& call);
  // Groups
  void CreateGroup(TCall& call);
  void CreateGroupInAccount(TCall& call);
  void DeleteGroup(TCall& call);
  void UpdateGroup(TCall& call);
  void AddUsersToGroup(TCall& call);
  void RemoveUsersFromGroup(TCall& call);
  void AddUserToGroups(TCall& call);
  void RemoveUserFromGroups(TCall& call);
  void QueryGroupDetails(TCall& call);
  // Spaces
  void GetUserSpaces(TCall& call);
  void GetSpace(TCall& call);
  void GetSpaceByDomain(TCall& call);
  // Application instances
  void QueryApplicationInstances(TCall& call);
  void RegisterApplicationInstance(TCall& call);
  void UnregisterApplicationInstance(TCall& call);
  void QueryApplicationInstanceOwnerAccountID(TCall& call);

  // The caller's session and its user; raises the 402 fault otherwise.
  TStoredUser RequireSessionUser(TCall& call, TSession* session = nullptr);
  // The caller, an administrator; raises 402 or 403 otherwise.
  TStoredUser RequireAdministrator(TCall& call);
  // The user `user_id` of the administrator's account; raises 404 otherwise.
  TStoredUser UserOfAccount(const TStoredUser& admin, const std::string& user_id) const;
  // Raises 404 unless the group belongs to the caller's account.
  void RequireGroupOfAccount(const TStoredUser& caller, const std::string& group_id) const;
  // The reputation operations: `key_of` names the points' owner.
  void ChangePoints(TCall& call, const char* id_name, bool for_user, int sign);
  // The group membership operations: one id and a comma list of the other.
  void ChangeMemberships(TCall& call, const char* one_name, const char* list_name,
                         bool one_is_group, bool member);
  void WriteUser(const TStoredUser& user, class TIDS_User& wire) const;
  // What failed sign-ins of `user_name` count against: the user's id when
  // the name (or e-mail address) is a user's, else the name without case.
  std::string SignInKey(const std::string& user_name) const;
  void Log(const std::string& line) const;

  TIdentityStore& FStore;
  TSessionTable& FSessions;
  const std::function<TDateTime()> FUtcNow;
  const TLogSink FLog;
  const TIdentityServiceOptions FOptions;
  TSignInThrottle FSignIns;
};

}  // namespace qoro
