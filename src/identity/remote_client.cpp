#include "identity/remote_client.h"

#include <openssl/evp.h>

#include <utility>

#include "host/catalog.h"
#include "host/plexa.h"
#include "identity/identity_settings.h"
#include "runtime/context_stack.h"
#include "runtime/date_time.h"
#include "runtime/exceptions.h"
#include "runtime/strings.h"

namespace qoro {

namespace {

// Runs one remote operation under its context entry; anything raised
// inside is wrapped (CallWrapped) while the entry is still on the stack.
template <class F>
auto RemoteOperation(const std::string& context, F&& body) -> decltype(body()) {
  // One helper serves bodies with and without a result, because returning a void expression is
  // legal in a function that returns void. The guard is a named local, so it lives until the
  // wrapped call has returned or thrown.
  TContextGuard guard(context);
  return CallWrapped(std::forward<F>(body));
}

// Whether the proxy's last reply was a SOAP fault.
bool Faulted(const TIdentityManagerServiceSoapIntf& intf) {
  // Either field alone counts as a fault, so a fault code without any text is still noticed.
  // ErrorCode is not looked at here; DoLogin and DoGetSessionInfo use it only to sort faults
  // already found this way.
  return !intf.FaultCode.empty() || !intf.FaultString.empty();
}

// Raises ETNLException(prefix + fault string, 0, llError) after a fault.
void CheckFault(const TIdentityManagerServiceSoapIntf& intf, const std::string& prefix) {
  // Callers rely on this not coming back after a fault, since their next step reads the reply. If
  // the service sent a fault code without text, the message is the prefix alone.
  if (Faulted(intf))
    RaiseError(prefix + intf.FaultString, 0, llError);
}

// The same, with the text as the error's user message.
void CheckFaultAsUserMessage(const TIdentityManagerServiceSoapIntf& intf,
                             const std::string& prefix) {
  // The additional empty string selects the other RaiseError overload. The application instance
  // calls use this form, the account and session calls use CheckFault.
  if (Faulted(intf))
    RaiseError(prefix + intf.FaultString, std::string(), 0, llError);
}

// Replaces `target`'s parameters by copies of the wire parameters, in order.
void CopyParameters(const TIDS_Parameters& source, TISParameters& target) {
  // Clearing first means a second fill replaces the earlier parameters. AppendGroups does not
  // clear, so the two behave differently when a target object is reused.
  target.Clear(true);
  for (int i = 0; i < source.Records->Count(); ++i) {
    const TIDS_Parameter* wire = source.Records->GetItems(i);
    // The new parameter stays in a local owner until it is complete and is then moved into the
    // list, so the list never holds a half-filled entry.
    TOwned<TISParameter> parameter = New<TISParameter>();
    parameter->Name = wire->Name;
    parameter->Value = wire->Value;
    target.Add(std::move(parameter));
  }
}

// Appends each wire group to `target` as a new parameter set.
void AppendGroups(const TIDS_Assets& source, TISAssets& target) {
  // Groups already in the target stay: a target with 2 groups and a reply with 3 ends up with 5. A
  // caller that wants just the reply's groups must pass an empty target.
  for (int i = 0; i < source.Records->Count(); ++i) {
    TOwned<TISParameters> group = New<TISParameters>();
    CopyParameters(*source.Records->GetItems(i), *group);
    target.Add(std::move(group));
  }
}

// Replaces the wire parameters by one new TIDS_Parameter per identity
// parameter.
void CopyToWireParameters(const TISParameters& source, TIDS_Parameters& target) {
  // The counterpart of CopyParameters for the outgoing direction. The old wire records are dropped
  // before the copies are added, so the request carries exactly the parameters of the identity
  // object, in the same order.
  target.Records->FreeAll();
  for (int i = 0; i < source.Records->Count(); ++i) {
    const TISParameter* parameter = source.Records->GetItems(i);
    TOwned<TIDS_Parameter> wire = New<TIDS_Parameter>();
    wire->Name = parameter->Name;
    wire->Value = parameter->Value;
    target.Records->Add(std::move(wire));
  }
}

// Splits a comma list the way the platform's string list reads its comma
// text: items separated by commas or blanks (control characters count as
// blanks), an item in double quotes may hold both, "" inside quotes is one
// quote, and a comma at the very end adds an empty item.
std::vector<std::string> SplitCommaText(const std::string& text) {
  // Example: the text a, "b,c" d, gives four items: a, then b,c from the quotes, then d after the
  // blank, and an empty one for the final comma. Text that is empty or all blanks gives no items.
  std::vector<std::string> items;
  std::size_t pos = 0;
  const std::size_t n = text.size();
  // The cast matters where char is signed: bytes of 128 and above, as in UTF-8 text, would
  // otherwise be negative and count as blanks, cutting names apart.
  auto is_blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (pos < n && is_blank(text[pos]))
    ++pos;
  // Each pass starts on a character that is not a blank, so it consumes a quote, an item character
  // or a comma. That is why the loop cannot stall, even when the item itself is empty.
  while (pos < n) {
    std::string item;
    if (text[pos] == '"') {
      ++pos;
      while (pos < n) {
        if (text[pos] == '"') {
          // Two quotes in a row add one quote and the item goes on, so "a""b" is read as a"b. A
          // single quote closes the item; if none follows, the item runs to the end of the text.
          if (pos + 1 < n && text[pos + 1] == '"') {
            item += '"';
            pos += 2;
            continue;
          }
          ++pos;
          break;
        }
        item += text[pos++];
      }
    } else {
      // When the pass starts on a comma, nothing is read and an empty item is stored. So a,,b
      // gives a, an empty item and b, and a leading comma gives an empty first item.
      while (pos < n && !is_blank(text[pos]) && text[pos] != ',')
        item += text[pos++];
    }
    items.push_back(std::move(item));
    // Blanks before a comma belong to the separator. If no comma follows them, the blanks
    // themselves were the separator and the next pass starts on the next item.
    while (pos < n && is_blank(text[pos]))
      ++pos;
    if (pos < n && text[pos] == ',') {
      // Only a comma that is the very last character adds the empty item. With a blank after it,
      // as in "a, ", the test fails, the blank is skipped and the list ends with a.
      if (pos + 1 == n)
        items.emplace_back();
      // Steps over exactly one comma and the blanks behind it. A second comma is left for the next
      // pass, which turns it into an empty item.
      do {
        ++pos;
      } while (pos < n && is_blank(text[pos]));
    }
  }
  return items;
}

// The value of the first "name=value" pair named `name` (any case), and
// whether there was one.
bool FindQueryValue(const std::vector<std::string>& pairs, const char* name, std::string& value) {
  for (const std::string& pair : pairs) {
    // The first equals sign divides name and value, so a value may contain more of them: Email=a=b
    // yields a=b. Pieces without an equals sign are skipped.
    const std::size_t equals = pair.find('=');
    if (equals == std::string::npos)
      continue;
    if (SameText(pair.substr(0, equals), name)) {
      // The first match wins, even when its value is empty. Without a match `value` is left
      // untouched, which lets QueryUsers pass filter fields directly and ignore the result.
      value = pair.substr(equals + 1);
      return true;
    }
  }
  return false;
}

}  // namespace

void TPagedQueryBound::CountPage(int records) {
  FRecords += records;
  if (++FPages > cMaxIdentityQueryPages) {
    RaiseError("The identity service's " + FQuery + " did not end within " +
                   std::to_string(cMaxIdentityQueryPages) + " pages",
               0, llError);
  }
  if (FRecords > cMaxIdentityQueryRecords) {
    RaiseError("The identity service's " + FQuery + " sent more than " +
                   std::to_string(cMaxIdentityQueryRecords) + " records",
               0, llError);
  }
}

namespace {

// Whether a paged query asks for the rest of a fixed batch on each page.
bool IsBatchLimited(std::int32_t batch_size) {
  // Both 0 and NilInteger mean that there is no limit. Any other number is taken as the total
  // wanted over all pages, not as the size of one page.
  return batch_size != 0 && batch_size != NilInteger;
}

// The page size after a page: the batch size minus the records the service
// has delivered so far (its record locator).
std::int32_t NextPageSize(std::int32_t batch_size, std::int32_t page_size,
                          const std::string& record_locator) {
  // With a batch of 50 and a locator of "20" the next page asks for 30, and with "50" it is 0,
  // which ends the caller's loop. A locator that is not a number counts as 0, so the full batch is
  // asked for again. Without a limit the size never changes.
  if (!IsBatchLimited(batch_size))
    return page_size;
  return batch_size - StrToIntDef(record_locator, 0);
}

// The address of an instance of this template serves as the "class" value that the accessors of
// TISRemoteClient return. It builds the remote class but hands it out as the base type, so the
// receiver needs to know only the base.
template <class Sub, class Base>
std::unique_ptr<Base> CreateRemoteSubClient(TISClient& owner) {
  return std::make_unique<Sub>(owner);
}

// SetRemoteISClientClass stores the address of this function as the factory for new clients.
std::unique_ptr<TISClient> CreateRemoteClient() {
  return std::make_unique<TISRemoteClient>();
}

}  // namespace

// --- Password digest ---------------------------------------------------------------------------

std::string String_MD5Digest(const std::string& text) {
  // The buffer has room for the largest digest the library supports; `length` receives the number
  // of bytes really written. For MD5 that is 16, so the result has 32 characters.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1)
    RaiseError("MD5 digest failed", 0, llError);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // The high half of the byte goes first and letters are lower case: the byte 0x4F becomes "4f".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0F];
  }
  return hex;
}

// --- Setters -----------------------------------------------------------------------------------

const TISRemoteAccountSetter& TISRemoteAccountSetter::Instance() {
  // A function-local static is built once, on first use, and C++ makes that initialisation
  // thread-safe. Sharing one setter works because its methods are const and write only to the
  // objects passed in.
  static const TISRemoteAccountSetter instance;
  return instance;
}

// The common path for accounts from logins, queries and organisations. Plain fields are copied
// first, then the gaps are filled from them. It does not set SessionID; callers that have one must
// do so themselves.
void TISRemoteAccountSetter::SetUserAccount_FromUser(TISRemoteClient&, TISUserAccount& account,
                                                     TIDS_User& user) const {
  account.UserID = user.UserId;
  account.AccountID = user.AccountId;
  account.Email = user.Email;
  account.FirstName = user.FirstName;
  account.LastName = user.LastName;
  account.FullName = user.FullName;
  account.Username = user.UserName;
  // This is the time of copying, not a date from the service. SetUserAccount_FromLoginResult
  // overwrites it with the service's LastUseDate; accounts that come from queries keep it.
  account.LastLoginDate = NowUTC();
  account.LastModifiedDate = user.LastModifiedDate;
  account.Organisation = user.Organisation;
  account.Domain = user.Domain;
  account.PrimaryAdministrator = user.PrimaryAdministrator;
  // These fallbacks have to follow the copies above, because they read the copied fields. An
  // account without a user name takes its e-mail address as the name.
  if (account.Username.empty())
    account.Username = account.Email;
  // Trim removes the blank left over when one of the names is missing: "Ann" and an empty last
  // name give "Ann", and two empty names give an empty full name.
  if (account.FullName.empty())
    account.FullName = Trim(account.FirstName + " " + account.LastName);
  // Parameters are replaced but groups are appended, so filling the same account twice keeps one
  // set of parameters and repeats the groups.
  CopyParameters(*user.Parameters, *account.Parameters);
  AppendGroups(*user.Groups, *account.Groups);
}

void TISRemoteAccountSetter::SetUserAccount_FromLoginResult(TISRemoteClient& client,
                                                            TISUserAccount& account,
                                                            TIDS_LoginResult& result) const {
  // This must come first: it writes LastLoginDate, which is then replaced by the value from the
  // login result. The result has to carry a user, as it is dereferenced without a test.
  SetUserAccount_FromUser(client, account, *result.User);
  account.SessionID = result.SessionId;
  account.LastLoginDate = result.LastUseDate;
  // The service's PasswordExpired is not trusted for a live session.
  account.PasswordExpired = 0;
}

void TISRemoteAccountSetter::SetOrgAccount_FromAccount(TISRemoteClient& client,
                                                       TISOrgAccount& organisation,
                                                       TIDS_Account& account) const {
  // Fills an organisation together with its groups and all users sent along with it. Parameters
  // are replaced, while groups and users are added to those already present.
  organisation.AccountID = account.AccountId;
  organisation.AccountName = account.AccountName;
  organisation.Site = account.Site;
  CopyParameters(*account.Parameters, *organisation.Parameters);
  AppendGroups(*account.Groups, *organisation.Groups);
  for (int i = 0; i < account.Users->Records->Count(); ++i) {
    TOwned<TISUserAccount> user = NewUserAccount();
    // Users of an organisation go through the same copy as single accounts, so they get the same
    // fallbacks for user name and full name.
    SetUserAccount_FromUser(client, *user, *account.Users->Records->GetItems(i));
    organisation.UserAccounts->Add(std::move(user));
  }
}

const TISRemoteSpaceSetter& TISRemoteSpaceSetter::Instance() {
  static const TISRemoteSpaceSetter instance;
  return instance;
}

void TISRemoteSpaceSetter::SetSpace_FromIDSSpace(TISRemoteClient&, TISSpace& space,
                                                 TIDS_Space& wire_space) const {
  // Space parameters are assigned directly, unlike account parameters, which have to be converted
  // record by record. The same holds for the parameters of each tool.
  space.SpaceID = wire_space.SpaceID;
  space.Name = wire_space.Name;
  space.IsPublic = wire_space.IsPublic;
  space.Domain = wire_space.Domain;
  space.AccountID = wire_space.AccountID;
  space.GroupID = wire_space.GroupID;
  space.ParentSpaceID = wire_space.ParentSpaceID;
  space.DefaultLanguage = wire_space.DefaultLanguage;
  space.Parameters = wire_space.Parameters;
  // Tools are added to the space's list without clearing it, in the order in which the service
  // sent them.
  const TIDS_ToolList& tools = *wire_space.Tools->Records;
  for (int i = 0; i < tools.Count(); ++i) {
    const TIDS_Tool* wire = tools.GetItems(i);
    TOwned<TISTool> tool = space.NewTool();
    tool->ToolID = wire->ToolID;
    tool->Name = wire->Name;
    tool->URL = wire->URL;
    tool->Category = wire->Category;
    tool->Order = wire->Order;
    tool->Visibility = wire->Visibility;
    tool->Language = wire->Language;
    tool->SpaceID = wire->SpaceID;
    tool->IsFooterItem = wire->IsFooterItem;
    tool->Parameters = wire->Parameters;
    space.Tools->Add(std::move(tool));
  }
}

// --- Sub-client base ---------------------------------------------------------------------------

namespace {

// The pointer form of dynamic_cast gives null for a wrong type instead of throwing, so the error
// can say what kind of owner is needed.
TISRemoteClient& AsRemoteClient(TISClient& owner) {
  auto* remote = dynamic_cast<TISRemoteClient*>(&owner);
  if (remote == nullptr)
    RaiseError("A remote identity sub-client needs a TISRemoteClient owner", 0, llError);
  return *remote;
}

}  // namespace

// The check runs while the reference is being bound, so a sub-client with an unsuitable owner
// never comes into being. Only a reference is kept: the client must outlive its sub-clients.
TISRemoteSubClient::TISRemoteSubClient(TISClient& owner) : FRemoteOwner(AsRemoteClient(owner)) {}

std::unique_ptr<TIdentityManagerServiceSoapIntf> TISRemoteSubClient::NewIntf(
    bool for_session) const {
  // A new proxy per request keeps the fault fields of one call from being taken for those of the
  // next. It also picks up the session id the client holds at this moment, so later changes do not
  // reach a proxy already made.
  std::unique_ptr<TIdentityManagerServiceSoapIntf> intf = FRemoteOwner.CreateRemoteIntf();
  if (for_session)
    intf->SessionID = FRemoteOwner.SessionId;
  return intf;
}

void TISRemoteSubClient::CallForSession(
    const std::string& context,
    const std::function<void(TIdentityManagerServiceSoapIntf&)>& call) const {
  // Shared by the methods that edit groups and memberships. The prefix is empty, so the error text
  // is the service's own. The callback may capture by reference because it has finished before
  // this method returns.
  RemoteOperation(context, [&] {
    auto intf = NewIntf(true);
    call(*intf);
    CheckFault(*intf, "");
  });
}

// --- Sessions ----------------------------------------------------------------------------------

const TISRemoteAccountSetter& TISRemoteUserSessionsClient::AccountSetterclass() const {
  return TISRemoteAccountSetter::Instance();
}

void TISRemoteUserSessionsClient::DoLogin(const std::string& user_name, const std::string& password,
                                          TISUserAccount& account, bool password_encoded) {
  RemoteOperation("TISRemoteUserSessionsClient.DoLogin", [&] {
    // There is no session yet, so the proxy is made without one.
    auto intf = NewIntf(false);
    // A password marked as encoded is sent as it stands, since digesting it again would produce a
    // different string. Otherwise its MD5 hex form is sent.
    TIDS_LoginResult* result =
        intf->Login(user_name, password_encoded ? password : String_MD5Digest(password), true);
    if (Faulted(*intf)) {
      // These two codes are raised as client errors at trace level, so a refused login is kept
      // apart from other faults, which are raised as errors at error level. The codes are compared
      // as text.
      if (intf->ErrorCode == "401" || intf->ErrorCode == "404")
        RaiseClientError(intf->FaultString, -1, llTrace);
      RaiseError(intf->FaultString, 0, llError);
    }
    // The reply is read only after the fault branch, which always raises. The new session id ends
    // up in `account`; this method does not store it in the client.
    AccountSetterclass().SetUserAccount_FromLoginResult(RemoteOwner(), account, *result);
  });
}

void TISRemoteUserSessionsClient::DoLogout() {
  RemoteOperation("TISRemoteUserSessionsClient.DoLogout", [&] {
    // Logout has no argument, so the session id on the proxy is what tells the service which
    // session to end. Exceptions thrown by the call still reach the caller, wrapped.
    auto intf = NewIntf(true);
    // The session is gone for us either way; a fault changes nothing.
    intf->Logout();
  });
}

void TISRemoteUserSessionsClient::DoGetSessionInfo(TISUserAccount& account, bool) {
  RemoteOperation("TISRemoteUserSessionsClient.DoGetSessionInfo", [&] {
    auto intf = NewIntf(true);
    // The session is identified by the proxy alone. The unnamed flag in the signature has no
    // influence on the request.
    TIDS_LoginResult* result = intf->GetSessionInfo();
    if (Faulted(*intf)) {
      const std::string text = "Failed to get session: " + intf->FaultString;
      // This code is raised as a client error at debug level; all other faults are raised at error
      // level. Both carry the same text.
      if (intf->ErrorCode == "402")
        RaiseClientError(text, -1, llDebug);
      RaiseError(text, 0, llError);
    }
    AccountSetterclass().SetUserAccount_FromLoginResult(RemoteOwner(), account, *result);
  });
}

std::string TISRemoteUserSessionsClient::DoGetUserIDBySession(bool) {
  return RemoteOperation("TISRemoteUserSessionsClient.DoGetUserIDBySession", [&] {
    auto intf = NewIntf(true);
    std::string user_id;
    // The id comes back through the argument, so it may be returned only after the fault check has
    // passed.
    intf->GetUserIDBySession(user_id);
    CheckFault(*intf, "Failed to get user Id: ");
    return user_id;
  });
}

void TISRemoteUserSessionsClient::DoAddISEvent(const std::string& event_kind) {
  RemoteOperation("TISRemoteUserSessionsClient.DoAddISEvent", [&] {
    auto intf = NewIntf(true);
    intf->AddIDSEvent(event_kind);
    // The message names the event that was refused and does not include the service's fault text.
    if (Faulted(*intf))
      RaiseError("Failed to register event: " + event_kind, 0, llError);
  });
}

// --- Accounts ----------------------------------------------------------------------------------

const TISRemoteAccountSetter& TISRemoteUserAccountsClient::AccountSetterclass() const {
  return TISRemoteAccountSetter::Instance();
}

void TISRemoteUserAccountsClient::DoQueryFullUserDetails(const std::string& user_id,
                                                         TISUserAccount& account) {
  RemoteOperation("TISRemoteUserAccountsClient.DoQueryFullUserDetails", [&] {
    auto intf = NewIntf(true);
    // Looks up the user by the given id, whereas DoGetUserAccount sends no id and gets the user
    // the session belongs to.
    TIDS_User* user = intf->QueryFullUserDetails(user_id);
    CheckFault(*intf, "Failed to retrieve user: ");
    AccountSetterclass().SetUserAccount_FromUser(RemoteOwner(), account, *user);
  });
}

void TISRemoteUserAccountsClient::DoGetUserAccount(TISUserAccount& account, bool) {
  RemoteOperation("TISRemoteUserAccountsClient.DoGetUserAccount", [&] {
    auto intf = NewIntf(true);
    TIDS_User* user = intf->GetUserInfo();
    CheckFault(*intf, "Failed to get user account: ");
    AccountSetterclass().SetUserAccount_FromUser(RemoteOwner(), account, *user);
    // SetUserAccount_FromUser leaves the session id alone, so it is taken from the client, the
    // same one the proxy was given.
    account.SessionID = RemoteOwner().SessionId;
  });
}

void TISRemoteUserAccountsClient::DoGetOrgAccount(TISOrgAccount& organisation, bool) {
  RemoteOperation("TISRemoteUserAccountsClient.DoGetOrgAccount", [&] {
    auto intf = NewIntf(true);
    // One reply holds the organisation and its users, so the setter fills both without further
    // requests.
    TIDS_Account* account = intf->GetAccountInfo();
    CheckFault(*intf, "Failed to get org account: ");
    AccountSetterclass().SetOrgAccount_FromAccount(RemoteOwner(), organisation, *account);
  });
}

TOwned<TISUserAccounts> TISRemoteUserAccountsClient::PagedQueryUsers(TIDS_UserFilter& filter,
                                                                     std::int32_t batch_size) {
  TOwned<TISUserAccounts> result = New<TISUserAccounts>();
  std::string record_locator;
  std::int32_t page_size = batch_size;
  bool done = false;
  TPagedQueryBound bound("QueryUsersDetails");
  while (!done) {
    auto intf = NewIntf(true);
    TIDS_QueryUsers* page = intf->QueryUsersDetails(&filter, page_size, record_locator);
    CheckFault(*intf, "QueryUsersDetails Failed: ");
    bound.CountPage(page->Records->Count());
    record_locator = page->RecordLocator;
    done = page->Done != 0 || page->Records->Count() == 0;
    page_size = NextPageSize(batch_size, page_size, record_locator);
    // A limited query that has all its records is done: a page size of 0
    // would ask the service for everything that is left.
    done = done || (IsBatchLimited(batch_size) && page_size <= 0);
    for (int i = 0; i < page->Records->Count(); ++i) {
      TOwned<TISUserAccount> account = NewUserAccount();
      AccountSetterclass().SetUserAccount_FromUser(RemoteOwner(), *account,
                                                   *page->Records->GetItems(i));
      result->Add(std::move(account));
    }
  }
  return result;
}

TOwned<TISAssets> TISRemoteUserAccountsClient::PagedQueryGroups(TIDS_GroupFilter& filter) {
  TOwned<TISAssets> result = New<TISAssets>();
  std::string record_locator;
  bool done = false;
  TPagedQueryBound bound("QueryGroupDetails");
  while (!done) {
    auto intf = NewIntf(true);
    TIDS_QueryGroups* page = intf->QueryGroupDetails(&filter, 0, record_locator);
    CheckFault(*intf, "QueryGroups Failed: ");
    bound.CountPage(page->Groups->Records->Count());
    record_locator = page->RecordLocator;
    done = page->Done != 0 || page->Groups->Records->Count() == 0;
    AppendGroups(*page->Groups, *result);
  }
  return result;
}

TOwned<TISUserAccounts> TISRemoteUserAccountsClient::DoQueryUsers(const StringList& user_ids) {
  return RemoteOperation("TISRemoteUserAccountsClient.DoQueryUsers", [&] {
    // Without ids the filter would carry no criterion at all, so the method answers with an empty
    // list and sends nothing. Both returns must have the same type for the lambda's result type to
    // be deduced.
    if (user_ids.Count() == 0)
      return New<TISUserAccounts>();
    TOwned<TIDS_UserFilter> filter = New<TIDS_UserFilter>();
    for (int i = 0; i < user_ids.Count(); ++i)
      filter->UserIds->Add(user_ids.GetItems(i));
    return PagedQueryUsers(*filter, 0);
  });
}

TOwned<TISOrgAccounts> TISRemoteUserAccountsClient::DoQueryOrganisations(
    const StringList& account_ids) {
  return RemoteOperation("TISRemoteUserAccountsClient.DoQueryOrganisations", [&] {
    TOwned<TISOrgAccounts> result = New<TISOrgAccounts>();
    if (account_ids.Count() == 0)
      return result;
    TOwned<TIDS_AccountFilter> filter = New<TIDS_AccountFilter>();
    for (int i = 0; i < account_ids.Count(); ++i)
      filter->AccountIds->Add(account_ids.GetItems(i));
    std::string record_locator;
    bool done = false;
    TPagedQueryBound bound("QueryAccountDetails");
    while (!done) {
      auto intf = NewIntf(true);
      TIDS_QueryAccounts* page = intf->QueryAccountDetails(filter.get(), 0, record_locator);
      CheckFault(*intf, "QueryAccountDetails Failed: ");
      bound.CountPage(page->Records->Count());
      record_locator = page->RecordLocator;
      done = page->Done != 0 || page->Records->Count() == 0;
      for (int i = 0; i < page->Records->Count(); ++i) {
        TOwned<TISOrgAccount> organisation = NewOrgAccount();
        AccountSetterclass().SetOrgAccount_FromAccount(RemoteOwner(), *organisation,
                                                       *page->Records->GetItems(i));
        result->Add(std::move(organisation));
      }
    }
    return result;
  });
}

void TISRemoteUserAccountsClient::ResetPassword(const std::string& user_name, std::string& email) {
  RemoteOperation("TISRemoteUserAccountsClient.ResetPassword", [&] {
    // Made without a session, so it can be used by someone who is not logged in. The e-mail
    // address comes back through `email`.
    auto intf = NewIntf(false);
    intf->ResetPassword(user_name, email);
    CheckFault(*intf, "Failed to reset password: ");
  });
}

void TISRemoteUserAccountsClient::ChangePassword(const std::string& new_password) {
  RemoteOperation("TISRemoteUserAccountsClient.ChangePassword", [&] {
    auto intf = NewIntf(true);
    // No user id is passed: the session on the proxy determines whose password is changed.
    intf->UpdatePassword(new_password);
    CheckFault(*intf, "Failed to change password: ");
  });
}

void TISRemoteUserAccountsClient::ActivateUserAccount(const std::string& user_id,
                                                      const std::string& new_password,
                                                      const std::string& custom_message,
                                                      const std::string& profile_picture) {
  // The base class goes first and outside the wrapped block. If it throws, no request is sent and
  // its exception reaches the caller unwrapped. Deactivating, deleting, logging out and updating
  // keep the same order.
  TISUserAccountsClient::ActivateUserAccount(user_id, new_password, custom_message,
                                             profile_picture);
  RemoteOperation("TISRemoteUserAccountsClient.ActivateUserAccount", [&] {
    auto intf = NewIntf(true);
    intf->ActivateUser(user_id, new_password, profile_picture);
    CheckFault(*intf, "Failed to activate user account: ");
  });
}

void TISRemoteUserAccountsClient::DeactivateUserAccount(const std::string& user_id) {
  TISUserAccountsClient::DeactivateUserAccount(user_id);
  RemoteOperation("TISRemoteUserAccountsClient.DeactivateUserAccount", [&] {
    auto intf = NewIntf(true);
    intf->DeactivateUser(user_id);
    CheckFault(*intf, "Failed to deactivate user account: ");
  });
}

void TISRemoteUserAccountsClient::DeleteUserAccount(const std::string& user_id) {
  TISUserAccountsClient::DeleteUserAccount(user_id);
  RemoteOperation("TISRemoteUserAccountsClient.DeleteUserAccount", [&] {
    auto intf = NewIntf(true);
    intf->DeleteUser(user_id);
    CheckFault(*intf, "Failed to delete user account: ");
  });
}

void TISRemoteUserAccountsClient::LogoutUserAccount(const std::string& user_id) {
  TISUserAccountsClient::LogoutUserAccount(user_id);
  RemoteOperation("TISRemoteUserAccountsClient.LogoutUserAccount", [&] {
    auto intf = NewIntf(true);
    intf->LogoutUser(user_id);
    CheckFault(*intf, "Failed to logout user account: ");
  });
}

void TISRemoteUserAccountsClient::UpdateUserAccount(TISUserAccount& account) {
  TISUserAccountsClient::UpdateUserAccount(account);
  RemoteOperation("TISRemoteUserAccountsClient.UpdateUserAccount", [&] {
    // The request carries the fields set here and the parameters. Group membership is not part of
    // it; AddUserToGroups and its sister methods change that.
    TOwned<TIDS_User> user = New<TIDS_User>();
    user->UserId = account.UserID;
    user->AccountId = account.AccountID;
    user->UserName = account.Username;
    user->FirstName = account.FirstName;
    user->LastName = account.LastName;
    user->FullName = account.FullName;
    user->Email = account.Email;
    user->Domain = account.Domain;
    CopyToWireParameters(*account.Parameters, *user->Parameters);
    auto intf = NewIntf(true);
    intf->UpdateUser(user.get());
    CheckFault(*intf, "Failed to update user account: ");
  });
  // A read that ran during the update may have cached the former account.
  ForgetUser(account.UserID);
}

void TISRemoteUserAccountsClient::CreateUserAccount(TISUserAccount& account, std::string& new_id) {
  RemoteOperation("TISRemoteUserAccountsClient.CreateUserAccount", [&] {
    TOwned<TIDS_CreateUser> user = New<TIDS_CreateUser>();
    // The id is left empty because the service assigns it and returns it in `new_id`. The account
    // object itself is not updated.
    user->UserId.clear();
    user->AccountId = account.AccountID;
    user->UserName = account.Username;
    user->FirstName = account.FirstName;
    user->LastName = account.LastName;
    user->FullName = account.FullName;
    user->Email = account.Email;
    user->Password = account.Password;
    user->Domain = account.Domain;
    user->Organisation = account.Organisation;
    CopyToWireParameters(*account.Parameters, *user->Parameters);
    // Unlike AddUserAccount, this request is made without a session, so an account can be created
    // before anyone has logged in.
    auto intf = NewIntf(false);
    intf->CreateNewUser(user.get(), new_id);
    CheckFault(*intf, "Failed to create user account: ");
  });
}

bool TISRemoteUserAccountsClient::AddUserAccount(TISUserAccount& account, std::string& user_id) {
  return RemoteOperation("TISRemoteUserAccountsClient.AddUserAccount", [&] {
    TOwned<TIDS_User> user = New<TIDS_User>();
    user->AccountId = account.AccountID;
    user->UserName = account.Username;
    user->FirstName = account.FirstName;
    user->LastName = account.LastName;
    user->FullName = account.FullName;
    user->Email = account.Email;
    user->Domain = account.Domain;
    CopyToWireParameters(*account.Parameters, *user->Parameters);
    auto intf = NewIntf(true);
    intf->AddUser(user.get(), user_id);
    CheckFault(*intf, "Failed to create user account: ");
    // No fault but also no id means that no user was added, reported as false. The account
    // receives the id only in the successful case, so a false result leaves its former id in
    // place.
    if (user_id.empty())
      return false;
    account.UserID = user_id;
    return true;
  });
}

// Searches by a text such as UserName=ann|UserIds=7,9, with names in any case. `max_count` becomes
// the batch size of PagedQueryUsers, so 0 or NilInteger means that all matches are returned.
TOwned<TISUserAccounts> TISRemoteUserAccountsClient::QueryUsers(const std::string& query,
                                                                const std::string& account_id,
                                                                std::int32_t max_count,
                                                                bool exact) {
  return RemoteOperation("TISRemoteUserAccountsClient.QueryUsers", [&] {
    if (query.empty())
      return New<TISUserAccounts>();
    const std::vector<std::string> pairs = SplitString(query, '|');
    TOwned<TIDS_UserFilter> filter = New<TIDS_UserFilter>();
    // A name that is missing from the query leaves its filter field as it was created, so the
    // results of these calls need no check.
    FindQueryValue(pairs, "UserName", filter->UserName);
    FindQueryValue(pairs, "FullName", filter->FullName);
    FindQueryValue(pairs, "Email", filter->EMail);
    FindQueryValue(pairs, "Organisation", filter->Organisation);
    std::string user_ids;
    if (FindQueryValue(pairs, "UserIds", user_ids)) {
      // Quotes and blanks are handled as in any comma list: "7, 9" gives the ids 7 and 9.
      for (std::string& id : SplitCommaText(user_ids))
        filter->UserIds->Add(std::move(id));
    }
    filter->AccountId = account_id;
    filter->Exact = exact ? 1 : 0;
    // The account id and the exact flag are left out on purpose: they narrow a search but do not
    // count as one. A criterion with an empty value does not count either.
    const bool has_criteria = !filter->UserName.empty() || !filter->FullName.empty() ||
                              !filter->EMail.empty() || !filter->Organisation.empty() ||
                              filter->UserIds->Count() > 0;
    // Keeps a mistyped query from listing everybody: Phone=5 has no known name and gives an empty
    // list. Only the query "*" may go out with an otherwise empty filter.
    if (!has_criteria && query != "*")
      return New<TISUserAccounts>();
    return PagedQueryUsers(*filter, max_count);
  });
}

TOwned<TISAssets> TISRemoteUserAccountsClient::QueryGroups(const StringList& group_ids) {
  return RemoteOperation("TISRemoteUserAccountsClient.QueryGroups", [&] {
    TOwned<TIDS_GroupFilter> filter = New<TIDS_GroupFilter>();
    // With no ids the request is still sent, with an empty id list, whereas DoQueryUsers stops
    // before calling.
    for (int i = 0; i < group_ids.Count(); ++i)
      filter->GroupIds->Add(group_ids.GetItems(i));
    return PagedQueryGroups(*filter);
  });
}

TOwned<TISAssets> TISRemoteUserAccountsClient::QueryGroups(const std::string& organisation_guid) {
  return RemoteOperation("TISRemoteUserAccountsClient.QueryGroups", [&] {
    TOwned<TIDS_GroupFilter> filter = New<TIDS_GroupFilter>();
    // The organisation is the only criterion here; the id list of the filter stays empty.
    filter->OrganisationGUID = organisation_guid;
    return PagedQueryGroups(*filter);
  });
}

std::int32_t TISRemoteUserAccountsClient::GainReputationPoints(const std::string& account_id,
                                                               std::int32_t points) {
  // Not wrapped: transport exceptions reach the caller as raised.
  TContextGuard guard("TISRemoteUserAccountsClient.GainReputationPoints");
  auto intf = NewIntf(true);
  std::int32_t current = 0;
  // The service writes its answer to `current`, which is returned once the fault check has passed.
  // A fault raised by that check leaves this method unwrapped too.
  intf->GainReputationPoints(account_id, points, current);
  CheckFault(*intf, "Failed to gain reputation points: ");
  return current;
}

std::int32_t TISRemoteUserAccountsClient::SpendReputationPoints(const std::string& account_id,
                                                                std::int32_t points) {
  // Spending is wrapped, gaining is not, so a caller that handles both has to expect different
  // exceptions for the same transport failure.
  return RemoteOperation("TISRemoteUserAccountsClient.SpendReputationPoints", [&] {
    auto intf = NewIntf(true);
    std::int32_t current = 0;
    intf->SpendReputationPoints(account_id, points, current);
    CheckFault(*intf, "Failed to spend reputation points: ");
    return current;
  });
}

std::int32_t TISRemoteUserAccountsClient::GainReputationPointsForUser(const std::string& user_id,
                                                                      std::int32_t points) {
  // Not wrapped: transport exceptions reach the caller as raised.
  TContextGuard guard("TISRemoteUserAccountsClient.GainReputationPointsForUser");
  auto intf = NewIntf(true);
  std::int32_t current = 0;
  // Works like GainReputationPoints, but the first argument is a user id instead of an account id.
  intf->GainReputationPointsForUser(user_id, points, current);
  CheckFault(*intf, "Failed to gain reputation points: ");
  return current;
}

std::int32_t TISRemoteUserAccountsClient::SpendReputationPointsForUser(const std::string& user_id,
                                                                       std::int32_t points) {
  return RemoteOperation("TISRemoteUserAccountsClient.SpendReputationPointsForUser", [&] {
    auto intf = NewIntf(true);
    std::int32_t current = 0;
    intf->SpendReputationPointsForUser(user_id, points, current);
    CheckFault(*intf, "Failed to spend reputation points: ");
    return current;
  });
}

bool TISRemoteUserAccountsClient::CreateGroup(const std::string& group_name,
                                              std::string& group_id) {
  CallForSession(
      "TISRemoteUserAccountsClient.CreateGroup",
      [&](TIdentityManagerServiceSoapIntf& intf) { intf.CreateGroup(group_name, group_id); });
  // A fault has already raised inside CallForSession, so false means that the service answered
  // without giving an id.
  return !group_id.empty();
}

bool TISRemoteUserAccountsClient::CreateGroupInAccount(const std::string& organisation_guid,
                                                       const std::string& group_name,
                                                       std::string& group_id) {
  CallForSession("TISRemoteUserAccountsClient.CreateGroupInAccount",
                 [&](TIdentityManagerServiceSoapIntf& intf) {
                   intf.CreateGroupInAccount(organisation_guid, group_name, group_id);
                 });
  return !group_id.empty();
}

bool TISRemoteUserAccountsClient::DeleteGroup(const std::string& group_id) {
  CallForSession("TISRemoteUserAccountsClient.DeleteGroup",
                 [&](TIdentityManagerServiceSoapIntf& intf) { intf.DeleteGroup(group_id); });
  // Failure arrives as an exception from CallForSession, never as false. The same goes for
  // UpdateGroup and the four methods that change memberships.
  return true;
}

bool TISRemoteUserAccountsClient::UpdateGroup(const std::string& group_id,
                                              const std::string& group_name) {
  CallForSession(
      "TISRemoteUserAccountsClient.UpdateGroup",
      [&](TIdentityManagerServiceSoapIntf& intf) { intf.UpdateGroup(group_id, group_name); });
  return true;
}

bool TISRemoteUserAccountsClient::AddUsersToGroup(const std::string& group_id,
                                                  const std::string& user_ids) {
  // The ids travel as one string that is passed on unchanged; it is neither split nor checked
  // here. This also applies to the other membership methods.
  CallForSession(
      "TISRemoteUserAccountsClient.AddUsersToGroup",
      [&](TIdentityManagerServiceSoapIntf& intf) { intf.AddUsersToGroup(group_id, user_ids); });
  return true;
}

bool TISRemoteUserAccountsClient::RemoveUsersFromGroup(const std::string& group_id,
                                                       const std::string& user_ids) {
  CallForSession("TISRemoteUserAccountsClient.RemoveUsersFromGroup",
                 [&](TIdentityManagerServiceSoapIntf& intf) {
                   intf.RemoveUsersFromGroup(group_id, user_ids);
                 });
  return true;
}

bool TISRemoteUserAccountsClient::AddUserToGroups(const std::string& user_id,
                                                  const std::string& group_ids) {
  CallForSession(
      "TISRemoteUserAccountsClient.AddUserToGroups",
      [&](TIdentityManagerServiceSoapIntf& intf) { intf.AddUserToGroups(user_id, group_ids); });
  return true;
}

bool TISRemoteUserAccountsClient::RemoveUserFromGroups(const std::string& user_id,
                                                       const std::string& group_ids) {
  CallForSession("TISRemoteUserAccountsClient.RemoveUserFromGroups",
                 [&](TIdentityManagerServiceSoapIntf& intf) {
                   intf.RemoveUserFromGroups(user_id, group_ids);
                 });
  return true;
}

void TISRemoteUserAccountsClient::UpdateOrgAccount(TISOrgAccount& organisation) {
  TISUserAccountsClient::UpdateOrgAccount(organisation);
  RemoteOperation("TISRemoteUserAccountsClient.UpdateOrgAccount", [&] {
    // Only id, name, site and parameters are sent. The users and groups held by the organisation
    // object are not part of the update.
    TOwned<TIDS_Account> account = New<TIDS_Account>();
    account->AccountId = organisation.AccountID;
    account->AccountName = organisation.AccountName;
    account->Site = organisation.Site;
    CopyToWireParameters(*organisation.Parameters, *account->Parameters);
    auto intf = NewIntf(true);
    intf->UpdateAccount(account.get());
    CheckFault(*intf, "Failed to update organisation account: ");
  });
  // Repeated after the request for the same reason as in UpdateUserAccount: a read during the
  // update may have cached the old data. It is skipped when the request raises.
  ForgetOrganisation(organisation.AccountID);
}

// --- Spaces ------------------------------------------------------------------------------------

const TISRemoteSpaceSetter& TISRemoteUserSpacesClient::SpaceSetterClass() const {
  return TISRemoteSpaceSetter::Instance();
}

bool TISRemoteUserSpacesClient::DoGetUserSpaces(TISSpaces& spaces) {
  return RemoteOperation("TISRemoteUserSpacesClient.DoGetUserSpaces", [&] {
    auto intf = NewIntf(true);
    TIDS_Spaces* wire_spaces = intf->GetUserSpaces();
    // Spaces are copied before the fault state is looked at, and a fault leads to false instead of
    // an exception. The caller must therefore test the result before relying on `spaces`.
    for (int i = 0; i < wire_spaces->Records->Count(); ++i) {
      TOwned<TISSpace> space = spaces.NewSpace();
      SpaceSetterClass().SetSpace_FromIDSSpace(RemoteOwner(), *space,
                                               *wire_spaces->Records->GetItems(i));
      spaces.Add(std::move(space));
    }
    return !Faulted(*intf);
  });
}

bool TISRemoteUserSpacesClient::DoGetSpace(const std::string& space_id, TISSpace& space) {
  return RemoteOperation("TISRemoteUserSpacesClient.DoGetSpace", [&] {
    // This lookup is made without a session, while the lookup by domain and the list of the user's
    // spaces send one.
    auto intf = NewIntf(false);
    TIDS_Space* wire_space = intf->GetSpace(space_id);
    SpaceSetterClass().SetSpace_FromIDSSpace(RemoteOwner(), space, *wire_space);
    // As in DoGetUserSpaces, the fields have already been overwritten when false is returned.
    // Exceptions thrown by the call are still raised, wrapped.
    return !Faulted(*intf);
  });
}

bool TISRemoteUserSpacesClient::DoGetSpaceByDomain(const std::string& domain, TISSpace& space) {
  return RemoteOperation("TISRemoteUserSpacesClient.DoGetSpaceByDomain", [&] {
    auto intf = NewIntf(true);
    TIDS_Space* wire_space = intf->GetSpaceByDomain(domain);
    SpaceSetterClass().SetSpace_FromIDSSpace(RemoteOwner(), space, *wire_space);
    return !Faulted(*intf);
  });
}

// --- Application instances ---------------------------------------------------------------------

TOwned<AppInstances> TISRemoteApplicationsClient::QueryApplicationInstances(
    std::int32_t batch_size) {
  return RemoteOperation("TISRemoteApplicationsClient.QueryApplicationInstances", [&] {
    TOwned<AppInstances> result = New<AppInstances>();
    std::string record_locator;
    std::int32_t page_size = batch_size;
    bool done = false;
    TPagedQueryBound bound("QueryApplicationInstances");
    while (!done) {
      auto intf = NewIntf(true);
      TIDS_QueryAppInstances* page = intf->QueryApplicationInstances(page_size, record_locator);
      CheckFaultAsUserMessage(*intf, "Failed to query Application : ");
      bound.CountPage(page->Records->Count());
      record_locator = page->RecordLocator;
      done = page->Done != 0 || page->Records->Count() == 0;
      page_size = NextPageSize(batch_size, page_size, record_locator);
      done = done || (IsBatchLimited(batch_size) && page_size <= 0);
      for (int i = 0; i < page->Records->Count(); ++i) {
        const TIDS_AppInstance* wire = page->Records->GetItems(i);
        TOwned<AppInstance> instance = New<AppInstance>();
        instance->InstanceID = wire->InstanceID;
        instance->InstanceName = wire->InstanceName;
        instance->URL = wire->URL;
        instance->Description = wire->Descriptions;
        instance->Parameters = wire->Parameters;
        result->Records->Add(std::move(instance));
      }
    }
    return result;
  });
}

void TISRemoteApplicationsClient::RegisterApplicationInstance(const std::string& app_id,
                                                              const std::string& app_name,
                                                              const std::string& parameters,
                                                              const std::string& description,
                                                              const std::string& url) {
  RemoteOperation("TISRemoteApplicationsClient.RegisterApplicationInstance", [&] {
    auto intf = NewIntf(true);
    // The proxy takes url, description and parameters in the reverse of this method's order. All
    // of them are strings, so a swapped pair would compile without complaint.
    intf->RegisterApplicationInstance(app_id, app_name, url, description, parameters);
    CheckFaultAsUserMessage(*intf, "Failed to Register Application : ");
  });
}

void TISRemoteApplicationsClient::UnregisterApplicationInstance(const std::string& app_id) {
  RemoteOperation("TISRemoteApplicationsClient.UnregisterApplicationInstance", [&] {
    auto intf = NewIntf(true);
    intf->UnregisterApplicationInstance(app_id);
    CheckFaultAsUserMessage(*intf, "Failed to Unregister Application : ");
  });
}

std::string TISRemoteApplicationsClient::QueryOwnerAccountId(const std::string& app_id) {
  return RemoteOperation("TISRemoteApplicationsClient.QueryOwnerAccountId", [&] {
    // The owner can be asked for without a session; the other application calls send one.
    auto intf = NewIntf(false);
    std::string owner;
    intf->QueryApplicationInstanceOwnerAccountID(app_id, owner);
    CheckFaultAsUserMessage(*intf, "Failed to query application owner account ID: ");
    return owner;
  });
}

// --- The client --------------------------------------------------------------------------------

std::unique_ptr<TIdentityManagerServiceSoapIntf> TISRemoteClient::CreateRemoteIntf() {
  // Every proxy is set up here, so address, version and time-out need to be changed in one place
  // only. The session id is not set; NewIntf adds it where it is wanted.
  auto intf = std::make_unique<TIdentityManagerServiceSoapIntf>();
  // The address is resolved for each proxy, not kept from an earlier one.
  intf->URL = Plexa().ResolveURL(cISUrl());
  intf->APIVersion = RequestAPIVersion;
  // A hung identity service must not hold the request threads: every call
  // is bounded by the identity time-out.
  const TOutboundSettings& outbound = Catalog().Outbound;
  intf->CallOptions = CallOptionsFor(outbound, outbound.IdentityTimeout);
  return intf;
}

// This and the next three accessors return a function, not an object. Calling it with an owner
// builds the remote sub-client, and the owner must be a TISRemoteClient or the constructor raises.
TSubClientClass<TISUserAccountsClient> TISRemoteClient::UserAccountsClass() {
  return &CreateRemoteSubClient<TISRemoteUserAccountsClient, TISUserAccountsClient>;
}

TSubClientClass<TISUserSessionsClient> TISRemoteClient::UserSessionsClass() {
  return &CreateRemoteSubClient<TISRemoteUserSessionsClient, TISUserSessionsClient>;
}

TSubClientClass<TISUserSpacesClient> TISRemoteClient::UserSpacesClass() {
  return &CreateRemoteSubClient<TISRemoteUserSpacesClient, TISUserSpacesClient>;
}

TSubClientClass<TISApplicationsClient> TISRemoteClient::ApplicationsClass() {
  return &CreateRemoteSubClient<TISRemoteApplicationsClient, TISApplicationsClient>;
}

void TISRemoteClient::CheckConnection() {
  RemoteOperation("TISRemoteClient.CheckConnection", [&] {
    // The proxy comes straight from CreateRemoteIntf, so the test needs no session. The server
    // time is received but not used: returning without an exception is the whole answer.
    auto intf = CreateRemoteIntf();
    TDateTime server_time = 0;
    intf->TestConnection(server_time);
    CheckFault(*intf, "Failed to check connection: ");
  });
}

void SetRemoteISClientClass() {
  // From here on, code that creates clients through ISClientClass gets a TISRemoteClient. Clients
  // that already exist are not affected.
  ISClientClass = &CreateRemoteClient;
}

void RegisterIdentityTransport() {
  // The records are registered before the factory is installed, so a client obtained through
  // ISClientClass cannot send a request while the wire types are still unregistered.
  RegisterIDSRecords();
  SetRemoteISClientClass();
}

}  // namespace qoro
