/*
 * Serves the event store's calls over SOAP and JSON, one class per call. ReadParameters takes the
 * call's values in, CheckParameters refuses bad ones with a client error, and Execute hands the
 * rest to the call's own queue manager. Where the session's account has an isolation object,
 * Execute first asks it about the named channels, listeners or events, and a null one means the
 * names go straight to the manager. Parameters left out may arrive as the markers NilString and
 * NilInteger, so the checks treat these apart from real values. RegisterEventWebMethods publishes
 * the classes under both encodings.
 */
#include "service/event_web_methods.h"

#include "host/http_request.h"
#include "host/http_server.h"
#include "rpc/json_methods.h"
#include "rpc/proxy_targets.h"
#include "rpc/serializer.h"
#include "rpc/unit_stub.h"
#include "rpc/xml_entities.h"
#include "runtime/context_stack.h"
#include "runtime/strings.h"
#include "service/delivered_events.h"
#include "service/read_waiters.h"
#include "service/service_config.h"

namespace qoro {

namespace {

// Copies the items in list order, duplicates and empty texts included, so a caller may filter the
// result without touching the parameter list.
TStrings ToStrings(const StringList& list) {
  TStrings strings;
  strings.reserve(list.Count());
  for (int i = 0; i < list.Count(); ++i)
    strings.push_back(list.GetItems(i));
  return strings;
}

// Gives the comma-separated setting that IsTrustedCaller splits. A missing configuration or a
// failed read gives the empty text, which leaves only loopback addresses accepted there.
std::string InternalCallers() {
  std::shared_ptr<const TAppsServerConfig> config = gvAppsServerConfig();
  if (config == nullptr)
    return "";
  try {
    return config->GetSpecificProp("AccessControl", "InternalCallers", "");
  } catch (...) {
    return "";
  }
}

// Ends the call by an exception, which [[noreturn]] states: the checks below go on after it as if
// the value were good, with no return of their own.
[[noreturn]] void RefuseParameter(const std::string& text) {
  RaiseClientError(text, -1, llWarn);
}

// A required value can be lacking in two ways, sent empty or left out and holding the marker; both
// count.
bool IsMissing(const std::string& value) {
  return value.empty() || value == NilString;
}

std::string ParameterLabel(const std::string& name) {
  return "Parameter '" + name + "'";
}

// The index counts from 0, so "item 2" in a message is the third text of the list.
std::string ItemLabel(const std::string& name, int index) {
  return ParameterLabel(name) + " item " + std::to_string(index);
}

// A text that is stored or echoed: it must travel in both encodings.
// `label` names it ("Parameter 'Events' item 2"). The unset marker of an
// absent optional text is not a text and passes.
void CheckText(const std::string& label, const std::string& value) {
  if (value == NilString)
    return;
  // An empty answer means no problem; otherwise the answer is worded to follow the label in the
  // message.
  const std::string problem = XMLTextProblem(value);
  if (!problem.empty())
    RefuseParameter(label + " " + problem);
}

// Characters (code points) of valid UTF-8 text.
std::size_t CharacterCount(const std::string& text) {
  std::size_t count = 0;
  for (const char c : text) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so each character counts
    // once, at its first byte. The two bytes C3 A9 give 1: C3 masked is C0 and counts, A9 masked
    // is 80 and does not.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
      ++count;
  }
  return count;
}

// A stored text fits its column (`label` names it).
void CheckLength(const std::string& label, const std::string& value, std::size_t max_characters) {
  // Counts characters, not bytes, and a text of exactly max_characters still fits. The marker of
  // an absent value is never stored as a text and passes.
  if (value != NilString && CharacterCount(value) > max_characters) {
    RefuseParameter(label + " is longer than " + std::to_string(max_characters) + " characters");
  }
}

// A name that identifies something: required, a text, and one that fits
// the name columns.
void CheckName(const std::string& name, const std::string& value) {
  if (IsMissing(value))
    RefuseParameter("Missing required parameter '" + name + "'");
  // The text check comes before the length check because CharacterCount gives a true count only
  // for valid UTF-8.
  CheckText(ParameterLabel(name), value);
  CheckLength(ParameterLabel(name), value, cMaxStoredNameLength);
}

// A field of the reading client's identity: a text that fits its column.
void CheckClientField(const std::string& name, const std::string& value) {
  CheckText(ParameterLabel(name), value);
  CheckLength(ParameterLabel(name), value, cMaxClientFieldLength);
}

// The same, required.
void CheckRequiredClientField(const std::string& name, const std::string& value) {
  if (IsMissing(value))
    RefuseParameter("Missing required parameter '" + name + "'");
  CheckClientField(name, value);
}

// Empty items and an empty list pass; only the content of the texts is judged.
void CheckTexts(const std::string& name, const StringList& list) {
  for (int i = 0; i < list.Count(); ++i)
    CheckText(ItemLabel(name, i), list.GetItems(i));
}

// Each item must be a name that CheckName would take, but the message tells which item failed. The
// first bad item ends the call, and an empty list passes.
void CheckNames(const std::string& name, const StringList& list) {
  for (int i = 0; i < list.Count(); ++i) {
    if (IsMissing(list.GetItems(i))) {
      RefuseParameter("Missing required parameter '" + name + "' (item " + std::to_string(i) +
                      " is empty)");
    }
    CheckText(ItemLabel(name, i), list.GetItems(i));
    CheckLength(ItemLabel(name, i), list.GetItems(i), cMaxStoredNameLength);
  }
}

}  // namespace

// Accepts loopback addresses and those in the comma-separated list. List entries are compared as
// whole addresses, so a range or a wildcard in the setting matches nothing but its own text.
bool IsTrustedCaller(const std::string& remote_address, const std::string& internal_callers) {
  std::string address = Trim(remote_address);
  // An IPv4 peer on an IPv6 socket appears with this seven-character prefix. It is cut off so that
  // the tests below see the plain IPv4 form, which is how the setting has to name it.
  if (StartsText("::ffff:", address))
    address = address.substr(7);
  // rfind with position 0 can match only at the start, so this is a prefix test; the whole 127
  // block is loopback, not one address alone.
  if (address == "::1" || address.rfind("127.", 0) == 0)
    return true;
  for (const std::string& caller : SplitString(internal_callers, ',')) {
    // Blanks around the commas are dropped, and an empty entry, as between two commas, is passed
    // over so that it cannot match an empty address.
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

// Closes the level that the constructor opened. As a member of the web method, the level lasts as
// long as the method object, and it is closed also when a call ends by an exception.
QoroWebMethod::TContextLevel::~TContextLevel() {
  ContextStack().Finalize();
}

QoroWebMethod::QoroWebMethod(TCustomObjectServer& server, const char* class_name)
    : TSecureWebMethod(server), FContextLevel(class_name), FQoroManager(CreateQoroManager()) {}

// Drops the isolation first and then the manager, both while the other members, the context level
// among them, still exist.
QoroWebMethod::~QoroWebMethod() {
  FIsolation.reset();
  FQoroManager.reset();
}

// Looks the account up at the first call and keeps the answer. Null is a valid answer (no
// isolation), so a flag of its own, not the pointer, tells whether the lookup was done; a lookup
// that throws leaves the flag unset. The object stays owned here. Needs SessionInfo, so a call
// that skipped the session check must not come here.
TAccountIsolation* QoroWebMethod::Isolation() {
  if (!FIsolationResolved) {
    FIsolation = AccountIsolationFor(SessionInfo->AccountID);
    FIsolationResolved = true;
  }
  return FIsolation.get();
}

// The base class's steps come first, so an exception from them is what the caller gets, and the
// parameters are not judged at all.
void QoroWebMethod::ExecuteActions() {
  TSecureWebMethod::ExecuteActions();
  CheckParameters();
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

// An empty Events list, or an empty text in it, is let through to the manager.
void PostEvents::CheckParameters() {
  CheckName("ChannelName", ChannelName);
  CheckTexts("Events", *Events);
}

void PostEvents::Execute() {
  TContextGuard entry("PostEvents");
  // Asked before the post, so that a refusal leaves no event behind.
  if (TAccountIsolation* isolation = Isolation())
    isolation->RequireChannel(ChannelName);
  QoroManager().PostEvents(ChannelName, ToStrings(*Events), DelayTime);
}

// Lets a direct connection from an accepted address in without a session; other calls need one, as
// PostEvents does. A relayed request is excluded first, because its connection address is the
// relay's and not the caller's.
void PostEventsInternal::ValidateSession(const std::string& session_id) {
  const THttpRequest& request = HTTPServer().Request;
  if (!IsRelayedRequest(request) &&
      IsTrustedCaller(request.ConnectionAddress(), InternalCallers())) {
    // Execute reads this later: no session was validated on this path, so there is no account to
    // look up.
    FTrustedCaller = true;
    return;
  }
  PostEvents::ValidateSession(session_id);
}

void PostEventsInternal::Execute() {
  TContextGuard entry("PostEventsInternal");
  // The flag is tested before Isolation() because that reads the session's account, which an
  // accepted internal caller does not have.
  TAccountIsolation* isolation = FTrustedCaller ? nullptr : Isolation();
  if (isolation != nullptr)
    isolation->RegisterChannel(ChannelName);
  else
    QoroManager().RegisterEventChannel(ChannelName);
  // The channel was registered just above, where PostEvents only requires it under isolation, so
  // an internal caller can post to a new channel in a single call.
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
  in.Integer("WaitTime", WaitTime);
  in.Boolean("WithDeliveryCount", WithDeliveryCount);
}

void ReadEvents::CheckParameters() {
  CheckName("ListenerName", ListenerName);
  // A JSON call without it passes the absent-integer marker, which no
  // database takes for a batch size.
  if (MessageCount == NilInteger)
    RefuseParameter("Missing required parameter 'MessageCount'");
  // The reading client is who its events are locked to: its name and
  // computer tell it apart from every other reader. Its id may be empty (the
  // client rows allow it), and left out it is empty in both encodings,
  // never the absent-value marker.
  if (PlexaId == NilString)
    PlexaId.clear();
  CheckClientField("PlexaId", PlexaId);
  CheckRequiredClientField("PlexaName", PlexaName);
  CheckRequiredClientField("ComputerName", ComputerName);
  // Left out means no waiting. The marker is replaced before the range test, which would otherwise
  // judge it as a number of seconds.
  if (WaitTime == NilInteger)
    WaitTime = 0;
  // Both ends are allowed: 0 and cMaxReadWaitSeconds itself pass.
  if (WaitTime < 0 || WaitTime > cMaxReadWaitSeconds) {
    RefuseParameter("Parameter 'WaitTime' must be from 0 to " +
                    std::to_string(cMaxReadWaitSeconds) + " seconds");
  }
}

void ReadEvents::Execute() {
  TContextGuard entry("ReadEvents");
  if (TAccountIsolation* isolation = Isolation())
    isolation->RequireListener(ListenerName);
  QoroManager().ReadEventsWaiting(ListenerName, PlexaId, PlexaName, ComputerName, MessageCount,
                                  WaitTime, *Messages);
  // The count travels only to a caller that asked for it.
  if (WithDeliveryCount != 1) {
    // Puts the absent-value marker over the counts. The test is against 1, so a flag that was left
    // out is treated like one that is false.
    for (int i = 0; i < Messages->Count(); ++i)
      (*Messages)[i]->DeliveryCount = NilInteger;
  }
  // Reached only when the read succeeded; it adds the number of events returned, which may be 0
  // after a wait that found none.
  DeliveredEvents().Record(ListenerName, static_cast<std::uint64_t>(Messages->Count()));
}

// PeekEvents

PeekEvents::PeekEvents(TCustomObjectServer& server)
    : QoroWebMethod(server, "PeekEvents"),
      Messages(New<TQueueMessageList>(&TQueueMessage::StaticClass(), true)) {}

void PeekEvents::ReadParameters(TParameterReader& in) {
  in.Session(SessionID);
  in.String("ListenerName", ListenerName);
  in.Integer("MessageCount", MessageCount);
}

void PeekEvents::CheckParameters() {
  CheckName("ListenerName", ListenerName);
  // Stricter than ReadEvents, which refuses only a missing count here and leaves other values to
  // the manager.
  if (MessageCount < 1)
    RefuseParameter("Parameter 'MessageCount' must be 1 or more");
}

void PeekEvents::Execute() {
  TContextGuard entry("PeekEvents");
  if (TAccountIsolation* isolation = Isolation())
    isolation->RequireListener(ListenerName);
  // Unlike a read, a peek passes no client identity and is not recorded among the delivered
  // events.
  QoroManager().PeekEvents(ListenerName, MessageCount, *Messages);
}

// ProcessEvents

ProcessEvents::ProcessEvents(TCustomObjectServer& server)
    : QoroWebMethod(server, "ProcessEvents"), MessageIds(New<StringList>()) {}

void ProcessEvents::ReadParameters(TParameterReader& in) {
  in.Session(SessionID);
  in.Strings("MessageIds", MessageIds.get());
}

void ProcessEvents::CheckParameters() {
  CheckNames("MessageIds", *MessageIds);
}

void ProcessEvents::Execute() {
  TContextGuard entry("ProcessEvents");
  TStrings guids = ToStrings(*MessageIds);
  // Keeps only the account's own events. Other GUIDs are dropped without an error, so the caller
  // is not told that they exist; the list may end up empty.
  if (TAccountIsolation* isolation = Isolation())
    guids = isolation->EventsOfAccount(guids);
  QoroManager().ProcessEvents(guids);
}

// Listeners and channels

RegisterEventListener::RegisterEventListener(TCustomObjectServer& server, const char* class_name)
    : QoroWebMethod(server, class_name), ChannelNames(New<StringList>()) {}

void RegisterEventListener::ReadNames(TParameterReader& in) {
  in.Session(SessionID);
  in.String("ListenerName", ListenerName);
  in.Strings("ChannelNames", ChannelNames.get());
}

// The two limit parameters are optional, and Execute needs their markers to tell "not given" from
// a given 0 or empty name.
void RegisterEventListener::ReadParameters(TParameterReader& in) {
  ReadNames(in);
  in.Integer("MaxDeliveries", MaxDeliveries);
  in.OptionalString("DeadLetterListener", DeadLetterListener);
}

void RegisterEventListener::CheckParameters() {
  CheckName("ListenerName", ListenerName);
  // Service events are locked to a listener of this name, so clients may not register it; the
  // dead-letter name below is held to the same rule.
  if (SameText(ListenerName, gvSystemListenerName)) {
    RefuseParameter("The listener name '" + gvSystemListenerName +
                    "' is reserved for the service's own listener");
  }
  CheckNames("ChannelNames", *ChannelNames);
  // The marker is tested first, since an absent limit is no number to judge. 0 is in range and,
  // unlike a positive limit, needs no dead-letter listener.
  if (MaxDeliveries != NilInteger && (MaxDeliveries < 0 || MaxDeliveries > cMaxDeliveriesLimit)) {
    RefuseParameter("Parameter 'MaxDeliveries' must be from 0 to " +
                    std::to_string(cMaxDeliveriesLimit));
  }
  if (DeadLetterListener != NilString) {
    CheckText(ParameterLabel("DeadLetterListener"), DeadLetterListener);
    CheckLength(ParameterLabel("DeadLetterListener"), DeadLetterListener, cMaxStoredNameLength);
    if (SameText(DeadLetterListener, gvSystemListenerName)) {
      RefuseParameter("The listener name '" + gvSystemListenerName +
                      "' is reserved for the service's own listener");
    }
    if (DeadLetterListener == ListenerName)
      RefuseParameter("Parameter 'DeadLetterListener' cannot name the listener itself");
  }
}

void RegisterEventListener::Execute() {
  TContextGuard entry("RegisterEventListener");
  // Either parameter alone is enough. With MaxDeliveries 5 and no DeadLetterListener, the manager
  // is asked for the limit already kept, and the call is refused if that names no dead-letter
  // listener; with 0 the question is not asked.
  const bool sets_limit = MaxDeliveries != NilInteger || DeadLetterListener != NilString;
  // A limit that cannot be kept is refused before anything is stored.
  if (sets_limit && MaxDeliveries > 0 && DeadLetterListener == NilString &&
      QoroManager().DeliveryLimitOf(ListenerName, true).DeadLetterListener.empty()) {
    RefuseParameter("Parameter 'MaxDeliveries' needs a 'DeadLetterListener'");
  }
  if (TAccountIsolation* isolation = Isolation()) {
    // Channels first: an unknown one stores nothing, as without isolation.
    for (int i = 0; i < ChannelNames->Count(); ++i)
      isolation->RequireChannel(ChannelNames->GetItems(i));
    isolation->RegisterListener(ListenerName);
    // The dead-letter listener belongs to the same account.
    if (DeadLetterListener != NilString && !DeadLetterListener.empty())
      isolation->RegisterListener(DeadLetterListener);
  }
  // The listener is registered before its limit is set, so the limit is for a listener that the
  // store already has.
  QoroManager().RegisterEventListener(ListenerName, ToStrings(*ChannelNames));
  if (sets_limit) {
    // A parameter left out goes on as nullopt, apart from a given one: DeadLetterListener "D"
    // alone gives (nullopt, "D"), and MaxDeliveries 0 alone gives (0, nullopt).
    QoroManager().SetDeliveryLimit(
        ListenerName,
        MaxDeliveries == NilInteger ? std::nullopt : std::optional<int>(MaxDeliveries),
        DeadLetterListener == NilString ? std::nullopt
                                        : std::optional<std::string>(DeadLetterListener));
  }
}

// Only the names are judged, as removing subscriptions sets no delivery limit.
void UnRegisterEventListener::CheckParameters() {
  CheckName("ListenerName", ListenerName);
  CheckNames("ChannelNames", *ChannelNames);
}

void UnRegisterEventListener::Execute() {
  TContextGuard entry("UnRegisterEventListener");
  TStrings channels = ToStrings(*ChannelNames);
  if (TAccountIsolation* isolation = Isolation()) {
    // Another account's listener or channel is as one that does not exist:
    // there is no subscription of it to remove.
    if (!isolation->HasListener(ListenerName))
      return;
    // Filters the local copy in place, so ChannelNames keeps what the caller sent.
    std::erase_if(channels,
                  [&](const std::string& channel) { return !isolation->HasChannel(channel); });
  }
  QoroManager().UnRegisterEventListener(ListenerName, channels);
}

void RegisterEventChannel::ReadParameters(TParameterReader& in) {
  in.Session(SessionID);
  in.String("ChannelName", ChannelName);
}

void RegisterEventChannel::CheckParameters() {
  CheckName("ChannelName", ChannelName);
}

void RegisterEventChannel::Execute() {
  TContextGuard entry("RegisterEventChannel");
  // One of the two registers the channel, not both: under isolation the account's object does it
  // in the manager's place.
  if (TAccountIsolation* isolation = Isolation())
    isolation->RegisterChannel(ChannelName);
  else
    QoroManager().RegisterEventChannel(ChannelName);
}

void DelayEvent::ReadParameters(TParameterReader& in) {
  in.Session(SessionID);
  in.String("MessageId", MessageId);
  in.Integer("DelayTime", DelayTime);
}

void DelayEvent::CheckParameters() {
  CheckName("MessageId", MessageId);
}

void DelayEvent::Execute() {
  TContextGuard entry("DelayEvent");
  if (TAccountIsolation* isolation = Isolation()) {
    // Uses the list filter for a single GUID: an empty answer means that the event is not one of
    // the account's, and the call then ends without an error.
    if (isolation->EventsOfAccount({MessageId}).empty())
      return;  // as for a GUID that names no event
  }
  QoroManager().DelayEvent(MessageId, DelayTime);
}

// Delivery limits

void RedriveEvents::ReadParameters(TParameterReader& in) {
  in.Session(SessionID);
  in.String("ListenerName", ListenerName);
}

void RedriveEvents::CheckParameters() {
  CheckName("ListenerName", ListenerName);
}

void RedriveEvents::Execute() {
  TContextGuard entry("RedriveEvents");
  if (TAccountIsolation* isolation = Isolation())
    isolation->RequireListener(ListenerName);
  // The manager's count is the call's result, kept in EventCount for the answer.
  EventCount = QoroManager().RedriveEvents(ListenerName);
}

void GetDeliveryLimit::ReadParameters(TParameterReader& in) {
  in.Session(SessionID);
  in.String("ListenerName", ListenerName);
}

void GetDeliveryLimit::CheckParameters() {
  CheckName("ListenerName", ListenerName);
}

void GetDeliveryLimit::Execute() {
  TContextGuard entry("GetDeliveryLimit");
  if (TAccountIsolation* isolation = Isolation())
    isolation->RequireListener(ListenerName);
  Limit = QoroManager().DeliveryLimitOf(ListenerName);
}

// Registration

namespace {

// The SOAP side of the registration. Names published here end in an underscore, while the JSON
// names below have none; a new call needs an entry in both places.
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
    Publish("PeekEvents_", &SoapBinding<PeekEvents>);
    Publish("RedriveEvents_", &SoapBinding<RedriveEvents>);
    Publish("GetDeliveryLimit_", &SoapBinding<GetDeliveryLimit>);
  }
};

}  // namespace

// Can be called again without effect: a stub already found means that the JSON names were handled
// by the earlier call too, so the function returns before either set. The stub's name must stay
// the one MainServiceStub gives its base, or this test no longer finds it.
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
  json.RegisterJSONWebMethod("PeekEvents", &JSONBinding<PeekEvents>);
  json.RegisterJSONWebMethod("RedriveEvents", &JSONBinding<RedriveEvents>);
  json.RegisterJSONWebMethod("GetDeliveryLimit", &JSONBinding<GetDeliveryLimit>);
}

}  // namespace qoro
