// The queue manager: every operation of the event service on the event store.
//
// A manager carries out registrations of channels, listeners and
// subscriptions, posts events, locks and reads a listener's events for a
// client, marks them processed or delays them, and runs the three
// maintenance jobs (relay, lock time-out, removal). It is the only code that
// runs SQL: it takes each statement by number from its dialect class
// (GetSql, sql_statements.h) and runs it through the process-wide connector
// gvConnector.
//
// Managers hold no state of their own. A web method creates one for the
// length of one call, the background worker keeps one for its life. What is
// shared lives in the process-wide variables below: the chosen dialect class
// and the connector (set by InitializeQoro, service_startup.h) and the GUIDs
// of the system listener and the system client (filled on first use by
// CheckSystemData).
//
// Create managers with CreateQoroManager, never directly: creation checks
// that the service was initialised and registers the system rows. (The
// dialect classes' constructors are public so that their statement texts can
// be looked at without a database.)
//
// Thread-safety: a manager object is used by one thread at a time; any
// number of managers may run in parallel on different threads. Every
// operation makes its own connections and frees them before it returns
// (SQLite's shared write connection, kept by the connector's write combiner,
// excepted). A transaction the database gives up (deadlock, update conflict,
// certification or serialization failure: data/db_error.h) is run again
// whole, within the bounds of data/transaction_retry.h.
//
// Many processes may share one event store, and all Qoro processes of one
// host share one system client (same application name, node identifier and
// computer name). So the relay never acts on "every row the system client
// holds": one pass locks its batch, copies it and marks it processed in one
// transaction, and the copy and the mark name the locked GUIDs. A process
// that dies in the middle leaves nothing locked (its transaction rolls
// back). Rows that a relay of an earlier version locked and left are
// released by ReleaseLockedEventsOnTimeOut once their lock is older than the
// time-out, and then relayed.
//
// Errors: every failure is an exception. The messages raised here (error code
// 0, level llError): "Qoro was not initialized. Call InitializeQoro method",
// "Number of parameters and values must be the same", "Unknown SqlIndex!",
// "Unknown channel '%s'", "Unknown listener '%s'". Database errors are
// EDatabaseError (data/db_error.h), wrapped into ETNLException where an
// operation says so.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "data/db_error.h"
#include "data/db_value.h"
#include "runtime/mutex.h"
#include "service/lock_control_sql.h"
#include "service/sql_statements.h"

namespace qoro {

class TDatabaseServiceConnector;
class TDatabaseServiceConnection;
class TQoroManagerAbstract;
class TQueueMessage;
class TQueueMessageList;
class TAnyDBTransaction;
class TAnyDBRecordset;

// Fills AMessage from the current row of a read of a listener's events (the
// columns GUID, ChannelName, ChannelGUID, Data, SentTime, DelayInterval and
// DeliveryCount); every dialect's read shares it.
void ReadQueueMessageRow(TAnyDBRecordset& ARow, const std::string& AListenerGUID,
                         TQueueMessage& AMessage);

// A dialect class reference: its name and a way to make an unconnected
// instance. Each dialect class has exactly one (QoroManagerClassOf<T>()).
struct TQoroManagerClass {
  const char* ClassName;
  std::unique_ptr<TQoroManagerAbstract> (*NewInstance)();
};

template <class T>
const TQoroManagerClass* QoroManagerClassOf() {
  static const TQoroManagerClass cls{T::cClassName, []() -> std::unique_ptr<TQoroManagerAbstract> {
                                       return std::make_unique<T>();
                                     }};
  return &cls;
}

// Process-wide state of the queue managers.
//
// gvQoroManagerClass: the dialect class chosen by InitializeQoro; nullptr
// before. gvConnector: the one connector all connections are made from;
// empty before InitializeQoro and after FinalizeQoro. Both are written only
// by InitializeQoro/FinalizeQoro and may be read from any thread.
extern std::atomic<const TQoroManagerClass*> gvQoroManagerClass;
extern std::atomic<std::shared_ptr<TDatabaseServiceConnector>> gvConnector;

// "SystemListener": every posted event is stored for this listener first.
extern const std::string gvSystemListenerName;
// The GUIDs of the system listener and the system client: empty until
// CheckSystemData fills them, then kept. Read and written only under
// gvOperationLock (a manager copies them once, when it is created); the
// definitions in queue_manager.cpp carry the annotation, so that tests may
// read them once the service is idle.
extern std::string gvSystemListenerGUID;
extern std::string gvSystemClientGUID;
// Guards the one-time registration of the system rows (CheckSystemData) and
// the two GUIDs above.
extern TMutex gvOperationLock;

// Who the service itself is as a reader of events (the system client): the
// Plexa's application name, the catalog's node identifier and the host's
// computer name. InitializeQoro sets it; until then AppName is "Qoro", AppId
// empty and ComputerName the host name. Thread-safe (guarded by
// gvOperationLock).
struct TQoroSystemClient {
  std::string AppName;
  std::string AppId;
  std::string ComputerName;
};
void SetQoroSystemClient(const TQoroSystemClient& AClient);
TQoroSystemClient QoroSystemClient();

// How many events this process has posted without delay, and so relayed in
// their post's transaction, since it started: counted once each post has
// committed (the metrics page adds them to the relay's count). Thread-safe.
std::int64_t EventsRelayedWithTheirPost();

// Forgets the system GUIDs, so that the next manager looks them up again.
// InitializeQoro calls it: a new connector may reach another database.
void ResetQoroSystemData();

// A listener's delivery limit (dead-letter listener): an event of the
// listener that was handed out MaxDeliveries times (0: no limit) and comes
// back moves to the listener named DeadLetterListener ("": none).
struct TDeliveryLimit {
  int MaxDeliveries = 0;
  std::string DeadLetterListener;
  bool operator==(const TDeliveryLimit&) const = default;
};

// The most a listener's MaxDeliveries may be.
inline constexpr int cMaxDeliveriesLimit = 1000000;

// Batch size of the relay and the most events one ReadEvents returns.
inline constexpr int cEventCount = 500;
// The most rows one run of a clean-up statement (lock release, purge)
// touches in the dialects that cap it.
inline constexpr int cCleanupBatch = 20000;

// Lock control and deduplication (lock_control_sql.h).
// The longest a lock may be extended, from now, and the longest lock
// time-out a listener may have of its own, in seconds (12 hours).
inline constexpr int cMaxLockSeconds = 43200;
// The most event GUIDs one ExtendEvents or ReleaseEvents call takes (they
// go into one statement's text).
inline constexpr int cMaxLockControlIds = cEventCount;
// The longest deduplication id, in characters of UTF-8 (what the columns
// hold).
inline constexpr std::size_t cMaxDeduplicationIdLength = 128;
// How long a channel remembers a post's deduplication id, in seconds:
// [EventService] DeduplicationWindow, 300 unless set. Set by InitializeQoro
// (and tests); read by every post. Thread-safe.
inline constexpr int cDefaultDeduplicationWindowSec = 300;
void SetDeduplicationWindowSec(int ASeconds);
int DeduplicationWindowSec();

// Parameter names and values of a statement, at the same positions. A value
// is a string or an integer (TDBValue also allows the other driver values,
// which are bound as they are).
using TSqlParams = std::vector<std::string>;
using TSqlValues = std::vector<TDBValue>;
using TStrings = std::vector<std::string>;

// Why held events go back to their listener (TLockHandBack).
enum THandBackReason {
  // Their lock ended: its extension expired, or it timed out (the release
  // job; the rows are chosen by statement 14).
  hbLockEnded,
  // Their holder gave them back (ReleaseEvents).
  hbReleased,
};

// One hand-back of held events (TQoroManagerSql::HandBackEvents).
struct TLockHandBack {
  THandBackReason Reason = hbLockEnded;
  // hbLockEnded: the service's lock time-out in seconds, for listeners
  // without one of their own.
  std::int64_t TimeOut = 0;
  // hbReleased: the holder's client GUID and the events it holds (at most
  // cMaxLockControlIds).
  std::string ClientGUID;
  TStrings EventGUIDs;
};

// Makes a manager of the chosen dialect (or of `cls`) and registers the
// system listener and system client in the database on first use. Raises
// "Qoro was not initialized. Call InitializeQoro method" when no dialect was
// chosen or there is no connector; database errors of the registration
// propagate. The caller owns the result. Thread-safe.
std::unique_ptr<TQoroManagerAbstract> CreateQoroManager();
std::unique_ptr<TQoroManagerAbstract> CreateQoroManager(const TQoroManagerClass& cls);

class TQoroManagerAbstract {
 public:
  virtual ~TQoroManagerAbstract() = default;
  TQoroManagerAbstract(const TQoroManagerAbstract&) = delete;
  TQoroManagerAbstract& operator=(const TQoroManagerAbstract&) = delete;

  // Decides what happens to a database error raised while ExecuteSql runs a
  // statement: returns to let it pass silently (the statement had no
  // effect), or raises. The base raises it wrapped (RaiseError(E, 0,
  // llError)), and so does the SQL implementation: the one error a
  // statement may let pass, a duplicate registration, is let pass before
  // this is asked (TQoroManagerSql::IgnoresError), and a transaction that
  // the database gave up runs again instead.
  virtual void InternalExceptionHandle(const std::exception& E);

  // Unlocks pending events whose lock has ended (HandBackEvents,
  // hbLockEnded): an extended lock (ExtendEvents) once its extension has
  // expired, any other once it is older than its listener's own time-out
  // (RegisterEventListener's ALockTimeout) or, for a listener without one,
  // than ATimeOut seconds. A lock that is still valid is never released,
  // whatever the number of processes. In the same transaction it moves
  // those that reached their listener's delivery limit to its dead-letter
  // listener (DeadLetterSpentEvents).
  virtual void ReleaseLockedEventsOnTimeOut(int ATimeOut) = 0;
  // Deletes the deduplication ids stored more than ADeduplicationWindow
  // seconds ago and the extension rows that expired more than an hour ago
  // (their locks were released long before). Returns how many rows it
  // deleted (0 when the engine does not say).
  virtual int RemoveExpiredControlRows(int ADeduplicationWindow) = 0;
  // Extends the locks that the reading client (PlexaName, PlexaId,
  // ComputerName, as ReadEvents names it) holds on the events: each lock
  // then ends ASeconds from now, whatever its listener's time-out (shorter
  // or longer than what was left), and its event stays the client's until
  // then or until it is processed or released. In one transaction: when
  // any GUID names an event that the client does not hold (another
  // client's, an unlocked, a processed or an unknown one), nothing changes
  // and the call raises "Event '%s' is not held by this client" for the
  // first such GUID (ETNLClientException). Raises "Parameter 'Seconds'
  // must be from 1 to 43200" and "Parameter 'MessageIds' holds more than
  // 500 ids" (cMaxLockSeconds, cMaxLockControlIds) before anything runs.
  // An empty list does nothing.
  virtual void ExtendEvents(const TStrings& AEventGUIDs, int ASeconds, const std::string& PlexaId,
                            const std::string& PlexaName, const std::string& ComputerName) = 0;
  // Hands the events that the reading client holds back to their listener
  // at once (HandBackEvents, hbReleased): unlocked and due now, their delay
  // cleared, so the next ReadEvents of any client may take them; waiting
  // readers of this process are woken. Refuses as ExtendEvents does (same
  // messages, nothing changed).
  virtual void ReleaseEvents(const TStrings& AEventGUIDs, const std::string& PlexaId,
                             const std::string& PlexaName, const std::string& ComputerName) = 0;
  // Deletes processed events whose SentTime is older than ATimeOut seconds,
  // at most cCleanupBatch in one run where the dialect caps it. Returns how
  // many it deleted (0 when the engine does not say): cCleanupBatch or more
  // means more may be waiting.
  virtual int RemoveOldEvents(int ATimeOut) = 0;
  // Locks up to cEventCount due posted events to the system client, copies
  // exactly those to every listener subscribed to their channel and marks
  // exactly those processed, all in one transaction: on a failure nothing
  // of the pass is kept. Returns how many posted events it locked in this
  // pass (cEventCount means more may be waiting).
  virtual int RelayEventsToSubscribers() = 0;
  // Creates the listener if needed and subscribes it to every named
  // channel, in one transaction. Raises "Unknown channel '%s'" for the
  // first name that is not a channel; nothing is stored then.
  virtual void RegisterEventListener(const std::string& AListenerName,
                                     const TStrings& AChannelNames) = 0;
  // The same, and in the same transaction, when ALockTimeout is above 0,
  // sets the listener's own lock time-out to ALockTimeout seconds (a lock
  // older than it ends; ReleaseLockedEventsOnTimeOut); 0 or less
  // (NilInteger included) leaves the listener's setting as it is. Raises
  // "Parameter 'LockTimeout' must be from 1 to 43200 seconds" above
  // cMaxLockSeconds, before anything is stored.
  virtual void RegisterEventListener(const std::string& AListenerName,
                                     const TStrings& AChannelNames, int ALockTimeout) = 0;
  // Removes the listener's subscription to every named channel, in one
  // transaction. Names that match nothing are no error.
  virtual void UnRegisterEventListener(const std::string& AListenerName,
                                       const TStrings& AChannelNames) = 0;
  // Creates the channel unless it exists.
  virtual void RegisterEventChannel(const std::string& AChannelName) = 0;
  // Marks each event processed (by GUID alone, whoever holds it), all in
  // one transaction: on a failure none is marked. Unknown GUIDs change
  // nothing. The SQLite dialect deletes the events instead, which no call
  // can tell apart (sqlite_manager.h).
  virtual void ProcessEvents(const TStrings& AEventGUIDs) = 0;
  // Restarts the event's delay from now with ADelayTime seconds. Its lock is
  // kept. A negative delay, NilInteger (a call without "DelayTime")
  // included, is stored as 0. An event that reached its listener's delivery
  // limit moves to the dead-letter listener instead, with its sent time
  // and no delay (DeadLetterSpentEvents), in the same transaction.
  virtual void DelayEvent(const std::string& AEventGUID, int ADelayTime) = 0;
  // Stores every text of AEvents as one event of the channel for the system
  // listener, with ADelay seconds of delay (a negative one, NilInteger
  // included, as 0), in one transaction. Raises "Unknown channel '%s'"
  // when the channel does not exist. Events without delay are relayed in
  // that same transaction: their system-listener rows are stored locked to
  // the system client and processed, and their copies for every subscribed
  // listener are stored with them, exactly as a relay pass would leave the
  // rows, so readers see them once the post commits and no crash can come
  // between the post and its relay. Delayed events wait for the relay; once
  // they are committed, this process's background worker is woken
  // (WakeUpBackgroundWorker).
  virtual void PostEvents(const std::string& AChannel, const TStrings& AEvents, int ADelay) = 0;
  // PostEvents with a deduplication id per event (ADeduplicationIds empty:
  // PostEvents exactly). An event whose id the channel has stored within
  // the last DeduplicationWindowSec() seconds, by a post of any process or
  // by an earlier event of this call, is not stored; the others are, as
  // PostEvents stores them, in the same transaction as their ids. The
  // channel's ids are unique in the store (tbl_Deduplication's key), so
  // concurrent posts of one id store its event once. Raises "Parameter
  // 'DeduplicationIds' must hold one id per event (%d events, %d ids)",
  // "Parameter 'DeduplicationIds' item %d is empty" and "... is longer than
  // 128 characters" before anything is stored. Returns how many events it
  // stored.
  virtual int PostEvents(const std::string& AChannel, const TStrings& AEvents, int ADelay,
                         const TStrings& ADeduplicationIds) = 0;
  // Registers the reading client (PlexaName, PlexaId, ComputerName) if
  // needed and appends the pending events the client holds on that
  // listener, oldest first (ties in posting order), up to MessageCount (at
  // most 500), to Events (items already in Events stay). When the client
  // holds fewer than MessageCount, it first locks due events of the
  // listener to it in one transaction, only as many as the batch has room
  // for, so that no event is locked that the call does not return. Raises "Unknown listener '%s'"
  // for an unknown listener or the system listener's name in any case.
  // The new items are added to Events: a list made with FreeOnClear frees
  // them, otherwise the caller does.
  virtual void ReadEvents(const std::string& AListenerName, const std::string& PlexaId,
                          const std::string& PlexaName, const std::string& ComputerName,
                          int MessageCount, TQueueMessageList& Events) = 0;
  // ReadEvents with a long poll: when it appends nothing and AWaitSeconds
  // is above 0, waits up to AWaitSeconds seconds (service/read_waiters.h)
  // holding no database connection, and reads again as soon as events are
  // due for the listener (a notice of this process at once, other
  // processes' events within cReadWaitRecheck); answers with nothing when
  // the time is up, when the process's cap on waiting calls is reached, or
  // when the service stops. AWaitSeconds 0 is ReadEvents exactly. Raises
  // "Parameter 'WaitTime' must be from 0 to 20 seconds" outside that range,
  // and what ReadEvents and PeekEvents raise.
  void ReadEventsWaiting(const std::string& AListenerName, const std::string& PlexaId,
                         const std::string& PlexaName, const std::string& ComputerName,
                         int MessageCount, int AWaitSeconds, TQueueMessageList& Events);
  // Appends the listener's due events that no client holds, oldest first,
  // up to MessageCount (at most 500), to Events, in the form ReadEvents
  // gives them. Locks nothing and changes no row: the events stay due for
  // their readers. Raises "Unknown listener '%s'" as ReadEvents does, and
  // "Parameter 'MessageCount' must be 1 or more" below 1 (NilInteger
  // included).
  virtual void PeekEvents(const std::string& AListenerName, int MessageCount,
                          TQueueMessageList& Events) = 0;

  // Delivery limits and dead-letter listeners.
  //
  // Every lock of an event by a reader (ReadEvents) counts one delivery of
  // it (DeliveryCount, given with each read event). An event of a listener
  // with a delivery limit that was handed out MaxDeliveries times or more
  // and comes back (its lock timed out and was released, or it was delayed)
  // moves to the dead-letter listener instead of becoming due again: the
  // same row, with its content, channel, sent time and count, unlocked and
  // due at once (no delay), and noting the listener it came from. The move
  // is one conditional update in the hand-back's transaction, so an event
  // moves once however many processes hand it back. A dead-letter
  // listener's own limit does not apply to the events moved into it, so an
  // event is dead-lettered once until it is redriven.

  // The listener's limit ({0, ""} when it has none). Raises "Unknown
  // listener '%s'" for an unknown listener or the system listener, unless
  // AUnknownHasNone: then an unknown listener has none.
  virtual TDeliveryLimit DeliveryLimitOf(const std::string& AListenerName,
                                         bool AUnknownHasNone = false) = 0;
  // Changes the parts of the listener's limit that are given (an absent one
  // stays as it is; a listener without a limit has {0, ""}), in one
  // transaction that creates the dead-letter listener when it does not
  // exist. AMaxDeliveries 0 removes the limit; an empty
  // ADeadLetterListener removes the dead-letter listener. Raises "Unknown
  // listener '%s'" for an unknown listener, "Parameter 'MaxDeliveries' must
  // be from 0 to %d" outside that range, "Parameter 'DeadLetterListener'
  // cannot name the listener itself" or the system listener ("The listener
  // name 'SystemListener' is reserved for the service's own listener"), and
  // "Parameter 'MaxDeliveries' needs a 'DeadLetterListener'" when the limit
  // would end above 0 without one; nothing is stored then. The statements
  // of the delivery limits are the same on every engine and are no
  // numbered statements (queue_manager.cpp).
  virtual void SetDeliveryLimit(const std::string& AListenerName,
                                const std::optional<int>& AMaxDeliveries,
                                const std::optional<std::string>& ADeadLetterListener) = 0;
  // Moves every pending event that was dead-lettered from the listener and
  // that no reader holds back to it, with its delivery count reset to 0,
  // due at once, in one statement; returns how many moved. Events that a
  // reader of the dead-letter listener holds stay (they are handed to no
  // two readers at once), as do events posted to the dead-letter listener
  // itself. Raises "Unknown listener '%s'" as ReadEvents does.
  virtual int RedriveEvents(const std::string& AListenerName) = 0;

 protected:
  TQoroManagerAbstract() = default;

  // The second step of creation, run by CreateQoroManager once the object
  // exists (so that it may call virtual operations).
  virtual void Create() {}

  friend std::unique_ptr<TQoroManagerAbstract> CreateQoroManager(const TQoroManagerClass& cls);
};

// The SQL implementation of every operation; its statement texts are the
// generic set, which is the MySQL dialect.
class TQoroManagerSql : public TQoroManagerAbstract {
 public:
  static constexpr const char* cClassName = "TQoroManagerSql";

  TQoroManagerSql() = default;

  void ReleaseLockedEventsOnTimeOut(int ATimeOut) override;
  int RemoveExpiredControlRows(int ADeduplicationWindow) override;
  void ExtendEvents(const TStrings& AEventGUIDs, int ASeconds, const std::string& PlexaId,
                    const std::string& PlexaName, const std::string& ComputerName) override;
  void ReleaseEvents(const TStrings& AEventGUIDs, const std::string& PlexaId,
                     const std::string& PlexaName, const std::string& ComputerName) override;
  void RegisterEventListener(const std::string& AListenerName, const TStrings& AChannelNames,
                             int ALockTimeout) override;
  int PostEvents(const std::string& AChannel, const TStrings& AEvents, int ADelay,
                 const TStrings& ADeduplicationIds) override;
  int RemoveOldEvents(int ATimeOut) override;
  int RelayEventsToSubscribers() override;
  void RegisterEventListener(const std::string& AListenerName,
                             const TStrings& AChannelNames) override;
  void UnRegisterEventListener(const std::string& AListenerName,
                               const TStrings& AChannelNames) override;
  void RegisterEventChannel(const std::string& AChannelName) override;
  void ProcessEvents(const TStrings& AEventGUIDs) override;
  void DelayEvent(const std::string& AEventGUID, int ADelayTime) override;
  void PostEvents(const std::string& AChannel, const TStrings& AEvents, int ADelay) override;
  void ReadEvents(const std::string& AListenerName, const std::string& PlexaId,
                  const std::string& PlexaName, const std::string& ComputerName, int MessageCount,
                  TQueueMessageList& Events) override;
  void PeekEvents(const std::string& AListenerName, int MessageCount,
                  TQueueMessageList& Events) override;
  TDeliveryLimit DeliveryLimitOf(const std::string& AListenerName,
                                 bool AUnknownHasNone = false) override;
  void SetDeliveryLimit(const std::string& AListenerName, const std::optional<int>& AMaxDeliveries,
                        const std::optional<std::string>& ADeadLetterListener) override;
  int RedriveEvents(const std::string& AListenerName) override;

  // The events a hand-back gives back to their listener, for
  // DeadLetterSpentEvents.
  struct THandBack {
    // Every pending event that no reader holds (a hand-back that unlocked
    // its events, such as the lock time-out, has just run in the
    // transaction); EventGUIDs is then unused.
    bool Unlocked = false;
    // The named events, held or not (a delay, or a release by GUID).
    TStrings EventGUIDs;
    static THandBack UnlockedEvents() { return {true, {}}; }
    static THandBack Events(TStrings AEventGUIDs) { return {false, std::move(AEventGUIDs)}; }
  };
  // The one decision of every path on which events come back to their
  // listener ("due again, or to the dead-letter listener"): on AConnection,
  // inside the hand-back's transaction, moves those of AWhich that were
  // handed out their listener's MaxDeliveries times or more (and were not
  // dead-lettered already) to the listener's dead-letter listener, as the
  // contract of the delivery limits above says, in one conditional update
  // per list of at most cEventCount GUIDs; returns how many it moved.
  // A hand-back that unlocks its events (the lock time-out, a release)
  // runs it after the unlocking, in the same transaction, with
  // UnlockedEvents() or its GUIDs; one that keeps them locked (a delay)
  // runs it first with the GUIDs, and does its own change only to the
  // events that did not move. Errors are raised unchanged.
  std::int64_t DeadLetterSpentEvents(TDatabaseServiceConnection& AConnection,
                                     const THandBack& AWhich);

  // The connector this manager works with (gvConnector when first asked).
  // Raises the "not initialized" message when there is none.
  TDatabaseServiceConnector& Connector();
  // A new connection from Connector(); the caller owns it.
  virtual std::unique_ptr<TDatabaseServiceConnection> CreateConnection();
  // Runs a single-value statement (6, 8 or 13) on a connection of its own
  // and returns the first column of the first row as text, or "" when there
  // is no row. Errors propagate unchanged (not through
  // InternalExceptionHandle).
  virtual std::string ExecuteSingleRead(int ASqlIndex);
  virtual std::string ExecuteSingleRead(int ASqlIndex, const TSqlParams& AParams,
                                        const TSqlValues& AValues);
  // ExecuteSingleRead on AConnection (inside its transaction, if any), for
  // an operation that already holds a connection: it never takes a second
  // one from the pool while holding the first.
  std::string ReadSingleValue(int ASqlIndex, const TSqlParams& AParams, const TSqlValues& AValues,
                              TDatabaseServiceConnection& AConnection);
  // The statement text of this dialect: its own (DialectStatements) where
  // it has one, else the generic text. Raises "Unknown SqlIndex!" for a
  // number outside 0 to 17.
  virtual std::string GetSql(int ASqlIndex);
  // Raises every error as the base does.
  void InternalExceptionHandle(const std::exception& E) override;
  // True for the error E of statement ASqlIndex that ExecuteSql lets pass
  // as having had no effect: a duplicate key (SwallowsError) met by a
  // registration (statements 0, 1, 3 and 9), whose row exists already.
  // Every other statement, and every statement that changes events (a
  // post, a lock, a mark, a delay), raises every error.
  bool IgnoresError(int ASqlIndex, const EDatabaseError& E) const;

  // Fills the system GUIDs, registering the system listener and the system
  // client when the database lacks them, and keeps a copy of them in this
  // manager. Holds gvOperationLock meanwhile.
  void CheckSystemData();
  // Runs a statement without a result on AConnection (or on a connection of
  // its own when nullptr). "%Name%" placeholders in the text are replaced by
  // the values' text first; ":Name" parameters are bound. A database error
  // goes to InternalExceptionHandle.
  void ExecuteSql(int ASqlIndex, const TSqlParams& AParams, const TSqlValues& AValues,
                  TDatabaseServiceConnection* AConnection = nullptr);
  // Whether the dialect's lock (LockDueEvents) counts the events that the
  // client holds on the listener against its batch, in the lock's own
  // statement: ReadEvents then locks first and reads what the client holds
  // once. False here: ReadEvents reads what the client holds, locks only
  // the room left, and reads again when it locked any.
  virtual bool LockCountsHeldEvents() const { return false; }
  // Whether PostEvents relays events without delay in the post's own
  // transaction (InsertRelayedEvents); true here. A dialect whose
  // statements do not fit the generic InsertRelayedEvents and that has no
  // override of its own returns false, and its posts wait for the relay.
  virtual bool RelaysWithThePost() const { return true; }
  // The kind of server this dialect talks to, whose error numbers
  // TransientErrorOf (data/db_error.h) reads: MySQL here.
  virtual TDBServer DatabaseServer() const { return dsMySQL; }
  // True when the event store keeps an event's "Data" in a large-object
  // column, so that the parameter is bound as one (SetAsBlobFromString);
  // false here: the generic schema keeps it as text.
  virtual bool StoresEventDataAsBlob() const { return false; }
  // True for a database error after which the database gave the
  // transaction up and running it again may succeed (TransientErrorOf).
  bool IsTransientError(const std::exception& E) const;
  // Locks up to AEventCount due, unlocked, pending events of the listener to
  // the client, oldest first, in one transaction; returns how many it chose.
  // Where LockCountsHeldEvents is true, the events the client already holds
  // on the listener count against AEventCount. Errors are raised unchanged
  // after rolling back.
  virtual int LockEvents(const std::string& AListenerGUID, const std::string& AClientGUID,
                         int AEventCount);

 protected:
  // Runs CheckSystemData.
  void Create() override;
  // Every hand-back of held events to their listener goes through here, on
  // AConnection inside the caller's transaction: the release job's
  // (hbLockEnded: statement 14, the rows whose lock has ended) and
  // ReleaseEvents' (hbReleased: the holder's named rows, unlocked with no
  // delay). Returns how many rows it unlocked (-1 when the engine does not
  // say). After the unlocking, in the same transaction, the events that
  // reached their listener's delivery limit go to its dead-letter listener
  // (DeadLetterSpentEvents); the others are due again at once.
  virtual std::int64_t HandBackEvents(TDatabaseServiceConnection& AConnection,
                                      const TLockHandBack& AHandBack);
  // A statement of lock control (lock_control_sql.h) on AConnection, with
  // its "%Name%" placeholders filled and ":Name" parameters bound; errors
  // raised unchanged. Returns the rows it changed.
  std::int64_t RunLockControl(TLockControlStatement AStatement, const TSqlParams& AParams,
                              const TSqlValues& AValues, TDatabaseServiceConnection& AConnection);
  // The dialect's own statement texts; nullptr (here) for the generic set.
  virtual const TSqlStatementTable* DialectStatements() const { return nullptr; }
  // True for a duplicate-key error of the dialect's engine, which a
  // registration lets pass (IgnoresError): the dialects name their
  // engines' numbers of a unique-key violation, and nothing else. None
  // here: the generic texts drop duplicates with "INSERT IGNORE".
  virtual bool SwallowsError(const EDatabaseError&) const { return false; }
  // Runs the write transactions that come all the time (the inserts of
  // PostEvents, the lock of LockEvents, the marks of ProcessEvents, the
  // copies of the relay): as RunTransaction does, or, for a dialect whose
  // WritesThroughCombiner is true, through the connector's write combiner
  // (data/transaction_combiner.h), where those that threads start at the
  // same time share one transaction and one commit, each returning once its
  // work is committed. One whose statements fail keeps nothing and fails
  // alone; one that the database gave up is run again within the bounds of
  // TTransactionRetry (an exhausted budget as RunTransaction says); one
  // whose commit has an unknown outcome fails with ECommitOutcomeUnknown
  // and never runs again.
  void RunWriteTransaction(const std::function<void(TDatabaseServiceConnection&)>& ABody,
                           const std::function<void(const std::exception&)>& AOnError);
  // Whether RunWriteTransaction groups through the write combiner; false
  // here.
  virtual bool WritesThroughCombiner() const { return false; }
  // Statement 7 on AConnection, inside its transaction: stores the events
  // of one PostEvents call for the system listener, in their order, with
  // time-ordered GUIDs (NewTimeOrderedGUID), which break ties of SentTime
  // in posting order. Here one prepared insert runs for each event.
  virtual void InsertPostedEvents(TDatabaseServiceConnection& AConnection,
                                  const std::string& AChannelGUID, const TStrings& AEvents,
                                  std::int64_t ADelay);
  // Stores the events of one PostEvents call that have no delay, already
  // relayed, on AConnection inside the post's transaction (see
  // PostEvents): each event's system-listener row with LockBy the system
  // client, LockTime the time of the post and Processed 1, and for each
  // listener subscribed to the channel (as the transaction reads
  // tbl_Subscription) a copy with no delay, unlocked and pending, whose
  // SentTime is the post's; the copies of one listener in the events'
  // order (their GUIDs time-ordered, NewTimeOrderedGUID). Here: the
  // subscribers' GUIDs are read, statement 7 stores each posted row and
  // each copy, then statements 11 and 17 lock and mark the posted rows by
  // their GUIDs, as a relay pass does. A dialect may store the same rows
  // with fewer statements; nothing it runs here may swallow an error.
  // The GUIDs of the listeners subscribed to a channel, read on the post's
  // own connection (inside its transaction).
  static TStrings SubscribedListeners(TDatabaseServiceConnection& AConnection,
                                      const std::string& AChannelGUID);
  virtual void InsertRelayedEvents(TDatabaseServiceConnection& AConnection,
                                   const std::string& AChannelGUID, const TStrings& AEvents);
  // What PostEvents does once ACount events of one call have committed:
  // with ARelayed (they were relayed with the post) counts them
  // (EventsRelayedWithTheirPost) and wakes this process's waiting readers;
  // otherwise wakes the background worker for the relay. Nothing for none.
  virtual void PostCommitted(std::size_t ACount, bool ARelayed);
  // Statement 4 on AConnection, inside its transaction: marks the events
  // processed (a non-empty list). Here one prepared update runs per GUID.
  virtual void MarkEventsProcessed(TDatabaseServiceConnection& AConnection,
                                   const TStrings& AEventGUIDs);
  // The system listener's GUID, as CheckSystemData found it.
  const std::string& SystemListenerGUID() const { return FSystemListenerGUID; }
  // The system client's GUID, as CheckSystemData found it.
  const std::string& SystemClientGUID() const { return FSystemClientGUID; }
  // Statement 10 on AConnection, inside its transaction: chooses up to
  // AEventCount due, unlocked, pending events of the listener, oldest
  // first, and holds them until the transaction ends ("FOR UPDATE").
  // Returns their GUIDs as SQL string literals joined by "," ("" when none)
  // and sets ACount to their number.
  std::string ChooseDueEvents(TDatabaseServiceConnection& AConnection,
                              const std::string& AListenerGUID, int AEventCount, int& ACount);
  // AGUIDs as SQL string literals joined by ",", as ChooseDueEvents returns
  // them: what stands for those rows in a "%GUIDS%" placeholder.
  static std::string QuotedGUIDList(const TStrings& AGUIDs);
  // Statements 10 and 11 on AConnection, inside its transaction: chooses up
  // to AEventCount due, unlocked, pending events of the listener and locks
  // them to the client. Returns what stands for the chosen rows in the
  // "%GUIDS%" placeholder of statements 16 and 17 ("" when none) and sets
  // ACount to their number: here ChooseDueEvents' list.
  virtual std::string LockDueEvents(TDatabaseServiceConnection& AConnection,
                                    const std::string& AListenerGUID,
                                    const std::string& AClientGUID, int AEventCount, int& ACount);
  // A statement without a result, on AConnection, with its ":Name"
  // parameters bound and errors raised unchanged; returns the rows it
  // changed.
  std::int64_t RunRaw(int ASqlIndex, const TSqlParams& AParams, const TSqlValues& AValues,
                      TDatabaseServiceConnection& AConnection);
  // Runs ABody in a transaction on a connection of its own and commits.
  // When the database gives the transaction up (IsTransientError), it is
  // rolled back and run again from the start, within the bounds of
  // TTransactionRetry (data/transaction_retry.h), on a new connection when
  // the old one was lost; any other failure is
  // rolled back and handed to AOnError, which raises. When the budget runs
  // out, the last transient failure raises RaiseTransactionGaveUp's error
  // (data/transaction_retry.h) instead.
  void RunTransaction(const std::function<void(TDatabaseServiceConnection&)>& ABody,
                      const std::function<void(const std::exception&)>& AOnError);

  // The GUID of a listener that ReadEvents may read; raises "Unknown
  // listener '%s'" for an unknown one and the system listener.
  std::string ReadableListenerGUID(const std::string& AListenerName);
  // The client GUID of (AppName, AppId, ComputerName); registers the client
  // when it is new. Raises "Client (AppName '%s', AppId '%s', ComputerName
  // '%s') could not be registered" when its row cannot be read back after
  // the registration.
  std::string FindOrRegisterClient(const std::string& AAppName, const std::string& AAppId,
                                   const std::string& AComputerName);

 private:
  // ExecuteSql's first half: the statement on AConnection with its "%Name%"
  // placeholders filled from AValues, prepared. A statement without
  // placeholders may then be run for many values with ExecutePrepared,
  // parsed once.
  std::unique_ptr<TAnyDBRecordset> PrepareStatement(int ASqlIndex, const TSqlParams& AParams,
                                                    const TSqlValues& AValues,
                                                    TDatabaseServiceConnection& AConnection);
  // ExecuteSql's second half: binds the ":Name" parameters and runs the
  // statement; errors as RunStatement says, except that a transient error
  // is raised unchanged, for RunTransaction or RunStatement to run again.
  // Returns the rows it changed, as RunStatement.
  // ASqlIndex: the statement's number, for IgnoresError (-1: none, nothing
  // is let pass).
  std::int64_t ExecutePrepared(TAnyDBRecordset& AStatement, const TSqlParams& AParams,
                               const TSqlValues& AValues, bool AHandleErrors, int ASqlIndex = -1);
  // Runs a statement without a result: ExecuteSql's steps. With
  // `AHandleErrors` false a failure of the statement is raised unchanged
  // instead of going to InternalExceptionHandle (the relay must not let a
  // dialect swallow the failure of one of its two statements).
  // Without AConnection the statement runs on a connection of its own, as a
  // transaction of its own: when the database gives it up (a deadlock, an
  // update conflict, a certification failure) it runs again within the
  // bounds of TTransactionRetry, and an exhausted budget raises
  // RaiseTransactionGaveUp's error.
  // Returns the rows the statement changed (-1 when the engine does not
  // say, or when a swallowed error stopped it).
  std::int64_t RunStatement(int ASqlIndex, const TSqlParams& AParams, const TSqlValues& AValues,
                            TDatabaseServiceConnection* AConnection, bool AHandleErrors);
  // Within a transaction on AConnection: raises "Event '%s' is not held by
  // this client" for the first of AEventGUIDs that the client does not
  // hold.
  void RequireHeld(const TStrings& AEventGUIDs, const std::string& AClientGUID,
                   TDatabaseServiceConnection& AConnection);
  // The events of one post that the channel stores: those whose id
  // (ADeduplicationIds, one per event) tbl_Deduplication took now, on
  // AConnection inside the post's transaction.
  TStrings TakeNewEvents(TDatabaseServiceConnection& AConnection, const std::string& AChannelGUID,
                         const TStrings& AEvents, const TStrings& ADeduplicationIds);
  // The client GUID for ExtendEvents and ReleaseEvents and the list of
  // their GUIDs, after the bounds are checked.
  std::string LockControlClient(const TStrings& AEventGUIDs, const std::string& PlexaId,
                                const std::string& PlexaName, const std::string& ComputerName);
  // CheckSystemData's work, with gvOperationLock held.
  void FillSystemGUIDs() REQUIRES(gvOperationLock);
  // The connector this manager makes its connections from, taken from
  // gvConnector when first needed, so that it outlives every connection the
  // manager makes even if the service shuts down meanwhile.
  std::shared_ptr<TDatabaseServiceConnector> FConnector;
  // This manager's copy of gvSystemListenerGUID and gvSystemClientGUID,
  // taken by CheckSystemData.
  std::string FSystemListenerGUID;
  std::string FSystemClientGUID;
};

}  // namespace qoro
