/*
 * Keeps the JSON bindings in one map that is built on the first call of JSONMethods.
 */
#include "rpc/json_methods.h"

namespace qoro {

void TJSONMethods::RegisterJSONWebMethod(const std::string& name, TJSONMethod method) {
  // Empty functions are dropped, so an entry that is found can be called.
  if (method)
    FMethods.emplace(name, std::move(method));
}

TJSONMethod TJSONMethods::GetJSONWebMethod(const std::string& name) const {
  const auto found = FMethods.find(name);
  return found == FMethods.end() ? TJSONMethod() : found->second;
}

TJSONMethods& JSONMethods() {
  static TJSONMethods methods;
  return methods;
}

}  // namespace qoro
