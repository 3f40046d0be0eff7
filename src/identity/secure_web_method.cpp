/*
 * Runs a validation step ahead of a web method's own actions; the secure variant uses it to have
 * the identity client check the session and fill SessionInfo.
 */
#include "identity/secure_web_method.h"

#include "host/http_server.h"

#include "runtime/context_stack.h"
#include "runtime/exceptions.h"

namespace qoro {

TAbstractWebMethod::TAbstractWebMethod(TCustomObjectServer& server)
    : WebMethod(server), FISClient(CreateISClient(&server)) {}

TAbstractWebMethod::~TAbstractWebMethod() {
  // The client can be null here, since construction succeeds without one and only ISClient()
  // raises.
  if (FISClient)
    DestroyISClient(std::move(FISClient));
}

TISClient& TAbstractWebMethod::ISClient() {
  if (!FISClient)
    RaiseError("No identity client is configured", 0, llError);
  return *FISClient;
}

void TAbstractWebMethod::ExecuteActions() {
  // Must stay first: an exception here skips the inherited call.
  ValidateRequest();
  WebMethod::ExecuteActions();
}

TSecureWebMethod::TSecureWebMethod(TCustomObjectServer& server)
    : TAbstractWebMethod(server), SessionInfo(NewUserAccount()) {}

TSecureWebMethod::~TSecureWebMethod() = default;

void TSecureWebMethod::ValidateRequest() {
  TContextGuard entry("TSecureWebMethod.ValidateRequest()");
  ValidateSession(SessionID);
}

void TSecureWebMethod::ValidateSession(const std::string& session_id) {
  TContextGuard entry("TSecureWebMethod.ValidateSession()");
  // Tested before ISClient(), so a blank ID is reported as such even when no client exists.
  if (IsBlankSessionId(session_id))
    RaiseBlankSession();
  ISClient().ValidateRequest(session_id, false, *SessionInfo);
}

}  // namespace qoro
