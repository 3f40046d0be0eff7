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
// Operations and their refusals (ErrorCode):
//   Login (Username, Password = MD5 digest, SecureLogin) -> LoginResult;
//     401 "Invalid user name or password".
//   Logout, GetSessionInfo -> LoginResult, GetUserIDBySession -> UserGUID,
//   GetUserInfo -> UserDetails, GetAccountInfo -> AccountDetails,
//   GetUserSpaces -> Spaces, GetSpaceByDomain (Domain) -> Space,
//   QueryUsersDetails (Filter, BatchSize, RecordLocator) -> QueryResult,
//   UpdatePassword (NewPassword, clear text): all need a live session, else
//     402 "Session not found".
//   TestConnection -> ServerTime; CreateNewUser (NewUser, its Password in
//   clear text) -> NewGUID; ResetPassword (Username) -> Email: no session.
//   404 for an unknown user, space or account; 409 for a user name already
//   taken; 400 for a malformed request; 501 for any other operation
//   ("Unknown operation \"<name>\"!"); 500 for an internal failure.
//
// QueryUsersDetails pages: RecordLocator counts the records delivered so far
// (empty for the first page); BatchSize 0 (or less) means all the rest. The
// reply's RecordLocator is the new count and Done tells whether nothing is
// left.
//
// ResetPassword only answers the user's e-mail address; this stand-in sends
// no mail and keeps the password.
//
// Logging: one line per refusal or sign-in, through the given sink; never a
// password, digest or session identifier.
//
// Thread-safety: Handle may be called from many threads at once; the store
// and the session table guard themselves.
#pragma once

#include <functional>
#include <string>

#include "identity_store.h"
#include "session_table.h"

namespace qoro {

struct TSoapAnswer {
  int Status = 200;
  std::string ContentType = "text/xml; charset=utf-8";
  std::string Body;
};

class TIdentityService {
 public:
  using TLogSink = std::function<void(const std::string& line)>;

  // `store` and `sessions` are not owned and must outlive the service.
  // `utc_now` (default NowUTC) gives the dates written on the wire; `log`
  // (default: nothing) receives the log lines.
  TIdentityService(TIdentityStore& store, TSessionTable& sessions,
                   std::function<TDateTime()> utc_now = {}, TLogSink log = {});
  TIdentityService(const TIdentityService&) = delete;
  TIdentityService& operator=(const TIdentityService&) = delete;

  // Answers one request. `soap_action` is the SOAPAction header (quotes
  // allowed, may be empty). Never raises: every failure is a fault answer.
  TSoapAnswer Handle(const std::string& soap_action, const std::string& request_text);

  class TCall;

 private:
  using THandler = void (TIdentityService::*)(TCall& call);
  struct TOperation {
    const char* Name;
    THandler Handler;
  };
  static const TOperation* FindOperation(const std::string& name);

  void Login(TCall& call);
  void Logout(TCall& call);
  void GetSessionInfo(TCall& call);
  void GetUserIDBySession(TCall& call);
  void GetUserInfo(TCall& call);
  void GetAccountInfo(TCall& call);
  void TestConnection(TCall& call);
  void QueryUsersDetails(TCall& call);
  void GetSpaceByDomain(TCall& call);
  void GetUserSpaces(TCall& call);
  void CreateNewUser(TCall& call);
  void ResetPassword(TCall& call);
  void UpdatePassword(TCall& call);

  // The caller's session and its user; raises the 402 fault otherwise.
  TStoredUser RequireSessionUser(TCall& call, TSession* session = nullptr);
  void Log(const std::string& line) const;

  TIdentityStore& FStore;
  TSessionTable& FSessions;
  const std::function<TDateTime()> FUtcNow;
  const TLogSink FLog;
};

}  // namespace qoro
