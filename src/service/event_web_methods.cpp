#include "service/event_web_methods.h"

#include "host/http_request.h"
#include "host/http_server.h"
#include "rpc/json_methods.h"
#include "rpc/proxy_targets.h"
#include "rpc/unit_stub.h"
#include "runtime/context_stack.h"
#include "runtime/strings.h"
#include "service/service_config.h"

namespace qoro {

namespace {

TStrings ToStrings(const StringList& list) {
  TStrings strings;
  strings.reserve(list.Count());
  for (int i = 0; i < list.Count(); ++i)
    strings.push_back(list.GetItems(i));
  return strings;
}

std::string InternalCallers() {
  TAppsServerConfig* config = gvAppsServerConfig();
  if (config == nullptr)
    return "";
  try {
    return config->GetSpecificProp("AccessControl", "InternalCallers", "");
  } catch (...) {
    return "";
  }
}

}  // namespace

bool IsTrustedCaller(const std::string& remote_address, const std::string& internal_callers) {
  std::string address = Trim(remote_address);
  if (StartsText("::ffff:", address))
    address = address.substr(7);
  if (address == "::1" || address.rfind("127.", 0) == 0)
    return true;
  for (const std::string& caller : SplitString(internal_callers, ',')) {
    const std::string trusted = Trim(caller);
    if (!trusted.empty() && SameText(trusted, address))
      return true;
  }
  return false;
}

// QoroWebMethod

QoroWebMethod::TContextLevel::TContextLevel(const std::string& description) {
  ContextStack().Initialize(description);
}

QoroWebMethod::TContextLevel::~TContextLevel() {
  ContextStack().Finalize();
}

QoroWebMethod::QoroWebMethod(TCustomObjectServer& server, const char* class_name)
    : TSecureWebMethod(server), FContextLevel(class_name), FQoroManager(CreateQoroManager()) {}

QoroWebMethod::~QoroWebMethod() {
  FQoroManager.reset();
}

// PostEvents

PostEvents::PostEvents(TCustomObjectServer& server, const char* class_name)
    : QoroWebMethod(server, class_name), Events(New<StringList>()) {}

void PostEvents::ReadParameters(TParameterReader& in) {
  in.Session(SessionID);
  in.String("ChannelName", ChannelName);
  in.Strings("Events", Events.get());
  in.Integer("DelayTime", DelayTime);
}

void PostEvents::Execute() {
  TContextGuard entry("PostEvents");
  QoroManager().PostEvents(ChannelName, ToStrings(*Events), DelayTime);
}

void PostEventsInternal::ValidateSession(const std::string& session_id) {
  const THttpRequest& request = HTTPServer().Request;
  if (!IsRelayedRequest(request) && IsTrustedCaller(request.RemoteAddress(), InternalCallers()))
    return;
  PostEvents::ValidateSession(session_id);
}

void PostEventsInternal::Execute() {
  TContextGuard entry("PostEventsInternal");
  QoroManager().RegisterEventChannel(ChannelName);
  QoroManager().PostEvents(ChannelName, ToStrings(*Events), DelayTime);
}

// ReadEvents

ReadEvents::ReadEvents(TCustomObjectServer& server)
    : QoroWebMethod(server, "ReadEvents"),
      Messages(New<TQueueMessageList>(&TQueueMessage::StaticClass(), true)) {}

void ReadEvents::ReadParameters(TParameterReader& in) {
  in.Session(SessionID);
  in.Integer("MessageCount", MessageCount);
  in.String("ListenerName", ListenerName);
  in.String("PlexaId", PlexaId);
  in.String("PlexaName", PlexaName);
  in.String("ComputerName", ComputerName);
}

void ReadEvents::Execute() {
  TContextGuard entry("ReadEvents");
  QoroManager().ReadEvents(ListenerName, PlexaId, PlexaName, ComputerName, MessageCount, *Messages);
}

// ProcessEvents

ProcessEvents::ProcessEvents(TCustomObjectServer& server)
    : QoroWebMethod(server, "ProcessEvents"), MessageIds(New<StringList>()) {}

void ProcessEvents::ReadParameters(TParameterReader& in) {
  in.Session(SessionID);
  in.Strings("MessageIds", MessageIds.get());
}

void ProcessEvents::Execute() {
  TContextGuard entry("ProcessEvents");
  QoroManager().ProcessEvents(ToStrings(*MessageIds));
}

// Listeners and channels

RegisterEventListener::RegisterEventListener(TCustomObjectServer& server, const char* class_name)
    : QoroWebMethod(server, class_name), ChannelNames(New<StringList>()) {}

void RegisterEventListener::ReadParameters(TParameterReader& in) {
  in.Session(SessionID);
  in.String("ListenerName", ListenerName);
  in.Strings("ChannelNames", ChannelNames.get());
}

void RegisterEventListener::Execute() {
  TContextGuard entry("RegisterEventListener");
  QoroManager().RegisterEventListener(ListenerName, ToStrings(*ChannelNames));
}

void UnRegisterEventListener::Execute() {
  TContextGuard entry("UnRegisterEventListener");
  QoroManager().UnRegisterEventListener(ListenerName, ToStrings(*ChannelNames));
}

void RegisterEventChannel::ReadParameters(TParameterReader& in) {
  in.Session(SessionID);
  in.String("ChannelName", ChannelName);
}

void RegisterEventChannel::Execute() {
  TContextGuard entry("RegisterEventChannel");
  QoroManager().RegisterEventChannel(ChannelName);
}

void DelayEvent::ReadParameters(TParameterReader& in) {
  in.Session(SessionID);
  in.String("MessageId", MessageId);
  in.Integer("DelayTime", DelayTime);
}

void DelayEvent::Execute() {
  TContextGuard entry("DelayEvent");
  QoroManager().DelayEvent(MessageId, DelayTime);
}

// Registration

namespace {

class MainServiceStub : public TUnitStub {
 public:
  MainServiceStub() : TUnitStub("_MainService") {
    Publish("PostEvents_", &SoapBinding<PostEvents>);
    Publish("PostEventsInternal_", &SoapBinding<PostEventsInternal>);
    Publish("ReadEvents_", &SoapBinding<ReadEvents>);
    Publish("ProcessEvents_", &SoapBinding<ProcessEvents>);
    Publish("RegisterEventListener_", &SoapBinding<RegisterEventListener>);
    Publish("UnRegisterEventListener_", &SoapBinding<UnRegisterEventListener>);
    Publish("RegisterEventChannel_", &SoapBinding<RegisterEventChannel>);
    Publish("DelayEvent_", &SoapBinding<DelayEvent>);
  }
};

}  // namespace

void RegisterEventWebMethods() {
  if (StubManager().FindStub("_MainService") != nullptr)
    return;
  StubManager().RegisterUnitStub(std::make_unique<MainServiceStub>());
  TJSONMethods& json = JSONMethods();
  json.RegisterJSONWebMethod("PostEvents", &JSONBinding<PostEvents>);
  json.RegisterJSONWebMethod("PostEventsInternal", &JSONBinding<PostEventsInternal>);
  json.RegisterJSONWebMethod("ReadEvents", &JSONBinding<ReadEvents>);
  json.RegisterJSONWebMethod("ProcessEvents", &JSONBinding<ProcessEvents>);
  json.RegisterJSONWebMethod("RegisterEventListener", &JSONBinding<RegisterEventListener>);
  json.RegisterJSONWebMethod("UnRegisterEventListener", &JSONBinding<UnRegisterEventListener>);
  json.RegisterJSONWebMethod("RegisterEventChannel", &JSONBinding<RegisterEventChannel>);
  json.RegisterJSONWebMethod("DelayEvent", &JSONBinding<DelayEvent>);
}

}  // namespace qoro
