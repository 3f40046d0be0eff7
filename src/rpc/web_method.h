// WebMethod: the base of every remotely callable operation.
//
// A web method is an object whose public fields are the operation's
// parameters and results and whose Execute does the work. It is reachable
// in two encodings, each through a binding that the service unit registers
// at start-up:
//
//   SOAP: a published method of the unit's stub (unit_stub.h), named after
//         the operation followed by "_", taking the per-request server;
//   JSON: a function registered under the operation name in JSONMethods()
//         (json_methods.h), taking the JSON server.
//
// Each binding reads the parameters from the request, creates the web
// method with the per-request server, assigns its fields, calls DoExecute
// and writes the results. A web method lives for one call only and is
// never shared between threads.
#pragma once

#include <memory>
#include <string>
#include <typeinfo>

#include "rpc/serializer.h"

// The per-request server hands its serializers out as
// std::unique_ptr<TSerializer>. Serializable objects are freed through
// TSerializableDeleter (AutoFinalize, OnDestroy, then delete), and their
// plain delete is not accessible, so the unique_ptr frees them that way.
template <>
struct std::default_delete<qoro::TSerializer> {
  void operator()(qoro::TSerializer* serializer) const noexcept {
    qoro::TSerializableDeleter()(serializer);
  }
};

namespace qoro {

class TCustomObjectServer;

class WebMethod {
 public:
  // Keeps the per-request server that created the method (not owned).
  explicit WebMethod(TCustomObjectServer& server) : FHTTPServer(&server) {}
  virtual ~WebMethod() = default;
  WebMethod(const WebMethod&) = delete;
  WebMethod& operator=(const WebMethod&) = delete;

  // The per-request server that created this method; SoapServer is the
  // same object under the name the SOAP bindings use.
  TCustomObjectServer& HTTPServer() const { return *FHTTPServer; }
  TCustomObjectServer& SoapServer() const { return *FHTTPServer; }

  // The only entry the bindings use: pushes "WebMethod <class>.Execute" on
  // the thread's context stack, runs ExecuteActions and then Execute, and
  // pops the entry again, also when either raises. Exceptions are not
  // caught here; they travel to the binding and on to the server, which
  // answers them as a SOAP fault or a JSON error object.
  void DoExecute();

  // The class name shown in the context trail: the unqualified C++ class
  // name of the most derived class ("PostEvents").
  virtual std::string ClassName() const;

 protected:
  // Checks that must run before the operation (the secure web methods
  // validate the caller's session here). Does nothing in the base.
  virtual void ExecuteActions() {}
  // The operation itself. Does nothing in the base.
  virtual void Execute() {}

 private:
  TCustomObjectServer* FHTTPServer;  // not owned
};

// The unqualified, demangled class name of a polymorphic object's dynamic
// type ("qoro::PostEvents" gives "PostEvents").
std::string DynamicClassName(const std::type_info& type);

}  // namespace qoro
