/*
 * Keeps users, groups, accounts, spaces, reputation points and application instances in memory,
 * loaded from an INI file; changes are not written back to it. FromIni reads the sections in the
 * order of their references, and a faulty section stops the load with an error. Later calls find
 * objects by linear search through the IndexOf helpers, which take no lock themselves and need the
 * caller to hold FLock, and they hand out copies. Text checks and password hashing come before the
 * exclusive lock; checks for existence, duplicates and room come under it, together with the
 * change. Refusals are EIdentityRefusal; some methods report an unknown id with false instead.
 */
#include "identity_store.h"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "runtime/guid.h"
#include "runtime/ini_file.h"
#include "runtime/strings.h"

namespace qoro {

namespace {

constexpr char cUserPrefix[] = "User:";
constexpr char cGroupPrefix[] = "Group:";
constexpr char cAccountPrefix[] = "Account:";
constexpr char cSpacePrefix[] = "Space:";
constexpr char cToolPrefix[] = "Tool:";
constexpr char cParameterPrefix[] = "Parameter.";

// Reads one section of the users file; errors name the file and section.
class TSectionReader {
 public:
  // Keeps references to the file and its name, so both must outlive the reader; the section name
  // is held by value and may come from a temporary.
  TSectionReader(const TIniFile& ini, const std::string& origin, std::string section)
      : FIni(ini), FOrigin(origin), FSection(std::move(section)) {}

  // Returns what follows the first colon: "User:anna" gives "anna". Without a colon, find gives
  // npos, npos + 1 wraps to 0, and the whole name comes back.
  std::string Key() const { return FSection.substr(FSection.find(':') + 1); }
  // Tells a key that is present but empty from one that is missing, which Str cannot; ReadUser
  // relies on this for Spaces and for the two password keys.
  bool Has(const char* key) const { return FIni.ValueExists(FSection, key); }
  std::string Str(const char* key, const std::string& def = std::string()) const {
    return FIni.ReadString(FSection, key, def);
  }
  // A missing or empty value counts as 0.
  std::int32_t Int(const char* key) const {
    const std::string text = Str(key);
    if (text.empty())
      return 0;
    // Parsing into 64 bits makes a too large number visible: "3000000000" is read as such and then
    // fails the range test. Text that is no number becomes INT64_MIN, which lies below INT32_MIN
    // and fails the same test.
    const std::int64_t value = StrToInt64Def(text, INT64_MIN);
    if (value < INT32_MIN || value > INT32_MAX)
      Fail(std::string(key) + " is not a number");
    return static_cast<std::int32_t>(value);
  }
  // Strict on purpose of the load: missing or empty means false, but a word such as "yes" stops
  // the load instead of silently counting as false.
  bool Bool(const char* key) const {
    const std::string text = Str(key);
    if (text.empty() || SameText(text, "false") || text == "0")
      return false;
    if (SameText(text, "true") || text == "1")
      return true;
    Fail(std::string(key) + " must be true or false");
  }
  // The comma-separated names of `key`, blanks trimmed, empty ones skipped.
  std::vector<std::string> List(const char* key) const {
    std::vector<std::string> names;
    // For example "a, ,b" gives "a" and "b". A name listed twice is kept twice.
    for (const std::string& part : SplitString(Str(key), ',')) {
      std::string name = Trim(part);
      if (!name.empty())
        names.push_back(std::move(name));
    }
    return names;
  }
  // Every "Parameter.<Name>=<value>" entry, in file order.
  TStoredParameters Parameters() const {
    TStoredParameters parameters;
    // sizeof also counts the terminating zero, hence the 1: "Parameter." takes 11 bytes and gives
    // a prefix of 10.
    const std::size_t prefix = sizeof(cParameterPrefix) - 1;
    for (const std::string& key : FIni.ReadSection(FSection)) {
      // The size test passes over a bare "Parameter." entry, which would give a parameter without
      // a name.
      if (key.size() > prefix && StartsText(cParameterPrefix, key))
        parameters.push_back({key.substr(prefix), FIni.ReadString(FSection, key, "")});
    }
    return parameters;
  }
  // Being noreturn, it lets Bool end in a call to Fail without a return value after it.
  [[noreturn]] void Fail(const std::string& message) const {
    throw std::runtime_error(FOrigin + ", section [" + FSection + "]: " + message);
  }

 private:
  const TIniFile& FIni;
  const std::string& FOrigin;
  std::string FSection;
};

// The section must be longer than the prefix, so a bare "User:" without a key is not taken for a
// user.
bool HasPrefix(const std::string& section, const char* prefix) {
  const std::string_view p(prefix);
  return section.size() > p.size() && StartsText(p, section);
}

// The first match wins; null when there is none. The pointer leads into the vector and holds only
// until the vector changes.
template <class T>
const T* FindByKey(const std::vector<T>& items, const std::string& key) {
  for (const T& item : items) {
    if (SameText(item.Key, key))
      return &item;
  }
  return nullptr;
}

// The file names groups by section key, while the store links them by GroupId; this translates one
// into the other. The groups must therefore be loaded already, and an unknown key stops the load.
std::vector<std::string> ResolveGroups(const TSectionReader& reader,
                                       const std::vector<TStoredGroup>& groups) {
  std::vector<std::string> resolved;
  for (const std::string& key : reader.List("Groups")) {
    const TStoredGroup* group = FindByKey(groups, key);
    if (group == nullptr)
      reader.Fail("unknown group \"" + key + "\"");
    resolved.push_back(group->GroupId);
  }
  return resolved;
}

TStoredGroup ReadGroup(const TSectionReader& reader) {
  TStoredGroup group;
  group.Key = reader.Key();
  group.GroupId = reader.Str("GroupId");
  // Without a GroupId in the file, the group gets a new one at each load, so such an id does not
  // survive a restart.
  if (group.GroupId.empty())
    group.GroupId = NewGUID();
  group.GroupName = reader.Str("GroupName", group.Key);
  group.Parameters = reader.Parameters();
  return group;
}

// Reads a tool for one space. SpaceID may stay empty here; ReadSpace then fills it in.
TStoredTool ReadTool(const TSectionReader& reader) {
  TStoredTool tool;
  tool.ToolID = reader.Str("ToolID");
  tool.Name = reader.Str("Name", reader.Key());
  tool.URL = reader.Str("URL");
  tool.Category = reader.Str("Category");
  tool.Order = reader.Int("Order");
  tool.Visibility = reader.Int("Visibility");
  tool.Language = reader.Str("Language");
  tool.SpaceID = reader.Str("SpaceID");
  tool.IsFooterItem = reader.Bool("IsFooterItem");
  tool.Parameters = reader.Str("Parameters");
  return tool;
}

TStoredSpace ReadSpace(const TSectionReader& reader, const TIniFile& ini,
                       const std::string& origin) {
  TStoredSpace space;
  space.Key = reader.Key();
  space.SpaceID = reader.Str("SpaceID");
  space.Name = reader.Str("Name", space.Key);
  space.IsPublic = reader.Bool("IsPublic");
  space.Domain = reader.Str("Domain");
  space.AccountID = reader.Str("AccountID");
  space.GroupID = reader.Str("GroupID");
  space.ParentSpaceID = reader.Str("ParentSpaceID");
  space.DefaultLanguage = reader.Str("DefaultLanguage");
  space.Parameters = reader.Str("Parameters");
  // Tool sections are read only from here, so a tool that no space lists is never loaded, and one
  // listed by two spaces is copied into both.
  for (const std::string& key : reader.List("Tools")) {
    const std::string section = cToolPrefix + key;
    if (!ini.SectionExists(section))
      reader.Fail("unknown tool \"" + key + "\"");
    TStoredTool tool = ReadTool(TSectionReader(ini, origin, section));
    // A tool that names its own SpaceID keeps it; any other takes that of the space listing it.
    if (tool.SpaceID.empty())
      tool.SpaceID = space.SpaceID;
    space.Tools.push_back(std::move(tool));
  }
  return space;
}

TStoredAccount ReadAccount(const TSectionReader& reader, const std::vector<TStoredGroup>& groups) {
  TStoredAccount account;
  account.AccountId = reader.Str("AccountId");
  // Groups and users get a generated id when theirs is missing, but users point to their account
  // by this id, and a generated one would match none of them.
  if (account.AccountId.empty())
    reader.Fail("AccountId is required");
  account.AccountName = reader.Str("AccountName", reader.Key());
  account.Site = reader.Str("Site");
  account.Parameters = reader.Parameters();
  account.GroupIds = ResolveGroups(reader, groups);
  return account;
}

TStoredUser ReadUser(const TSectionReader& reader, const std::vector<TStoredGroup>& groups,
                     const std::vector<TStoredSpace>& spaces, std::uint32_t iterations) {
  TStoredUser user;
  user.UserId = reader.Str("UserId");
  // As with groups, a generated UserId changes with each load; give one in the file where it must
  // stay the same.
  if (user.UserId.empty())
    user.UserId = NewGUID();
  user.UserName = reader.Str("UserName", reader.Key());
  user.AccountId = reader.Str("AccountId");
  user.Email = reader.Str("Email");
  user.FirstName = reader.Str("FirstName");
  user.LastName = reader.Str("LastName");
  user.FullName = reader.Str("FullName");
  user.Organisation = reader.Str("Organisation");
  user.Domain = reader.Str("Domain");
  user.PrimaryAdministrator = reader.Bool("PrimaryAdministrator");
  user.Parameters = reader.Parameters();
  user.GroupIds = ResolveGroups(reader, groups);
  // An empty "Spaces=" and a missing key differ: the first gives the user no spaces, the second
  // lets SpacesOfUser choose them by account and IsPublic.
  user.SpacesGiven = reader.Has("Spaces");
  for (const std::string& key : reader.List("Spaces")) {
    if (FindByKey(spaces, key) == nullptr)
      reader.Fail("unknown space \"" + key + "\"");
    // Only the key is kept; SpacesOfUser looks the space up when asked.
    user.SpaceKeys.push_back(key);
  }

  const bool clear = reader.Has("Password");
  const bool hashed = reader.Has("PasswordHash");
  // Equal flags mean that both keys are present or that neither is, so one comparison refuses both
  // cases.
  if (clear == hashed)
    reader.Fail("give exactly one of Password and PasswordHash");
  if (clear) {
    const std::string password = reader.Str("Password");
    if (password.empty())
      reader.Fail("Password is empty");
    user.Password = TPasswordVerifier::FromPassword(password, iterations);
  } else {
    try {
      // Parse reports a malformed hash as invalid_argument; going through Fail adds the file and
      // section to its message.
      user.Password = TPasswordVerifier::Parse(reader.Str("PasswordHash"));
    } catch (const std::invalid_argument& e) {
      reader.Fail(e.what());
    }
  }
  return user;
}

}  // namespace

// The dummy verifier is made from the digest of a fresh GUID with the same iteration count as real
// passwords, so that checking against it costs CheckPassword about the same work.
TIdentityStore::TIdentityStore(std::uint32_t iterations)
    : FIterations(iterations),
      FDummyVerifier(TPasswordVerifier::FromDigest(PasswordDigest(NewGUID()), iterations)) {}

std::unique_ptr<TIdentityStore> TIdentityStore::LoadFromFile(const std::string& file_name,
                                                             std::uint32_t iterations) {
  // The INI reader takes a missing file for an empty one; a service without
  // users is a mistake worth stopping for.
  std::ifstream probe(file_name);
  // Opening a directory as a stream can succeed on some platforms, so the stream test alone would
  // let one through.
  if (!probe || std::filesystem::is_directory(file_name))
    throw std::runtime_error("Cannot read the users file " + file_name);
  probe.close();
  return FromIni(TIniFile(file_name), file_name, iterations);
}

std::unique_ptr<TIdentityStore> TIdentityStore::FromIni(const TIniFile& ini,
                                                        const std::string& origin,
                                                        std::uint32_t iterations) {
  // Declared before the lock guard, so that when a section fails, the guard releases FLock before
  // the store that owns it is destroyed.
  std::unique_ptr<TIdentityStore> store(new TIdentityStore(iterations));
  // Nobody else sees the store yet; the lock is held as for every other
  // access to the lists.
  TLockGuard lock(store->FLock);
  const std::vector<std::string> sections = ini.ReadSections();
  // Groups and spaces first: users and accounts refer to them.
  for (const std::string& section : sections) {
    if (HasPrefix(section, cGroupPrefix))
      store->FGroups.push_back(ReadGroup(TSectionReader(ini, origin, section)));
  }
  // Accounts resolve their groups, which the first pass has loaded. Spaces and accounts do not
  // look each other up while loading, so they can share a pass in any file order.
  for (const std::string& section : sections) {
    if (HasPrefix(section, cSpacePrefix))
      store->FSpaces.push_back(ReadSpace(TSectionReader(ini, origin, section), ini, origin));
    else if (HasPrefix(section, cAccountPrefix))
      store->FAccounts.push_back(ReadAccount(TSectionReader(ini, origin, section), store->FGroups));
  }
  // Users come last because ReadUser resolves both groups and spaces.
  for (const std::string& section : sections) {
    if (!HasPrefix(section, cUserPrefix))
      continue;
    const TSectionReader reader(ini, origin, section);
    TStoredUser user = ReadUser(reader, store->FGroups, store->FSpaces, iterations);
    // IndexOfName also searches e-mail addresses, so a user name equal to the e-mail of a user
    // loaded earlier is refused too.
    if (store->IndexOfName(user.UserName) >= 0)
      reader.Fail("the user name \"" + user.UserName + "\" is taken twice");
    if (store->IndexOfId(user.UserId) >= 0)
      reader.Fail("the UserId \"" + user.UserId + "\" is taken twice");
    store->FUsers.push_back(std::move(user));
  }
  if (store->FUsers.empty())
    throw std::runtime_error(origin + ": no [User:...] section");
  return store;
}

namespace {

bool Contains(const std::vector<std::string>& items, const std::string& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

// Erases every occurrence, which matters because a group listed twice in the file leaves its id in
// the list twice.
void Remove(std::vector<std::string>& items, const std::string& item) {
  items.erase(std::remove(items.begin(), items.end(), item), items.end());
}

// Call it under the same exclusive lock as the insertion that follows, or the count may be out of
// date. At a count of cMaxStoredObjects - 1 one more object still fits. Loading from the file does
// not apply this limit.
void CheckRoom(std::size_t count, const char* what) {
  if (count >= cMaxStoredObjects)
    throw EIdentityRefusal(413, std::string("Too many ") + what);
}

// The pairs hold pointers, so no text is copied, and the name beside each one goes into the
// refusal. The password is not part of this; callers check it separately.
void CheckUserTexts(const TStoredUser& user) {
  for (const auto& [what, value] :
       {std::pair<const char*, const std::string*>{"UserName", &user.UserName},
        {"AccountId", &user.AccountId},
        {"Domain", &user.Domain},
        {"FirstName", &user.FirstName},
        {"LastName", &user.LastName},
        {"FullName", &user.FullName},
        {"Email", &user.Email},
        {"Organisation", &user.Organisation}}) {
    CheckStoredText(what, *value);
  }
  CheckStoredParameters(user.Parameters);
}

}  // namespace

// The limit counts bytes, not characters, so UTF-8 text outside ASCII reaches it sooner. A text of
// exactly cMaxStoredText bytes passes.
void CheckStoredText(const char* what, const std::string& value) {
  if (value.size() > cMaxStoredText) {
    throw EIdentityRefusal(
        400, std::string(what) + " is longer than " + std::to_string(cMaxStoredText) + " bytes");
  }
}

// Bounds the number of parameters as well as each name and value, which together bound the size of
// the whole list.
void CheckStoredParameters(const TStoredParameters& parameters) {
  if (parameters.size() > cMaxStoredParameters) {
    throw EIdentityRefusal(400,
                           "More than " + std::to_string(cMaxStoredParameters) + " parameters");
  }
  for (const TStoredParameter& parameter : parameters) {
    CheckStoredText("A parameter name", parameter.Name);
    CheckStoredText("A parameter value", parameter.Value);
  }
}

// Finds a user by name or e-mail. The names are searched through first, so a name wins over an
// e-mail whatever the order: if user 0 has the e-mail "bob" and user 1 the name "bob", the result
// is 1.
int TIdentityStore::IndexOfName(const std::string& name) const {
  if (name.empty())
    return -1;
  for (std::size_t i = 0; i < FUsers.size(); ++i) {
    if (SameText(FUsers[i].UserName, name))
      return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < FUsers.size(); ++i) {
    if (!FUsers[i].Email.empty() && SameText(FUsers[i].Email, name))
      return static_cast<int>(i);
  }
  return -1;
}

// Ids are compared exactly, unlike names. The index holds only while the lock is kept, since
// DeleteUser shifts the users behind the erased one.
int TIdentityStore::IndexOfId(const std::string& user_id) const {
  for (std::size_t i = 0; i < FUsers.size(); ++i) {
    if (FUsers[i].UserId == user_id)
      return static_cast<int>(i);
  }
  return -1;
}

int TIdentityStore::IndexOfGroup(const std::string& group_id) const {
  for (std::size_t i = 0; i < FGroups.size(); ++i) {
    if (FGroups[i].GroupId == group_id)
      return static_cast<int>(i);
  }
  return -1;
}

int TIdentityStore::IndexOfAccount(const std::string& account_id) const {
  for (std::size_t i = 0; i < FAccounts.size(); ++i) {
    if (FAccounts[i].AccountId == account_id)
      return static_cast<int>(i);
  }
  return -1;
}

// Names and e-mails share one set, because either may be used to sign in. `except_id` lets a user
// keep its own name in an update. An empty text is free, so many users may have no e-mail.
void TIdentityStore::CheckNameFree(const std::string& name, const std::string& except_id) const {
  if (name.empty())
    return;
  const int index = IndexOfName(name);
  if (index >= 0 && FUsers[index].UserId != except_id)
    throw EIdentityRefusal(409, "The user \"" + name + "\" already exists");
}

// --- users ---

std::optional<TStoredUser> TIdentityStore::FindUserByName(const std::string& name) const {
  // Shared, so lookups do not block each other. The copy returned stays valid after the lock is
  // gone, but may by then be older than the stored user.
  TLockGuard lock(FLock, cShared);
  const int index = IndexOfName(name);
  if (index < 0)
    return std::nullopt;
  return FUsers[index];
}

std::optional<TStoredUser> TIdentityStore::FindUserById(const std::string& user_id) const {
  TLockGuard lock(FLock, cShared);
  const int index = IndexOfId(user_id);
  if (index < 0)
    return std::nullopt;
  return FUsers[index];
}

std::vector<TStoredUser> TIdentityStore::Users() const {
  TLockGuard lock(FLock, cShared);
  return FUsers;
}

// Works on a copy, so the slow verification runs without the lock. An unknown name, a wrong digest
// and an inactive user all give the same empty result.
std::optional<TStoredUser> TIdentityStore::CheckPassword(const std::string& name,
                                                         const std::string& digest) const {
  std::optional<TStoredUser> user = FindUserByName(name);
  if (!user || user->Password.Empty()) {
    // The result is dropped on purpose: the call only spends the time a real check would take, so
    // the delay does not tell whether the name exists.
    FDummyVerifier.Verify(digest);
    return std::nullopt;
  }
  // Verify comes before Active, so an inactive user takes as long to refuse as an active one with
  // a wrong password.
  if (!user->Password.Verify(digest) || !user->Active)
    return std::nullopt;
  return user;
}

bool TIdentityStore::SetPassword(const std::string& user_id, const std::string& password,
                                 TDateTime now) {
  // Hash outside the lock: it is slow on purpose.
  TPasswordVerifier verifier = TPasswordVerifier::FromPassword(password, FIterations);
  TLockGuard lock(FLock);
  // Looked up only after the hashing, so a user deleted in the meantime gives false.
  const int index = IndexOfId(user_id);
  if (index < 0)
    return false;
  FUsers[index].Password = std::move(verifier);
  FUsers[index].LastModifiedDate = now;
  return true;
}

// Leaves LastModifiedDate alone, since signing in does not change the user's data.
bool TIdentityStore::SetLastLogin(const std::string& user_id, TDateTime when) {
  TLockGuard lock(FLock);
  const int index = IndexOfId(user_id);
  if (index < 0)
    return false;
  FUsers[index].LastLoginDate = when;
  return true;
}

// Takes the texts, parameters and AccountId from `user`; the remaining fields set below are
// decided here, whatever the caller passed. Returns the new UserId.
std::string TIdentityStore::AddUser(TStoredUser user, const std::string& password, TDateTime now) {
  user.UserName = Trim(user.UserName);
  if (user.UserName.empty())
    throw EIdentityRefusal(400, "The user name is empty");
  CheckUserTexts(user);
  CheckStoredText("Password", password);
  // Without a password the verifier stays empty, and CheckPassword refuses the user until
  // SetPassword or SetActive supplies one.
  if (!password.empty())
    user.Password = TPasswordVerifier::FromPassword(password, FIterations);
  else
    user.Password = TPasswordVerifier();
  user.UserId = NewGUID();
  user.LastModifiedDate = now;
  user.LastLoginDate = 0;
  // Overwriting these fields keeps a new user from arriving with administrator rights, group
  // memberships or spaces of its own.
  user.PrimaryAdministrator = false;
  user.Active = true;
  user.GroupIds.clear();
  user.SpacesGiven = false;
  user.SpaceKeys.clear();
  TLockGuard lock(FLock);
  // Room, name and e-mail are checked under the lock that also covers the insertion; otherwise two
  // calls with the same name could both pass.
  CheckRoom(FUsers.size(), "users");
  CheckNameFree(user.UserName, "");
  CheckNameFree(user.Email, "");
  FUsers.push_back(std::move(user));
  // `user` has been moved from, so the id is read from the stored element.
  return FUsers.back().UserId;
}

// Replaces the texts as a whole: an empty FirstName or Email clears the stored one, so callers
// must pass a complete record. AccountId, groups, password and the administrator right stay as
// they are.
void TIdentityStore::UpdateUser(const TStoredUser& changes, TDateTime now) {
  CheckUserTexts(changes);
  const std::string user_name = Trim(changes.UserName);
  TLockGuard lock(FLock);
  const int index = IndexOfId(changes.UserId);
  if (index < 0)
    throw EIdentityRefusal(404, "User not found");
  // Both checks come before the first assignment, so a refusal leaves the user unchanged.
  CheckNameFree(user_name, changes.UserId);
  CheckNameFree(changes.Email, changes.UserId);
  TStoredUser& user = FUsers[index];
  // The one text that cannot be cleared: an empty name keeps the old one.
  if (!user_name.empty())
    user.UserName = user_name;
  user.FirstName = changes.FirstName;
  user.LastName = changes.LastName;
  user.FullName = changes.FullName;
  user.Email = changes.Email;
  user.Domain = changes.Domain;
  user.Parameters = changes.Parameters;
  user.LastModifiedDate = now;
}

bool TIdentityStore::SetActive(const std::string& user_id, bool active, const std::string& password,
                               TDateTime now) {
  CheckStoredText("Password", password);
  TPasswordVerifier verifier;
  // A password counts only when activating; with `active` false it is checked for length and
  // otherwise ignored.
  if (active && !password.empty())
    verifier = TPasswordVerifier::FromPassword(password, FIterations);
  TLockGuard lock(FLock);
  const int index = IndexOfId(user_id);
  if (index < 0)
    return false;
  FUsers[index].Active = active;
  // Without a new password the user keeps the one it had before.
  if (!verifier.Empty())
    FUsers[index].Password = std::move(verifier);
  FUsers[index].LastModifiedDate = now;
  return true;
}

bool TIdentityStore::DeleteUser(const std::string& user_id) {
  TLockGuard lock(FLock);
  const int index = IndexOfId(user_id);
  if (index < 0)
    return false;
  // Removes the user entry alone; points recorded in FPoints are not touched.
  FUsers.erase(FUsers.begin() + index);
  return true;
}

// --- groups ---

std::vector<TStoredGroup> TIdentityStore::Groups(const std::vector<std::string>& group_ids) const {
  TLockGuard lock(FLock, cShared);
  std::vector<TStoredGroup> groups;
  // Unknown ids are passed over, so the result can be shorter than the request; the order is that
  // of the ids.
  for (const std::string& id : group_ids) {
    const int index = IndexOfGroup(id);
    if (index >= 0)
      groups.push_back(FGroups[index]);
  }
  return groups;
}

std::vector<std::string> TIdentityStore::GroupIdsOfAccount(const std::string& account_id) const {
  TLockGuard lock(FLock, cShared);
  const int index = IndexOfAccount(account_id);
  return index < 0 ? std::vector<std::string>() : FAccounts[index].GroupIds;
}

// Group names are unique within an account only; two accounts may each have a group "Editors".
// Returns the new GroupId.
std::string TIdentityStore::CreateGroup(const std::string& account_id, const std::string& name) {
  const std::string group_name = Trim(name);
  if (group_name.empty())
    throw EIdentityRefusal(400, "The group name is empty");
  CheckStoredText("GroupName", group_name);
  TLockGuard lock(FLock);
  CheckRoom(FGroups.size(), "groups");
  int account = IndexOfAccount(account_id);
  if (account >= 0) {
    for (const std::string& id : FAccounts[account].GroupIds) {
      const int index = IndexOfGroup(id);
      if (index >= 0 && SameText(FGroups[index].GroupName, group_name))
        throw EIdentityRefusal(409, "The group \"" + group_name + "\" already exists");
    }
  } else {
    // An account may exist merely as an AccountId on its users, without a section in the file. Its
    // first group then creates the entry that holds the group list.
    TStoredAccount bare;
    bare.AccountId = account_id;
    FAccounts.push_back(std::move(bare));
    account = static_cast<int>(FAccounts.size()) - 1;
  }
  TStoredGroup group;
  group.GroupId = NewGUID();
  group.GroupName = group_name;
  FGroups.push_back(group);
  // This list is what ties the group to its account; the group itself is given no account id.
  FAccounts[account].GroupIds.push_back(group.GroupId);
  return group.GroupId;
}

bool TIdentityStore::DeleteGroup(const std::string& group_id) {
  TLockGuard lock(FLock);
  const int index = IndexOfGroup(group_id);
  if (index < 0)
    return false;
  FGroups.erase(FGroups.begin() + index);
  // The id is taken out of accounts and users under the same lock, so no reader meets a reference
  // to the deleted group.
  for (TStoredAccount& account : FAccounts)
    Remove(account.GroupIds, group_id);
  for (TStoredUser& user : FUsers)
    Remove(user.GroupIds, group_id);
  return true;
}

void TIdentityStore::RenameGroup(const std::string& group_id, const std::string& name) {
  const std::string group_name = Trim(name);
  if (group_name.empty())
    throw EIdentityRefusal(400, "The group name is empty");
  CheckStoredText("GroupName", group_name);
  TLockGuard lock(FLock);
  const int index = IndexOfGroup(group_id);
  if (index < 0)
    throw EIdentityRefusal(404, "Group not found");
  // Accounts and users refer to the group by its id, so a new name needs no change elsewhere.
  FGroups[index].GroupName = group_name;
}

// Repeating a call changes nothing: a second add leaves one entry, and removing an absent group is
// no error. Whether user and group belong to the same account is left to the caller.
void TIdentityStore::SetMembership(const std::string& user_id, const std::string& group_id,
                                   bool member) {
  TLockGuard lock(FLock);
  const int user = IndexOfId(user_id);
  if (user < 0)
    throw EIdentityRefusal(404, "User not found");
  if (IndexOfGroup(group_id) < 0)
    throw EIdentityRefusal(404, "Group not found");
  std::vector<std::string>& groups = FUsers[user].GroupIds;
  if (member && !Contains(groups, group_id))
    groups.push_back(group_id);
  else if (!member)
    Remove(groups, group_id);
}

// --- accounts ---

std::optional<TStoredAccount> TIdentityStore::FindAccount(const std::string& account_id) const {
  // Only an empty id gives no account. An id without an entry answers with a bare account holding
  // just that id, so a result does not prove that an entry exists.
  if (account_id.empty())
    return std::nullopt;
  TLockGuard lock(FLock, cShared);
  const int index = IndexOfAccount(account_id);
  if (index >= 0)
    return FAccounts[index];
  TStoredAccount bare;
  bare.AccountId = account_id;
  return bare;
}

void TIdentityStore::UpdateAccount(const TStoredAccount& changes) {
  CheckStoredText("AccountName", changes.AccountName);
  CheckStoredText("Site", changes.Site);
  CheckStoredParameters(changes.Parameters);
  TLockGuard lock(FLock);
  // Creates the entry when the account has none yet, as CreateGroup does. GroupIds is not copied
  // from `changes`, so an update cannot alter the group list.
  int index = IndexOfAccount(changes.AccountId);
  if (index < 0) {
    TStoredAccount bare;
    bare.AccountId = changes.AccountId;
    FAccounts.push_back(std::move(bare));
    index = static_cast<int>(FAccounts.size()) - 1;
  }
  FAccounts[index].AccountName = changes.AccountName;
  FAccounts[index].Site = changes.Site;
  FAccounts[index].Parameters = changes.Parameters;
}

// --- reputation points ---

std::int32_t TIdentityStore::AddPoints(const std::string& key, std::int64_t delta) {
  // One exclusive lock covers reading and writing, so two simultaneous calls cannot lose a change.
  // A negative delta spends points.
  TLockGuard lock(FLock);
  // Asks count first because operator[] would insert an entry even for a call that is then
  // refused.
  const std::int64_t current = FPoints.count(key) != 0 ? FPoints[key] : 0;
  // The 64-bit sum shows an overflow instead of wrapping: 2147483647 + 1 gives 2147483648 and is
  // refused. With 5 points and a delta of -7 the sum is -2, also refused, and the 5 remain.
  const std::int64_t next = current + delta;
  if (next < 0)
    throw EIdentityRefusal(409, "Not enough points");
  if (next > INT32_MAX)
    throw EIdentityRefusal(409, "Too many points");
  // Only a new key needs room, so existing counts can still change when the map is full.
  if (FPoints.count(key) == 0)
    CheckRoom(FPoints.size(), "point counts");
  FPoints[key] = static_cast<std::int32_t>(next);
  return FPoints[key];
}

// --- application instances ---

void TIdentityStore::RegisterAppInstance(const TStoredAppInstance& instance) {
  if (Trim(instance.InstanceID).empty())
    throw EIdentityRefusal(400, "The application instance id is empty");
  for (const auto& [what, value] :
       {std::pair<const char*, const std::string*>{"AppInstanceID", &instance.InstanceID},
        {"AppName", &instance.InstanceName},
        {"URL", &instance.URL},
        {"Description", &instance.Description},
        {"Parameters", &instance.Parameters}}) {
    CheckStoredText(what, *value);
  }
  TLockGuard lock(FLock);
  // Registering a known id again replaces the entry if the owner is the same, and is refused if
  // another account holds it. This comes before the room check, so updates work even when the list
  // is full.
  for (TStoredAppInstance& known : FAppInstances) {
    if (known.InstanceID != instance.InstanceID)
      continue;
    if (known.OwnerAccountId != instance.OwnerAccountId)
      throw EIdentityRefusal(409, "The application instance id is taken");
    known = instance;
    return;
  }
  CheckRoom(FAppInstances.size(), "application instances");
  FAppInstances.push_back(instance);
}

bool TIdentityStore::UnregisterAppInstance(const std::string& instance_id,
                                           const std::string& owner_account_id) {
  TLockGuard lock(FLock);
  for (auto it = FAppInstances.begin(); it != FAppInstances.end(); ++it) {
    // The owner must match too, so another account's instance gives the same false as an unknown
    // id.
    if (it->InstanceID == instance_id && it->OwnerAccountId == owner_account_id) {
      // Erasing invalidates `it`, so the loop must end here.
      FAppInstances.erase(it);
      return true;
    }
  }
  return false;
}

std::optional<TStoredAppInstance> TIdentityStore::FindAppInstance(
    const std::string& instance_id) const {
  TLockGuard lock(FLock, cShared);
  for (const TStoredAppInstance& instance : FAppInstances) {
    if (instance.InstanceID == instance_id)
      return instance;
  }
  return std::nullopt;
}

std::vector<TStoredAppInstance> TIdentityStore::AppInstancesOf(
    const std::string& owner_account_id) const {
  TLockGuard lock(FLock, cShared);
  std::vector<TStoredAppInstance> instances;
  for (const TStoredAppInstance& instance : FAppInstances) {
    if (instance.OwnerAccountId == owner_account_id)
      instances.push_back(instance);
  }
  return instances;
}

// --- spaces ---

std::vector<TStoredSpace> TIdentityStore::SpacesOfUser(const TStoredUser& user) const {
  // Takes no lock, like the two searches below: FSpaces is filled while loading and not changed by
  // any method here. A method that changes it would need locking in all three.
  std::vector<TStoredSpace> spaces;
  // A given list is final: public spaces and those of the account are left out unless it names
  // them.
  if (user.SpacesGiven) {
    for (const std::string& key : user.SpaceKeys) {
      if (const TStoredSpace* space = FindByKey(FSpaces, key))
        spaces.push_back(*space);
    }
    return spaces;
  }
  for (const TStoredSpace& space : FSpaces) {
    // The test for an empty AccountId keeps a user without an account from matching every space
    // that has none either.
    if (space.IsPublic || (!user.AccountId.empty() && space.AccountID == user.AccountId))
      spaces.push_back(space);
  }
  return spaces;
}

std::optional<TStoredSpace> TIdentityStore::FindSpaceByDomain(const std::string& domain) const {
  for (const TStoredSpace& space : FSpaces) {
    // Spaces without a domain are passed over, so an empty request finds nothing. If two spaces
    // share a domain, the first in file order wins.
    if (!space.Domain.empty() && SameText(space.Domain, domain))
      return space;
  }
  return std::nullopt;
}

std::optional<TStoredSpace> TIdentityStore::FindSpace(const std::string& space_id) const {
  for (const TStoredSpace& space : FSpaces) {
    // An empty id finds nothing here either; ids are compared exactly.
    if (!space.SpaceID.empty() && space.SpaceID == space_id)
      return space;
  }
  return std::nullopt;
}

}  // namespace qoro
