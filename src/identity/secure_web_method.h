// Web methods that act for an identified caller.
//
// TAbstractWebMethod gives a web method its own identity client (created
// with the per-request server, freed with the method) and a ValidateRequest
// step that runs before Execute. TSecureWebMethod checks the caller's
// session there: an empty or absent SessionID (a JSON call without the key
// passes NilString) is refused with "Access denied! Session ID cannot be
// blank." before any remote call; otherwise the identity client
// asks the identity service (or, with the session cache on, the cache) and
// fills SessionInfo with the caller's account. A failed check leaves
// DoExecute before Execute runs; the error reaches the caller as a SOAP
// fault or JSON error object.
//
// A descendant may override ValidateSession; an override that does nothing
// lets the method run without any session check.
//
// Not thread-safe: a web method lives for one call on one thread.
#pragma once

#include <memory>
#include <string>

#include "identity/identity_client.h"
#include "identity/identity_records.h"
#include "rpc/web_method.h"

namespace qoro {

class TAbstractWebMethod : public WebMethod {
 public:
  // Creates the identity client with CreateISClient(server).
  explicit TAbstractWebMethod(TCustomObjectServer& server);
  ~TAbstractWebMethod() override;

  // The method's identity client. Raises when none could be created (no
  // identity client class configured).
  TISClient& ISClient();

 protected:
  // Runs before Execute; nothing here.
  virtual void ValidateRequest() {}
  void ExecuteActions() override;

 private:
  std::unique_ptr<TISClient> FISClient;
};

class TSecureWebMethod : public TAbstractWebMethod {
 public:
  explicit TSecureWebMethod(TCustomObjectServer& server);
  ~TSecureWebMethod() override;

  // Assigned by the binding before the method runs.
  std::string SessionID;
  // After a successful check: the caller's account (owned).
  TOwned<TISUserAccount> SessionInfo;

 protected:
  void ValidateRequest() override;
  // Validates `session_id` through the identity client into SessionInfo.
  virtual void ValidateSession(const std::string& session_id);
};

}  // namespace qoro
