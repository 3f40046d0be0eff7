// Sends arbitrary bytes as the body of a SOAP call through the SOAP server,
// as the dispatcher runs it: creation (which parses the body), then the
// per-request frame with operation lookup, bindings and fault answers.
// Failures are expected; crashes are not.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "../unit/rpc/test_binding.h"
#include "host/http_request.h"
#include "host/http_response.h"
#include "rpc/soap_server.h"
#include "rpc/system_web_methods.h"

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
  std::unique_ptr<qoro::THttpServer> server;
  try {
    server = qoro::TSoapServer::CreateSoapServer(request, response);
  } catch (const std::exception&) {
    return 0;  // not well-formed: the dispatcher's error page answers it
  }
  server->ProcessRequest();
  return 0;
}
