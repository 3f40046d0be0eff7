/*
 * These methods carry a remote caller's parameters to the identity client, reached through
 * ISClient(), and place its answer in the public fields that WriteResults sends. Parameters have
 * to be read before Execute runs, and results are written after it. Methods built on
 * TSecureWebMethod also have their session checked before their own work, outside RunReporting, so
 * a failed check is not turned into a result record. Fetched records are filled in a local object
 * first and copied to the public field only on success. The registration at the end publishes
 * every method twice, once for SOAP and once for JSON.
 */
#include "identity/identity_web_methods.h"

#include "rpc/json_methods.h"
#include "rpc/unit_stub.h"
#include "runtime/context_stack.h"
#include "runtime/exceptions.h"

namespace qoro {

// Two kinds of failure look different to the caller. When work returns false, Success is 0 and
// Message stays as it was, normally empty; when it raises, Message carries the exception text.
// Anything work stored in the result before raising, such as an Id, is kept.
void RunReporting(const char* name, TISResult& result, const std::function<bool()>& work) {
  TContextGuard entry(std::string(name) + ".Execute()");
  try {
    result.Success = work() ? 1 : 0;
  } catch (const std::exception& e) {
    result.Success = 0;
    result.Message = e.what();
  } catch (...) {
    // An exception not derived from std::exception has no text to pass on, so a fixed one is used.
    // Without this branch it would leave the method and the caller would get no result record.
    result.Success = 0;
    result.Message = "Unknown error";
  }
}

// ISLogin

ISLogin::ISLogin(TCustomObjectServer& server)
    : TAbstractWebMethod(server), UserAccount(NewUserAccount()) {}

// SessionID is read as an ordinary string and not through Session, because here it is optional: a
// blank or expired one leads to the credentials instead of an error.
void ISLogin::ReadParameters(TParameterReader& in) {
  in.String("Username", Username);
  in.String("Password", Password);
  in.Boolean("PasswordEncoded", PasswordEncoded);
  in.String("SessionID", SessionID);
}

void ISLogin::WriteResults(TResultWriter& out) {
  out.Object("UserAccount", UserAccount.get());
}

// Tries the session first and the credentials second. A blank SessionID skips straight to Login; a
// valid one returns without looking at Username or Password. There is no result record, so an
// exception from Login leaves this method.
void ISLogin::Execute() {
  TContextGuard entry("ISLogin.Execute()");
  if (!IsBlankSessionId(SessionID)) {
    TContextGuard by_session("Logging in by SessionID");
    try {
      TOwned<TISUserAccount> account = NewUserAccount();
      // The second argument is the one ISGetSessionInfo fills from DontUseCache, so true has the
      // session checked without relying on a cached answer.
      ISClient().ValidateRequest(SessionID, true, *account);
      account->CopyTo(*UserAccount);
      return;
    } catch (...) {
      // An expired or unknown session: sign in with the credentials.
    }
  }
  // A second fresh record is used so that nothing a failed session check may have filled in
  // reaches the answer.
  TOwned<TISUserAccount> account = NewUserAccount();
  // Any value but 0 is true, the absent marker NilBoolean included: a JSON
  // call without "PasswordEncoded" sends the password as the digest.
  ISClient().UserSessions().Login(Username, Password, *account, PasswordEncoded != 0);
  account->CopyTo(*UserAccount);
}

// Methods without results

void ISResetPassword::Execute() {
  TContextGuard entry("ISResetPassword.Execute()");
  std::string email;  // not sent back
  ISClient().UserAccounts().ResetPassword(UserName, email);
}

// Logout receives no identifier, so it depends on the session check made before Execute; the same
// holds for ChangePassword below.
void ISLogout::Execute() {
  TContextGuard entry("ISLogout.Execute()");
  ISClient().UserSessions().Logout();
}

void ISUpdatePassword::ReadParameters(TParameterReader& in) {
  in.Session(SessionID);
  in.String("Password", Password);
}

void ISUpdatePassword::Execute() {
  TContextGuard entry("ISUpdatePassword.Execute()");
  ISClient().UserAccounts().ChangePassword(Password);
}

// ISGetSessionInfo

ISGetSessionInfo::ISGetSessionInfo(TCustomObjectServer& server)
    : TSecureWebMethod(server), UserAccount(NewUserAccount()) {}

void ISGetSessionInfo::ReadParameters(TParameterReader& in) {
  in.Session(SessionID);
  in.Boolean("DontUseCache", DontUseCache);
}

// Replaces the inherited check so that the caller's DontUseCache reaches the client, which means
// that field must be read before this runs. The account found is left in SessionInfo for Execute.
void ISGetSessionInfo::ValidateSession(const std::string& session_id) {
  TContextGuard entry("TSecureWebMethod.ValidateSession()");
  if (IsBlankSessionId(session_id))
    RaiseBlankSession();
  ISClient().ValidateRequest(session_id, DontUseCache != 0, *SessionInfo);
}

// Makes no call of its own: it copies what ValidateSession stored, so it is only meaningful after
// that check has succeeded.
void ISGetSessionInfo::Execute() {
  TContextGuard entry("ISGetSessionInfo.Execute()");
  SessionInfo->CopyTo(*UserAccount);
}

// Methods reporting in a result record

void ISDeleteUserAccount::ReadParameters(TParameterReader& in) {
  in.Session(SessionID);
  in.String("UserID", UserID);
}

// The client call gives no answer that is used here, so returning true means it did not raise.
// UserID names the account to delete and is separate from the caller's SessionID.
void ISDeleteUserAccount::Execute() {
  RunReporting("ISDeleteUserAccount", *Result, [&] {
    ISClient().UserAccounts().DeleteUserAccount(UserID);
    return true;
  });
}

void ISLogoutUserAccount::ReadParameters(TParameterReader& in) {
  in.Session(SessionID);
  in.String("UserID", UserID);
}

void ISLogoutUserAccount::Execute() {
  RunReporting("ISLogoutUserAccount", *Result, [&] {
    ISClient().UserAccounts().LogoutUserAccount(UserID);
    return true;
  });
}

ISGetUserAccount::ISGetUserAccount(TCustomObjectServer& server)
    : TResultWebMethod(server), UserAccount(NewUserAccount()) {}

// Both objects are written whatever the outcome. After a failure UserAccount is still the blank
// record from the constructor, so callers must look at UserResult first.
void ISGetUserAccount::WriteResults(TResultWriter& out) {
  out.Object("UserAccount", UserAccount.get());
  out.Object("UserResult", Result.get());
}

void ISGetUserAccount::Execute() {
  RunReporting("ISGetUserAccount", *Result, [&] {
    TOwned<TISUserAccount> account = NewUserAccount();
    ISClient().UserAccounts().GetUserAccount(*account, false);
    account->CopyTo(*UserAccount);
    return true;
  });
}

// This class does not derive from TResultWebMethod, since it takes no session, and therefore has
// to create its Result itself.
ISCreateUserAccount::ISCreateUserAccount(TCustomObjectServer& server)
    : TAbstractWebMethod(server), UserAccount(NewUserAccount()), Result(New<TISCreateResult>()) {}

void ISCreateUserAccount::Execute() {
  RunReporting("ISCreateUserAccount", *Result, [&] {
    ISClient().UserAccounts().CreateUserAccount(*UserAccount, Result->Id);
    return true;
  });
}

ISAddUserAccount::ISAddUserAccount(TCustomObjectServer& server)
    : TResultWebMethod(server), UserAccount(NewUserAccount()) {}

void ISAddUserAccount::ReadParameters(TParameterReader& in) {
  in.Session(SessionID);
  in.Object("UserAccount", UserAccount.get());
}

// Unlike creation above, the client's own answer becomes Success, so a refusal without an
// exception gives Success 0 and no Message.
void ISAddUserAccount::Execute() {
  RunReporting("ISAddUserAccount", *Result,
               [&] { return ISClient().UserAccounts().AddUserAccount(*UserAccount, Result->Id); });
}

ISUpdateUserAccount::ISUpdateUserAccount(TCustomObjectServer& server)
    : TResultWebMethod(server), UserAccount(NewUserAccount()) {}

void ISUpdateUserAccount::ReadParameters(TParameterReader& in) {
  in.Session(SessionID);
  in.Object("UserAccount", UserAccount.get());
}

// The record is passed on as it was read. A scalar key missing from a JSON call arrives as the
// unset marker, not as the account's present value.
void ISUpdateUserAccount::Execute() {
  RunReporting("ISUpdateUserAccount", *Result, [&] {
    ISClient().UserAccounts().UpdateUserAccount(*UserAccount);
    return true;
  });
}

void ISQueryUserAccount::ReadParameters(TParameterReader& in) {
  in.Session(SessionID);
  in.String("Query", Query);
  in.Boolean("Exact", Exact);
  in.String("AccountId", AccountId);
}

void ISQueryUserAccount::Execute() {
  RunReporting("ISQueryUserAccount", *Result, [&] {
    TOwned<TISUserAccounts> users =
        ISClient().UserAccounts().QueryUsers(Query, AccountId, 0, Exact != 0);
    // Without a list from the client, the one made with the result record stays, so UserAccounts
    // is not replaced by a null pointer. Otherwise ownership moves here and the earlier list is
    // freed.
    if (users)
      Result->UserAccounts = std::move(users);
    return true;
  });
}

void ISCreateGroup::ReadParameters(TParameterReader& in) {
  in.Session(SessionID);
  in.String("GroupName", GroupName);
}

void ISCreateGroup::Execute() {
  RunReporting("ISCreateGroup", *Result,
               [&] { return ISClient().UserAccounts().CreateGroup(GroupName, Result->Id); });
}

void ISDeleteGroup::ReadParameters(TParameterReader& in) {
  in.Session(SessionID);
  in.String("GroupId", GroupId);
}

void ISDeleteGroup::Execute() {
  RunReporting("ISDeleteGroup", *Result,
               [&] { return ISClient().UserAccounts().DeleteGroup(GroupId); });
}

ISGetOrgAccount::ISGetOrgAccount(TCustomObjectServer& server)
    : TResultWebMethod(server), OrgAccount(NewOrgAccount()) {}

void ISGetOrgAccount::WriteResults(TResultWriter& out) {
  out.Object("OrgAccount", OrgAccount.get());
  out.Object("OrgResult", Result.get());
}

void ISGetOrgAccount::Execute() {
  RunReporting("ISGetOrgAccount", *Result, [&] {
    TOwned<TISOrgAccount> organisation = NewOrgAccount();
    ISClient().UserAccounts().GetOrgAccount(*organisation, false);
    // This copy leaves out SessionID, so the record sent back keeps its own blank one.
    organisation->CopyTo(*OrgAccount);
    return true;
  });
}

ISUpdateOrgAccount::ISUpdateOrgAccount(TCustomObjectServer& server)
    : TResultWebMethod(server), OrgAccount(NewOrgAccount()) {}

void ISUpdateOrgAccount::ReadParameters(TParameterReader& in) {
  in.Session(SessionID);
  in.Object("OrgAccount", OrgAccount.get());
}

void ISUpdateOrgAccount::Execute() {
  RunReporting("ISUpdateOrgAccount", *Result, [&] {
    ISClient().UserAccounts().UpdateOrgAccount(*OrgAccount);
    return true;
  });
}

// The list class has no substitution variable, so it is created directly; only the spaces inside
// it can be of a substituted class.
ISGetUserSpaces::ISGetUserSpaces(TCustomObjectServer& server)
    : TResultWebMethod(server), Spaces(New<TISSpaces>()) {}

void ISGetUserSpaces::WriteResults(TResultWriter& out) {
  out.Object("Spaces", Spaces.get());
  out.Object("GetResult", Result.get());
}

void ISGetUserSpaces::Execute() {
  RunReporting("ISGetUserSpaces", *Result, [&] {
    TOwned<TISSpaces> spaces = New<TISSpaces>();
    ISClient().UserSpaces().GetUserSpaces(*spaces);
    spaces->CopyTo(*Spaces);
    return true;
  });
}

// Registration

namespace {

// SOAP names carry a trailing underscore and JSON names do not: ISLogin is published as "ISLogin_"
// here and as "ISLogin" below. A new method needs an entry in both lists.
class ISClientMethodsStub : public TUnitStub {
 public:
  ISClientMethodsStub() : TUnitStub("_tnl_ISClientMethods") {
    Publish("ISLogin_", &SoapBinding<ISLogin>);
    Publish("ISResetPassword_", &SoapBinding<ISResetPassword>);
    Publish("ISLogout_", &SoapBinding<ISLogout>);
    Publish("ISUpdatePassword_", &SoapBinding<ISUpdatePassword>);
    Publish("ISGetSessionInfo_", &SoapBinding<ISGetSessionInfo>);
    Publish("ISDeleteUserAccount_", &SoapBinding<ISDeleteUserAccount>);
    Publish("ISLogoutUserAccount_", &SoapBinding<ISLogoutUserAccount>);
    Publish("ISGetUserAccount_", &SoapBinding<ISGetUserAccount>);
    Publish("ISCreateUserAccount_", &SoapBinding<ISCreateUserAccount>);
    Publish("ISAddUserAccount_", &SoapBinding<ISAddUserAccount>);
    Publish("ISUpdateUserAccount_", &SoapBinding<ISUpdateUserAccount>);
    Publish("ISQueryUserAccount_", &SoapBinding<ISQueryUserAccount>);
    Publish("ISCreateGroup_", &SoapBinding<ISCreateGroup>);
    Publish("ISDeleteGroup_", &SoapBinding<ISDeleteGroup>);
    Publish("ISGetOrgAccount_", &SoapBinding<ISGetOrgAccount>);
    Publish("ISUpdateOrgAccount_", &SoapBinding<ISUpdateOrgAccount>);
    Publish("ISGetUserSpaces_", &SoapBinding<ISGetUserSpaces>);
  }
};

}  // namespace

void RegisterIdentityWebMethods() {
  // The stub's presence stands for the whole registration, so a repeated call skips the JSON
  // functions too. The name must match the one given in the stub's constructor, or the test would
  // not find it.
  if (StubManager().FindStub("_tnl_ISClientMethods") != nullptr)
    return;
  StubManager().RegisterUnitStub(std::make_unique<ISClientMethodsStub>());
  TJSONMethods& json = JSONMethods();
  json.RegisterJSONWebMethod("ISLogin", &JSONBinding<ISLogin>);
  json.RegisterJSONWebMethod("ISResetPassword", &JSONBinding<ISResetPassword>);
  json.RegisterJSONWebMethod("ISLogout", &JSONBinding<ISLogout>);
  json.RegisterJSONWebMethod("ISUpdatePassword", &JSONBinding<ISUpdatePassword>);
  json.RegisterJSONWebMethod("ISGetSessionInfo", &JSONBinding<ISGetSessionInfo>);
  json.RegisterJSONWebMethod("ISDeleteUserAccount", &JSONBinding<ISDeleteUserAccount>);
  json.RegisterJSONWebMethod("ISLogoutUserAccount", &JSONBinding<ISLogoutUserAccount>);
  json.RegisterJSONWebMethod("ISGetUserAccount", &JSONBinding<ISGetUserAccount>);
  json.RegisterJSONWebMethod("ISCreateUserAccount", &JSONBinding<ISCreateUserAccount>);
  json.RegisterJSONWebMethod("ISAddUserAccount", &JSONBinding<ISAddUserAccount>);
  json.RegisterJSONWebMethod("ISUpdateUserAccount", &JSONBinding<ISUpdateUserAccount>);
  json.RegisterJSONWebMethod("ISQueryUserAccount", &JSONBinding<ISQueryUserAccount>);
  json.RegisterJSONWebMethod("ISCreateGroup", &JSONBinding<ISCreateGroup>);
  json.RegisterJSONWebMethod("ISDeleteGroup", &JSONBinding<ISDeleteGroup>);
  json.RegisterJSONWebMethod("ISGetOrgAccount", &JSONBinding<ISGetOrgAccount>);
  json.RegisterJSONWebMethod("ISUpdateOrgAccount", &JSONBinding<ISUpdateOrgAccount>);
  json.RegisterJSONWebMethod("ISGetUserSpaces", &JSONBinding<ISGetUserSpaces>);
}

}  // namespace qoro
