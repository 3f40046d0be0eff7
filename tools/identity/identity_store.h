// The directory of the stand-in identity service: users, groups, accounts
// (organisations), spaces and their tools, read once from a users file.
//
// The users file is an INI file (section and key names without case, values
// trimmed, ";" or "#" starts a comment line). Each section is one object,
// its kind given by the prefix of the section name:
//
//   [User:<user name>]
//   UserId=<id>                 ; default: a new GUID at every start
//   UserName=<name>             ; default: the section's <user name>
//   AccountId=  Email=  FirstName=  LastName=  FullName=  Organisation=
//   Domain=  PrimaryAdministrator=<true|false|1|0>
//   Password=<clear password>   ; hashed at load, never kept
//   PasswordHash=pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>
//                               ; PBKDF2-HMAC-SHA256 of the password's MD5
//                               ; digest (qoro-identity --hash-password);
//                               ; give exactly one of Password, PasswordHash
//   Groups=<group>,<group>      ; names of [Group:...] sections
//   Spaces=<space>,<space>      ; names of [Space:...] sections; default:
//                               ; the spaces of the user's account and the
//                               ; public spaces
//   Parameter.<Name>=<value>    ; the user's parameters, in file order
//
//   [Group:<name>]   GroupId=  GroupName= (default <name>)  Parameter.<Name>=
//   [Account:<name>] AccountId= (required)  AccountName= (default <name>)
//                    Site=  Groups=  Parameter.<Name>=
//   [Space:<name>]   SpaceID=  Name= (default <name>)  IsPublic=  Domain=
//                    AccountID=  GroupID=  ParentSpaceID=  DefaultLanguage=
//                    Parameters=  Tools=<tool>,<tool>
//   [Tool:<name>]    ToolID=  Name= (default <name>)  URL=  Category=
//                    Order=  Visibility=  Language=  SpaceID= (default: the
//                    space that lists it)  IsFooterItem=  Parameters=
//
// A section without any key is not seen at all (give a user at least its
// password). A group travels as one parameter set: "GroupId", "GroupName", then its
// own parameters. A group or user without an id gets a new GUID at every
// start.
//
// Run-time changes: the service adds, changes, deactivates and deletes
// users, groups and accounts, keeps reputation points and application
// instances. They live in memory for the life of the process, as the
// users file's users do; the file is never written.
//
// Passwords: every user's password is kept only as a TPasswordVerifier
// (password_hash.h) of its MD5 digest; no clear password and no digest stays
// in memory after load. A user added without a password (AddUser) cannot
// sign in until ActivateUser gives one.
//
// Bounds: texts taken from requests are at most cMaxStoredText bytes, a
// record holds at most cMaxStoredParameters parameters, and the store holds
// at most cMaxStoredObjects users, groups and application instances each;
// past a bound the change is refused (EIdentityRefusal 400 or 413).
//
// Errors: changes refused for the caller's data raise EIdentityRefusal with
// the error code the service answers (400 malformed, 404 unknown, 409
// conflict, 413 full) and a message that names no secret.
//
// Thread-safety: all operations may be called from any thread. Spaces are
// immutable after load; everything else is guarded by one shared lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "password_hash.h"
#include "runtime/date_time.h"
#include "runtime/mutex.h"

namespace qoro {

class TIniFile;

inline constexpr std::size_t cMaxStoredText = 1024;
inline constexpr std::size_t cMaxStoredParameters = 100;
inline constexpr std::size_t cMaxStoredObjects = 10000;

// A refusal answered as a SOAP fault with ErrorCode `ErrorCode`; a client
// fault unless `client` is false.
class EIdentityRefusal : public std::runtime_error {
 public:
  EIdentityRefusal(int error_code, const std::string& message, bool client = true)
      : std::runtime_error(message), ErrorCode(error_code), ClientFault(client) {}
  int ErrorCode;
  bool ClientFault;
};

struct TStoredParameter {
  std::string Name;
  std::string Value;
};
using TStoredParameters = std::vector<TStoredParameter>;

struct TStoredGroup {
  std::string Key;  // the section name after "Group:" (empty when made at run time)
  std::string GroupId;
  std::string GroupName;
  TStoredParameters Parameters;
};

struct TStoredTool {
  std::string ToolID;
  std::string Name;
  std::string URL;
  std::string Category;
  std::int32_t Order = 0;
  std::int32_t Visibility = 0;
  std::string Language;
  std::string SpaceID;
  bool IsFooterItem = false;
  std::string Parameters;
};

struct TStoredSpace {
  std::string Key;
  std::string SpaceID;
  std::string Name;
  bool IsPublic = false;
  std::string Domain;
  std::string AccountID;
  std::string GroupID;
  std::string ParentSpaceID;
  std::string DefaultLanguage;
  std::string Parameters;
  std::vector<TStoredTool> Tools;
};

struct TStoredAccount {
  std::string AccountId;
  std::string AccountName;
  std::string Site;
  TStoredParameters Parameters;
  // The account's groups, in order.
  std::vector<std::string> GroupIds;
};

struct TStoredUser {
  std::string UserId;
  std::string AccountId;
  std::string UserName;
  std::string Domain;
  std::string FirstName;
  std::string LastName;
  std::string FullName;
  std::string Email;
  std::string Organisation;
  bool PrimaryAdministrator = false;
  // A deactivated user cannot sign in.
  bool Active = true;
  TDateTime LastLoginDate = 0;
  TDateTime LastModifiedDate = 0;
  TStoredParameters Parameters;
  // The user's groups, in order.
  std::vector<std::string> GroupIds;
  // Space keys named by the file; empty with SpacesGiven false means the
  // default (account and public spaces).
  std::vector<std::string> SpaceKeys;
  bool SpacesGiven = false;
  // The only form in which the password is kept; empty: no sign-in.
  TPasswordVerifier Password;
};

struct TStoredAppInstance {
  std::string InstanceID;
  std::string InstanceName;
  std::string URL;
  std::string Description;
  std::string Parameters;
  // The account of the session that registered it.
  std::string OwnerAccountId;
};

class TIdentityStore {
 public:
  // Reads the users file. Raises std::runtime_error naming the file and the
  // section at fault when the file cannot be read or an entry is wrong (a
  // missing reference, a duplicate user name, no password or two kinds of
  // password, a malformed password hash). Clear passwords are hashed with
  // `iterations` PBKDF2 rounds.
  static std::unique_ptr<TIdentityStore> LoadFromFile(const std::string& file_name,
                                                      std::uint32_t iterations);
  // The same from an INI object; `origin` names it in error messages.
  static std::unique_ptr<TIdentityStore> FromIni(const TIniFile& ini, const std::string& origin,
                                                 std::uint32_t iterations);

  TIdentityStore(const TIdentityStore&) = delete;
  TIdentityStore& operator=(const TIdentityStore&) = delete;

  std::uint32_t Iterations() const { return FIterations; }

  // --- users ---

  // A copy of the user whose UserName (without case) or, failing that,
  // Email (without case) is `name`; nothing when there is none.
  std::optional<TStoredUser> FindUserByName(const std::string& name) const;
  // A copy of the user with exactly that UserId.
  std::optional<TStoredUser> FindUserById(const std::string& user_id) const;
  // Copies of every user, in file order (users created at run time last).
  std::vector<TStoredUser> Users() const;

  // The active user named `name` (FindUserByName) when `digest` is the MD5
  // digest of its password. Unknown names cost a hash as well, so that the
  // answer time does not tell whether a user exists.
  std::optional<TStoredUser> CheckPassword(const std::string& name,
                                           const std::string& digest) const;
  // Replaces the user's password (clear text) and sets LastModifiedDate to
  // `now`. False when no user has that id.
  bool SetPassword(const std::string& user_id, const std::string& password, TDateTime now);
  // Records a sign-in. False when no user has that id.
  bool SetLastLogin(const std::string& user_id, TDateTime when);
  // Adds a user with a new GUID as UserId (the given UserId is ignored) and
  // returns the id. An empty password leaves the user unable to sign in.
  // Groups, spaces and PrimaryAdministrator are not taken from `user`.
  // Raises EIdentityRefusal: 400 for an empty user name or a text past the
  // bounds, 409 when the name or e-mail address is taken, 413 when full.
  std::string AddUser(TStoredUser user, const std::string& password, TDateTime now);
  // Replaces the user's names, Email, Domain and Parameters with those of
  // `changes` (found by its UserId; an empty UserName keeps the old one).
  // Raises EIdentityRefusal 404 (no such user), 409 (name taken), 400.
  void UpdateUser(const TStoredUser& changes, TDateTime now);
  // Activates (with a new clear password unless it is empty) or deactivates
  // the user. False when no user has that id.
  bool SetActive(const std::string& user_id, bool active, const std::string& password,
                 TDateTime now);
  // Removes the user. False when no user has that id.
  bool DeleteUser(const std::string& user_id);

  // --- groups ---

  // Copies of the groups with these ids, in that order (unknown ids skipped).
  std::vector<TStoredGroup> Groups(const std::vector<std::string>& group_ids) const;
  // The ids of the account's groups (none for an unknown account).
  std::vector<std::string> GroupIdsOfAccount(const std::string& account_id) const;
  // A new group in the account; returns its id. Raises EIdentityRefusal 400
  // (empty or too long name), 409 (the account has a group of that name),
  // 413 (full).
  std::string CreateGroup(const std::string& account_id, const std::string& name);
  // Removes the group from the store, its account and its members. False
  // when unknown.
  bool DeleteGroup(const std::string& group_id);
  // Renames the group. Raises EIdentityRefusal 404, 400, 409.
  void RenameGroup(const std::string& group_id, const std::string& name);
  // Makes the user a member of the group or not. Raises EIdentityRefusal
  // 404 for an unknown user or group.
  void SetMembership(const std::string& user_id, const std::string& group_id, bool member);

  // --- accounts ---

  // The account with that id: the declared one, or a bare one holding just
  // the id when users name an account that no section declares; nothing for
  // an empty id.
  std::optional<TStoredAccount> FindAccount(const std::string& account_id) const;
  // Replaces the account's name, site and parameters (declaring a bare
  // account). Raises EIdentityRefusal 400.
  void UpdateAccount(const TStoredAccount& changes);

  // --- reputation points ---

  // Adds `delta` to the points kept under `key` (starting at 0) and returns
  // the new count. Raises EIdentityRefusal 409 when the count would drop
  // below 0 or pass the 32-bit range.
  std::int32_t AddPoints(const std::string& key, std::int64_t delta);

  // --- application instances ---

  // Registers (or, for the same owner, replaces) an instance. Raises
  // EIdentityRefusal 400 (empty id, texts past the bounds), 409 (the id
  // belongs to another account), 413.
  void RegisterAppInstance(const TStoredAppInstance& instance);
  // Removes the owner's instance; false when the owner has none of that id.
  bool UnregisterAppInstance(const std::string& instance_id, const std::string& owner_account_id);
  std::optional<TStoredAppInstance> FindAppInstance(const std::string& instance_id) const;
  // The owner's instances, in registration order.
  std::vector<TStoredAppInstance> AppInstancesOf(const std::string& owner_account_id) const;

  // --- spaces (immutable) ---

  // The spaces the user may enter (see the file format).
  std::vector<TStoredSpace> SpacesOfUser(const TStoredUser& user) const;
  // The first space whose Domain equals `domain` without case.
  std::optional<TStoredSpace> FindSpaceByDomain(const std::string& domain) const;
  // The space with exactly that SpaceID.
  std::optional<TStoredSpace> FindSpace(const std::string& space_id) const;

 private:
  explicit TIdentityStore(std::uint32_t iterations);
  // Indexes into the vectors, or -1. Caller holds FLock.
  int IndexOfName(const std::string& name) const REQUIRES_SHARED(FLock);
  int IndexOfId(const std::string& user_id) const REQUIRES_SHARED(FLock);
  int IndexOfGroup(const std::string& group_id) const REQUIRES_SHARED(FLock);
  int IndexOfAccount(const std::string& account_id) const REQUIRES_SHARED(FLock);
  // Raises 409 when another user than `except_id` has the name (or e-mail).
  void CheckNameFree(const std::string& name, const std::string& except_id) const
      REQUIRES_SHARED(FLock);

  const std::uint32_t FIterations;
  std::vector<TStoredSpace> FSpaces;
  // Hashed for unknown user names so that they cost as much as known ones.
  TPasswordVerifier FDummyVerifier;

  mutable TSharedMutex FLock;  // guards everything below
  std::vector<TStoredUser> FUsers GUARDED_BY(FLock);
  std::vector<TStoredGroup> FGroups GUARDED_BY(FLock);
  std::vector<TStoredAccount> FAccounts GUARDED_BY(FLock);
  std::map<std::string, std::int32_t> FPoints GUARDED_BY(FLock);
  std::vector<TStoredAppInstance> FAppInstances GUARDED_BY(FLock);
};

// Raises EIdentityRefusal 400 when `value` is longer than cMaxStoredText;
// `what` names the field.
void CheckStoredText(const char* what, const std::string& value);
// The same for a parameter list (count and texts).
void CheckStoredParameters(const TStoredParameters& parameters);

}  // namespace qoro
