/*
 * Runs a web method inside a context entry that carries its readable class name, which is derived
 * from the C++ run-time type.
 */
#include "rpc/web_method.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "runtime/context_stack.h"

namespace qoro {

std::string DynamicClassName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  std::string name = status == 0 && demangled ? std::string(demangled.get()) : type.name();
  // Drop namespaces, but not the "::" inside template arguments.
  const size_t template_start = name.find('<');
  // The search runs backwards from the "<", or from the end without one: "qoro::TList<qoro::A>"
  // gives "TList<qoro::A>".
  const size_t last_scope = name.rfind("::", template_start);
  if (last_scope != std::string::npos)
    name.erase(0, last_scope + 2);
  return name;
}

std::string WebMethod::ClassName() const {
  return DynamicClassName(typeid(*this));
}

void WebMethod::DoExecute() {
  TContextGuard context("WebMethod " + ClassName() + ".Execute");
  // An exception from the checks leaves here, so Execute never runs after a failed check.
  ExecuteActions();
  Execute();
}

}  // namespace qoro
