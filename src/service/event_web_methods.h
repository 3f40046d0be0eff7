// The event web methods: PostEvents, PostEventsInternal, ReadEvents,
// ProcessEvents, RegisterEventListener, UnRegisterEventListener,
// RegisterEventChannel and DelayEvent, and PeekEvents, RedriveEvents and
// GetDeliveryLimit, each reachable as a
// SOAP operation of the "_MainService" stub and as a JSON method of the same
// name. ReadEvents takes an optional WaitTime (long poll,
// service/read_waiters.h); without it the call is as it always was.
//
// Every method checks the caller's session first (TSecureWebMethod), then
// runs one queue-manager operation on a manager of its own, created with
// the method and freed with it. The lists a method works on (event texts,
// event GUIDs, channel names, read messages) are made by the binding for
// the call. The queue manager's messages ("Unknown channel '%s'", "Unknown
// listener '%s'") and the session check's reach the caller as a SOAP fault
// or JSON error object.
//
// Parameters are checked after the session and before the queue manager
// runs; each refusal is an ETNLClientException (code -1) that names the
// parameter:
//   - the names that identify something (ChannelName, ListenerName, each of
//     ChannelNames, MessageId, each of MessageIds) are required: absent
//     (the serializer's unset marker) or empty gives "Missing required
//     parameter '<name>'" (for a list item "... '<name>' (item <i> is
//     empty)"); a missing or empty SessionID gets the session check's own
//     "Access denied! Session ID cannot be blank." (TSecureWebMethod);
//   - ReadEvents requires MessageCount (a JSON call without it: "Missing
//     required parameter 'MessageCount'"; through SOAP a missing count is
//     0) and the reading client's PlexaName and ComputerName, refused by
//     name as the names above; a PlexaId left out is taken as empty;
//   - every text that is stored or echoed (event contents and all names)
//     must be valid UTF-8 that XML 1.0 can carry, since each event goes out
//     through both encodings: "Parameter '<name>' <problem>" with the
//     problem of XMLTextProblem (xml_entities.h), for a list item
//     "Parameter '<name>' item <i> <problem>";
//   - the names fit the columns that store them (schema/*.sql): each name
//     at most cMaxStoredNameLength characters, PlexaId, PlexaName and
//     ComputerName at most cMaxClientFieldLength (the narrowest schema's);
//     a longer one gives "Parameter '<name>' is longer than <n> characters"
//     (for a list item "Parameter '<name>' item <i> is longer ...");
//   - ReadEvents' WaitTime outside 0 to 20 gives "Parameter 'WaitTime'
//     must be from 0 to 20 seconds"; PeekEvents' MessageCount below 1 gives
//     "Parameter 'MessageCount' must be 1 or more";
//   - RegisterEventListener's MaxDeliveries outside 0 to 1000000 gives
//     "Parameter 'MaxDeliveries' must be from 0 to 1000000"; its
//     DeadLetterListener is a name as above (empty removes it), and may
//     not be the listener itself nor the system listener; a limit above 0
//     without a dead-letter listener (given or kept) gives "Parameter
//     'MaxDeliveries' needs a 'DeadLetterListener'";
//   - RegisterEventListener refuses the relay's own listener name
//     "SystemListener" (any case): "The listener name 'SystemListener' is
//     reserved for the service's own listener". A subscription of it would
//     make the relay copy every event back into its own queue without end.
//
// PostEventsInternal skips the session check only for trusted callers: the
// connection's peer address as the host knows it (never a request header),
// a loopback address or one listed in LocalKeepra.ini, [AccessControl]
// InternalCallers (comma-separated), that did not come through a proxy or
// relay (IsRelayedRequest, rpc/proxy_targets.h). Anyone else gets the
// ordinary check.
// It creates its channel when it does not exist.
//
// With LocalKeepra.ini [AccessControl] IsolateAccounts=1 each method, after
// its parameters pass, lets the session reach only the channels, listeners
// and events of its organisation account (account_isolation.h): a name of
// another account answers as an unknown one, an event GUID of another
// account's listener is left alone as an unknown GUID is. PostEventsInternal
// from a trusted caller (no session) is not limited.
//
// Not thread-safe: a web method lives for one call on one request thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "identity/secure_web_method.h"
#include "rpc/method_binding.h"
#include "service/account_isolation.h"
#include "service/queue_manager.h"
#include "service/queue_message.h"

namespace qoro {

// The longest channel or listener name the schemas store (VARCHAR(255)),
// in characters; also the bound of a message id.
inline constexpr std::size_t cMaxStoredNameLength = 255;
// The longest client field (PlexaId, PlexaName, ComputerName): the
// Firebird schema's VARCHAR(128), the narrowest of the shipped schemas.
inline constexpr std::size_t cMaxClientFieldLength = 128;

class QoroWebMethod : public TSecureWebMethod {
 public:
  // Initialises the thread's context stack with the method's class name and
  // creates the queue manager (which raises "Qoro was not initialized. Call
  // InitializeQoro method" before the service started).
  // `class_name` is the method's class name ("PostEvents").
  QoroWebMethod(TCustomObjectServer& server, const char* class_name);
  // Frees the queue manager and finalises the thread's context stack.
  ~QoroWebMethod() override;

 protected:
  TQoroManagerAbstract& QoroManager() { return *FQoroManager; }
  // The session's account view when accounts are isolated, nullptr when
  // they are not (AccountIsolationFor, made on first use after the session
  // check, and raising what it raises).
  TAccountIsolation* Isolation();
  // The session check, then CheckParameters.
  void ExecuteActions() override;
  // Refuses parameters as the file comment says. Nothing in the base.
  virtual void CheckParameters() {}

 private:
  // Owns the context-stack level for the method's whole life: set up before
  // the queue manager is made, released after it is freed.
  struct TContextLevel {
    explicit TContextLevel(const std::string& description);
    ~TContextLevel();
  };
  TContextLevel FContextLevel;
  std::unique_ptr<TQoroManagerAbstract> FQoroManager;
  bool FIsolationResolved = false;
  std::unique_ptr<TAccountIsolation> FIsolation;
};

class PostEvents : public QoroWebMethod {
 public:
  explicit PostEvents(TCustomObjectServer& server) : PostEvents(server, "PostEvents") {}
  std::string ChannelName;
  TOwned<StringList> Events;
  std::int32_t DelayTime = 0;
  void ReadParameters(TParameterReader& in);
  void WriteResults(TResultWriter&) {}

 protected:
  PostEvents(TCustomObjectServer& server, const char* class_name);
  void CheckParameters() override;
  void Execute() override;
};

class PostEventsInternal : public PostEvents {
 public:
  explicit PostEventsInternal(TCustomObjectServer& server)
      : PostEvents(server, "PostEventsInternal") {}

 protected:
  // No session check for trusted callers; the ordinary check for others.
  void ValidateSession(const std::string& session_id) override;
  void Execute() override;

 private:
  // Set when the caller was trusted and no session was checked.
  bool FTrustedCaller = false;
};

class ReadEvents : public QoroWebMethod {
 public:
  explicit ReadEvents(TCustomObjectServer& server);
  TOwned<TQueueMessageList> Messages;
  std::int32_t MessageCount = 0;
  std::string ListenerName, PlexaId, PlexaName, ComputerName;
  // Optional long poll, in seconds (0 to 20): absent is 0, no wait.
  std::int32_t WaitTime = 0;
  // Optional: true (1) gives each message its DeliveryCount; absent or
  // false gives the messages as they always were.
  TBooleanByte WithDeliveryCount = 0;
  void ReadParameters(TParameterReader& in);
  void WriteResults(TResultWriter& out) { out.List("Messages", Messages.get()); }

 protected:
  void CheckParameters() override;
  void Execute() override;
};

// The due events of a listener without locking them (for operators):
// ListenerName and MessageCount (1 or more, at most 500 are given); the
// answer's Messages have ReadEvents' form. Changes no row.
class PeekEvents : public QoroWebMethod {
 public:
  explicit PeekEvents(TCustomObjectServer& server);
  TOwned<TQueueMessageList> Messages;
  std::int32_t MessageCount = 0;
  std::string ListenerName;
  void ReadParameters(TParameterReader& in);
  void WriteResults(TResultWriter& out) { out.List("Messages", Messages.get()); }

 protected:
  void CheckParameters() override;
  void Execute() override;
};

class ProcessEvents : public QoroWebMethod {
 public:
  explicit ProcessEvents(TCustomObjectServer& server);
  TOwned<StringList> MessageIds;
  void ReadParameters(TParameterReader& in);
  void WriteResults(TResultWriter&) {}

 protected:
  void CheckParameters() override;
  void Execute() override;
};

class RegisterEventListener : public QoroWebMethod {
 public:
  explicit RegisterEventListener(TCustomObjectServer& server)
      : RegisterEventListener(server, "RegisterEventListener") {}
  std::string ListenerName;
  TOwned<StringList> ChannelNames;
  // Optional delivery limit (TDeliveryLimit): absent leaves the
  // listener's as it is (none for a new listener). MaxDeliveries 0 removes
  // the limit; DeadLetterListener is made when it does not exist.
  std::int32_t MaxDeliveries = NilInteger;
  std::string DeadLetterListener = NilString;
  void ReadParameters(TParameterReader& in);
  void WriteResults(TResultWriter&) {}

 protected:
  RegisterEventListener(TCustomObjectServer& server, const char* class_name);
  // ListenerName and ChannelNames (what UnRegisterEventListener reads).
  void ReadNames(TParameterReader& in);
  void CheckParameters() override;
  void Execute() override;
};

class UnRegisterEventListener : public RegisterEventListener {
 public:
  explicit UnRegisterEventListener(TCustomObjectServer& server)
      : RegisterEventListener(server, "UnRegisterEventListener") {}
  void ReadParameters(TParameterReader& in) { ReadNames(in); }

 protected:
  // As RegisterEventListener, but the system listener's name is no error
  // here: it has no subscriptions to remove.
  void CheckParameters() override;
  void Execute() override;
};

class RegisterEventChannel : public QoroWebMethod {
 public:
  explicit RegisterEventChannel(TCustomObjectServer& server)
      : QoroWebMethod(server, "RegisterEventChannel") {}
  std::string ChannelName;
  void ReadParameters(TParameterReader& in);
  void WriteResults(TResultWriter&) {}

 protected:
  void CheckParameters() override;
  void Execute() override;
};

class DelayEvent : public QoroWebMethod {
 public:
  explicit DelayEvent(TCustomObjectServer& server) : QoroWebMethod(server, "DelayEvent") {}
  std::string MessageId;
  std::int32_t DelayTime = 0;
  void ReadParameters(TParameterReader& in);
  void WriteResults(TResultWriter&) {}

 protected:
  void CheckParameters() override;
  void Execute() override;
};

// Moves the events dead-lettered from ListenerName back to it
// (TQoroManagerAbstract::RedriveEvents); answers how many moved, as
// "EventCount".
class RedriveEvents : public QoroWebMethod {
 public:
  explicit RedriveEvents(TCustomObjectServer& server) : QoroWebMethod(server, "RedriveEvents") {}
  std::string ListenerName;
  std::int32_t EventCount = 0;
  void ReadParameters(TParameterReader& in);
  void WriteResults(TResultWriter& out) { out.Integer("EventCount", EventCount); }

 protected:
  void CheckParameters() override;
  void Execute() override;
};

// The delivery limit of ListenerName: answers "MaxDeliveries" (0: none)
// and "DeadLetterListener" ("" : none).
class GetDeliveryLimit : public QoroWebMethod {
 public:
  explicit GetDeliveryLimit(TCustomObjectServer& server)
      : QoroWebMethod(server, "GetDeliveryLimit") {}
  std::string ListenerName;
  TDeliveryLimit Limit;
  void ReadParameters(TParameterReader& in);
  void WriteResults(TResultWriter& out) {
    out.Integer("MaxDeliveries", Limit.MaxDeliveries);
    out.String("DeadLetterListener", Limit.DeadLetterListener);
  }

 protected:
  void CheckParameters() override;
  void Execute() override;
};

// True for a loopback address (127.0.0.0/8, ::1, ::ffff:127.x.x.x) or one
// of the comma-separated `internal_callers`.
bool IsTrustedCaller(const std::string& remote_address, const std::string& internal_callers);

// Registers the "_MainService" stub and the JSON methods. Idempotent.
void RegisterEventWebMethods();

}  // namespace qoro
