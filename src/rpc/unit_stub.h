// Unit stubs: how SOAP operation names find their bindings.
//
// Every service unit registers one TUnitStub with the process-wide
// TUnitStubManager at start-up. A stub publishes one method per SOAP
// operation, named after the operation followed by "_" (PostEvents_,
// ReadEvents_); a published method takes the per-request server and
// returns nothing. The SOAP server looks an operation up by name, first as
// it is and then with "_" appended.
//
// Declaring a stub and a SOAP binding:
//
//   class MainServiceStub : public TUnitStub {
//    public:
//     MainServiceStub() : TUnitStub("_MainService") {
//       Publish("RegisterEventChannel_", &MainServiceStub::RegisterEventChannel_);
//     }
//     void RegisterEventChannel_(TCustomObjectServer& server) {
//       RegisterEventChannel method(server);  // a WebMethod (web_method.h)
//       server.GetRequestHeaderSerializer()->ReadString("SessionID", method.SessionID);
//       server.GetRequestSerializer()->ReadString("ChannelName", method.ChannelName);
//       method.DoExecute();
//       // Results, if any: server.GetResponseSerializer()->WriteString("ID", method.ID);
//     }
//   };
//   StubManager().RegisterUnitStub(std::make_unique<MainServiceStub>());
//
// The serializers the server hands out are owned by the caller (freed at
// the end of the statement above); the elements they address belong to
// the server's documents.
//
// Registries are filled during single-threaded start-up and only read
// afterwards, by many request threads at once, without a lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qoro {

class TCustomObjectServer;

// A published method, bound to its stub object.
using TStubMethodProc = std::function<void(TCustomObjectServer& server)>;

// Orders names without regard to ASCII case.
struct TCaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

class TUnitStub {
 public:
  // The name is kept as given (unit names begin with "_" and are not
  // checked for being identifiers).
  explicit TUnitStub(std::string name) : FName(std::move(name)) {}
  virtual ~TUnitStub() = default;
  TUnitStub(const TUnitStub&) = delete;
  TUnitStub& operator=(const TUnitStub&) = delete;

  const std::string& Name() const { return FName; }

  // The class that provides the unit's objects; none in the base.
  virtual const void* ProviderClass() const { return nullptr; }

  // Finds a published method by name, without regard to case. Returns true
  // and fills `method` when this stub (or a base class of it, which
  // publishes in its own constructor) has one.
  bool FindPublishedMethod(const std::string& name, TStubMethodProc& method) const;

  // The published names, in name order (for diagnostics and tests).
  std::vector<std::string> PublishedNames() const;

 protected:
  // Publishes `proc` under `name`. A name published twice (in any case)
  // keeps the first method.
  void Publish(const std::string& name, TStubMethodProc proc);

  // Publishes a member function of the derived stub, bound to this object.
  template <class Stub>
  void Publish(const std::string& name, void (Stub::*member)(TCustomObjectServer&)) {
    Stub* self = static_cast<Stub*>(this);
    Publish(name, TStubMethodProc(
                      [self, member](TCustomObjectServer& server) { (self->*member)(server); }));
  }

 private:
  std::string FName;
  std::map<std::string, TStubMethodProc, TCaseInsensitiveLess> FMethods;
};

class TUnitStubManager {
 public:
  TUnitStubManager() = default;
  TUnitStubManager(const TUnitStubManager&) = delete;
  TUnitStubManager& operator=(const TUnitStubManager&) = delete;

  // Appends a stub; the manager owns it from now on. Stubs are searched in
  // the order they were registered.
  void RegisterUnitStub(std::unique_ptr<TUnitStub> stub);

  // Converts `name` with ConvertToTarnelIdentifier and looks it up in each
  // stub in registration order, without regard to case. The first stub
  // that publishes it wins: returns true and fills `method`. Returns false
  // when no stub has it.
  bool GetStubMethodByName(const std::string& name, TStubMethodProc& method) const;

  // The stub registered under `name` (exact), or nullptr.
  TUnitStub* FindStub(const std::string& name) const;

  // The registered stubs, in registration order (not for modification).
  const std::vector<std::unique_ptr<TUnitStub>>& UnitStubs() const { return FUnitStubs; }

 private:
  std::vector<std::unique_ptr<TUnitStub>> FUnitStubs;
};

// The process-wide stub manager, created on first use and freed, with all
// its stubs, when the library is unloaded.
TUnitStubManager& StubManager();

// `text` with every blank, "$", "." and "~" replaced by "_".
std::string ConvertToTarnelIdentifier(const std::string& text);

}  // namespace qoro
