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
// own parameters.
//
// Passwords: every user's password is kept only as a TPasswordVerifier
// (password_hash.h) of its MD5 digest; no clear password and no digest stays
// in memory after load.
//
// Thread-safety: all operations may be called from any thread. Groups,
// accounts and spaces are immutable after load; the users are guarded by a
// shared lock because new users and new passwords arrive at run time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "password_hash.h"
#include "runtime/date_time.h"

namespace qoro {

class TIniFile;

struct TStoredParameter {
  std::string Name;
  std::string Value;
};
using TStoredParameters = std::vector<TStoredParameter>;

struct TStoredGroup {
  std::string Key;  // the section name after "Group:"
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
  std::vector<TStoredGroup> Groups;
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
  TDateTime LastLoginDate = 0;
  TDateTime LastModifiedDate = 0;
  TStoredParameters Parameters;
  std::vector<TStoredGroup> Groups;
  // Space keys named by the file; empty with SpacesGiven false means the
  // default (account and public spaces).
  std::vector<std::string> SpaceKeys;
  bool SpacesGiven = false;
  // The only form in which the password is kept.
  TPasswordVerifier Password;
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

  // A copy of the user whose UserName (without case) or, failing that,
  // Email (without case) is `name`; nothing when there is none.
  std::optional<TStoredUser> FindUserByName(const std::string& name) const;
  // A copy of the user with exactly that UserId.
  std::optional<TStoredUser> FindUserById(const std::string& user_id) const;
  // Copies of every user, in file order (users created at run time last).
  std::vector<TStoredUser> Users() const;

  // The user named `name` (FindUserByName) when `digest` is the MD5 digest
  // of its password. Unknown names cost a hash as well, so that the answer
  // time does not tell whether a user exists.
  std::optional<TStoredUser> CheckPassword(const std::string& name,
                                           const std::string& digest) const;
  // Replaces the user's password (clear text) and sets LastModifiedDate to
  // `now`. False when no user has that id.
  bool SetPassword(const std::string& user_id, const std::string& password, TDateTime now);
  // Records a sign-in. False when no user has that id.
  bool SetLastLogin(const std::string& user_id, TDateTime when);
  // Adds a user with a new GUID as UserId (the given UserId is ignored) and
  // returns the id. Raises std::invalid_argument when the user name is
  // empty or already taken, or the password is empty.
  std::string AddUser(TStoredUser user, const std::string& password, TDateTime now);

  // The account with that id: the declared one, or a bare one holding just
  // the id when users name an account that no section declares; nothing for
  // an empty id.
  std::optional<TStoredAccount> FindAccount(const std::string& account_id) const;
  // The spaces the user may enter (see the file format).
  std::vector<TStoredSpace> SpacesOfUser(const TStoredUser& user) const;
  // The first space whose Domain equals `domain` without case.
  std::optional<TStoredSpace> FindSpaceByDomain(const std::string& domain) const;

 private:
  explicit TIdentityStore(std::uint32_t iterations);
  // Index of the user in FUsers, or -1. Caller holds FUsersLock.
  int IndexOfName(const std::string& name) const;
  int IndexOfId(const std::string& user_id) const;

  const std::uint32_t FIterations;
  std::vector<TStoredGroup> FGroups;
  std::vector<TStoredAccount> FAccounts;
  std::vector<TStoredSpace> FSpaces;
  // Hashed for unknown user names so that they cost as much as known ones.
  TPasswordVerifier FDummyVerifier;

  mutable std::shared_mutex FUsersLock;  // guards FUsers
  std::vector<TStoredUser> FUsers;
};

}  // namespace qoro
