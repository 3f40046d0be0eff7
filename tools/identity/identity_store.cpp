#include "identity_store.h"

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
  TSectionReader(const TIniFile& ini, const std::string& origin, std::string section)
      : FIni(ini), FOrigin(origin), FSection(std::move(section)) {}

  std::string Key() const { return FSection.substr(FSection.find(':') + 1); }
  bool Has(const char* key) const { return FIni.ValueExists(FSection, key); }
  std::string Str(const char* key, const std::string& def = std::string()) const {
    return FIni.ReadString(FSection, key, def);
  }
  std::int32_t Int(const char* key) const {
    const std::string text = Str(key);
    if (text.empty())
      return 0;
    const std::int64_t value = StrToInt64Def(text, INT64_MIN);
    if (value < INT32_MIN || value > INT32_MAX)
      Fail(std::string(key) + " is not a number");
    return static_cast<std::int32_t>(value);
  }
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
    const std::size_t prefix = sizeof(cParameterPrefix) - 1;
    for (const std::string& key : FIni.ReadSection(FSection)) {
      if (key.size() > prefix && StartsText(cParameterPrefix, key))
        parameters.push_back({key.substr(prefix), FIni.ReadString(FSection, key, "")});
    }
    return parameters;
  }
  [[noreturn]] void Fail(const std::string& message) const {
    throw std::runtime_error(FOrigin + ", section [" + FSection + "]: " + message);
  }

 private:
  const TIniFile& FIni;
  const std::string& FOrigin;
  std::string FSection;
};

bool HasPrefix(const std::string& section, const char* prefix) {
  const std::string_view p(prefix);
  return section.size() > p.size() && StartsText(p, section);
}

template <class T>
const T* FindByKey(const std::vector<T>& items, const std::string& key) {
  for (const T& item : items) {
    if (SameText(item.Key, key))
      return &item;
  }
  return nullptr;
}

std::vector<TStoredGroup> ResolveGroups(const TSectionReader& reader,
                                        const std::vector<TStoredGroup>& groups) {
  std::vector<TStoredGroup> resolved;
  for (const std::string& key : reader.List("Groups")) {
    const TStoredGroup* group = FindByKey(groups, key);
    if (group == nullptr)
      reader.Fail("unknown group \"" + key + "\"");
    resolved.push_back(*group);
  }
  return resolved;
}

TStoredGroup ReadGroup(const TSectionReader& reader) {
  TStoredGroup group;
  group.Key = reader.Key();
  group.GroupId = reader.Str("GroupId");
  group.GroupName = reader.Str("GroupName", group.Key);
  group.Parameters = reader.Parameters();
  return group;
}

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
  for (const std::string& key : reader.List("Tools")) {
    const std::string section = cToolPrefix + key;
    if (!ini.SectionExists(section))
      reader.Fail("unknown tool \"" + key + "\"");
    TStoredTool tool = ReadTool(TSectionReader(ini, origin, section));
    if (tool.SpaceID.empty())
      tool.SpaceID = space.SpaceID;
    space.Tools.push_back(std::move(tool));
  }
  return space;
}

TStoredAccount ReadAccount(const TSectionReader& reader, const std::vector<TStoredGroup>& groups) {
  TStoredAccount account;
  account.AccountId = reader.Str("AccountId");
  if (account.AccountId.empty())
    reader.Fail("AccountId is required");
  account.AccountName = reader.Str("AccountName", reader.Key());
  account.Site = reader.Str("Site");
  account.Parameters = reader.Parameters();
  account.Groups = ResolveGroups(reader, groups);
  return account;
}

TStoredUser ReadUser(const TSectionReader& reader, const std::vector<TStoredGroup>& groups,
                     const std::vector<TStoredSpace>& spaces, std::uint32_t iterations) {
  TStoredUser user;
  user.UserId = reader.Str("UserId");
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
  user.Groups = ResolveGroups(reader, groups);
  user.SpacesGiven = reader.Has("Spaces");
  for (const std::string& key : reader.List("Spaces")) {
    if (FindByKey(spaces, key) == nullptr)
      reader.Fail("unknown space \"" + key + "\"");
    user.SpaceKeys.push_back(key);
  }

  const bool clear = reader.Has("Password");
  const bool hashed = reader.Has("PasswordHash");
  if (clear == hashed)
    reader.Fail("give exactly one of Password and PasswordHash");
  if (clear) {
    const std::string password = reader.Str("Password");
    if (password.empty())
      reader.Fail("Password is empty");
    user.Password = TPasswordVerifier::FromPassword(password, iterations);
  } else {
    try {
      user.Password = TPasswordVerifier::Parse(reader.Str("PasswordHash"));
    } catch (const std::invalid_argument& e) {
      reader.Fail(e.what());
    }
  }
  return user;
}

}  // namespace

TIdentityStore::TIdentityStore(std::uint32_t iterations)
    : FIterations(iterations),
      FDummyVerifier(TPasswordVerifier::FromDigest(PasswordDigest(NewGUID()), iterations)) {}

std::unique_ptr<TIdentityStore> TIdentityStore::LoadFromFile(const std::string& file_name,
                                                             std::uint32_t iterations) {
  // The INI reader takes a missing file for an empty one; a service without
  // users is a mistake worth stopping for.
  std::ifstream probe(file_name);
  if (!probe || std::filesystem::is_directory(file_name))
    throw std::runtime_error("Cannot read the users file " + file_name);
  probe.close();
  return FromIni(TIniFile(file_name), file_name, iterations);
}

std::unique_ptr<TIdentityStore> TIdentityStore::FromIni(const TIniFile& ini,
                                                        const std::string& origin,
                                                        std::uint32_t iterations) {
  std::unique_ptr<TIdentityStore> store(new TIdentityStore(iterations));
  const std::vector<std::string> sections = ini.ReadSections();
  // Groups and spaces first: users and accounts refer to them.
  for (const std::string& section : sections) {
    if (HasPrefix(section, cGroupPrefix))
      store->FGroups.push_back(ReadGroup(TSectionReader(ini, origin, section)));
  }
  for (const std::string& section : sections) {
    if (HasPrefix(section, cSpacePrefix))
      store->FSpaces.push_back(ReadSpace(TSectionReader(ini, origin, section), ini, origin));
    else if (HasPrefix(section, cAccountPrefix))
      store->FAccounts.push_back(ReadAccount(TSectionReader(ini, origin, section), store->FGroups));
  }
  for (const std::string& section : sections) {
    if (!HasPrefix(section, cUserPrefix))
      continue;
    const TSectionReader reader(ini, origin, section);
    TStoredUser user = ReadUser(reader, store->FGroups, store->FSpaces, iterations);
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

int TIdentityStore::IndexOfId(const std::string& user_id) const {
  for (std::size_t i = 0; i < FUsers.size(); ++i) {
    if (FUsers[i].UserId == user_id)
      return static_cast<int>(i);
  }
  return -1;
}

std::optional<TStoredUser> TIdentityStore::FindUserByName(const std::string& name) const {
  std::shared_lock lock(FUsersLock);
  const int index = IndexOfName(name);
  if (index < 0)
    return std::nullopt;
  return FUsers[index];
}

std::optional<TStoredUser> TIdentityStore::FindUserById(const std::string& user_id) const {
  std::shared_lock lock(FUsersLock);
  const int index = IndexOfId(user_id);
  if (index < 0)
    return std::nullopt;
  return FUsers[index];
}

std::vector<TStoredUser> TIdentityStore::Users() const {
  std::shared_lock lock(FUsersLock);
  return FUsers;
}

std::optional<TStoredUser> TIdentityStore::CheckPassword(const std::string& name,
                                                         const std::string& digest) const {
  std::optional<TStoredUser> user = FindUserByName(name);
  if (!user) {
    FDummyVerifier.Verify(digest);
    return std::nullopt;
  }
  if (!user->Password.Verify(digest))
    return std::nullopt;
  return user;
}

bool TIdentityStore::SetPassword(const std::string& user_id, const std::string& password,
                                 TDateTime now) {
  // Hash outside the lock: it is slow on purpose.
  TPasswordVerifier verifier = TPasswordVerifier::FromPassword(password, FIterations);
  std::unique_lock lock(FUsersLock);
  const int index = IndexOfId(user_id);
  if (index < 0)
    return false;
  FUsers[index].Password = std::move(verifier);
  FUsers[index].LastModifiedDate = now;
  return true;
}

bool TIdentityStore::SetLastLogin(const std::string& user_id, TDateTime when) {
  std::unique_lock lock(FUsersLock);
  const int index = IndexOfId(user_id);
  if (index < 0)
    return false;
  FUsers[index].LastLoginDate = when;
  return true;
}

std::string TIdentityStore::AddUser(TStoredUser user, const std::string& password, TDateTime now) {
  if (Trim(user.UserName).empty())
    throw std::invalid_argument("The user name is empty");
  if (password.empty())
    throw std::invalid_argument("The password is empty");
  user.UserName = Trim(user.UserName);
  user.Password = TPasswordVerifier::FromPassword(password, FIterations);
  user.UserId = NewGUID();
  user.LastModifiedDate = now;
  user.SpacesGiven = false;
  user.SpaceKeys.clear();
  std::unique_lock lock(FUsersLock);
  if (IndexOfName(user.UserName) >= 0 || (!user.Email.empty() && IndexOfName(user.Email) >= 0))
    throw std::invalid_argument("The user \"" + user.UserName + "\" already exists");
  FUsers.push_back(std::move(user));
  return FUsers.back().UserId;
}

std::optional<TStoredAccount> TIdentityStore::FindAccount(const std::string& account_id) const {
  if (account_id.empty())
    return std::nullopt;
  for (const TStoredAccount& account : FAccounts) {
    if (account.AccountId == account_id)
      return account;
  }
  TStoredAccount bare;
  bare.AccountId = account_id;
  return bare;
}

std::vector<TStoredSpace> TIdentityStore::SpacesOfUser(const TStoredUser& user) const {
  std::vector<TStoredSpace> spaces;
  if (user.SpacesGiven) {
    for (const std::string& key : user.SpaceKeys) {
      if (const TStoredSpace* space = FindByKey(FSpaces, key))
        spaces.push_back(*space);
    }
    return spaces;
  }
  for (const TStoredSpace& space : FSpaces) {
    if (space.IsPublic || (!user.AccountId.empty() && space.AccountID == user.AccountId))
      spaces.push_back(space);
  }
  return spaces;
}

std::optional<TStoredSpace> TIdentityStore::FindSpaceByDomain(const std::string& domain) const {
  for (const TStoredSpace& space : FSpaces) {
    if (!space.Domain.empty() && SameText(space.Domain, domain))
      return space;
  }
  return std::nullopt;
}

}  // namespace qoro
