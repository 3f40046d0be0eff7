// Reads arbitrary bytes as an identity service's reply the way the identity
// proxy does: the envelope is parsed, checked to be the operation's
// response, and each kind of reply record is read from it. Failures are
// expected; crashes are not.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "identity/identity_proxy.h"
#include "identity/ids_records.h"
#include "rpc/soap_document.h"
#include "rpc/xml_element.h"

namespace {

using namespace qoro;

template <class T>
void ReadRecord(TXMLElement& reply, const char* name) {
  TOwned<T> record = New<T>();
  reply.ReadObject(name, record.get());
}

void ReadReply(TSoapDocument& document, const std::string& operation) {
  CheckIdentityReply(document, operation);
  document.SoapBodyName = operation + "Response";
  TXMLElement& reply = *document.SoapMessage();
  ReadRecord<TIDS_LoginResult>(reply, "LoginResult");
  ReadRecord<TIDS_Account>(reply, "AccountDetails");
  ReadRecord<TIDS_Spaces>(reply, "Spaces");
  ReadRecord<TIDS_Space>(reply, "Space");
  ReadRecord<TIDS_QueryUsers>(reply, "QueryResult");
  ReadRecord<TIDS_QueryAccounts>(reply, "QueryResult");
  ReadRecord<TIDS_QueryGroups>(reply, "QueryResult");
  ReadRecord<TIDS_QueryAppInstances>(reply, "QueryResult");
  TOwned<TSerializable> user = reply.ReadPolyObject("UserDetails", &TIDS_User::StaticClass());
  std::string text;
  reply.ReadString("NewGUID", text);
  std::int32_t points = 0;
  reply.ReadInteger("CurrentPoints", points);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool registered = [] {
    RegisterIDSRecords();
    return true;
  }();
  (void)registered;
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const char* operation : {"Login", "GetUserInfo", "QueryUsersDetails"}) {
    TOwned<TSoapDocument> document = New<TSoapDocument>("");
    try {
      document->SetValue(text);
      ReadReply(*document, operation);
    } catch (const std::exception&) {
      // A refused reply: the caller gets an error.
    }
  }
  return 0;
}
