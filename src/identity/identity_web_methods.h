// The seventeen identity web methods offered to SOAP and JSON callers:
// sign-in, sign-out, session information, account, group and space
// operations. Each is a web method class named after its operation, with
// its parameters and results as public fields and its wire form given by
// ReadParameters / WriteResults (rpc/method_binding.h).
//
// Booleans follow the serializer: 0 is false, any other value true. A JSON
// call without the key passes NilBoolean and so means true (PasswordEncoded,
// DontUseCache, Exact); a SOAP call without the element leaves the field at
// 0, false.
//
// Methods with a result record report errors of their own work inside the
// record (Success false, Message) and end normally; errors of the session
// check always reach the caller as a fault or error object.
#pragma once

#include <functional>
#include <string>

#include "identity/secure_web_method.h"
#include "rpc/method_binding.h"

namespace qoro {

class ISLogin : public TAbstractWebMethod {
 public:
  explicit ISLogin(TCustomObjectServer& server);
  std::string Username, Password, SessionID;
  TBooleanByte PasswordEncoded = 0;
  TOwned<TISUserAccount> UserAccount;
  void ReadParameters(TParameterReader& in);
  void WriteResults(TResultWriter& out);

 protected:
  void Execute() override;
};

class ISResetPassword : public TAbstractWebMethod {
 public:
  using TAbstractWebMethod::TAbstractWebMethod;
  std::string UserName;
  void ReadParameters(TParameterReader& in) { in.String("UserName", UserName); }
  void WriteResults(TResultWriter&) {}

 protected:
  void Execute() override;
};

class ISLogout : public TSecureWebMethod {
 public:
  using TSecureWebMethod::TSecureWebMethod;
  void ReadParameters(TParameterReader& in) { in.Session(SessionID); }
  void WriteResults(TResultWriter&) {}

 protected:
  void Execute() override;
};

class ISUpdatePassword : public TSecureWebMethod {
 public:
  using TSecureWebMethod::TSecureWebMethod;
  std::string Password;
  void ReadParameters(TParameterReader& in);
  void WriteResults(TResultWriter&) {}

 protected:
  void Execute() override;
};

class ISGetSessionInfo : public TSecureWebMethod {
 public:
  explicit ISGetSessionInfo(TCustomObjectServer& server);
  TBooleanByte DontUseCache = 0;
  TOwned<TISUserAccount> UserAccount;
  void ReadParameters(TParameterReader& in);
  void WriteResults(TResultWriter& out) { out.Object("UserAccount", UserAccount.get()); }

 protected:
  // Passes DontUseCache on (NilBoolean counts as true).
  void ValidateSession(const std::string& session_id) override;
  void Execute() override;
};

// A secure method whose work fills a result record of type R.
template <class R>
class TResultWebMethod : public TSecureWebMethod {
 public:
  explicit TResultWebMethod(TCustomObjectServer& server)
      : TSecureWebMethod(server), Result(New<R>()) {}
  TOwned<R> Result;
};

// Runs `work` under the context entry "<name>.Execute()" and reports its
// outcome in `result`: Success is what `work` answered, or false with the
// exception's message in Message when it raised. Never raises.
void RunReporting(const char* name, TISResult& result, const std::function<bool()>& work);

class ISDeleteUserAccount : public TResultWebMethod<TISResult> {
 public:
  using TResultWebMethod::TResultWebMethod;
  std::string UserID;
  void ReadParameters(TParameterReader& in);
  void WriteResults(TResultWriter& out) { out.Object("DeleteResult", Result.get()); }

 protected:
  void Execute() override;
};

class ISLogoutUserAccount : public TResultWebMethod<TISResult> {
 public:
  using TResultWebMethod::TResultWebMethod;
  std::string UserID;
  void ReadParameters(TParameterReader& in);
  void WriteResults(TResultWriter& out) { out.Object("LogoutResult", Result.get()); }

 protected:
  void Execute() override;
};

class ISGetUserAccount : public TResultWebMethod<TISResult> {
 public:
  explicit ISGetUserAccount(TCustomObjectServer& server);
  TOwned<TISUserAccount> UserAccount;
  void ReadParameters(TParameterReader& in) { in.Session(SessionID); }
  void WriteResults(TResultWriter& out);

 protected:
  void Execute() override;
};

class ISCreateUserAccount : public TAbstractWebMethod {
 public:
  explicit ISCreateUserAccount(TCustomObjectServer& server);
  TOwned<TISUserAccount> UserAccount;
  TOwned<TISCreateResult> Result;
  void ReadParameters(TParameterReader& in) { in.Object("UserAccount", UserAccount.get()); }
  void WriteResults(TResultWriter& out) { out.Object("CreateResult", Result.get()); }

 protected:
  void Execute() override;
};

class ISAddUserAccount : public TResultWebMethod<TISCreateResult> {
 public:
  explicit ISAddUserAccount(TCustomObjectServer& server);
  TOwned<TISUserAccount> UserAccount;
  void ReadParameters(TParameterReader& in);
  void WriteResults(TResultWriter& out) { out.Object("AddResult", Result.get()); }

 protected:
  void Execute() override;
};

class ISUpdateUserAccount : public TResultWebMethod<TISResult> {
 public:
  explicit ISUpdateUserAccount(TCustomObjectServer& server);
  TOwned<TISUserAccount> UserAccount;
  void ReadParameters(TParameterReader& in);
  void WriteResults(TResultWriter& out) { out.Object("UpdateResult", Result.get()); }

 protected:
  void Execute() override;
};

class ISQueryUserAccount : public TResultWebMethod<TISQueryUsersResult> {
 public:
  using TResultWebMethod::TResultWebMethod;
  std::string Query, AccountId;
  TBooleanByte Exact = 0;
  void ReadParameters(TParameterReader& in);
  void WriteResults(TResultWriter& out) { out.Object("QueryResult", Result.get()); }

 protected:
  void Execute() override;
};

class ISCreateGroup : public TResultWebMethod<TISCreateResult> {
 public:
  using TResultWebMethod::TResultWebMethod;
  std::string GroupName;
  void ReadParameters(TParameterReader& in);
  void WriteResults(TResultWriter& out) { out.Object("CreateResult", Result.get()); }

 protected:
  void Execute() override;
};

class ISDeleteGroup : public TResultWebMethod<TISResult> {
 public:
  using TResultWebMethod::TResultWebMethod;
  std::string GroupId;
  void ReadParameters(TParameterReader& in);
  void WriteResults(TResultWriter& out) { out.Object("DeleteResult", Result.get()); }

 protected:
  void Execute() override;
};

class ISGetOrgAccount : public TResultWebMethod<TISResult> {
 public:
  explicit ISGetOrgAccount(TCustomObjectServer& server);
  TOwned<TISOrgAccount> OrgAccount;
  void ReadParameters(TParameterReader& in) { in.Session(SessionID); }
  void WriteResults(TResultWriter& out);

 protected:
  void Execute() override;
};

class ISUpdateOrgAccount : public TResultWebMethod<TISResult> {
 public:
  explicit ISUpdateOrgAccount(TCustomObjectServer& server);
  TOwned<TISOrgAccount> OrgAccount;
  void ReadParameters(TParameterReader& in);
  void WriteResults(TResultWriter& out) { out.Object("UpdateResult", Result.get()); }

 protected:
  void Execute() override;
};

class ISGetUserSpaces : public TResultWebMethod<TISResult> {
 public:
  explicit ISGetUserSpaces(TCustomObjectServer& server);
  TOwned<TISSpaces> Spaces;
  void ReadParameters(TParameterReader& in) { in.Session(SessionID); }
  void WriteResults(TResultWriter& out);

 protected:
  void Execute() override;
};

// Registers the unit stub "_tnl_ISClientMethods" (one SOAP binding per
// method, named after it followed by "_") and one JSON function per method
// under its name, in the order of the list above. Idempotent.
void RegisterIdentityWebMethods();

}  // namespace qoro
