/*
 * Answers the SOAP calls of an identity service over a user store and a session table. Handle
 * parses the request, finds the operation by the wrapper element's name or the SOAP action, and
 * runs its handler on a TCall that ties together the request, its body and the reply element.
 * Handlers read the body, check the caller through helpers such as RequireSessionUser and
 * RequireAdministrator, work on FStore and FSessions, and write wire records into the reply. They
 * refuse by throwing EIdentityFault with a code, which Handle turns into a SOAP fault, so a
 * handler has to finish its checks before it changes anything.
 */
#include "identity_service.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "identity/ids_records.h"
#include "rpc/soap_document.h"
#include "rpc/xml_element.h"
#include "runtime/guid.h"
#include "runtime/strings.h"

namespace qoro {

namespace {

using EIdentityFault = EIdentityRefusal;

// Also the answer when the session's user is gone or inactive, so these cases read alike to the
// client.
constexpr char cSessionNotFound[] = "Session not found";
constexpr char cPermissionDenied[] = "Permission denied";
// Limits the faultstring alone; the fault detail carries the whole text.
constexpr std::size_t cMaxFaultString = 255;

// Element names with the types the proxy declares; the writer leaves the
// xsi:type out of every element that is not polymorphic.
std::string Str(const char* name) {
  // Str("Email") gives Email xsi:type="xsd:string": name and type travel in one text, for reading
  // as well as for writing.
  return std::string(name) + " xsi:type=\"xsd:string\"";
}
std::string Rec(const char* name, const char* type) {
  return std::string(name) + " xsi:type=\"" + type + "\"";
}

std::string StripQuotes(const std::string& text) {
  std::string value = Trim(text);
  // The size test keeps a lone quote mark from counting as both the opening and the closing one. A
  // SOAP action that arrives as "Login" with its quotes leaves as Login without them.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  return value;
}

// CDATA and comment sections are TXMLElement objects too, so they are told apart by their dynamic
// type; nodes without a name are left out as well.
bool IsElement(const TXMLElement* element) {
  return element != nullptr && !element->ElementName.empty() &&
         dynamic_cast<const TXMLCDataSection*>(element) == nullptr &&
         dynamic_cast<const TXmlCommentSection*>(element) == nullptr;
}

// The first element child of `parent`, or nullptr.
TXMLElement* FirstElement(const TXMLElement* parent) {
  // Accepting nullptr lets Handle pass on the result of Children("Body") without a test of its
  // own.
  if (parent == nullptr)
    return nullptr;
  for (int i = 0; i < parent->ChildCount(); ++i) {
    TXMLElement* child = parent->ChildrenByIndex(i);
    if (IsElement(child))
      return child;
  }
  return nullptr;
}

// Both sides are lowercased, so "DEP" is found in "Sales Dept". An empty `part` is found in any
// text.
bool ContainsText(const std::string& text, const std::string& part) {
  return LowerCase(text).find(LowerCase(part)) != std::string::npos;
}

// --- stored objects to wire records ---

void ToWireParameters(const TStoredParameters& parameters, TIDS_Parameters& wire) {
  for (const TStoredParameter& parameter : parameters) {
    TIDS_Parameter* item = wire.Records->AddNew();
    item->Name = parameter.Name;
    item->Value = parameter.Value;
  }
}

void ToWireGroups(const std::vector<TStoredGroup>& groups, TIDS_Assets& wire) {
  for (const TStoredGroup& group : groups) {
    TIDS_Parameters* set = wire.Records->AddNew();
    // A group has no record of its own in this list: it becomes a parameter set whose first two
    // items are GroupId and GroupName, with the group's own parameters after them.
    ToWireParameters({{"GroupId", group.GroupId}, {"GroupName", group.GroupName}}, *set);
    ToWireParameters(group.Parameters, *set);
  }
}

// The groups are passed in already looked up, because a stored user holds just their ids;
// WriteUser does the lookup.
void ToWireUser(const TStoredUser& user, const std::vector<TStoredGroup>& groups, TIDS_User& wire) {
  wire.UserId = user.UserId;
  wire.AccountId = user.AccountId;
  wire.UserName = user.UserName;
  wire.Domain = user.Domain;
  wire.FirstName = user.FirstName;
  wire.LastName = user.LastName;
  wire.FullName = user.FullName;
  wire.Email = user.Email;
  wire.Organisation = user.Organisation;
  wire.PrimaryAdministrator = user.PrimaryAdministrator ? 1 : 0;
  wire.LastLoginDate = user.LastLoginDate;
  wire.LastModifiedDate = user.LastModifiedDate;
  ToWireParameters(user.Parameters, *wire.Parameters);
  ToWireGroups(groups, *wire.Groups);
}

TStoredParameters FromWireParameters(const TIDS_Parameters& wire) {
  // An oversize list is not copied. The store's own check gets a list of one item over the limit
  // instead, so that the refusal comes from the same place as for any other list it checks.
  if (wire.Records->Count() > static_cast<int>(cMaxStoredParameters))
    CheckStoredParameters(TStoredParameters(cMaxStoredParameters + 1));
  TStoredParameters parameters;
  for (int i = 0; i < wire.Records->Count(); ++i) {
    const TIDS_Parameter* parameter = wire.Records->GetItems(i);
    parameters.push_back({parameter->Name, parameter->Value});
  }
  return parameters;
}

// The fields a caller may give a user (AddUser, CreateNewUser, UpdateUser).
TStoredUser FromWireUser(const TIDS_User& wire) {
  // PrimaryAdministrator, the two dates and the groups are not taken from the wire record, so what
  // a caller sends in them has no effect. Ids are copied untrimmed; UpdateUser trims UserId
  // itself.
  TStoredUser user;
  user.UserId = wire.UserId;
  user.AccountId = wire.AccountId;
  user.UserName = wire.UserName;
  user.Domain = wire.Domain;
  user.FirstName = wire.FirstName;
  user.LastName = wire.LastName;
  user.FullName = wire.FullName;
  user.Email = wire.Email;
  user.Organisation = wire.Organisation;
  user.Parameters = FromWireParameters(*wire.Parameters);
  return user;
}

// The items of a comma list, trimmed, empty ones left out.
std::vector<std::string> CommaItems(const std::string& text) {
  // So "a, ,b," gives two items, and a text of commas and blanks gives an empty list, which
  // ChangeMemberships handles apart.
  std::vector<std::string> items;
  for (const std::string& part : SplitString(text, ',')) {
    std::string item = Trim(part);
    if (!item.empty())
      items.push_back(std::move(item));
  }
  return items;
}

// Unlike CommaItems, this keeps blank items in the list.
std::vector<std::string> ListItems(const StringList& list) {
  std::vector<std::string> items;
  for (int i = 0; i < list.Count(); ++i)
    items.push_back(Trim(list.GetItems(i)));
  return items;
}

bool Listed(const std::vector<std::string>& items, const std::string& item) {
  for (const std::string& listed : items) {
    if (SameText(listed, item))
      return true;
  }
  return false;
}

// Meant for a fresh record: the tools are appended to whatever `wire` already holds. Truth values
// go out as 1 or 0.
void ToWireSpace(const TStoredSpace& space, TIDS_Space& wire) {
  wire.SpaceID = space.SpaceID;
  wire.Name = space.Name;
  wire.IsPublic = space.IsPublic ? 1 : 0;
  wire.Domain = space.Domain;
  wire.AccountID = space.AccountID;
  wire.GroupID = space.GroupID;
  wire.ParentSpaceID = space.ParentSpaceID;
  wire.DefaultLanguage = space.DefaultLanguage;
  wire.Parameters = space.Parameters;
  for (const TStoredTool& tool : space.Tools) {
    TIDS_Tool* item = wire.Tools->Records->AddNew();
    item->ToolID = tool.ToolID;
    item->Name = tool.Name;
    item->URL = tool.URL;
    item->Category = tool.Category;
    item->Order = tool.Order;
    item->Visibility = tool.Visibility;
    item->Language = tool.Language;
    item->SpaceID = tool.SpaceID;
    item->IsFooterItem = tool.IsFooterItem ? 1 : 0;
    item->Parameters = tool.Parameters;
  }
}

// An empty criterion means "not asked for" and matches every value.
bool MatchesText(const std::string& value, const std::string& criterion, bool exact) {
  if (criterion.empty())
    return true;
  return exact ? SameText(value, criterion) : ContainsText(value, criterion);
}

// The criteria are joined by "and", while the ids in UserIds are alternatives to each other. A
// filter with nothing set lets every user through.
bool MatchesFilter(const TStoredUser& user, const TIDS_UserFilter& filter) {
  if (filter.UserIds->Count() > 0) {
    bool listed = false;
    for (int i = 0; i < filter.UserIds->Count() && !listed; ++i)
      listed = SameText(Trim(filter.UserIds->GetItems(i)), user.UserId);
    if (!listed)
      return false;
  }
  // The account id is compared whole and with case, whatever Exact says.
  if (!filter.AccountId.empty() && filter.AccountId != user.AccountId)
    return false;
  const bool exact = filter.Exact == 1;
  return MatchesText(user.UserName, filter.UserName, exact) &&
         MatchesText(user.FullName, filter.FullName, exact) &&
         MatchesText(user.Email, filter.EMail, exact) &&
         MatchesText(user.Organisation, filter.Organisation, exact);
}

// The number of records already delivered, read from a record locator.
std::size_t ParseRecordLocator(const std::string& text) {
  const std::string locator = Trim(text);
  if (locator.empty())
    return 0;
  // At most nine digits pass, so 999999999 is the largest value and std::stoul cannot overflow.
  // The digit test also refuses a sign, which std::stoul alone would accept.
  if (locator.size() > 9 || locator.find_first_not_of("0123456789") != std::string::npos)
    throw EIdentityFault(400, "Invalid record locator");
  return static_cast<std::size_t>(std::stoul(locator));
}

// One page of `total` records: [First, Last), the new record locator and
// whether nothing is left.
struct TPage {
  std::size_t First = 0;
  std::size_t Last = 0;
  std::string RecordLocator;
  TBooleanByte Done = 1;
};

// With 25 records, batch size 10 and locator "20", First is 20, Last is min(25, 30) = 25, the new
// locator is "25" and Done is 1. A batch size of zero or less takes all that is left.
TPage PageOf(std::size_t total, std::int32_t batch_size, const std::string& record_locator) {
  TPage page;
  // Clamped because the list may have shrunk since the locator was handed out: with 5 records,
  // locator "8" gives an empty, finished page. The handlers slice by First and Last without a
  // further test.
  page.First = std::min(ParseRecordLocator(record_locator), total);
  page.Last = total;
  if (batch_size > 0)
    page.Last = std::min(total, page.First + static_cast<std::size_t>(batch_size));
  page.RecordLocator = std::to_string(page.Last);
  page.Done = page.Last >= total ? 1 : 0;
  return page;
}

}  // namespace

// One request in progress: the parsed request, the answer being built.
class TIdentityService::TCall {
 public:
  // The call keeps references, so the request, body, reply and address must outlive it. In Handle
  // they do, since the call is a local declared after them.
  TCall(TSoapDocument& request, TXMLElement& body, TXMLElement& reply,
        const std::string& remote_address)
      : Request(request), Body(body), Reply(reply), RemoteAddress(remote_address) {}

  // A request without a Header element reads as an empty text, which the handlers take as no
  // session.
  std::string Header(const char* name) {
    const TXMLElement* header = Request.Children("Header");
    return header == nullptr ? std::string() : Trim(header->ChildData(name));
  }
  std::string BodyString(const char* name) {
    std::string value;
    Body.ReadString(Str(name), value);
    return value;
  }
  std::int32_t BodyInteger(const char* name) {
    // Starts from 0, the value that PageOf takes as no limit and ChangePoints as a change of
    // nothing.
    std::int32_t value = 0;
    Body.ReadInteger(std::string(name) + " xsi:type=\"xsd:int\"", value);
    return value;
  }

  TSoapDocument& Request;
  TXMLElement& Body;
  TXMLElement& Reply;
  const std::string& RemoteAddress;
};

// FSignIns reads FOptions and not the parameter, so FOptions must be declared before it in the
// class: members are initialised in declaration order. Without a clock given, NowUTC serves.
TIdentityService::TIdentityService(TIdentityStore& store, TSessionTable& sessions,
                                   std::function<TDateTime()> utc_now, TLogSink log,
                                   TIdentityServiceOptions options)
    : FStore(store),
      FSessions(sessions),
      FUtcNow(utc_now ? std::move(utc_now) : std::function<TDateTime()>(NowUTC)),
      FLog(std::move(log)),
      FOptions(options),
      FSignIns(FOptions.SignInLimits, FOptions.SignInClock) {}

// Without a sink the line is dropped.
void TIdentityService::Log(const std::string& line) const {
  if (FLog)
    FLog(line);
}

// The one place that makes a handler callable: a new operation needs a row here. The table is
// static, so the returned pointer and its Name stay valid, which Handle needs for its log line
// after a throw. Names match without case.
const TIdentityService::TOperation* TIdentityService::FindOperation(const std::string& name) {
  using S = TIdentityService;
  static const TOperation operations[] = {
      {"Login", &S::Login},
      {"Logout", &S::Logout},
      {"GetSessionInfo", &S::GetSessionInfo},
      {"GetUserIDBySession", &S::GetUserIDBySession},
      {"AddIDSEvent", &S::AddIDSEvent},
      {"TestConnection", &S::TestConnection},
      {"GetUserInfo", &S::GetUserInfo},
      {"QueryFullUserDetails", &S::QueryFullUserDetails},
      {"QueryUsersDetails", &S::QueryUsersDetails},
      {"CreateNewUser", &S::CreateNewUser},
      {"AddUser", &S::AddUser},
      {"UpdateUser", &S::UpdateUser},
      {"ActivateUser", &S::ActivateUser},
      {"DeactivateUser", &S::DeactivateUser},
      {"DeleteUser", &S::DeleteUser},
      {"LogoutUser", &S::LogoutUser},
      {"ResetPassword", &S::ResetPassword},
      {"UpdatePassword", &S::UpdatePassword},
      {"GetAccountInfo", &S::GetAccountInfo},
      {"UpdateAccount", &S::UpdateAccount},
      {"QueryAccountDetails", &S::QueryAccountDetails},
      {"GainReputationPoints", &S::GainReputationPoints},
      {"SpendReputationPoints", &S::SpendReputationPoints},
      {"GainReputationPointsForUser", &S::GainReputationPointsForUser},
      {"SpendReputationPointsForUser", &S::SpendReputationPointsForUser},
      {"CreateGroup", &S::CreateGroup},
      {"CreateGroupInAccount", &S::CreateGroupInAccount},
      {"DeleteGroup", &S::DeleteGroup},
      {"UpdateGroup", &S::UpdateGroup},
      {"AddUsersToGroup", &S::AddUsersToGroup},
      {"RemoveUsersFromGroup", &S::RemoveUsersFromGroup},
      {"AddUserToGroups", &S::AddUserToGroups},
      {"RemoveUserFromGroups", &S::RemoveUserFromGroups},
      {"QueryGroupDetails", &S::QueryGroupDetails},
      {"GetUserSpaces", &S::GetUserSpaces},
      {"GetSpace", &S::GetSpace},
      {"GetSpaceByDomain", &S::GetSpaceByDomain},
      {"QueryApplicationInstances", &S::QueryApplicationInstances},
      {"RegisterApplicationInstance", &S::RegisterApplicationInstance},
      {"UnregisterApplicationInstance", &S::UnregisterApplicationInstance},
      {"QueryApplicationInstanceOwnerAccountID", &S::QueryApplicationInstanceOwnerAccountID},
  };
  for (const TOperation& operation : operations) {
    if (SameText(operation.Name, name))
      return &operation;
  }
  return nullptr;
}

// A std::exception from a handler does not leave this method: it becomes a fault document with
// answer status 500, whatever code the fault itself carries.
TSoapAnswer TIdentityService::Handle(const std::string& soap_action,
                                     const std::string& request_text,
                                     const std::string& remote_address) {
  // The operation as the caller spelt it (for the fault) and, once known,
  // its own name (for the log, which takes no request text).
  std::string operation_name = StripQuotes(soap_action);
  const char* known_name = nullptr;
  TOwned<TSoapDocument> request = New<TSoapDocument>("");
  TOwned<TSoapDocument> response = New<TSoapDocument>("");
  response->SoapStyle = ssDocumentWrapped;
  TSoapAnswer answer;
  try {
    // The inner try turns a parse error into a fault with code 400; without it the outer catch
    // would report an internal error, 500.
    try {
      request->SetValue(request_text);
    } catch (const std::exception& e) {
      throw EIdentityFault(400, std::string("Malformed request: ") + e.what());
    }
    // The first element in the body is the wrapper, and its name wins over the SOAP action.
    TXMLElement* wrapper = FirstElement(request->Children("Body"));
    if (wrapper != nullptr)
      operation_name = wrapper->ShortName();
    const TOperation* operation = FindOperation(operation_name);
    if (operation == nullptr)
      throw EIdentityFault(501, "Unknown operation \"" + operation_name + "\"!");
    // From here the table's spelling replaces the caller's: "login" is answered as LoginResponse
    // and logged as Login.
    known_name = operation->Name;
    operation_name = operation->Name;
    response->SoapBodyName = operation_name + "Response";
    TXMLElement* reply = response->SoapMessage();
    reply->SetAttribute("xmlns", cIdentityServiceNamespace);
    // A call without a wrapper (named by its SOAP action) reads its body
    // elements from an empty element.
    TOwned<TXMLElement> empty_body = New<TXMLElement>(operation_name, nullptr, "");
    TCall call(*request, wrapper != nullptr ? *wrapper : *empty_body, *reply, remote_address);
    (this->*(operation->Handler))(call);
  } catch (const std::exception& e) {
    const auto* fault = dynamic_cast<const EIdentityFault*>(&e);
    // Faults thrown on purpose carry their own code; any other exception counts as 500.
    const int code = fault != nullptr ? fault->ErrorCode : 500;
    const std::string text =
        fault != nullptr ? e.what() : std::string("Internal error: ") + e.what();
    Log(std::string(known_name != nullptr ? known_name : "A request") + " refused (" +
        std::to_string(code) + ")");
    // A new document drops whatever the handler had already written, so a fault does not travel
    // with half a reply.
    response = New<TSoapDocument>("");
    response->SoapStyle = ssDocumentWrapped;
    // A request with neither a wrapper nor a SOAP action has no name to build the body element
    // from; the fault then goes out without one.
    if (!operation_name.empty())
      response->SoapBodyName = operation_name + "Response";
    response->FaultCode()->SetElementData(fault != nullptr && fault->ClientFault ? "soap:Client"
                                                                                 : "soap:Server");
    response->FaultString()->SetElementData(CutUtf8(text, cMaxFaultString));
    response->FaultActor()->SetElementData("");
    TXMLElement* detail = response->Faultdetail();
    detail->AddChild("ErrorCode", std::to_string(code));
    detail->AddChild("ErrorMessage", text);
    if (!response->SoapBodyName.empty())
      response->SoapMessage()->SetAttribute("xmlns", cIdentityServiceNamespace);
    answer.Status = 500;
  }
  answer.Body = response->Value();
  return answer;
}

// --- callers ---

TStoredUser TIdentityService::RequireSessionUser(TCall& call, TSession* session) {
  const std::string session_id = call.Header("SessionID");
  std::optional<TSession> found;
  if (!session_id.empty())
    found = FSessions.Use(session_id);
  if (!found)
    throw EIdentityFault(402, cSessionNotFound);
  // The user is read from the store again at each call, so a deactivation or a change of rights
  // takes effect on sessions already open.
  std::optional<TStoredUser> user = FStore.FindUserById(found->UserId);
  if (!user || !user->Active)
    throw EIdentityFault(402, cSessionNotFound);
  // Filled only on success; handlers that need just the user leave the argument out.
  if (session != nullptr)
    *session = *found;
  return *user;
}

// Gives back the administrator so that the handler can hold the change to that user's own account.
// The right alone says nothing about the target, which UserOfAccount and RequireGroupOfAccount
// check.
TStoredUser TIdentityService::RequireAdministrator(TCall& call) {
  TStoredUser caller = RequireSessionUser(call);
  if (!caller.PrimaryAdministrator)
    throw EIdentityFault(403, cPermissionDenied);
  return caller;
}

TStoredUser TIdentityService::UserOfAccount(const TStoredUser& admin,
                                            const std::string& user_id) const {
  // A user of another account gets the same answer as an unknown id, so the reply does not tell
  // that the id exists.
  std::optional<TStoredUser> user = FStore.FindUserById(Trim(user_id));
  if (!user || user->AccountId != admin.AccountId)
    throw EIdentityFault(404, "User not found");
  return *user;
}

void TIdentityService::RequireGroupOfAccount(const TStoredUser& caller,
                                             const std::string& group_id) const {
  // Ids are compared exactly once trimmed. A caller without an account owns no group and is
  // refused.
  const std::vector<std::string> groups = FStore.GroupIdsOfAccount(caller.AccountId);
  if (caller.AccountId.empty() ||
      std::find(groups.begin(), groups.end(), Trim(group_id)) == groups.end())
    throw EIdentityFault(404, "Group not found");
}

void TIdentityService::WriteUser(const TStoredUser& user, TIDS_User& wire) const {
  ToWireUser(user, FStore.Groups(user.GroupIds), wire);
}

// --- sessions ---

std::string TIdentityService::SignInKey(const std::string& user_name) const {
  // A known user is counted by id, so any spelling of the name that the store accepts leads to one
  // count. Other names are lowercased for a like reason, and the two prefixes keep a name that
  // looks like an id apart from the real id.
  if (std::optional<TStoredUser> user = FStore.FindUserByName(user_name))
    return "user:" + user->UserId;
  return "name:" + LowerCase(user_name);
}

void TIdentityService::Login(TCall& call) {
  const std::string user_name = Trim(call.BodyString("Username"));
  const std::string digest = call.BodyString("Password");
  const std::string sign_in_key = SignInKey(user_name);
  // Asked before the password is looked at, so during the wait even the right password is refused
  // and does not reach RecordSuccess.
  const std::chrono::seconds wait = FSignIns.RefusedFor(sign_in_key, call.RemoteAddress);
  if (wait.count() > 0) {
    throw EIdentityFault(
        429, "Too many failed sign-ins: try again in " + std::to_string(wait.count()) + " seconds");
  }
  std::optional<TStoredUser> user = FStore.CheckPassword(user_name, digest);
  if (!user) {
    FSignIns.RecordFailure(sign_in_key, call.RemoteAddress);
    // An unknown name and a wrong password give one and the same answer.
    throw EIdentityFault(401, "Invalid user name or password");
  }
  FSignIns.RecordSuccess(sign_in_key);
  const TSession session = FSessions.Open(user->UserId);
  // `user` is a copy taken before this sign-in, so the new date is set by hand for the reply; the
  // next line gives it to the store.
  user->LastLoginDate = session.LastUseDate;
  FStore.SetLastLogin(user->UserId, session.LastUseDate);
  Log("Login of user " + user->UserId);

  TOwned<TIDS_LoginResult> result = New<TIDS_LoginResult>();
  result->SessionId = session.SessionId;
  WriteUser(*user, *result->User);
  result->LastUseDate = session.LastUseDate;
  result->PasswordExpired = 0;
  call.Reply.WriteObject(Rec("LoginResult", "IDS_LoginResult"), result.get());
}

void TIdentityService::Logout(TCall& call) {
  const std::string session_id = call.Header("SessionID");
  // Does not go through RequireSessionUser, so a session can still be closed when its user is
  // inactive or gone.
  if (session_id.empty() || !FSessions.Close(session_id))
    throw EIdentityFault(402, cSessionNotFound);
}

void TIdentityService::GetSessionInfo(TCall& call) {
  TSession session;
  // The session comes back through the second argument, from the same lookup that checked it, so
  // the reply describes the session just used.
  const TStoredUser user = RequireSessionUser(call, &session);
  TOwned<TIDS_LoginResult> result = New<TIDS_LoginResult>();
  result->SessionId = session.SessionId;
  WriteUser(user, *result->User);
  result->LastUseDate = session.LastUseDate;
  result->PasswordExpired = 0;
  call.Reply.WriteObject(Rec("LoginResult", "IDS_LoginResult"), result.get());
}

void TIdentityService::GetUserIDBySession(TCall& call) {
  const TStoredUser user = RequireSessionUser(call);
  call.Reply.WriteString(Str("UserGUID"), user.UserId);
}

// Checks the session and the event kind and answers with the empty reply element; the event is not
// stored here.
void TIdentityService::AddIDSEvent(TCall& call) {
  RequireSessionUser(call);
  if (Trim(call.BodyString("EventKind")).empty())
    throw EIdentityFault(400, "The event kind is empty");
}

// Needs no session, so a client can try the connection before it signs in.
void TIdentityService::TestConnection(TCall& call) {
  call.Reply.WriteDateTime("ServerTime xsi:type=\"xsd:dateTime\"", FUtcNow());
}

// --- users ---

void TIdentityService::GetUserInfo(TCall& call) {
  const TStoredUser user = RequireSessionUser(call);
  TOwned<TIDS_User> wire = New<TIDS_User>();
  WriteUser(user, *wire);
  call.Reply.WritePolyObject(Rec("UserDetails", "IDS_User"), wire.get());
}

void TIdentityService::QueryFullUserDetails(TCall& call) {
  RequireSessionUser(call);
  std::optional<TStoredUser> user = FStore.FindUserById(Trim(call.BodyString("UserID")));
  if (!user)
    throw EIdentityFault(404, "User not found");
  TOwned<TIDS_User> wire = New<TIDS_User>();
  WriteUser(*user, *wire);
  call.Reply.WritePolyObject(Rec("UserDetails", "IDS_User"), wire.get());
}

void TIdentityService::QueryUsersDetails(TCall& call) {
  RequireSessionUser(call);
  TOwned<TIDS_UserFilter> filter = New<TIDS_UserFilter>();
  call.Body.ReadObject(Rec("Filter", "IDS_UserFilter"), filter.get());
  const std::int32_t batch_size = call.BodyInteger("BatchSize");
  std::vector<TStoredUser> matches;
  // Moving the users out requires that Users() returns a list of its own and not the store's.
  for (TStoredUser& user : FStore.Users()) {
    if (MatchesFilter(user, *filter))
      matches.push_back(std::move(user));
  }
  // The match list is built anew for every page and the locator is a plain count into it, so pages
  // join up only while the store's content and order hold still between calls.
  const TPage page = PageOf(matches.size(), batch_size, call.BodyString("RecordLocator"));
  TOwned<TIDS_QueryUsers> result = New<TIDS_QueryUsers>();
  for (std::size_t i = page.First; i < page.Last; ++i)
    WriteUser(matches[i], *result->Records->AddNew());
  result->RecordLocator = page.RecordLocator;
  result->Done = page.Done;
  call.Reply.WriteObject(Rec("QueryResult", "IDS_QueryUsers"), result.get());
}

void TIdentityService::CreateNewUser(TCall& call) {
  // Sign-up is open only when the service was started so; otherwise the
  // header must name an administrator's session.
  std::string account_id;
  // A session id in the header makes this an administrator's call, even with sign-up open: a bad
  // or ordinary session is refused and does not fall back to sign-up.
  if (!call.Header("SessionID").empty()) {
    account_id = RequireAdministrator(call).AccountId;
  } else if (!FOptions.AllowSignUp) {
    throw EIdentityFault(403, "Sign-up is closed");
  }
  TOwned<TIDS_CreateUser> wire = New<TIDS_CreateUser>();
  call.Body.ReadObject(Rec("NewUser", "IDS_CreateUser"), wire.get());
  const std::string password = wire->Password;
  if (password.empty())
    throw EIdentityFault(400, "The password is empty");
  TStoredUser user = FromWireUser(*wire);
  // A self-made user gets an account of its own: it cannot join another.
  user.AccountId = account_id.empty() ? NewGUID() : account_id;
  const std::string new_id = FStore.AddUser(std::move(user), password, FUtcNow());
  Log("Created user " + new_id);
  call.Reply.WriteString(Str("NewGUID"), new_id);
}

void TIdentityService::AddUser(TCall& call) {
  const TStoredUser admin = RequireAdministrator(call);
  TOwned<TIDS_User> wire = New<TIDS_User>();
  call.Body.ReadObject("User", wire.get());
  TStoredUser user = FromWireUser(*wire);
  // Overwrites the account the request names, so the new user joins the administrator's own.
  user.AccountId = admin.AccountId;
  // No password yet: the user signs in once ActivateUser gives one.
  const std::string new_id = FStore.AddUser(std::move(user), "", FUtcNow());
  Log("Added user " + new_id);
  call.Reply.WriteString(Str("AddUserGUID"), new_id);
}

void TIdentityService::UpdateUser(TCall& call) {
  const TStoredUser caller = RequireSessionUser(call);
  TOwned<TIDS_User> wire = New<TIDS_User>();
  call.Body.ReadObject("User", wire.get());
  TStoredUser changes = FromWireUser(*wire);
  // Trimmed before the comparison, because an own id with stray blanks would otherwise count as
  // another user's. The store gets the same trimmed text.
  changes.UserId = Trim(changes.UserId);
  if (changes.UserId != caller.UserId) {
    if (!caller.PrimaryAdministrator)
      throw EIdentityFault(403, cPermissionDenied);
    // Called for its check alone: it throws unless the user is in the administrator's account.
    UserOfAccount(caller, changes.UserId);
  }
  FStore.UpdateUser(changes, FUtcNow());
  Log("Updated user " + changes.UserId);
}

void TIdentityService::ActivateUser(TCall& call) {
  const TStoredUser admin = RequireAdministrator(call);
  const TStoredUser user = UserOfAccount(admin, call.BodyString("UserID"));
  FStore.SetActive(user.UserId, true, call.BodyString("NewPassword"), FUtcNow());
  Log("Activated user " + user.UserId);
}

void TIdentityService::DeactivateUser(TCall& call) {
  const TStoredUser admin = RequireAdministrator(call);
  const TStoredUser user = UserOfAccount(admin, call.BodyString("UserID"));
  FStore.SetActive(user.UserId, false, "", FUtcNow());
  // The store goes first: if SetActive throws, the sessions stay open. Once it has succeeded,
  // RequireSessionUser refuses the user even before the sessions are closed.
  FSessions.CloseAllOf(user.UserId);
  Log("Deactivated user " + user.UserId);
}

void TIdentityService::DeleteUser(TCall& call) {
  const TStoredUser admin = RequireAdministrator(call);
  const TStoredUser user = UserOfAccount(admin, call.BodyString("UserID"));
  FStore.DeleteUser(user.UserId);
  FSessions.CloseAllOf(user.UserId);
  Log("Deleted user " + user.UserId);
}

void TIdentityService::LogoutUser(TCall& call) {
  const TStoredUser caller = RequireSessionUser(call);
  const std::string user_id = Trim(call.BodyString("UserID"));
  // Users may end all their own sessions, the one in use included. For someone else it takes an
  // administrator of the same account.
  if (user_id != caller.UserId) {
    if (!caller.PrimaryAdministrator)
      throw EIdentityFault(403, cPermissionDenied);
    UserOfAccount(caller, user_id);
  }
  FSessions.CloseAllOf(user_id);
  Log("Signed out user " + user_id);
}

void TIdentityService::ResetPassword(TCall& call) {
  // The same answer for every name: nothing tells whether the user exists.
  call.Reply.WriteString(Str("Email"), "");
  Log("Password reset asked (no mail is sent)");
}

void TIdentityService::UpdatePassword(TCall& call) {
  const TStoredUser user = RequireSessionUser(call);
  const std::string password = call.BodyString("NewPassword");
  if (password.empty())
    throw EIdentityFault(400, "The new password is empty");
  CheckStoredText("NewPassword", password);
  // The user was there when the session was checked; if the store cannot find it now, the answer
  // is that of a dead session.
  if (!FStore.SetPassword(user.UserId, password, FUtcNow()))
    throw EIdentityFault(402, cSessionNotFound);
  Log("Password changed for user " + user.UserId);
}

// --- accounts and reputation ---

namespace {

// Leaves wire.Users alone: filling it takes WriteUser, a method that needs the store, so the two
// callers do it themselves.
void ToWireAccount(const TStoredAccount& account, const std::vector<TStoredGroup>& groups,
                   TIDS_Account& wire) {
  wire.AccountId = account.AccountId;
  wire.AccountName = account.AccountName;
  wire.Site = account.Site;
  ToWireParameters(account.Parameters, *wire.Parameters);
  ToWireGroups(groups, *wire.Groups);
}

}  // namespace

void TIdentityService::GetAccountInfo(TCall& call) {
  const TStoredUser user = RequireSessionUser(call);
  std::optional<TStoredAccount> account = FStore.FindAccount(user.AccountId);
  if (!account)
    throw EIdentityFault(404, "Account not found");
  TOwned<TIDS_Account> wire = New<TIDS_Account>();
  ToWireAccount(*account, FStore.Groups(account->GroupIds), *wire);
  for (const TStoredUser& member : FStore.Users()) {
    if (member.AccountId == account->AccountId)
      WriteUser(member, *wire->Users->Records->AddNew());
  }
  call.Reply.WriteObject(Rec("AccountDetails", "IDS_Account"), wire.get());
}

void TIdentityService::UpdateAccount(TCall& call) {
  const TStoredUser admin = RequireAdministrator(call);
  TOwned<TIDS_Account> wire = New<TIDS_Account>();
  call.Body.ReadObject(Rec("Account", "IDS_Account"), wire.get());
  // The request must name the administrator's own account. An empty id does not count as one, so
  // two empty ids are no match.
  if (admin.AccountId.empty() || Trim(wire->AccountId) != admin.AccountId)
    throw EIdentityFault(404, "Account not found");
  TStoredAccount changes;
  changes.AccountId = admin.AccountId;
  changes.AccountName = wire->AccountName;
  changes.Site = wire->Site;
  changes.Parameters = FromWireParameters(*wire->Parameters);
  FStore.UpdateAccount(changes);
  Log("Updated account " + admin.AccountId);
}

void TIdentityService::QueryAccountDetails(TCall& call) {
  RequireSessionUser(call);
  TOwned<TIDS_AccountFilter> filter = New<TIDS_AccountFilter>();
  call.Body.ReadObject(Rec("Filter", "IDS_AccountFilter"), filter.get());
  const std::int32_t batch_size = call.BodyInteger("BatchSize");
  std::vector<TStoredAccount> accounts;
  // Unknown ids are skipped without a fault, so the result can hold fewer accounts than were asked
  // for, and paging counts just those found.
  for (const std::string& id : ListItems(*filter->AccountIds)) {
    if (std::optional<TStoredAccount> account = FStore.FindAccount(id))
      accounts.push_back(std::move(*account));
  }
  const TPage page = PageOf(accounts.size(), batch_size, call.BodyString("RecordLocator"));
  // Read once ahead of the loop, so all accounts of the page are matched against the same list.
  const std::vector<TStoredUser> users = FStore.Users();
  TOwned<TIDS_QueryAccounts> result = New<TIDS_QueryAccounts>();
  for (std::size_t i = page.First; i < page.Last; ++i) {
    TIDS_Account* wire = result->Records->AddNew();
    ToWireAccount(accounts[i], FStore.Groups(accounts[i].GroupIds), *wire);
    for (const TStoredUser& member : users) {
      if (member.AccountId == accounts[i].AccountId)
        WriteUser(member, *wire->Users->Records->AddNew());
    }
  }
  result->RecordLocator = page.RecordLocator;
  result->Done = page.Done;
  call.Reply.WriteObject(Rec("QueryResult", "IDS_QueryAccounts"), result.get());
}

// The four reputation operations meet here: `sign` is +1 to gain and -1 to spend, so spending 30
// adds -30.
void TIdentityService::ChangePoints(TCall& call, const char* id_name, bool for_user, int sign) {
  const TStoredUser caller = RequireSessionUser(call);
  const std::string id = Trim(call.BodyString(id_name));
  const std::int32_t points = call.BodyInteger("Points");
  // A negative count would turn the operation round: spending -30 would add 30.
  if (points < 0)
    throw EIdentityFault(400, "Points must not be negative");
  if (for_user)
    UserOfAccount(caller, id);
  else if (caller.AccountId.empty() || id != caller.AccountId)
    throw EIdentityFault(404, "Account not found");
  // The prefix keeps the balances of users and accounts apart, even if two ids are equal.
  const std::int32_t current =
      FStore.AddPoints((for_user ? "User:" : "Account:") + id, sign * std::int64_t{points});
  call.Reply.WriteInteger("CurrentPoints xsi:type=\"xsd:int\"", current);
}

void TIdentityService::GainReputationPoints(TCall& call) {
  ChangePoints(call, "AccountID", false, +1);
}
void TIdentityService::SpendReputationPoints(TCall& call) {
  ChangePoints(call, "AccountID", false, -1);
}
void TIdentityService::GainReputationPointsForUser(TCall& call) {
  ChangePoints(call, "UserID", true, +1);
}
void TIdentityService::SpendReputationPointsForUser(TCall& call) {
  ChangePoints(call, "UserID", true, -1);
}

// --- groups ---

void TIdentityService::CreateGroup(TCall& call) {
  const TStoredUser admin = RequireAdministrator(call);
  if (admin.AccountId.empty())
    throw EIdentityFault(404, "Account not found");
  const std::string id = FStore.CreateGroup(admin.AccountId, call.BodyString("GroupName"));
  Log("Created group " + id);
  call.Reply.WriteString(Str("NewGUID"), id);
}

void TIdentityService::CreateGroupInAccount(TCall& call) {
  const TStoredUser admin = RequireAdministrator(call);
  // Differs from CreateGroup in that the request names the account, which must still be the
  // administrator's own.
  if (admin.AccountId.empty() || Trim(call.BodyString("OrganisationGUID")) != admin.AccountId)
    throw EIdentityFault(404, "Account not found");
  const std::string id = FStore.CreateGroup(admin.AccountId, call.BodyString("GroupName"));
  Log("Created group " + id);
  call.Reply.WriteString(Str("NewGUID"), id);
}

void TIdentityService::DeleteGroup(TCall& call) {
  const TStoredUser admin = RequireAdministrator(call);
  const std::string group_id = Trim(call.BodyString("GroupId"));
  RequireGroupOfAccount(admin, group_id);
  FStore.DeleteGroup(group_id);
  Log("Deleted group " + group_id);
}

void TIdentityService::UpdateGroup(TCall& call) {
  const TStoredUser admin = RequireAdministrator(call);
  const std::string group_id = Trim(call.BodyString("GroupId"));
  RequireGroupOfAccount(admin, group_id);
  FStore.RenameGroup(group_id, call.BodyString("GroupName"));
  Log("Renamed group " + group_id);
}

// Pairs one user or group with each id of a list. `one_is_group` tells which side the single id is
// on: AddUsersToGroup with GroupId "g" and UserIds "a, b" sets the pairs (a, g) and (b, g);
// AddUserToGroups with UserId "a" and GroupIds "g, h" sets (a, g) and (a, h). `member` is true to
// add and false to remove.
void TIdentityService::ChangeMemberships(TCall& call, const char* one_name, const char* list_name,
                                         bool one_is_group, bool member) {
  const TStoredUser admin = RequireAdministrator(call);
  const std::string one = Trim(call.BodyString(one_name));
  const std::vector<std::string> others = CommaItems(call.BodyString(list_name));
  // Bounds the checks below, which ask the store twice for each id.
  if (others.size() > cMaxStoredObjects)
    throw EIdentityFault(400, std::string("Too many ids in ") + list_name);
  // Check every id first, so that a refusal changes nothing.
  for (const std::string& id : others) {
    RequireGroupOfAccount(admin, one_is_group ? one : id);
    UserOfAccount(admin, one_is_group ? id : one);
  }
  // With an empty list the loop above has checked nothing, so the single id is checked here;
  // otherwise an unknown group or user would be answered as a success.
  if (others.empty()) {
    if (one_is_group)
      RequireGroupOfAccount(admin, one);
    else
      UserOfAccount(admin, one);
  }
  for (const std::string& id : others)
    FStore.SetMembership(one_is_group ? id : one, one_is_group ? one : id, member);
  // Counts the ids in the list, repeated ones included, whether or not a membership changed.
  Log(std::string(member ? "Added " : "Removed ") + std::to_string(others.size()) +
      " group memberships");
}

void TIdentityService::AddUsersToGroup(TCall& call) {
  ChangeMemberships(call, "GroupId", "UserIds", true, true);
}
void TIdentityService::RemoveUsersFromGroup(TCall& call) {
  ChangeMemberships(call, "GroupId", "UserIds", true, false);
}
void TIdentityService::AddUserToGroups(TCall& call) {
  ChangeMemberships(call, "UserId", "GroupIds", false, true);
}
void TIdentityService::RemoveUserFromGroups(TCall& call) {
  ChangeMemberships(call, "UserId", "GroupIds", false, false);
}

void TIdentityService::QueryGroupDetails(TCall& call) {
  RequireSessionUser(call);
  TOwned<TIDS_GroupFilter> filter = New<TIDS_GroupFilter>();
  call.Body.ReadObject(Rec("Filter", "IDS_GroupFilter"), filter.get());
  const std::int32_t batch_size = call.BodyInteger("BatchSize");
  std::vector<std::string> ids = ListItems(*filter->GroupIds);
  const std::string organisation = Trim(filter->OrganisationGUID);
  // An organisation narrows a given id list and stands in for a missing one. With groups g1 and g2
  // in the account, the ids g2 and g9 become g2 alone, and no ids at all become g1 and g2.
  if (!organisation.empty()) {
    const std::vector<std::string> of_account = FStore.GroupIdsOfAccount(organisation);
    if (ids.empty()) {
      ids = of_account;
    } else {
      std::erase_if(ids, [&](const std::string& id) { return !Listed(of_account, id); });
    }
  }
  const std::vector<TStoredGroup> groups = FStore.Groups(ids);
  const TPage page = PageOf(groups.size(), batch_size, call.BodyString("RecordLocator"));
  TOwned<TIDS_QueryGroups> result = New<TIDS_QueryGroups>();
  // PageOf keeps First <= Last <= size, so both iterators stay inside the list.
  ToWireGroups(std::vector<TStoredGroup>(groups.begin() + static_cast<std::ptrdiff_t>(page.First),
                                         groups.begin() + static_cast<std::ptrdiff_t>(page.Last)),
               *result->Groups);
  result->RecordLocator = page.RecordLocator;
  result->Done = page.Done;
  call.Reply.WriteObject(Rec("QueryResult", "IDS_QueryGroups"), result.get());
}

// --- spaces ---

void TIdentityService::GetUserSpaces(TCall& call) {
  const TStoredUser user = RequireSessionUser(call);
  TOwned<TIDS_Spaces> wire = New<TIDS_Spaces>();
  for (const TStoredSpace& space : FStore.SpacesOfUser(user))
    ToWireSpace(space, *wire->Records->AddNew());
  call.Reply.WriteObject(Rec("Spaces", "IDS_Spaces"), wire.get());
}

void TIdentityService::GetSpace(TCall& call) {
  std::optional<TStoredSpace> space = FStore.FindSpace(Trim(call.BodyString("SpaceID")));
  if (!space)
    throw EIdentityFault(404, "Space not found");
  TOwned<TIDS_Space> wire = New<TIDS_Space>();
  ToWireSpace(*space, *wire);
  call.Reply.WriteObject(Rec("Space", "IDS_Space"), wire.get());
}

void TIdentityService::GetSpaceByDomain(TCall& call) {
  std::optional<TStoredSpace> space = FStore.FindSpaceByDomain(Trim(call.BodyString("Domain")));
  if (!space)
    throw EIdentityFault(404, "Space not found");
  TOwned<TIDS_Space> wire = New<TIDS_Space>();
  ToWireSpace(*space, *wire);
  call.Reply.WriteObject(Rec("Space", "IDS_Space"), wire.get());
}

// --- application instances ---

void TIdentityService::QueryApplicationInstances(TCall& call) {
  const TStoredUser caller = RequireSessionUser(call);
  const std::int32_t batch_size = call.BodyInteger("BatchSize");
  // The account comes from the session's user; the request has no say in it.
  const std::vector<TStoredAppInstance> instances = FStore.AppInstancesOf(caller.AccountId);
  const TPage page = PageOf(instances.size(), batch_size, call.BodyString("RecordLocator"));
  TOwned<TIDS_QueryAppInstances> result = New<TIDS_QueryAppInstances>();
  for (std::size_t i = page.First; i < page.Last; ++i) {
    TIDS_AppInstance* wire = result->Records->AddNew();
    wire->InstanceID = instances[i].InstanceID;
    wire->InstanceName = instances[i].InstanceName;
    wire->URL = instances[i].URL;
    // The wire field has a plural name but carries the one description text.
    wire->Descriptions = instances[i].Description;
    wire->Parameters = instances[i].Parameters;
  }
  result->RecordLocator = page.RecordLocator;
  result->Done = page.Done;
  call.Reply.WriteObject(Rec("QueryResult", "IDS_QueryAppInstances"), result.get());
}

void TIdentityService::RegisterApplicationInstance(TCall& call) {
  const TStoredUser caller = RequireSessionUser(call);
  TStoredAppInstance instance;
  instance.InstanceID = Trim(call.BodyString("AppInstanceID"));
  instance.InstanceName = call.BodyString("AppName");
  instance.URL = call.BodyString("URL");
  instance.Description = call.BodyString("Description");
  instance.Parameters = call.BodyString("Parameters");
  // The owner is the account of the session's user, not something the request names.
  // UnregisterApplicationInstance hands the store the same account, so the two must be derived
  // alike.
  instance.OwnerAccountId = caller.AccountId;
  FStore.RegisterAppInstance(instance);
  Log("Registered an application instance of account " + caller.AccountId);
}

void TIdentityService::UnregisterApplicationInstance(TCall& call) {
  const TStoredUser caller = RequireSessionUser(call);
  // The store is given the caller's account together with the id. A false answer is reported as
  // not found, with no word on the reason.
  if (!FStore.UnregisterAppInstance(Trim(call.BodyString("AppInstanceID")), caller.AccountId))
    throw EIdentityFault(404, "Application instance not found");
  Log("Unregistered an application instance of account " + caller.AccountId);
}

void TIdentityService::QueryApplicationInstanceOwnerAccountID(TCall& call) {
  // Looks up by instance id alone; the account it reports is the one RegisterApplicationInstance
  // took from its caller's session.
  std::optional<TStoredAppInstance> instance =
      FStore.FindAppInstance(Trim(call.BodyString("AppInstanceID")));
  if (!instance)
    throw EIdentityFault(404, "Application instance not found");
  call.Reply.WriteString(Str("OwnerAccountId"), instance->OwnerAccountId);
}

}  // namespace qoro
