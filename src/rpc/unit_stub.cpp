/*
 * Maps SOAP operation names to callable bindings. Each stub keeps its own name map, the manager
 * keeps the stubs in a list, and a lookup rewrites the requested name and asks the stubs in turn
 * until one fills in the method. No lock is taken, so publishing and registering must finish
 * before other threads look names up.
 */
#include "rpc/unit_stub.h"

#include <algorithm>
#include <cctype>

namespace qoro {

bool TCaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  // std::tolower is undefined for negative values, so the lambda takes the bytes as unsigned char.
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [](unsigned char x, unsigned char y) { return std::tolower(x) < std::tolower(y); });
}

void TUnitStub::Publish(const std::string& name, TStubMethodProc proc) {
  FMethods.emplace(name, std::move(proc));
}

bool TUnitStub::FindPublishedMethod(const std::string& name, TStubMethodProc& method) const {
  const auto found = FMethods.find(name);
  if (found == FMethods.end())
    return false;
  method = found->second;
  return true;
}

std::vector<std::string> TUnitStub::PublishedNames() const {
  std::vector<std::string> names;
  names.reserve(FMethods.size());
  for (const auto& entry : FMethods)
    names.push_back(entry.first);
  return names;
}

void TUnitStubManager::RegisterUnitStub(std::unique_ptr<TUnitStub> stub) {
  if (stub)
    FUnitStubs.push_back(std::move(stub));
}

bool TUnitStubManager::GetStubMethodByName(const std::string& name, TStubMethodProc& method) const {
  // Only the requested name is converted, not the published ones: "Post.Events" is searched as
  // "Post_Events", so methods must be published in the converted form.
  const std::string identifier = ConvertToTarnelIdentifier(name);
  for (const auto& stub : FUnitStubs) {
    if (stub->FindPublishedMethod(identifier, method))
      return true;
  }
  return false;
}

TUnitStub* TUnitStubManager::FindStub(const std::string& name) const {
  for (const auto& stub : FUnitStubs) {
    if (stub->Name() == name)
      return stub.get();
  }
  return nullptr;
}

TUnitStubManager& StubManager() {
  static TUnitStubManager manager;
  return manager;
}

std::string ConvertToTarnelIdentifier(const std::string& text) {
  std::string result = text;
  for (char& c : result) {
    if (c == ' ' || c == '$' || c == '.' || c == '~')
      c = '_';
  }
  return result;
}

}  // namespace qoro
