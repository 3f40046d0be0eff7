#include "identity_service.h"

#include <exception>
#include <stdexcept>

#include "identity/ids_records.h"
#include "rpc/soap_document.h"
#include "rpc/xml_element.h"
#include "runtime/strings.h"

namespace qoro {

namespace {

// A refusal or failure answered as a SOAP fault.
class EIdentityFault : public std::runtime_error {
 public:
  EIdentityFault(int error_code, const std::string& message, bool client = true)
      : std::runtime_error(message), ErrorCode(error_code), ClientFault(client) {}
  int ErrorCode;
  bool ClientFault;
};

constexpr char cSessionNotFound[] = "Session not found";
constexpr std::size_t cMaxFaultString = 255;

// Element names with the types the proxy declares; the writer leaves the
// xsi:type out of every element that is not polymorphic.
std::string Str(const char* name) {
  return std::string(name) + " xsi:type=\"xsd:string\"";
}
std::string Rec(const char* name, const char* type) {
  return std::string(name) + " xsi:type=\"" + type + "\"";
}

std::string StripQuotes(const std::string& text) {
  std::string value = Trim(text);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  return value;
}

bool IsElement(const TXMLElement* element) {
  return element != nullptr && !element->ElementName.empty() &&
         dynamic_cast<const TXMLCDataSection*>(element) == nullptr &&
         dynamic_cast<const TXmlCommentSection*>(element) == nullptr;
}

// The first element child of `parent`, or nullptr.
TXMLElement* FirstElement(const TXMLElement* parent) {
  if (parent == nullptr)
    return nullptr;
  for (int i = 0; i < parent->ChildCount(); ++i) {
    TXMLElement* child = parent->ChildrenByIndex(i);
    if (IsElement(child))
      return child;
  }
  return nullptr;
}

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
    ToWireParameters({{"GroupId", group.GroupId}, {"GroupName", group.GroupName}}, *set);
    ToWireParameters(group.Parameters, *set);
  }
}

void ToWireUser(const TStoredUser& user, TIDS_User& wire) {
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
  ToWireGroups(user.Groups, *wire.Groups);
}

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

bool MatchesText(const std::string& value, const std::string& criterion, bool exact) {
  if (criterion.empty())
    return true;
  return exact ? SameText(value, criterion) : ContainsText(value, criterion);
}

bool MatchesFilter(const TStoredUser& user, const TIDS_UserFilter& filter) {
  if (filter.UserIds->Count() > 0) {
    bool listed = false;
    for (int i = 0; i < filter.UserIds->Count() && !listed; ++i)
      listed = SameText(Trim(filter.UserIds->GetItems(i)), user.UserId);
    if (!listed)
      return false;
  }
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
  if (locator.size() > 9 || locator.find_first_not_of("0123456789") != std::string::npos)
    throw EIdentityFault(400, "Invalid record locator");
  return static_cast<std::size_t>(std::stoul(locator));
}

}  // namespace

// One request in progress: the parsed request, the answer being built.
class TIdentityService::TCall {
 public:
  TCall(TSoapDocument& request, TXMLElement& body, TXMLElement& reply)
      : Request(request), Body(body), Reply(reply) {}

  std::string Header(const char* name) {
    const TXMLElement* header = Request.Children("Header");
    return header == nullptr ? std::string() : Trim(header->ChildData(name));
  }
  std::string BodyString(const char* name) {
    std::string value;
    Body.ReadString(Str(name), value);
    return value;
  }

  TSoapDocument& Request;
  TXMLElement& Body;
  TXMLElement& Reply;
};

TIdentityService::TIdentityService(TIdentityStore& store, TSessionTable& sessions,
                                   std::function<TDateTime()> utc_now, TLogSink log)
    : FStore(store),
      FSessions(sessions),
      FUtcNow(utc_now ? std::move(utc_now) : std::function<TDateTime()>(NowUTC)),
      FLog(std::move(log)) {}

void TIdentityService::Log(const std::string& line) const {
  if (FLog)
    FLog(line);
}

const TIdentityService::TOperation* TIdentityService::FindOperation(const std::string& name) {
  static const TOperation operations[] = {
      {"Login", &TIdentityService::Login},
      {"Logout", &TIdentityService::Logout},
      {"GetSessionInfo", &TIdentityService::GetSessionInfo},
      {"GetUserIDBySession", &TIdentityService::GetUserIDBySession},
      {"GetUserInfo", &TIdentityService::GetUserInfo},
      {"GetAccountInfo", &TIdentityService::GetAccountInfo},
      {"TestConnection", &TIdentityService::TestConnection},
      {"QueryUsersDetails", &TIdentityService::QueryUsersDetails},
      {"GetSpaceByDomain", &TIdentityService::GetSpaceByDomain},
      {"GetUserSpaces", &TIdentityService::GetUserSpaces},
      {"CreateNewUser", &TIdentityService::CreateNewUser},
      {"ResetPassword", &TIdentityService::ResetPassword},
      {"UpdatePassword", &TIdentityService::UpdatePassword},
  };
  for (const TOperation& operation : operations) {
    if (SameText(operation.Name, name))
      return &operation;
  }
  return nullptr;
}

TSoapAnswer TIdentityService::Handle(const std::string& soap_action,
                                     const std::string& request_text) {
  // The operation's canonical name once known; the caller's spelling or the
  // action before that, so that even a fault names what was asked.
  std::string operation_name = StripQuotes(soap_action);
  TOwned<TSoapDocument> request = New<TSoapDocument>("");
  TOwned<TSoapDocument> response = New<TSoapDocument>("");
  response->SoapStyle = ssDocumentWrapped;
  TSoapAnswer answer;
  try {
    try {
      request->SetValue(request_text);
    } catch (const std::exception& e) {
      throw EIdentityFault(400, std::string("Malformed request: ") + e.what());
    }
    TXMLElement* wrapper = FirstElement(request->Children("Body"));
    if (wrapper != nullptr)
      operation_name = wrapper->ShortName();
    const TOperation* operation = FindOperation(operation_name);
    if (operation == nullptr)
      throw EIdentityFault(501, "Unknown operation \"" + operation_name + "\"!");
    operation_name = operation->Name;
    response->SoapBodyName = operation_name + "Response";
    TXMLElement* reply = response->SoapMessage();
    reply->SetAttribute("xmlns", cIdentityServiceNamespace);
    // A call without a wrapper (named by its SOAP action) reads its body
    // elements from an empty element.
    TOwned<TXMLElement> empty_body = New<TXMLElement>(operation_name, nullptr, "");
    TCall call(*request, wrapper != nullptr ? *wrapper : *empty_body, *reply);
    (this->*(operation->Handler))(call);
  } catch (const std::exception& e) {
    const auto* fault = dynamic_cast<const EIdentityFault*>(&e);
    const int code = fault != nullptr ? fault->ErrorCode : 500;
    const std::string text =
        fault != nullptr ? e.what() : std::string("Internal error: ") + e.what();
    Log(operation_name + " refused (" + std::to_string(code) + "): " + text);
    response = New<TSoapDocument>("");
    response->SoapStyle = ssDocumentWrapped;
    if (!operation_name.empty())
      response->SoapBodyName = operation_name + "Response";
    response->FaultCode()->SetElementData(fault != nullptr && fault->ClientFault ? "soap:Client"
                                                                                 : "soap:Server");
    response->FaultString()->SetElementData(text.substr(0, cMaxFaultString));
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

TStoredUser TIdentityService::RequireSessionUser(TCall& call, TSession* session) {
  const std::string session_id = call.Header("SessionID");
  std::optional<TSession> found;
  if (!session_id.empty())
    found = FSessions.Use(session_id);
  if (!found)
    throw EIdentityFault(402, cSessionNotFound);
  std::optional<TStoredUser> user = FStore.FindUserById(found->UserId);
  if (!user)
    throw EIdentityFault(402, cSessionNotFound);
  if (session != nullptr)
    *session = *found;
  return *user;
}

// --- sessions ---

void TIdentityService::Login(TCall& call) {
  const std::string user_name = Trim(call.BodyString("Username"));
  const std::string digest = call.BodyString("Password");
  std::optional<TStoredUser> user = FStore.CheckPassword(user_name, digest);
  if (!user) {
    Log("Login refused for user \"" + user_name + "\"");
    throw EIdentityFault(401, "Invalid user name or password");
  }
  const TSession session = FSessions.Open(user->UserId);
  user->LastLoginDate = session.LastUseDate;
  FStore.SetLastLogin(user->UserId, session.LastUseDate);
  Log("Login of user \"" + user->UserName + "\"");

  TOwned<TIDS_LoginResult> result = New<TIDS_LoginResult>();
  result->SessionId = session.SessionId;
  ToWireUser(*user, *result->User);
  result->LastUseDate = session.LastUseDate;
  result->PasswordExpired = 0;
  call.Reply.WriteObject(Rec("LoginResult", "IDS_LoginResult"), result.get());
}

void TIdentityService::Logout(TCall& call) {
  const std::string session_id = call.Header("SessionID");
  if (session_id.empty() || !FSessions.Close(session_id))
    throw EIdentityFault(402, cSessionNotFound);
}

void TIdentityService::GetSessionInfo(TCall& call) {
  TSession session;
  const TStoredUser user = RequireSessionUser(call, &session);
  TOwned<TIDS_LoginResult> result = New<TIDS_LoginResult>();
  result->SessionId = session.SessionId;
  ToWireUser(user, *result->User);
  result->LastUseDate = session.LastUseDate;
  result->PasswordExpired = 0;
  call.Reply.WriteObject(Rec("LoginResult", "IDS_LoginResult"), result.get());
}

void TIdentityService::GetUserIDBySession(TCall& call) {
  const TStoredUser user = RequireSessionUser(call);
  call.Reply.WriteString(Str("UserGUID"), user.UserId);
}

void TIdentityService::TestConnection(TCall& call) {
  call.Reply.WriteDateTime("ServerTime xsi:type=\"xsd:dateTime\"", FUtcNow());
}

// --- users and accounts ---

void TIdentityService::GetUserInfo(TCall& call) {
  const TStoredUser user = RequireSessionUser(call);
  TOwned<TIDS_User> wire = New<TIDS_User>();
  ToWireUser(user, *wire);
  call.Reply.WritePolyObject(Rec("UserDetails", "IDS_User"), wire.get());
}

void TIdentityService::GetAccountInfo(TCall& call) {
  const TStoredUser user = RequireSessionUser(call);
  std::optional<TStoredAccount> account = FStore.FindAccount(user.AccountId);
  if (!account)
    throw EIdentityFault(404, "Account not found");
  TOwned<TIDS_Account> wire = New<TIDS_Account>();
  wire->AccountId = account->AccountId;
  wire->AccountName = account->AccountName;
  wire->Site = account->Site;
  ToWireParameters(account->Parameters, *wire->Parameters);
  ToWireGroups(account->Groups, *wire->Groups);
  for (const TStoredUser& member : FStore.Users()) {
    if (member.AccountId == account->AccountId)
      ToWireUser(member, *wire->Users->Records->AddNew());
  }
  call.Reply.WriteObject(Rec("AccountDetails", "IDS_Account"), wire.get());
}

void TIdentityService::QueryUsersDetails(TCall& call) {
  RequireSessionUser(call);
  TOwned<TIDS_UserFilter> filter = New<TIDS_UserFilter>();
  call.Body.ReadObject(Rec("Filter", "IDS_UserFilter"), filter.get());
  std::int32_t batch_size = 0;
  call.Body.ReadInteger("BatchSize xsi:type=\"xsd:int\"", batch_size);
  const std::size_t delivered = ParseRecordLocator(call.BodyString("RecordLocator"));

  std::vector<TStoredUser> matches;
  for (TStoredUser& user : FStore.Users()) {
    if (MatchesFilter(user, *filter))
      matches.push_back(std::move(user));
  }
  const std::size_t first = std::min(delivered, matches.size());
  std::size_t last = matches.size();
  if (batch_size > 0)
    last = std::min(matches.size(), first + static_cast<std::size_t>(batch_size));

  TOwned<TIDS_QueryUsers> result = New<TIDS_QueryUsers>();
  for (std::size_t i = first; i < last; ++i)
    ToWireUser(matches[i], *result->Records->AddNew());
  result->RecordLocator = std::to_string(last);
  result->Done = last >= matches.size() ? 1 : 0;
  call.Reply.WriteObject(Rec("QueryResult", "IDS_QueryUsers"), result.get());
}

void TIdentityService::CreateNewUser(TCall& call) {
  TOwned<TIDS_CreateUser> wire = New<TIDS_CreateUser>();
  call.Body.ReadObject(Rec("NewUser", "IDS_CreateUser"), wire.get());
  if (Trim(wire->UserName).empty())
    throw EIdentityFault(400, "The user name is empty");
  if (wire->Password.empty())
    throw EIdentityFault(400, "The password is empty");
  if (FStore.FindUserByName(wire->UserName))
    throw EIdentityFault(409, "The user \"" + Trim(wire->UserName) + "\" already exists");

  TStoredUser user;
  user.AccountId = wire->AccountId;
  user.UserName = wire->UserName;
  user.Domain = wire->Domain;
  user.FirstName = wire->FirstName;
  user.LastName = wire->LastName;
  user.FullName = wire->FullName;
  user.Email = wire->Email;
  user.Organisation = wire->Organisation;
  for (int i = 0; i < wire->Parameters->Records->Count(); ++i) {
    const TIDS_Parameter* parameter = wire->Parameters->Records->GetItems(i);
    user.Parameters.push_back({parameter->Name, parameter->Value});
  }
  std::string new_id;
  try {
    new_id = FStore.AddUser(std::move(user), wire->Password, FUtcNow());
  } catch (const std::invalid_argument& e) {
    throw EIdentityFault(409, e.what());
  }
  Log("Created user \"" + Trim(wire->UserName) + "\"");
  call.Reply.WriteString(Str("NewGUID"), new_id);
}

void TIdentityService::ResetPassword(TCall& call) {
  const std::string user_name = Trim(call.BodyString("Username"));
  std::optional<TStoredUser> user = FStore.FindUserByName(user_name);
  if (!user)
    throw EIdentityFault(404, "User not found");
  Log("Password reset asked for user \"" + user->UserName + "\" (no mail is sent)");
  call.Reply.WriteString(Str("Email"), user->Email);
}

void TIdentityService::UpdatePassword(TCall& call) {
  const TStoredUser user = RequireSessionUser(call);
  const std::string password = call.BodyString("NewPassword");
  if (password.empty())
    throw EIdentityFault(400, "The new password is empty");
  if (!FStore.SetPassword(user.UserId, password, FUtcNow()))
    throw EIdentityFault(402, cSessionNotFound);
  Log("Password changed for user \"" + user.UserName + "\"");
}

// --- spaces ---

void TIdentityService::GetSpaceByDomain(TCall& call) {
  RequireSessionUser(call);
  const std::string domain = Trim(call.BodyString("Domain"));
  std::optional<TStoredSpace> space = FStore.FindSpaceByDomain(domain);
  if (!space)
    throw EIdentityFault(404, "Space not found");
  TOwned<TIDS_Space> wire = New<TIDS_Space>();
  ToWireSpace(*space, *wire);
  call.Reply.WriteObject(Rec("Space", "IDS_Space"), wire.get());
}

void TIdentityService::GetUserSpaces(TCall& call) {
  const TStoredUser user = RequireSessionUser(call);
  TOwned<TIDS_Spaces> wire = New<TIDS_Spaces>();
  for (const TStoredSpace& space : FStore.SpacesOfUser(user))
    ToWireSpace(space, *wire->Records->AddNew());
  call.Reply.WriteObject(Rec("Spaces", "IDS_Spaces"), wire.get());
}

}  // namespace qoro
