// Sends arbitrary bytes as a request to the stand-in identity service
// (qoro-identity's operations without sockets), once without and once with
// a live administrator's session in place of the text "$SESSION". Every
// answer must be a reply or a fault; crashes are not allowed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "identity_service.h"
#include "runtime/ini_file.h"

namespace {

using namespace qoro;

constexpr char kUsers[] = R"(
[User:admin]
UserId=U-ADMIN
AccountId=ACC-1
PrimaryAdministrator=true
Password=admin
Groups=Staff
[User:ann]
UserId=U-ANN
AccountId=ACC-1
Password=ann
[Group:Staff]
GroupId=G-1
[Account:Example]
AccountId=ACC-1
Groups=Staff
[Space:Main]
SpaceID=S-1
Domain=main.example
)";

struct TFixture {
  std::unique_ptr<TIdentityStore> Store =
      TIdentityStore::FromIni(TIniFile::FromString(kUsers), "fuzz users", 1);
  TSessionTable Sessions{std::chrono::minutes(30)};
  TIdentityServiceOptions Options{true};
  TIdentityService Service{*Store, Sessions, {}, {}, Options};
  std::string AdminSession = Sessions.Open("U-ADMIN").SessionId;
};

std::string WithSession(std::string text, const std::string& session) {
  for (std::size_t at = text.find("$SESSION"); at != std::string::npos;
       at = text.find("$SESSION", at + session.size())) {
    text.replace(at, 8, session);
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static TFixture fixture;
  const std::string text(reinterpret_cast<const char*>(data), size);
  fixture.Service.Handle("", text);
  fixture.Service.Handle("", WithSession(text, fixture.AdminSession));
  return 0;
}
