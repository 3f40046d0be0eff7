// The registry of JSON methods: the JSON binding of every web method,
// registered under the operation's name.
//
// A JSON function takes the JSON server of the request, reads its
// parameters from the server's JSONRequest with the JSON conversion
// functions (json_record.h), creates and runs the web method, and returns
// a new JSON object with the results (an empty object for an operation
// without results), or nullptr, which the server answers as {}.
//
// Declaring and registering one:
//
//   std::unique_ptr<TJSONObject> JSONRegisterEventChannel(TJSONServer& server) {
//     const TJSONObject& request = *server.JSONRequest;
//     RegisterEventChannel method(server);
//     method.SessionID = JSONObjectToString(request.Field("SessionID"));
//     method.ChannelName = JSONObjectToString(request.Field("ChannelName"));
//     method.DoExecute();
//     return TJSONObject::Create();
//   }
//   JSONMethods().RegisterJSONWebMethod("RegisterEventChannel", &JSONRegisterEventChannel);
//
// The registry is filled during single-threaded start-up and only read
// afterwards, by many request threads at once, without a lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "rpc/json_value.h"
#include "rpc/unit_stub.h"

namespace qoro {

class TJSONServer;

// A JSON binding: the result object (owned by the caller) or nullptr.
using TJSONMethod = std::function<std::unique_ptr<TJSONObject>(TJSONServer& server)>;

class TJSONMethods {
 public:
  TJSONMethods() = default;
  TJSONMethods(const TJSONMethods&) = delete;
  TJSONMethods& operator=(const TJSONMethods&) = delete;

  // Registers `method` under `name`. A name already present (compared
  // without case) is ignored: the first registration stays.
  void RegisterJSONWebMethod(const std::string& name, TJSONMethod method);

  // The function registered under `name` (without case); an empty function
  // when there is none.
  TJSONMethod GetJSONWebMethod(const std::string& name) const;

  int Count() const { return static_cast<int>(FMethods.size()); }

 private:
  std::map<std::string, TJSONMethod, TCaseInsensitiveLess> FMethods;
};

// The process-wide registry, created on first use and freed when the
// library is unloaded.
TJSONMethods& JSONMethods();

}  // namespace qoro
