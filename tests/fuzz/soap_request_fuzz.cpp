// Sends arbitrary bytes as the body of a SOAP call through the SOAP server,
// as the dispatcher runs it: creation, then the per-request frame, which
// parses the body and runs operation lookup, bindings and fault answers;
// then reads the parameters an event method reads (strings, strict
// integers, string arrays) from the parsed request. Failures are expected;
// crashes are not.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "../unit/rpc/test_binding.h"
#include "host/http_request.h"
#include "host/http_response.h"
#include "rpc/method_binding.h"
#include "rpc/soap_server.h"
#include "rpc/system_web_methods.h"
#include "rpc/typed_list.h"
#include "rpc/xml_entities.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool registered = [] {
    qoro::RegisterSystemWebMethods();
    return true;
  }();
  (void)registered;
  qoro::test::TTestBinding binding("cls=soap",
                                   std::string(reinterpret_cast<const char*>(data), size));
  qoro::THttpRequest request(binding);
  qoro::THttpResponse response(binding);
  std::unique_ptr<qoro::THttpServer> server =
      qoro::TSoapServer::CreateSoapServer(request, response);
  server->ProcessRequest();
  try {
    auto& soap = dynamic_cast<qoro::TSoapServer&>(*server);
    qoro::TSoapParameterReader in(soap);
    std::string text;
    std::int32_t number = 0;
    in.Session(text);
    in.String("ChannelName", text);
    (void)qoro::XMLTextProblem(text);
    in.Integer("DelayTime", number);
    in.Integer("MessageCount", number);
    qoro::TOwned<qoro::StringList> events = qoro::New<qoro::StringList>();
    in.Strings("Events", events.get());
  } catch (const std::exception&) {
  }
  return 0;
}
