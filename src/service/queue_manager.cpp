#include "service/queue_manager.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <set>

#include "data/db_error.h"
#include "data/db_recordset.h"
#include "data/service_connector.h"
#include "data/sql_parameters.h"
#include "data/transaction_retry.h"
#include "runtime/exceptions.h"
#include "runtime/guid.h"
#include "runtime/strings.h"
#include "service/background_worker.h"
#include "service/console_queries.h"
#include "service/queue_message.h"
#include "service/read_waiters.h"

namespace qoro {

std::atomic<const TQoroManagerClass*> gvQoroManagerClass{nullptr};
std::atomic<std::shared_ptr<TDatabaseServiceConnector>> gvConnector;
const std::string gvSystemListenerName = "SystemListener";
TMutex gvOperationLock;
std::string gvSystemListenerGUID GUARDED_BY(gvOperationLock);
std::string gvSystemClientGUID GUARDED_BY(gvOperationLock);

namespace {

// See DeduplicationWindowSec.
std::atomic<int> gvDeduplicationWindowSec{cDefaultDeduplicationWindowSec};

// Extension rows are purged this long after they expired: the release job
// has freed their locks long before.
constexpr std::int64_t cLockExtensionPurgeAgeSec = 3600;

// See EventsRelayedWithTheirPost: process-wide, only ever added to.
std::atomic<std::int64_t> gvEventsRelayedWithTheirPost{0};

const char* const cNotInitialized = "Qoro was not initialized. Call InitializeQoro method";
const char* const cParamCountMismatch = "Number of parameters and values must be the same";

std::string HostComputerName() {
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0)
    return "";
  return name;
}

// Guarded by gvOperationLock.
TQoroSystemClient& SystemClient() REQUIRES(gvOperationLock) {
  static TQoroSystemClient client{"Qoro", "", HostComputerName()};
  return client;
}

// Replaces every occurrence of `what` in `text`, comparing without case;
// returns how many it replaced.
int ReplaceAllText(std::string& text, const std::string& what, const std::string& by) {
  if (what.empty())
    return 0;
  const std::string upper_text = UpperCase(text);
  const std::string upper_what = UpperCase(what);
  std::string result;
  int count = 0;
  std::size_t from = 0;
  for (std::size_t at = upper_text.find(upper_what); at != std::string::npos;
       at = upper_text.find(upper_what, from)) {
    result.append(text, from, at - from).append(by);
    from = at + what.size();
    ++count;
  }
  text = result.append(text, from, std::string::npos);
  return count;
}

// Replaces every occurrence of `what` in `text`, with case.
std::string ReplaceAllExact(std::string text, const std::string& what, const std::string& by) {
  if (what.empty())
    return text;
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + by.size())) {
    text.replace(at, what.size(), by);
  }
  return text;
}

// The text a value stands for in a "%Name%" placeholder.
std::string ValueText(const TDBValue& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value))
    return IntToStr(*i);
  return DBValueToString(value);
}

// A statement text with its "%Name%" placeholders filled in.
struct TFilledSql {
  std::string Text;
  // Per parameter: true when it stood in the text as a placeholder (and so
  // is no ":Name" parameter to bind).
  std::vector<bool> Placeholder;
};

// Replaces each parameter's "%Name%" in `text` by its value's text, one
// parameter after the other. Names compare without case, as ":Name"
// parameters do (data/sql_parameters.h).
TFilledSql FillPlaceholders(std::string text, const TSqlParams& AParams,
                            const TSqlValues& AValues) {
  TFilledSql filled{std::move(text), std::vector<bool>(AParams.size(), false)};
  for (std::size_t i = 0; i < AParams.size(); ++i) {
    filled.Placeholder[i] =
        ReplaceAllText(filled.Text, "%" + AParams[i] + "%", ValueText(AValues[i])) > 0;
  }
  return filled;
}

// An SQL string literal: single quotes, embedded quotes doubled.
std::string QuotedSqlString(const std::string& s) {
  std::string quoted(1, '\'');
  quoted.append(ReplaceAllExact(s, "'", "''")).push_back('\'');
  return quoted;
}

void CheckParamCount(const TSqlParams& AParams, const TSqlValues& AValues) {
  if (AParams.size() != AValues.size())
    RaiseError(cParamCountMismatch, 0, llError);
}

// Binds a value by its kind: a number as an integer, a text as a string,
// anything else as it is.
void BindByKind(TAnyDBParameter& param, const TDBValue& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) {
    param.SetAsInteger(*i);
  } else if (const auto* d = std::get_if<double>(&value)) {
    param.SetAsInteger(static_cast<std::int64_t>(*d));
  } else if (const auto* s = std::get_if<std::string>(&value)) {
    param.SetAsString(*s);
  } else {
    param.SetValue(value);
  }
}

// A delay of less than nothing, and the absent-integer marker (NilInteger)
// of a call without "DelayTime", mean no delay. Stored as they are, every
// engine would take them for "due now" anyway, but SQL Server's statement 10
// overflows on -COALESCE(DelayInterval, 0) for the marker and then fails
// every relay.
std::int64_t NoDelayBelowZero(int delay) {
  return delay < 0 ? 0 : delay;
}

[[noreturn]] void RaiseWrapped(const std::exception& e) {
  RaiseError(e, 0, llError);
}

}  // namespace

void SetDeduplicationWindowSec(int ASeconds) {
  gvDeduplicationWindowSec.store(ASeconds);
}

int DeduplicationWindowSec() {
  return gvDeduplicationWindowSec.load();
}

void SetQoroSystemClient(const TQoroSystemClient& AClient) {
  TLockGuard lock(gvOperationLock);
  SystemClient() = AClient;
}

TQoroSystemClient QoroSystemClient() {
  TLockGuard lock(gvOperationLock);
  return SystemClient();
}

std::int64_t EventsRelayedWithTheirPost() {
  return gvEventsRelayedWithTheirPost.load(std::memory_order_relaxed);
}

void ResetQoroSystemData() {
  TLockGuard lock(gvOperationLock);
  gvSystemListenerGUID.clear();
  gvSystemClientGUID.clear();
}

std::unique_ptr<TQoroManagerAbstract> CreateQoroManager(const TQoroManagerClass& cls) {
  if (gvQoroManagerClass.load() == nullptr || gvConnector.load() == nullptr) {
    RaiseError(cNotInitialized, 0, llError);
  }
  std::unique_ptr<TQoroManagerAbstract> manager = cls.NewInstance();
  manager->Create();
  return manager;
}

std::unique_ptr<TQoroManagerAbstract> CreateQoroManager() {
  const TQoroManagerClass* cls = gvQoroManagerClass.load();
  if (cls == nullptr)
    RaiseError(cNotInitialized, 0, llError);
  return CreateQoroManager(*cls);
}

// ---------------------------------------------------------------------------
// TQoroManagerAbstract

void TQoroManagerAbstract::InternalExceptionHandle(const std::exception& E) {
  RaiseWrapped(E);
}

void TQoroManagerAbstract::ReadEventsWaiting(const std::string& AListenerName,
                                             const std::string& PlexaId,
                                             const std::string& PlexaName,
                                             const std::string& ComputerName, int MessageCount,
                                             int AWaitSeconds, TQueueMessageList& Events) {
  if (AWaitSeconds < 0 || AWaitSeconds > cMaxReadWaitSeconds) {
    RaiseError("Parameter 'WaitTime' must be from 0 to %d seconds",
               TFormatArgs{cMaxReadWaitSeconds}, 0, llError);
  }
  const int had = Events.Count();
  ReadEvents(AListenerName, PlexaId, PlexaName, ComputerName, MessageCount, Events);
  if (AWaitSeconds == 0 || Events.Count() > had || MessageCount < 1)
    return;
  TReadWaiters& waiters = ReadWaiters();
  const TReadWaiters::TSlot slot = waiters.Enter();
  if (!slot.Granted())
    return;
  const auto deadline = TReadWaiters::TClock::now() + std::chrono::seconds(AWaitSeconds);
  // The notice count is taken before each look at the store, so that a
  // notice that comes while looking ends the next sleep at once.
  std::uint64_t seen = waiters.Generation();
  while (TReadWaiters::TClock::now() < deadline) {
    const auto until = std::min(deadline, TReadWaiters::TClock::now() + cReadWaitRecheck);
    if (!waiters.WaitUntil(seen, until))
      return;
    const std::uint64_t now_seen = waiters.Generation();
    const bool noticed = now_seen != seen;
    seen = now_seen;
    // After a notice, read at once. A timed look first asks without
    // locking: most of those find nothing, and the lock is a write
    // transaction.
    if (!noticed) {
      TOwned<TQueueMessageList> due = New<TQueueMessageList>(&TQueueMessage::StaticClass(), true);
      PeekEvents(AListenerName, 1, *due);
      if (due->Count() == 0)
        continue;
    }
    ReadEvents(AListenerName, PlexaId, PlexaName, ComputerName, MessageCount, Events);
    if (Events.Count() > had)
      return;
  }
}

// ---------------------------------------------------------------------------
// TQoroManagerSql: plumbing

void TQoroManagerSql::InternalExceptionHandle(const std::exception& E) {
  TQoroManagerAbstract::InternalExceptionHandle(E);
}

bool TQoroManagerSql::IgnoresError(int ASqlIndex, const EDatabaseError& E) const {
  switch (ASqlIndex) {
    case cSqlRegisterListener:
    case cSqlAddSubscription:
    case cSqlRegisterChannel:
    case cSqlRegisterClient:
      return SwallowsError(E);
    default:
      return false;
  }
}

void TQoroManagerSql::Create() {
  CheckSystemData();
}

TDatabaseServiceConnector& TQoroManagerSql::Connector() {
  if (!FConnector) {
    FConnector = gvConnector.load();
    if (!FConnector)
      RaiseError(cNotInitialized, 0, llError);
  }
  return *FConnector;
}

std::unique_ptr<TDatabaseServiceConnection> TQoroManagerSql::CreateConnection() {
  return Connector().CreateConnection();
}

std::unique_ptr<TAnyDBRecordset> TQoroManagerSql::PrepareStatement(
    int ASqlIndex, const TSqlParams& AParams, const TSqlValues& AValues,
    TDatabaseServiceConnection& AConnection) {
  CheckParamCount(AParams, AValues);
  std::unique_ptr<TAnyDBRecordset> recordset =
      AConnection.CreateDBRecordset(FillPlaceholders(GetSql(ASqlIndex), AParams, AValues).Text);
  recordset->Prepare();
  return recordset;
}

std::int64_t TQoroManagerSql::ExecutePrepared(TAnyDBRecordset& AStatement,
                                              const TSqlParams& AParams, const TSqlValues& AValues,
                                              bool AHandleErrors, int ASqlIndex) {
  CheckParamCount(AParams, AValues);
  const bool data_as_blob = StoresEventDataAsBlob();
  for (std::size_t i = 0; i < AParams.size(); ++i) {
    TAnyDBParameter* param = AStatement.FindParam(AParams[i]);
    if (param == nullptr)
      continue;
    if (data_as_blob && AParams[i] == "Data") {
      param->SetAsBlobFromString(ValueText(AValues[i]));
    } else {
      BindByKind(*param, AValues[i]);
    }
  }
  if (!AHandleErrors) {
    AStatement.Execute();
    return AStatement.RowsAffected();
  }
  try {
    AStatement.Execute();
    return AStatement.RowsAffected();
  } catch (const std::exception& e) {
    // The database gave up the statement's transaction: RunTransaction runs
    // the transaction again, RunStatement a statement on its own, so the
    // error must reach them as it is.
    if (IsTransientError(e))
      throw;
    if (const auto* db = dynamic_cast<const EDatabaseError*>(&e);
        db && IgnoresError(ASqlIndex, *db))
      return -1;
    InternalExceptionHandle(e);
  }
  return -1;
}

std::int64_t TQoroManagerSql::RunStatement(int ASqlIndex, const TSqlParams& AParams,
                                           const TSqlValues& AValues,
                                           TDatabaseServiceConnection* AConnection,
                                           bool AHandleErrors) {
  if (AConnection != nullptr) {
    std::unique_ptr<TAnyDBRecordset> statement =
        PrepareStatement(ASqlIndex, AParams, AValues, *AConnection);
    return ExecutePrepared(*statement, AParams, AValues, AHandleErrors, ASqlIndex);
  }
  // A statement on a connection of its own is a transaction of its own:
  // one that the database gave up runs again, as RunTransaction does.
  TTransactionRetry retry(DatabaseServer());
  for (;;) {
    try {
      std::unique_ptr<TDatabaseServiceConnection> own_connection = CreateConnection();
      std::unique_ptr<TAnyDBRecordset> statement =
          PrepareStatement(ASqlIndex, AParams, AValues, *own_connection);
      return ExecutePrepared(*statement, AParams, AValues, AHandleErrors, ASqlIndex);
    } catch (const std::exception& e) {
      if (!IsTransientError(e))
        throw;
      if (!retry.RunAgain(e))
        RaiseTransactionGaveUp(e, retry.Attempts());
    }
  }
}

bool TQoroManagerSql::IsTransientError(const std::exception& E) const {
  return TransientErrorOf(E, DatabaseServer()) != teNone;
}

void TQoroManagerSql::RunTransaction(const std::function<void(TDatabaseServiceConnection&)>& ABody,
                                     const std::function<void(const std::exception&)>& AOnError) {
  std::unique_ptr<TDatabaseServiceConnection> connection = CreateConnection();
  TTransactionRetry retry(DatabaseServer());
  for (;;) {
    // A failure leaves the transaction active: destroying it rolls back.
    std::unique_ptr<TAnyDBTransaction> transaction = connection->CreateDBTransaction();
    try {
      transaction->StartTransaction();
      ABody(*connection);
      transaction->Commit();
      return;
    } catch (const std::exception& e) {
      transaction.reset();
      if (!retry.RunAgain(e)) {
        if (IsTransientError(e))
          RaiseTransactionGaveUp(e, retry.Attempts());
        AOnError(e);
        throw;
      }
      // A transaction that lost its connection runs again on a new one.
      if (const auto* db = dynamic_cast<const EDatabaseError*>(&e); db && db->ConnectionLost)
        connection = CreateConnection();
    }
  }
}

void TQoroManagerSql::RunWriteTransaction(
    const std::function<void(TDatabaseServiceConnection&)>& ABody,
    const std::function<void(const std::exception&)>& AOnError) {
  if (!WritesThroughCombiner()) {
    RunTransaction(ABody, AOnError);
    return;
  }
  TDatabaseServiceConnector& connector = Connector();
  TTransactionRetry retry(DatabaseServer());
  for (;;) {
    try {
      connector.WriteCombiner().Run(connector, ABody);
      return;
    } catch (const std::exception& e) {
      if (!retry.RunAgain(e)) {
        if (IsTransientError(e))
          RaiseTransactionGaveUp(e, retry.Attempts());
        AOnError(e);
        throw;
      }
    }
  }
}

void TQoroManagerSql::ExecuteSql(int ASqlIndex, const TSqlParams& AParams,
                                 const TSqlValues& AValues,
                                 TDatabaseServiceConnection* AConnection) {
  RunStatement(ASqlIndex, AParams, AValues, AConnection, true);
}

std::string TQoroManagerSql::ExecuteSingleRead(int ASqlIndex) {
  return ExecuteSingleRead(ASqlIndex, {}, {});
}

std::string TQoroManagerSql::ExecuteSingleRead(int ASqlIndex, const TSqlParams& AParams,
                                               const TSqlValues& AValues) {
  std::unique_ptr<TDatabaseServiceConnection> connection = CreateConnection();
  return ReadSingleValue(ASqlIndex, AParams, AValues, *connection);
}

std::string TQoroManagerSql::ReadSingleValue(int ASqlIndex, const TSqlParams& AParams,
                                             const TSqlValues& AValues,
                                             TDatabaseServiceConnection& AConnection) {
  CheckParamCount(AParams, AValues);
  // Placeholders are filled before the parameters are made, so that the
  // parameter objects stay those of the final text.
  const TFilledSql sql = FillPlaceholders(GetSql(ASqlIndex), AParams, AValues);
  std::unique_ptr<TAnyDBRecordset> recordset = AConnection.CreateDBRecordset(sql.Text);
  // Statements 6, 8 and 13 read one table column.
  recordset->SetKeepPrepared(true);
  recordset->Prepare();
  for (std::size_t i = 0; i < AParams.size(); ++i) {
    if (!sql.Placeholder[i])
      BindByKind(recordset->ParamByName(AParams[i]), AValues[i]);
  }
  recordset->Open();
  if (recordset->Eof() || recordset->FieldCount() == 0)
    return "";
  return recordset->Field(0).AsString();
}

void TQoroManagerSql::CheckSystemData() {
  TLockGuard lock(gvOperationLock);
  FillSystemGUIDs();
  FSystemListenerGUID = gvSystemListenerGUID;
  FSystemClientGUID = gvSystemClientGUID;
}

void TQoroManagerSql::FillSystemGUIDs() {
  if (gvSystemListenerGUID.empty()) {
    std::string guid = ExecuteSingleRead(cSqlGetListenerGUID, {"Name"}, {gvSystemListenerName});
    if (guid.empty()) {
      ExecuteSql(cSqlRegisterListener, {"GUID", "Name"}, {NewGUID(), gvSystemListenerName});
      // Read back: another process may have registered it first, and then
      // its row, not ours, is the system listener.
      guid = ExecuteSingleRead(cSqlGetListenerGUID, {"Name"}, {gvSystemListenerName});
      if (guid.empty())
        RaiseError("The system listener could not be registered", 0, llError);
    }
    gvSystemListenerGUID = guid;
  }
  if (gvSystemClientGUID.empty()) {
    const TQoroSystemClient& client = SystemClient();
    gvSystemClientGUID = FindOrRegisterClient(client.AppName, client.AppId, client.ComputerName);
  }
}

std::string TQoroManagerSql::FindOrRegisterClient(const std::string& AAppName,
                                                  const std::string& AAppId,
                                                  const std::string& AComputerName) {
  const TSqlParams params = {"AppName", "AppId", "ComputerName"};
  const TSqlValues values = {AAppName, AAppId, AComputerName};
  std::string guid = ExecuteSingleRead(cSqlGetClientGUID, params, values);
  if (!guid.empty())
    return guid;
  guid = NewGUID();
  ExecuteSql(cSqlRegisterClient, {"GUID", "AppName", "AppId", "ComputerName"},
             {guid, AAppName, AAppId, AComputerName});
  // Read back: when a concurrent first read of the same client registered it
  // first, our insert was dropped as a duplicate and its GUID is the client.
  std::string stored = ExecuteSingleRead(cSqlGetClientGUID, params, values);
  if (stored.empty()) {
    // Nothing was stored (or the dialect cannot find what it stored): a GUID
    // that no row holds would lock events to nobody.
    RaiseError("Client (AppName '%s', AppId '%s', ComputerName '%s') could not be registered",
               TFormatArgs{AAppName, AAppId, AComputerName}, 0, llError);
  }
  return stored;
}

// ---------------------------------------------------------------------------
// TQoroManagerSql: operations

void TQoroManagerSql::RegisterEventChannel(const std::string& AChannelName) {
  if (!ExecuteSingleRead(cSqlGetChannelByName, {"Name"}, {AChannelName}).empty())
    return;
  ExecuteSql(cSqlRegisterChannel, {"GUID", "Name"}, {NewGUID(), AChannelName});
}

void TQoroManagerSql::RegisterEventListener(const std::string& AListenerName,
                                            const TStrings& AChannelNames) {
  RegisterEventListener(AListenerName, AChannelNames, 0);
}

void TQoroManagerSql::RegisterEventListener(const std::string& AListenerName,
                                            const TStrings& AChannelNames, int ALockTimeout) {
  if (ALockTimeout > cMaxLockSeconds) {
    RaiseClientError(
        "Parameter 'LockTimeout' must be from 1 to " + std::to_string(cMaxLockSeconds) + " seconds",
        -1, llWarn);
  }
  RunTransaction(
      [&](TDatabaseServiceConnection& connection) {
        ExecuteSql(cSqlRegisterListener, {"GUID", "Name"}, {NewGUID(), AListenerName}, &connection);
        if (ALockTimeout > 0) {
          const std::string listener_guid =
              ReadSingleValue(cSqlGetListenerGUID, {"Name"}, {AListenerName}, connection);
          RunLockControl(lcSetListenerLockTimeout, {"ListenerGUID", "LockTimeout"},
                         {listener_guid, std::int64_t{ALockTimeout}}, connection);
        }
        for (const std::string& channel : AChannelNames) {
          // On the transaction's connection: a second one from the pool,
          // taken while this one is held, waits for ever once concurrent
          // calls hold every connection.
          if (ReadSingleValue(cSqlGetChannelByName, {"Name"}, {channel}, connection).empty()) {
            RaiseError("Unknown channel '%s'", TFormatArgs{channel}, 0, llError);
          }
          ExecuteSql(cSqlAddSubscription, {"GUID", "ChannelName", "ListenerName"},
                     {NewGUID(), channel, AListenerName}, &connection);
        }
      },
      RaiseWrapped);
}

void TQoroManagerSql::UnRegisterEventListener(const std::string& AListenerName,
                                              const TStrings& AChannelNames) {
  RunTransaction(
      [&](TDatabaseServiceConnection& connection) {
        for (const std::string& channel : AChannelNames) {
          ExecuteSql(cSqlRemoveSubscription, {"ChannelName", "ListenerName"},
                     {channel, AListenerName}, &connection);
        }
      },
      RaiseWrapped);
}

void TQoroManagerSql::PostEvents(const std::string& AChannel, const TStrings& AEvents, int ADelay) {
  PostEvents(AChannel, AEvents, ADelay, {});
}

namespace {

void CheckDeduplicationIds(const TStrings& AEvents, const TStrings& AIds) {
  if (AIds.empty())
    return;
  if (AIds.size() != AEvents.size()) {
    RaiseClientError("Parameter 'DeduplicationIds' must hold one id per event (" +
                         std::to_string(AEvents.size()) + " events, " +
                         std::to_string(AIds.size()) + " ids)",
                     -1, llWarn);
  }
  for (std::size_t i = 0; i < AIds.size(); ++i) {
    const std::string item = "Parameter 'DeduplicationIds' item " + std::to_string(i);
    if (AIds[i].empty())
      RaiseClientError(item + " is empty", -1, llWarn);
    const auto characters = std::count_if(AIds[i].begin(), AIds[i].end(), [](char c) {
      return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    });
    if (static_cast<std::size_t>(characters) > cMaxDeduplicationIdLength) {
      RaiseClientError(
          item + " is longer than " + std::to_string(cMaxDeduplicationIdLength) + " characters", -1,
          llWarn);
    }
  }
}

}  // namespace

TStrings TQoroManagerSql::TakeNewEvents(TDatabaseServiceConnection& AConnection,
                                        const std::string& AChannelGUID, const TStrings& AEvents,
                                        const TStrings& ADeduplicationIds) {
  const std::int64_t window = DeduplicationWindowSec();
  TStrings fresh;
  for (std::size_t i = 0; i < AEvents.size(); ++i) {
    const TSqlParams params = {"ChannelGUID", "DeduplicationId", "Window"};
    const TSqlValues values = {AChannelGUID, ADeduplicationIds[i], window};
    // An id older than the window is free again, though not purged yet.
    RunLockControl(lcExpireDeduplicationId, params, values, AConnection);
    std::int64_t added = 0;
    try {
      added = RunLockControl(lcAddDeduplicationId, params, values, AConnection);
    } catch (const EDatabaseError& e) {
      // Dialects without an insert that skips duplicates: the key's own
      // error, which fails this statement alone.
      if (!SwallowsError(e))
        throw;
    }
    if (added != 0)
      fresh.push_back(AEvents[i]);
  }
  return fresh;
}

int TQoroManagerSql::PostEvents(const std::string& AChannel, const TStrings& AEvents, int ADelay,
                                const TStrings& ADeduplicationIds) {
  CheckDeduplicationIds(AEvents, ADeduplicationIds);
  // The channel is looked up on a connection of its own, so nothing of it
  // needs to happen inside the transaction: the write lock is held only for
  // the inserts.
  std::string channel_guid;
  try {
    channel_guid = ExecuteSingleRead(cSqlGetChannelByName, {"Name"}, {AChannel});
  } catch (const std::exception& e) {
    RaiseWrapped(e);
  }
  if (channel_guid.empty())
    RaiseError("Unknown channel '%s'", TFormatArgs{AChannel}, 0, llError);
  const std::int64_t delay = RelaysWithThePost() || ADelay > 0 ? NoDelayBelowZero(ADelay) : -1;
  // What this post stores: every event, or those whose id is new (decided
  // again if the transaction runs again).
  TStrings stored;
  RunWriteTransaction(
      [&](TDatabaseServiceConnection& connection) {
        stored = ADeduplicationIds.empty()
                     ? AEvents
                     : TakeNewEvents(connection, channel_guid, AEvents, ADeduplicationIds);
        if (delay == 0) {
          InsertRelayedEvents(connection, channel_guid, stored);
        } else {
          InsertPostedEvents(connection, channel_guid, stored, std::max<std::int64_t>(delay, 0));
        }
      },
      RaiseWrapped);
  PostCommitted(stored.size(), delay == 0);
  return static_cast<int>(stored.size());
}

void TQoroManagerSql::PostCommitted(std::size_t ACount, bool ARelayed) {
  if (ARelayed) {
    gvEventsRelayedWithTheirPost.fetch_add(static_cast<std::int64_t>(ACount),
                                           std::memory_order_relaxed);
    // Readers waiting in this process may take them at once.
    if (ACount > 0)
      NotifyEventWaiters();
  } else if (ACount > 0) {
    // Delayed events (and every event of a dialect that does not relay with
    // the post) are the relay's: it need not wait for its next turn.
    WakeUpBackgroundWorker();
  }
}

namespace {

// Who is subscribed to a channel, as the post's transaction reads it.
constexpr const char* cSubscribedListeners =
    "SELECT ListenerGUID FROM tbl_Subscription WHERE ChannelGUID = :ChannelGUID";

}  // namespace

void ReadQueueMessageRow(TAnyDBRecordset& ARow, const std::string& AListenerGUID,
                         TQueueMessage& AMessage) {
  AMessage.ID = ARow.FieldByName("GUID").AsString();
  AMessage.QueueID = AListenerGUID;
  AMessage.Channel = ARow.FieldByName("ChannelName").AsString();
  AMessage.ChannelID = ARow.FieldByName("ChannelGUID").AsString();
  AMessage.Content = ARow.FieldByName("Data").AsString();
  AMessage.SentTime = ARow.FieldByName("SentTime").AsDateTime();
  AMessage.DelayTime = ARow.FieldByName("DelayInterval").AsInteger();
  AMessage.DeliveryCount = ARow.FieldByName("DeliveryCount").AsInteger();
}

TStrings TQoroManagerSql::SubscribedListeners(TDatabaseServiceConnection& AConnection,
                                              const std::string& AChannelGUID) {
  std::unique_ptr<TAnyDBRecordset> subscribed = AConnection.CreateDBRecordset(cSubscribedListeners);
  subscribed->Prepare();
  subscribed->ParamByName("ChannelGUID").SetAsString(AChannelGUID);
  subscribed->Open();
  TStrings listeners;
  for (; !subscribed->Eof(); subscribed->Next())
    listeners.push_back(subscribed->Field(0).AsString());
  return listeners;
}

void TQoroManagerSql::InsertRelayedEvents(TDatabaseServiceConnection& AConnection,
                                          const std::string& AChannelGUID,
                                          const TStrings& AEvents) {
  if (AEvents.empty())
    return;
  const TStrings listeners = SubscribedListeners(AConnection, AChannelGUID);
  // Statement 7 stores the posted rows and the copies alike (a copy is a
  // row of its listener without delay); nothing of it may be swallowed.
  const TSqlParams params = {"GUID", "ChannelGUID", "ListenerGUID", "DelayInterval", "Data"};
  std::unique_ptr<TAnyDBRecordset> insert;
  TStrings posted;
  auto store = [&](const std::string& listener, const std::string& text) {
    const TSqlValues values = {NewTimeOrderedGUID(), AChannelGUID, listener, std::int64_t{0}, text};
    if (!insert)
      insert = PrepareStatement(cSqlPostEvent, params, values, AConnection);
    ExecutePrepared(*insert, params, values, false);
    return std::get<std::string>(values[0]);
  };
  for (const std::string& text : AEvents)
    posted.push_back(store(FSystemListenerGUID, text));
  for (const std::string& listener : listeners) {
    for (const std::string& text : AEvents)
      store(listener, text);
  }
  // Locked to the system client and marked as a relay pass does, at most
  // cEventCount GUIDs in one statement's list.
  for (std::size_t from = 0; from < posted.size(); from += cEventCount) {
    const std::size_t to = std::min(posted.size(), from + static_cast<std::size_t>(cEventCount));
    const std::string guids =
        QuotedGUIDList(TStrings(posted.begin() + static_cast<std::ptrdiff_t>(from),
                                posted.begin() + static_cast<std::ptrdiff_t>(to)));
    RunRaw(cSqlLockEvents, {"GUIDS", "ClientGUID"}, {guids, FSystemClientGUID}, AConnection);
    RunRaw(cSqlMarkMessages, {"ListenerGUID", "ClientGUID", "GUIDS"},
           {FSystemListenerGUID, FSystemClientGUID, guids}, AConnection);
  }
}

void TQoroManagerSql::InsertPostedEvents(TDatabaseServiceConnection& AConnection,
                                         const std::string& AChannelGUID, const TStrings& AEvents,
                                         std::int64_t ADelay) {
  const TSqlParams params = {"GUID", "ChannelGUID", "ListenerGUID", "DelayInterval", "Data"};
  // One prepared insert for the whole list.
  std::unique_ptr<TAnyDBRecordset> insert;
  for (const std::string& text : AEvents) {
    const TSqlValues values = {NewTimeOrderedGUID(), AChannelGUID, FSystemListenerGUID, ADelay,
                               text};
    if (!insert)
      insert = PrepareStatement(cSqlPostEvent, params, values, AConnection);
    ExecutePrepared(*insert, params, values, true);
  }
}

void TQoroManagerSql::MarkEventsProcessed(TDatabaseServiceConnection& AConnection,
                                          const TStrings& AEventGUIDs) {
  const TSqlParams params = {"GUID"};
  std::unique_ptr<TAnyDBRecordset> update =
      PrepareStatement(cSqlProcessEvents, params, {AEventGUIDs.front()}, AConnection);
  for (const std::string& guid : AEventGUIDs)
    ExecutePrepared(*update, params, {guid}, true);
}

std::string TQoroManagerSql::ChooseDueEvents(TDatabaseServiceConnection& AConnection,
                                             const std::string& AListenerGUID, int AEventCount,
                                             int& ACount) {
  ACount = 0;
  // The listener goes into the text as a literal, the count stays a
  // parameter.
  const std::string sql = InlineSQLParameter(GetSql(cSqlGetEventsForLock), "ListenerGUID",
                                             QuotedSqlString(AListenerGUID));
  std::unique_ptr<TAnyDBRecordset> recordset = AConnection.CreateDBRecordset(sql);
  recordset->Prepare();
  recordset->ParamByName("EventCount").SetAsInteger(AEventCount);
  recordset->Open();
  TStrings guids;
  for (; !recordset->Eof(); recordset->Next())
    guids.push_back(recordset->FieldByName("GUID").AsString());
  ACount = static_cast<int>(guids.size());
  return QuotedGUIDList(guids);
}

std::string TQoroManagerSql::QuotedGUIDList(const TStrings& AGUIDs) {
  std::string list;
  for (const std::string& guid : AGUIDs) {
    if (!list.empty())
      list += ',';
    list += QuotedSqlString(guid);
  }
  return list;
}

std::string TQoroManagerSql::LockDueEvents(TDatabaseServiceConnection& AConnection,
                                           const std::string& AListenerGUID,
                                           const std::string& AClientGUID, int AEventCount,
                                           int& ACount) {
  const std::string guids = ChooseDueEvents(AConnection, AListenerGUID, AEventCount, ACount);
  if (!guids.empty()) {
    ExecuteSql(cSqlLockEvents, {"GUIDS", "ClientGUID"}, {guids, AClientGUID}, &AConnection);
  }
  return guids;
}

int TQoroManagerSql::LockEvents(const std::string& AListenerGUID, const std::string& AClientGUID,
                                int AEventCount) {
  int count = 0;
  RunWriteTransaction(
      [&](TDatabaseServiceConnection& connection) {
        LockDueEvents(connection, AListenerGUID, AClientGUID, AEventCount, count);
      },
      [](const std::exception&) { throw; });
  return count;
}

namespace {

// Statement 12: up to AEventCount pending events of the listener that the
// client holds, oldest first.
std::vector<TOwned<TQueueMessage>> ReadHeldEvents(TQoroManagerSql& AManager,
                                                  const std::string& AListenerGUID,
                                                  const std::string& AClientGUID, int AEventCount) {
  std::unique_ptr<TDatabaseServiceConnection> connection = AManager.CreateConnection();
  std::unique_ptr<TAnyDBRecordset> recordset =
      connection->CreateDBRecordset(AManager.GetSql(cSqlReadEvents));
  // Its columns are table columns.
  recordset->SetKeepPrepared(true);
  recordset->Prepare();
  recordset->ParamByName("ClientGUID").SetAsString(AClientGUID);
  recordset->ParamByName("EventCount").SetAsInteger(AEventCount);
  recordset->ParamByName("ListenerGUID").SetAsString(AListenerGUID);
  recordset->Open();
  std::vector<TOwned<TQueueMessage>> events;
  for (; !recordset->Eof(); recordset->Next()) {
    events.push_back(New<TQueueMessage>());
    ReadQueueMessageRow(*recordset, AListenerGUID, *events.back());
  }
  return events;
}

}  // namespace

std::string TQoroManagerSql::ReadableListenerGUID(const std::string& AListenerName) {
  if (SameText(AListenerName, gvSystemListenerName)) {
    RaiseError("Unknown listener '%s'", TFormatArgs{AListenerName}, 0, llError);
  }
  const std::string listener_guid =
      ExecuteSingleRead(cSqlGetListenerGUID, {"Name"}, {AListenerName});
  if (listener_guid.empty())
    RaiseError("Unknown listener '%s'", TFormatArgs{AListenerName}, 0, llError);
  return listener_guid;
}

void TQoroManagerSql::PeekEvents(const std::string& AListenerName, int MessageCount,
                                 TQueueMessageList& Events) {
  if (MessageCount < 1)
    RaiseError("Parameter 'MessageCount' must be 1 or more", 0, llError);
  ReadableListenerGUID(AListenerName);
  for (TPeekedEvent& row : PeekDueEventRows(AListenerName, std::min(MessageCount, cEventCount))) {
    TOwned<TQueueMessage> message = New<TQueueMessage>();
    message->ID = std::move(row.ID);
    message->QueueID = std::move(row.QueueID);
    message->Channel = std::move(row.Channel);
    message->ChannelID = std::move(row.ChannelID);
    message->Content = std::move(row.Content);
    message->SentTime = row.SentAt;
    message->DelayTime = static_cast<std::int32_t>(row.DelayTime);
    Events.Add(std::move(message));
  }
}

void TQoroManagerSql::ReadEvents(const std::string& AListenerName, const std::string& PlexaId,
                                 const std::string& PlexaName, const std::string& ComputerName,
                                 int MessageCount, TQueueMessageList& Events) {
  if (MessageCount > cEventCount)
    MessageCount = cEventCount;
  const std::string listener_guid = ReadableListenerGUID(AListenerName);
  const std::string client_guid = FindOrRegisterClient(PlexaName, PlexaId, ComputerName);

  std::vector<TOwned<TQueueMessage>> held;
  if (MessageCount >= 0 && LockCountsHeldEvents()) {
    // The lock itself leaves room for what the client holds: one read.
    if (MessageCount > 0)
      LockEvents(listener_guid, client_guid, MessageCount);
    held = ReadHeldEvents(*this, listener_guid, client_guid, MessageCount);
  } else if (MessageCount < 0) {
    // The engine answers a negative count as it always did.
    LockEvents(listener_guid, client_guid, MessageCount);
    held = ReadHeldEvents(*this, listener_guid, client_guid, MessageCount);
  } else {
    // Only as many new events are locked as the batch has room for beside
    // those the client holds already: a lock the call cannot return would
    // hide its event from every client until the lock times out.
    held = ReadHeldEvents(*this, listener_guid, client_guid, MessageCount);
    const int room = MessageCount - static_cast<int>(held.size());
    if (room > 0 && LockEvents(listener_guid, client_guid, room) > 0)
      held = ReadHeldEvents(*this, listener_guid, client_guid, MessageCount);
  }
  for (TOwned<TQueueMessage>& message : held)
    Events.Add(std::move(message));
}

void TQoroManagerSql::ProcessEvents(const TStrings& AEventGUIDs) {
  if (AEventGUIDs.empty())
    return;
  // The whole list is marked in one transaction: a commit per event would
  // cost a log flush per event.
  RunWriteTransaction(
      [&](TDatabaseServiceConnection& connection) { MarkEventsProcessed(connection, AEventGUIDs); },
      RaiseWrapped);
}

void TQoroManagerSql::DelayEvent(const std::string& AEventGUID, int ADelayTime) {
  std::int64_t moved = 0;
  RunWriteTransaction(
      [&](TDatabaseServiceConnection& connection) {
        // A delayed event comes back: one that was handed out often enough
        // goes to the dead-letter listener, keeping its sent time.
        moved = DeadLetterSpentEvents(connection, THandBack::Events({AEventGUID}));
        if (moved <= 0) {
          ExecuteSql(cSqlDelayEvent, {"DelayInterval", "GUID"},
                     {NoDelayBelowZero(ADelayTime), AEventGUID}, &connection);
        }
      },
      RaiseWrapped);
  if (moved > 0)
    NotifyEventWaiters();
}

int TQoroManagerSql::RelayEventsToSubscribers() {
  // The lock, the copies and the marking commit together, and the copies
  // and the marking name the rows this pass locked: other relays holding
  // rows for the same system client (other processes of this host) are
  // never copied or marked by this one, and a failure anywhere leaves the
  // posted rows unlocked and pending with no copies made. Neither the copy
  // nor the marking may be swallowed by the dialect.
  int locked = 0;
  RunWriteTransaction(
      [&](TDatabaseServiceConnection& connection) {
        const std::string guids =
            LockDueEvents(connection, FSystemListenerGUID, FSystemClientGUID, cEventCount, locked);
        if (guids.empty())
          return;
        const TSqlParams params = {"ListenerGUID", "ClientGUID", "GUIDS"};
        const TSqlValues values = {FSystemListenerGUID, FSystemClientGUID, guids};
        RunStatement(cSqlRelayEvent, params, values, &connection, false);
        RunStatement(cSqlMarkMessages, params, values, &connection, false);
      },
      RaiseWrapped);
  return locked;
}

std::int64_t TQoroManagerSql::RunRaw(int ASqlIndex, const TSqlParams& AParams,
                                     const TSqlValues& AValues,
                                     TDatabaseServiceConnection& AConnection) {
  return RunStatement(ASqlIndex, AParams, AValues, &AConnection, false);
}

void TQoroManagerSql::ReleaseLockedEventsOnTimeOut(int ATimeOut) {
  std::int64_t released = 0;
  RunWriteTransaction(
      [&](TDatabaseServiceConnection& connection) {
        TLockHandBack hand_back;
        hand_back.Reason = hbLockEnded;
        hand_back.TimeOut = ATimeOut;
        released = HandBackEvents(connection, hand_back);
      },
      RaiseWrapped);
  // Released events are due again.
  if (released != 0)
    NotifyEventWaiters();
}

std::int64_t TQoroManagerSql::HandBackEvents(TDatabaseServiceConnection& AConnection,
                                             const TLockHandBack& AHandBack) {
  if (AHandBack.Reason == hbLockEnded) {
    const std::int64_t released =
        RunRaw(cSqlReleaseLockedEvents, {"TimeOut"}, {AHandBack.TimeOut}, AConnection);
    // The released events came back: those handed out often enough go to
    // their dead-letter listener before any reader can lock them.
    DeadLetterSpentEvents(AConnection, THandBack::UnlockedEvents());
    return released;
  }
  const std::int64_t released =
      RunLockControl(lcReleaseHeld, {"ClientGUID", "GUIDS"},
                     {AHandBack.ClientGUID, QuotedGUIDList(AHandBack.EventGUIDs)}, AConnection);
  DeadLetterSpentEvents(AConnection, THandBack::Events(AHandBack.EventGUIDs));
  return released;
}

std::int64_t TQoroManagerSql::RunLockControl(TLockControlStatement AStatement,
                                             const TSqlParams& AParams, const TSqlValues& AValues,
                                             TDatabaseServiceConnection& AConnection) {
  CheckParamCount(AParams, AValues);
  const TFilledSql sql =
      FillPlaceholders(LockControlSql(DatabaseServer(), AStatement), AParams, AValues);
  std::unique_ptr<TAnyDBRecordset> statement = AConnection.CreateDBRecordset(sql.Text);
  statement->Prepare();
  // A value that is neither placeholder nor parameter of this dialect's
  // text is not used by it.
  for (std::size_t i = 0; i < AParams.size(); ++i) {
    if (TAnyDBParameter* param = statement->FindParam(AParams[i]); param && !sql.Placeholder[i])
      BindByKind(*param, AValues[i]);
  }
  statement->Execute();
  return statement->RowsAffected();
}

namespace {

// A client's error of lock control: a refusal that changes nothing.
void RaiseClientErrorsAsTheyAre(const std::exception& e) {
  if (dynamic_cast<const ETNLClientException*>(&e) != nullptr)
    throw;
  RaiseWrapped(e);
}

TStrings Distinct(const TStrings& AItems) {
  TStrings distinct;
  std::set<std::string> seen;
  for (const std::string& item : AItems) {
    if (seen.insert(item).second)
      distinct.push_back(item);
  }
  return distinct;
}

}  // namespace

std::string TQoroManagerSql::LockControlClient(const TStrings& AEventGUIDs,
                                               const std::string& PlexaId,
                                               const std::string& PlexaName,
                                               const std::string& ComputerName) {
  if (AEventGUIDs.size() > static_cast<std::size_t>(cMaxLockControlIds)) {
    RaiseClientError(
        "Parameter 'MessageIds' holds more than " + std::to_string(cMaxLockControlIds) + " ids", -1,
        llWarn);
  }
  return FindOrRegisterClient(PlexaName, PlexaId, ComputerName);
}

void TQoroManagerSql::RequireHeld(const TStrings& AEventGUIDs, const std::string& AClientGUID,
                                  TDatabaseServiceConnection& AConnection) {
  const TSqlParams params = {"ClientGUID", "GUIDS"};
  const TSqlValues values = {AClientGUID, QuotedGUIDList(AEventGUIDs)};
  const TFilledSql sql =
      FillPlaceholders(LockControlSql(DatabaseServer(), lcHeldAmong), params, values);
  std::unique_ptr<TAnyDBRecordset> held = AConnection.CreateDBRecordset(sql.Text);
  held->Prepare();
  held->ParamByName("ClientGUID").SetAsString(AClientGUID);
  held->Open();
  std::set<std::string> held_guids;
  for (; !held->Eof(); held->Next())
    held_guids.insert(held->Field(0).AsString());
  for (const std::string& guid : AEventGUIDs) {
    if (held_guids.count(guid) == 0)
      RaiseClientError("Event '" + guid + "' is not held by this client", -1, llWarn);
  }
}

void TQoroManagerSql::ExtendEvents(const TStrings& AEventGUIDs, int ASeconds,
                                   const std::string& PlexaId, const std::string& PlexaName,
                                   const std::string& ComputerName) {
  if (ASeconds < 1 || ASeconds > cMaxLockSeconds) {
    RaiseClientError("Parameter 'Seconds' must be from 1 to " + std::to_string(cMaxLockSeconds), -1,
                     llWarn);
  }
  const std::string client_guid = LockControlClient(AEventGUIDs, PlexaId, PlexaName, ComputerName);
  const TStrings guids = Distinct(AEventGUIDs);
  if (guids.empty())
    return;
  const std::string list = QuotedGUIDList(guids);
  const std::int64_t seconds = ASeconds;
  RunTransaction(
      [&](TDatabaseServiceConnection& connection) {
        // The held rows change first (their LockTime becomes now), which
        // holds them against a release pass until the commit, and makes a
        // pass that waited for them find a lock that is not old.
        RunLockControl(lcMarkExtended, {"ClientGUID", "GUIDS"}, {client_guid, list}, connection);
        RequireHeld(guids, client_guid, connection);
        RunLockControl(lcClearExtensions, {"GUIDS"}, {list}, connection);
        RunLockControl(lcAddExtensions, {"ClientGUID", "GUIDS", "Seconds"},
                       {client_guid, list, seconds}, connection);
      },
      RaiseClientErrorsAsTheyAre);
}

void TQoroManagerSql::ReleaseEvents(const TStrings& AEventGUIDs, const std::string& PlexaId,
                                    const std::string& PlexaName, const std::string& ComputerName) {
  const std::string client_guid = LockControlClient(AEventGUIDs, PlexaId, PlexaName, ComputerName);
  const TStrings guids = Distinct(AEventGUIDs);
  if (guids.empty())
    return;
  RunTransaction(
      [&](TDatabaseServiceConnection& connection) {
        RequireHeld(guids, client_guid, connection);
        TLockHandBack hand_back;
        hand_back.Reason = hbReleased;
        hand_back.ClientGUID = client_guid;
        hand_back.EventGUIDs = guids;
        HandBackEvents(connection, hand_back);
      },
      RaiseClientErrorsAsTheyAre);
  NotifyEventWaiters();
}

int TQoroManagerSql::RemoveExpiredControlRows(int ADeduplicationWindow) {
  std::int64_t removed = 0;
  RunTransaction(
      [&](TDatabaseServiceConnection& connection) {
        removed =
            std::max<std::int64_t>(RunLockControl(lcPurgeDeduplicationIds, {"Window"},
                                                  {std::int64_t{ADeduplicationWindow}}, connection),
                                   0) +
            std::max<std::int64_t>(RunLockControl(lcPurgeLockExtensions, {"Age"},
                                                  {cLockExtensionPurgeAgeSec}, connection),
                                   0);
      },
      RaiseWrapped);
  return static_cast<int>(std::clamp<std::int64_t>(removed, 0, INT32_MAX));
}

// ---------------------------------------------------------------------------
// TQoroManagerSql: delivery limits

namespace {

// The limit of the event's listener that DeadLetterSpentEvents applies, as
// a condition on a tbl_Event row: the listener has a limit above 0 and a
// dead-letter listener, the event was handed out that often, and it was not
// dead-lettered already (a dead-letter listener's own limit does not apply
// to what was moved into it).
#define QORO_SPENT_EVENT                                                                       \
  "Processed = 0 AND DeadLetteredFrom IS NULL AND DeliveryCount >= (SELECT D.MaxDeliveries "   \
  "FROM tbl_DeadLetter D WHERE D.ListenerGUID = tbl_Event.ListenerGUID AND D.MaxDeliveries > " \
  "0 AND D.DeadLetterGUID IS NOT NULL)"

// The move of spent events: the same row goes to the dead-letter listener,
// unlocked and due at once, noting where it came from. The origin is set
// before the listener changes, which is right both where an update reads
// the old row for every assignment and where it reads them in order
// (MySQL).
constexpr const char* cMoveSpentEvents =
    "UPDATE tbl_Event SET DeadLetteredFrom = ListenerGUID, ListenerGUID = (SELECT "
    "D.DeadLetterGUID FROM tbl_DeadLetter D WHERE D.ListenerGUID = tbl_Event.ListenerGUID), LockBy "
    "= NULL, LockTime = NULL, DelayInterval = 0 WHERE " QORO_SPENT_EVENT " AND ";

// The events of a hand-back that unlocked them: pending rows nobody holds,
// of the listeners that have a limit (which lets the engines walk the
// pending rows of those listeners only).
constexpr const char* cUnlockedOfLimitedListeners =
    "LockBy IS NULL AND ListenerGUID IN (SELECT L.ListenerGUID FROM tbl_DeadLetter L WHERE "
    "L.MaxDeliveries > 0 AND L.DeadLetterGUID IS NOT NULL)";

constexpr const char* cReadDeliveryLimit =
    "SELECT D.MaxDeliveries, L.Name FROM tbl_DeadLetter D LEFT JOIN tbl_Listener L ON L.GUID = "
    "D.DeadLetterGUID WHERE D.ListenerGUID = :ListenerGUID";
constexpr const char* cUpdateDeliveryLimit =
    "UPDATE tbl_DeadLetter SET MaxDeliveries = :MaxDeliveries, DeadLetterGUID = :DeadLetterGUID "
    "WHERE ListenerGUID = :ListenerGUID";
constexpr const char* cInsertDeliveryLimit =
    "INSERT INTO tbl_DeadLetter(ListenerGUID, MaxDeliveries, DeadLetterGUID) VALUES "
    "(:ListenerGUID, :MaxDeliveries, :DeadLetterGUID)";

// Redrive: the events dead-lettered from a listener that no reader holds,
// back to it with their count reset.
constexpr const char* cRedriveEvents =
    "UPDATE tbl_Event SET ListenerGUID = :ListenerGUID, DeadLetteredFrom = NULL, DeliveryCount = "
    "0, DelayInterval = 0 WHERE DeadLetteredFrom = :FromGUID AND Processed = 0 AND LockBy IS NULL";

}  // namespace

std::int64_t TQoroManagerSql::DeadLetterSpentEvents(TDatabaseServiceConnection& AConnection,
                                                    const THandBack& AWhich) {
  auto run = [&](const std::string& which) {
    std::unique_ptr<TAnyDBRecordset> statement =
        AConnection.CreateDBRecordset(std::string(cMoveSpentEvents) + "(" + which + ")");
    statement->Execute();
    return std::max<std::int64_t>(statement->RowsAffected(), 0);
  };
  if (AWhich.Unlocked)
    return run(cUnlockedOfLimitedListeners);
  std::int64_t moved = 0;
  const TStrings& guids = AWhich.EventGUIDs;
  for (std::size_t from = 0; from < guids.size(); from += cEventCount) {
    const std::size_t to = std::min(guids.size(), from + static_cast<std::size_t>(cEventCount));
    moved += run("GUID IN (" +
                 QuotedGUIDList(TStrings(guids.begin() + static_cast<std::ptrdiff_t>(from),
                                         guids.begin() + static_cast<std::ptrdiff_t>(to))) +
                 ")");
  }
  return moved;
}

TDeliveryLimit TQoroManagerSql::DeliveryLimitOf(const std::string& AListenerName,
                                                bool AUnknownHasNone) {
  std::string listener_guid;
  if (AUnknownHasNone && !SameText(AListenerName, gvSystemListenerName)) {
    listener_guid = ExecuteSingleRead(cSqlGetListenerGUID, {"Name"}, {AListenerName});
    if (listener_guid.empty())
      return {};
  } else {
    listener_guid = ReadableListenerGUID(AListenerName);
  }
  std::unique_ptr<TDatabaseServiceConnection> connection = CreateConnection();
  std::unique_ptr<TAnyDBRecordset> found = connection->CreateDBRecordset(cReadDeliveryLimit);
  found->Prepare();
  found->ParamByName("ListenerGUID").SetAsString(listener_guid);
  found->Open();
  TDeliveryLimit limit;
  if (!found->Eof()) {
    limit.MaxDeliveries = static_cast<int>(found->Field(0).AsLargeInt());
    limit.DeadLetterListener = found->Field(1).IsNull() ? "" : found->Field(1).AsString();
  }
  return limit;
}

void TQoroManagerSql::SetDeliveryLimit(const std::string& AListenerName,
                                       const std::optional<int>& AMaxDeliveries,
                                       const std::optional<std::string>& ADeadLetterListener) {
  if (AMaxDeliveries && (*AMaxDeliveries < 0 || *AMaxDeliveries > cMaxDeliveriesLimit)) {
    RaiseError("Parameter 'MaxDeliveries' must be from 0 to %d", TFormatArgs{cMaxDeliveriesLimit},
               0, llError);
  }
  if (ADeadLetterListener) {
    if (SameText(*ADeadLetterListener, gvSystemListenerName)) {
      RaiseError("The listener name '%s' is reserved for the service's own listener",
                 TFormatArgs{gvSystemListenerName}, 0, llError);
    }
    if (*ADeadLetterListener == AListenerName)
      RaiseError("Parameter 'DeadLetterListener' cannot name the listener itself", 0, llError);
  }
  const std::string listener_guid = ReadableListenerGUID(AListenerName);
  const TDeliveryLimit now = DeliveryLimitOf(AListenerName);
  TDeliveryLimit next = now;
  if (AMaxDeliveries)
    next.MaxDeliveries = *AMaxDeliveries;
  if (ADeadLetterListener)
    next.DeadLetterListener = *ADeadLetterListener;
  if (next.MaxDeliveries > 0 && next.DeadLetterListener.empty())
    RaiseError("Parameter 'MaxDeliveries' needs a 'DeadLetterListener'", 0, llError);
  if (next == now)
    return;
  RunTransaction(
      [&](TDatabaseServiceConnection& connection) {
        TDBValue dead_letter_guid;  // NULL: none
        if (!next.DeadLetterListener.empty()) {
          // Created on demand, in this transaction.
          ExecuteSql(cSqlRegisterListener, {"GUID", "Name"}, {NewGUID(), next.DeadLetterListener},
                     &connection);
          const std::string guid =
              ReadSingleValue(cSqlGetListenerGUID, {"Name"}, {next.DeadLetterListener}, connection);
          // A GUID that names no listener would send events nowhere.
          if (guid.empty()) {
            RaiseError("The dead-letter listener '%s' could not be registered",
                       TFormatArgs{next.DeadLetterListener}, 0, llError);
          }
          dead_letter_guid = guid;
        }
        std::unique_ptr<TAnyDBRecordset> found = connection.CreateDBRecordset(cReadDeliveryLimit);
        found->Prepare();
        found->ParamByName("ListenerGUID").SetAsString(listener_guid);
        found->Open();
        const bool exists = !found->Eof();
        found->Close();
        std::unique_ptr<TAnyDBRecordset> write =
            connection.CreateDBRecordset(exists ? cUpdateDeliveryLimit : cInsertDeliveryLimit);
        write->Prepare();
        write->ParamByName("ListenerGUID").SetAsString(listener_guid);
        write->ParamByName("MaxDeliveries").SetAsInteger(next.MaxDeliveries);
        write->ParamByName("DeadLetterGUID").SetValue(dead_letter_guid);
        write->Execute();
      },
      RaiseWrapped);
}

int TQoroManagerSql::RedriveEvents(const std::string& AListenerName) {
  const std::string listener_guid = ReadableListenerGUID(AListenerName);
  std::int64_t moved = 0;
  RunWriteTransaction(
      [&](TDatabaseServiceConnection& connection) {
        std::unique_ptr<TAnyDBRecordset> redrive = connection.CreateDBRecordset(cRedriveEvents);
        redrive->Prepare();
        redrive->ParamByName("ListenerGUID").SetAsString(listener_guid);
        redrive->ParamByName("FromGUID").SetAsString(listener_guid);
        redrive->Execute();
        moved = std::max<std::int64_t>(redrive->RowsAffected(), 0);
      },
      RaiseWrapped);
  if (moved > 0)
    NotifyEventWaiters();
  return static_cast<int>(std::min<std::int64_t>(moved, INT32_MAX));
}

int TQoroManagerSql::RemoveOldEvents(int ATimeOut) {
  const std::int64_t removed = RunStatement(cSqlRemoveOldEvents, {"TimeOut"},
                                            {static_cast<std::int64_t>(ATimeOut)}, nullptr, true);
  return static_cast<int>(std::clamp<std::int64_t>(removed, 0, INT32_MAX));
}

}  // namespace qoro
