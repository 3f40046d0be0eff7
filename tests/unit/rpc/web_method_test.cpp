// WebMethod.DoExecute, unit stubs and the stub manager's lookup.
#include "rpc/web_method.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "host/http_request.h"
#include "host/http_response.h"
#include "host/http_server.h"
#include "rpc/serializer.h"
#include "rpc/unit_stub.h"
#include "runtime/context_stack.h"
#include "runtime/exceptions.h"
#include "test_binding.h"

namespace qoro {
namespace {

// A per-request server without serializers: enough to create web methods.
class TPlainObjectServer : public TCustomObjectServer {
 public:
  using TCustomObjectServer::TCustomObjectServer;
  // Null serializers are enough, because the methods and stubs below never read parameters or
  // write results.
  std::unique_ptr<TSerializer> GetRequestSerializer() override { return nullptr; }
  std::unique_ptr<TSerializer> GetResponseSerializer() override { return nullptr; }
  std::unique_ptr<TSerializer> GetRequestHeaderSerializer() override { return nullptr; }
  std::unique_ptr<TSerializer> GetResponseHeaderSerializer() override { return nullptr; }
};

class WebMethodTest : public ::testing::Test {
 protected:
  // Each test starts with a fresh context stack and TearDown closes it. The fixture's members are
  // constructed before SetUp, so the server already exists at this point.
  void SetUp() override { ContextStack().Initialize("test context"); }
  void TearDown() override { ContextStack().Finalize(); }

  // The order of these members matters: Request and Response are built on Binding, and Server on
  // both. Destruction runs in reverse, so nothing outlives what it was built from.
  test::TTestBinding Binding{"cls=json", "{}"};
  THttpRequest Request{Binding};
  THttpResponse Response{Binding};
  TPlainObjectServer Server{Request, Response};
};

// Records the order of the two hooks and the context trail seen inside.
class RecordingMethod : public WebMethod {
 public:
  using WebMethod::WebMethod;
  std::vector<std::string> Calls;
  std::string TrailInside;
  bool FailInActions = false;
  bool FailInExecute = false;

 protected:
  // Both hooks log themselves before they may fail, so Calls shows how far DoExecute got even when
  // it throws.
  void ExecuteActions() override {
    Calls.push_back("ExecuteActions");
    if (FailInActions)
      throw std::runtime_error("session refused");
  }
  void Execute() override {
    Calls.push_back("Execute");
    // Captured here because the method's own entry is gone from the stack again once DoExecute
    // returns.
    TrailInside = ContextStack().AsString();
    if (FailInExecute)
      RaiseError("execute failed", 7, llError);
  }
};

TEST_F(WebMethodTest, DoExecuteRunsActionsThenExecuteInsideAContextEntry) {
  const std::string before = ContextStack().AsString();
  RecordingMethod method(Server);
  method.DoExecute();
  EXPECT_EQ(method.Calls, (std::vector<std::string>{"ExecuteActions", "Execute"}));
  // The entry names the dynamic class, RecordingMethod, without its enclosing namespaces.
  EXPECT_NE(method.TrailInside.find("WebMethod RecordingMethod.Execute"), std::string::npos)
      << method.TrailInside;
  EXPECT_EQ(ContextStack().AsString(), before);
  // Both accessors must return the very server passed to the constructor, hence the comparison by
  // address.
  EXPECT_EQ(&method.HTTPServer(), &Server);
  EXPECT_EQ(&method.SoapServer(), &Server);
}

TEST_F(WebMethodTest, AFailureLeavesTheContextStackAsItWasAndPropagates) {
  const std::string before = ContextStack().AsString();
  {
    RecordingMethod method(Server);
    method.FailInExecute = true;
    try {
      method.DoExecute();
      FAIL() << "no exception";
    } catch (const ETNLException& e) {
      // The code 7 given to RaiseError arrives unchanged in the exception.
      EXPECT_EQ(e.ErrorCode, 7);
      // The trail captured when raising shows the web method's entry.
      EXPECT_NE(e.Context.find("WebMethod RecordingMethod.Execute"), std::string::npos);
    }
  }
  {
    RecordingMethod method(Server);
    method.FailInActions = true;
    // A failure in ExecuteActions keeps Execute from running, and the std::runtime_error reaches
    // the caller under its own type.
    EXPECT_THROW(method.DoExecute(), std::runtime_error);
    EXPECT_EQ(method.Calls, std::vector<std::string>{"ExecuteActions"});
  }
  // Both failed calls must have removed their entries, or the trail would now be longer than at
  // the start.
  EXPECT_EQ(ContextStack().AsString(), before);
}

// Two stubs; the second publishes a name the first also has.
class FirstStub : public TUnitStub {
 public:
  // Handlers may be member functions or any callable that takes the server. The lambda keeps this,
  // which stays valid because the stub is handed over by pointer and never moved itself.
  FirstStub() : TUnitStub("_First") {
    Publish("ReadEvents_", &FirstStub::ReadEvents_);
    Publish("Read_Events", &FirstStub::ReadDotEvents);
    Publish("Shared_", &FirstStub::Shared_);
    Publish("Shared_", [this](TCustomObjectServer&) { Log.push_back("second Shared_"); });
  }
  void ReadEvents_(TCustomObjectServer&) { Log.push_back("First.ReadEvents_"); }
  void ReadDotEvents(TCustomObjectServer&) { Log.push_back("First.Read_Events"); }
  void Shared_(TCustomObjectServer&) { Log.push_back("First.Shared_"); }
  std::vector<std::string> Log;
};

class SecondStub : public TUnitStub {
 public:
  SecondStub() : TUnitStub("_Second") {
    Publish("Shared_", &SecondStub::Shared_);
    Publish("PostEvents_", &SecondStub::PostEvents_);
  }
  void Shared_(TCustomObjectServer&) { Log.push_back("Second.Shared_"); }
  void PostEvents_(TCustomObjectServer&) { Log.push_back("Second.PostEvents_"); }
  std::vector<std::string> Log;
};

TEST_F(WebMethodTest, StubLookupIgnoresCaseConvertsNamesAndKeepsRegistrationOrder) {
  TUnitStubManager manager;
  auto first = std::make_unique<FirstStub>();
  auto second = std::make_unique<SecondStub>();
  // Taken before ownership passes to the manager; the raw pointers are valid as long as the
  // manager lives.
  FirstStub* first_stub = first.get();
  SecondStub* second_stub = second.get();
  manager.RegisterUnitStub(std::move(first));
  manager.RegisterUnitStub(std::move(second));

  struct Case {
    std::string Name;
    bool Found;
  };
  // A requested name is converted before the lookup, so "Read.Events", "Read Events",
  // "Read$Events" and "Read~Events" all reach Read_Events. The trailing underscore is not
  // supplied: "ReadEvents" finds nothing although "readevents_" does.
  const Case cases[] = {
      {"readevents_", true}, {"READEVENTS_", true}, {"ReadEvents", false}, {"Read.Events", true},
      {"Read Events", true}, {"Read$Events", true}, {"Read~Events", true}, {"Shared_", true},
      {"postevents_", true}, {"Missing_", false},   {"", false},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that a handler found for one case cannot be called for the next.
    TStubMethodProc method;
    EXPECT_EQ(manager.GetStubMethodByName(c.Name, method), c.Found) << c.Name;
    if (c.Found)
      method(Server);
  }
  // Shared_ resolves to the first registered stub; within a stub the first
  // publication stays.
  EXPECT_EQ(first_stub->Log,
            (std::vector<std::string>{"First.ReadEvents_", "First.ReadEvents_", "First.Read_Events",
                                      "First.Read_Events", "First.Read_Events", "First.Read_Events",
                                      "First.Shared_"}));
  // Only PostEvents_ arrives here, since the first stub already answered Shared_.
  EXPECT_EQ(second_stub->Log, std::vector<std::string>{"Second.PostEvents_"});
  EXPECT_EQ(manager.FindStub("_Second"), second_stub);
  // Unlike method names, stub names are matched with case.
  EXPECT_EQ(manager.FindStub("_second"), nullptr);
  EXPECT_EQ(manager.UnitStubs().size(), 2u);
}

TEST(ConvertToTarnelIdentifier, ReplacesBlanksDollarsDotsAndTildes) {
  // Each listed character becomes one underscore and other characters stay, so the length does not
  // change.
  EXPECT_EQ(ConvertToTarnelIdentifier("a b$c.d~e_f"), "a_b_c_d_e_f");
  EXPECT_EQ(ConvertToTarnelIdentifier(""), "");
  EXPECT_EQ(ConvertToTarnelIdentifier("Plain"), "Plain");
}

TEST(DynamicClassName, DropsTheNamespace) {
  // Only the last part of the qualified name remains: std::runtime_error gives "runtime_error".
  EXPECT_EQ(DynamicClassName(typeid(std::runtime_error)), "runtime_error");
}

}  // namespace
}  // namespace qoro
