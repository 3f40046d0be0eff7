// "cls=wsdl": answers with the WSDL 1.1 description of the service's SOAP
// operations (rpc/wsdl_description.h), registered through the custom
// server-class registry.
//
// The operations are described once per process, on the first request
// after the service has started (the event web methods need the started
// service to be created), and kept; a failed attempt is not kept and the
// error reaches the client as the error page. Only the endpoint address
// differs between answers. The application INI file's [Wsdl] BaseUrl, when
// set, is the endpoint ("https://events.example.com/" gives
// "https://events.example.com/?cls=soap"). Otherwise it is made from the
// request's scheme, "Host" header and path, with "?cls=soap", but only when
// the "Host" names this server (localhost, the machine's name, the address
// the request came in on, or a name listed in [Wsdl] ServerNames, with no
// port or the request's own); any other "Host" is replaced by the address
// and port the request came in on, so that a client cannot have the
// description point elsewhere.
//
// Thread-safe: the kept description is guarded by a mutex.
#pragma once

#include <memory>
#include <string>

#include "host/http_server.h"
#include "rpc/web_method.h"

namespace qoro {

class TWsdlServer : public TCustomObjectServer {
 public:
  using TCustomObjectServer::TCustomObjectServer;
  std::string ClassName() const override { return "TWsdlServer"; }
  void Execute() override;

  // The describing server reads and writes nothing.
  std::unique_ptr<TSerializer> GetRequestSerializer() override { return nullptr; }
  std::unique_ptr<TSerializer> GetResponseSerializer() override { return nullptr; }
  std::unique_ptr<TSerializer> GetRequestHeaderSerializer() override { return nullptr; }
  std::unique_ptr<TSerializer> GetResponseHeaderSerializer() override { return nullptr; }

  // The SOAP endpoint for this request.
  std::string SoapLocation() const;
};

// Adds "wsdl" to the custom server classes. Call once at library load.
void RegisterWsdlServerClass();

}  // namespace qoro
