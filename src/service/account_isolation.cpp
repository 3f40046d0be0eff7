/*
 * Decides which channels, listeners and events one organisation account may reach, by joining each
 * object to its owner row and comparing the owner with the account. AccountIsolationFor is the
 * entry point: it yields a view bound to one account, or nullptr when isolation is off. Checks by
 * name run through Find, which reads object and owner together, and Belongs, which judges the
 * result; registration adds RegisterNew between the two. Events have no owner of their own and
 * take that of their listener. No look-up result is kept between calls, so each call sees what the
 * store holds at that moment.
 */
#include "service/account_isolation.h"

#include <algorithm>
#include <exception>
#include <set>

#include "data/db_recordset.h"
#include "data/service_connector.h"
#include "rpc/serializer.h"
#include "runtime/exceptions.h"
#include "runtime/guid.h"
#include "runtime/strings.h"
#include "service/event_store_schema.h"
#include "service/queue_manager.h"
#include "service/service_config.h"

namespace qoro {

namespace {

// The width of the GUID columns: a longer text names no row (and Firebird
// refuses a parameter longer than the column it is compared with).
constexpr std::size_t cGUIDColumnWidth = 36;

}  // namespace

// The LEFT JOIN keeps a row for an object without an owner, so Find can tell "exists, AccountID
// NULL" from "no such name", which gives no row. A table name cannot be a bound parameter, so it
// is joined into the text; the callers here pass only the two table constants.
std::string OwnerOfObjectSql(const std::string& object_table) {
  return "SELECT T.GUID, O.AccountID FROM " + object_table + " T LEFT JOIN " + cOwnerTableName +
         " O ON O.ObjectGUID = T.GUID WHERE T.Name = :Name";
}

// The GUID is a parameter, not made by the database, because RegisterNew has already used it in
// the owner row.
std::string InsertObjectSql(const std::string& object_table) {
  return "INSERT INTO " + object_table + "(GUID, Name) VALUES (:GUID, :Name)";
}

std::string InsertOwnerSql() {
  return std::string("INSERT INTO ") + cOwnerTableName +
         "(ObjectGUID, AccountID) VALUES (:ObjectGUID, :AccountID)";
}

std::string DeleteOwnerSql() {
  return std::string("DELETE FROM ") + cOwnerTableName + " WHERE ObjectGUID = :ObjectGUID";
}

// The NULL test is the one that matches objects without an owner row: the equality with :AccountID
// is never true for NULL.
std::string NamesOfAccountSql(const std::string& object_table, bool with_ownerless) {
  return "SELECT T.Name FROM " + object_table + " T LEFT JOIN " + cOwnerTableName +
         " O ON O.ObjectGUID = T.GUID WHERE O.AccountID = :AccountID" +
         (with_ownerless ? " OR O.AccountID IS NULL" : "");
}

// A count of 3 builds the list ":G0, :G1, :G2". The count must be at least 1, since 0 would leave
// an empty IN list; the batch loop of EventsOfAccount runs only while candidates are left.
std::string OwnersOfEventsSql(int count) {
  std::string list;
  for (int i = 0; i < count; ++i)
    list += (i == 0 ? ":G" : ", :G") + std::to_string(i);
  return std::string("SELECT E.GUID, L.Name AS ListenerName, O.AccountID FROM tbl_Event E ") +
         "INNER JOIN tbl_Listener L ON L.GUID = E.ListenerGUID LEFT JOIN " + cOwnerTableName +
         " O ON O.ObjectGUID = E.ListenerGUID WHERE E.GUID IN (" + list + ")";
}

// Pairs a table with the message for a name not reachable in it, so that channels and listeners
// share one code path. The message takes the name as its single argument.
struct TAccountIsolation::TKind {
  const char* Table;
  const char* UnknownMessage;
};

namespace {

const char* const cChannelTable = "tbl_Channel";
const char* const cListenerTable = "tbl_Listener";
const char* const cUnknownChannel = "Unknown channel '%s'";
const char* const cUnknownListener = "Unknown listener '%s'";

}  // namespace

// What is stored under a name.
struct TAccountIsolation::TFound {
  bool Exists = false;
  std::string GUID;
  // The owner as the account sees it (OwnerlessAccount for none); empty:
  // nobody.
  std::string Owner;
};

// The account is not checked here; AccountIsolationFor refuses an empty one before it constructs
// the object.
TAccountIsolation::TAccountIsolation(std::shared_ptr<TDatabaseServiceConnector> connector,
                                     std::string account_id, std::string ownerless_account)
    : FConnector(std::move(connector)),
      FAccountID(std::move(account_id)),
      FOwnerlessAccount(std::move(ownerless_account)) {}

// Only NULL is replaced. A stored empty text stays empty, and Belongs then counts it as nobody's.
std::string TAccountIsolation::EffectiveOwner(bool is_null, const std::string& stored) const {
  return is_null ? FOwnerlessAccount : stored;
}

TAccountIsolation::TFound TAccountIsolation::Find(const TKind& kind, const std::string& name) {
  // Declared before the query, so that the query is destroyed first and the connection after it.
  std::unique_ptr<TDatabaseServiceConnection> connection = FConnector->CreateConnection();
  std::unique_ptr<TAnyDBRecordset> query =
      connection->CreateDBRecordset(OwnerOfObjectSql(kind.Table));
  query->Prepare();
  query->ParamByName("Name").SetAsString(name);
  query->Open();
  TFound found;
  // No row: the default TFound says that nothing exists and nobody owns it.
  if (query->Eof())
    return found;
  found.Exists = true;
  found.GUID = query->FieldByName("GUID").AsString();
  const TAnyDBField& owner = query->FieldByName("AccountID");
  // The system listener is the service's own: nobody's, whatever is stored.
  if (kind.Table != std::string(cListenerTable) || !SameText(name, gvSystemListenerName))
    found.Owner = EffectiveOwner(owner.IsNull(), owner.AsString());
  return found;
}

// The test for an empty owner keeps an object of nobody from matching an account whose ID is
// empty. The comparison is exact, case included, unlike that of listener names and GUIDs.
bool TAccountIsolation::Belongs(const TFound& found) const {
  return found.Exists && !found.Owner.empty() && found.Owner == FAccountID;
}

bool TAccountIsolation::Has(const TKind& kind, const std::string& name) {
  return Belongs(Find(kind, name));
}

void TAccountIsolation::Require(const TKind& kind, const std::string& name) {
  if (!Has(kind, name))
    RaiseError(kind.UnknownMessage, TFormatArgs{name}, 0, llError);
}

// Suppose accounts A and B register one name at once, with GUIDs g1 and g2. Both owner rows go in,
// then A's object row; B's insert fails on the unique name. B reads back g1, deletes its owner row
// for g2 and returns A's object, which Register refuses to B. If the owner insert itself fails,
// the error leaves before any object row is written.
TAccountIsolation::TFound TAccountIsolation::RegisterNew(const TKind& kind,
                                                         const std::string& name) {
  const std::string guid = NewGUID();
  {
    std::unique_ptr<TDatabaseServiceConnection> connection = FConnector->CreateConnection();
    std::unique_ptr<TAnyDBRecordset> owner = connection->CreateDBRecordset(InsertOwnerSql());
    owner->Prepare();
    owner->ParamByName("ObjectGUID").SetAsString(guid);
    owner->ParamByName("AccountID").SetAsString(FAccountID);
    owner->Execute();
  }
  // Kept rather than raised at once: it matters only if the read-back finds nothing under the
  // name.
  std::exception_ptr insert_error;
  try {
    std::unique_ptr<TDatabaseServiceConnection> connection = FConnector->CreateConnection();
    std::unique_ptr<TAnyDBRecordset> object =
        connection->CreateDBRecordset(InsertObjectSql(kind.Table));
    object->Prepare();
    object->ParamByName("GUID").SetAsString(guid);
    object->ParamByName("Name").SetAsString(name);
    object->Execute();
  } catch (const std::exception&) {
    // Another process may have registered the name meanwhile (a unique key
    // violation), or the insert failed for good: what is stored decides.
    insert_error = std::current_exception();
  }
  TFound found = Find(kind, name);
  if (!found.Exists) {
    if (insert_error)
      std::rethrow_exception(insert_error);
    RaiseError(kind.UnknownMessage, TFormatArgs{name}, 0, llError);
  }
  // The GUID made above is the mark of our own insert, so a different one means that the row came
  // from elsewhere.
  if (found.GUID != guid) {
    // Another registration won: our owner row names nothing.
    std::unique_ptr<TDatabaseServiceConnection> connection = FConnector->CreateConnection();
    std::unique_ptr<TAnyDBRecordset> orphan = connection->CreateDBRecordset(DeleteOwnerSql());
    orphan->Prepare();
    orphan->ParamByName("ObjectGUID").SetAsString(guid);
    orphan->Execute();
  }
  // The winner may be the same account in another process, so the caller judges by owner and not
  // by who inserted.
  return found;
}

void TAccountIsolation::Register(const TKind& kind, const std::string& name) {
  TFound found = Find(kind, name);
  if (!found.Exists)
    found = RegisterNew(kind, name);
  // Judges both paths, an object found at once and one just registered. An ownerless object passes
  // when this account is the ownerless one.
  if (!Belongs(found))
    RaiseError(kind.UnknownMessage, TFormatArgs{name}, 0, llError);
}

// The temporary TKind lives until the call returns, which is long enough because Has and its
// helpers take it by reference and do not keep it.
bool TAccountIsolation::HasChannel(const std::string& name) {
  return Has({cChannelTable, cUnknownChannel}, name);
}

bool TAccountIsolation::HasListener(const std::string& name) {
  return Has({cListenerTable, cUnknownListener}, name);
}

void TAccountIsolation::RequireChannel(const std::string& name) {
  Require({cChannelTable, cUnknownChannel}, name);
}

void TAccountIsolation::RequireListener(const std::string& name) {
  Require({cListenerTable, cUnknownListener}, name);
}

void TAccountIsolation::RegisterChannel(const std::string& name) {
  Register({cChannelTable, cUnknownChannel}, name);
}

void TAccountIsolation::RegisterListener(const std::string& name) {
  Register({cListenerTable, cUnknownListener}, name);
}

// Works in two passes: the first asks the store in batches which GUIDs are reachable, the second
// filters the input by that set. This keeps the caller's order, repeats and spelling, whatever
// order the rows come back in.
std::vector<std::string> TAccountIsolation::EventsOfAccount(
    const std::vector<std::string>& event_guids) {
  std::vector<std::string> candidates;
  for (const std::string& guid : event_guids) {
    if (guid.size() <= cGUIDColumnWidth)
      candidates.push_back(guid);
  }
  std::set<std::string> reachable;  // upper-case GUIDs of the account's events
  // Opened by the first batch and shared by the later ones; a list with no usable GUID opens none.
  std::unique_ptr<TDatabaseServiceConnection> connection;
  // With 120 candidates and a batch of 50, the batches start at 0, 50 and 100 and bind 50, 50 and
  // 20 GUIDs.
  for (std::size_t first = 0; first < candidates.size(); first += cOwnerLookupBatch) {
    const std::size_t count = std::min<std::size_t>(cOwnerLookupBatch, candidates.size() - first);
    if (!connection)
      connection = FConnector->CreateConnection();
    std::unique_ptr<TAnyDBRecordset> query =
        connection->CreateDBRecordset(OwnersOfEventsSql(static_cast<int>(count)));
    query->Prepare();
    for (std::size_t i = 0; i < count; ++i)
      query->ParamByName("G" + std::to_string(i)).SetAsString(candidates[first + i]);
    query->Open();
    for (; !query->Eof(); query->Next()) {
      // The same rule as in Find: without it, the system listener's events could count as those of
      // the ownerless account.
      if (SameText(query->FieldByName("ListenerName").AsString(), gvSystemListenerName))
        continue;
      const TAnyDBField& owner = query->FieldByName("AccountID");
      TFound found;
      found.Exists = true;
      found.Owner = EffectiveOwner(owner.IsNull(), owner.AsString());
      // Upper case on both sides makes the later look-up ignore case, however the store spells the
      // GUID.
      if (Belongs(found))
        reachable.insert(UpperCase(query->FieldByName("GUID").AsString()));
    }
  }
  std::vector<std::string> result;
  for (const std::string& guid : candidates) {
    if (reachable.count(UpperCase(guid)) != 0)
      result.push_back(guid);
  }
  return result;
}

std::set<std::string> TAccountIsolation::NamesOf(const char* object_table) {
  std::unique_ptr<TDatabaseServiceConnection> connection = FConnector->CreateConnection();
  // Ownerless objects are listed only when this account is the ownerless one; an empty setting
  // never matches, even for an empty account.
  std::unique_ptr<TAnyDBRecordset> query = connection->CreateDBRecordset(NamesOfAccountSql(
      object_table, !FOwnerlessAccount.empty() && FOwnerlessAccount == FAccountID));
  query->Prepare();
  query->ParamByName("AccountID").SetAsString(FAccountID);
  query->Open();
  std::set<std::string> names;
  for (; !query->Eof(); query->Next())
    names.insert(query->FieldByName("Name").AsString());
  // Building a std::string makes this compare the text and not the two pointers.
  if (object_table == std::string(cListenerTable)) {
    std::erase_if(names,
                  [](const std::string& name) { return SameText(name, gvSystemListenerName); });
  }
  return names;
}

std::set<std::string> TAccountIsolation::ChannelNames() {
  return NamesOf(cChannelTable);
}

std::set<std::string> TAccountIsolation::ListenerNames() {
  return NamesOf(cListenerTable);
}

// Callers must read nullptr as "no restriction", not as a refusal. The setting is tested first, so
// with isolation off a session without an account raises nothing.
std::unique_ptr<TAccountIsolation> AccountIsolationFor(const std::string& account_id) {
  std::shared_ptr<const TAppsServerConfig> config = gvAppsServerConfig();
  if (config == nullptr || !config->IsolateAccounts())
    return nullptr;
  // Trim serves only this test: the ID is passed on as given, and Belongs compares it exactly.
  if (Trim(account_id).empty() || account_id == NilString) {
    RaiseClientError("Access denied! The session belongs to no organisation account.", -1, llWarn);
  }
  // Takes a share of the connector, so it outlives the returned object even if gvConnector is
  // replaced meanwhile.
  std::shared_ptr<TDatabaseServiceConnector> connector = gvConnector.load();
  if (!connector)
    RaiseError("Qoro was not initialized. Call InitializeQoro method", 0, llError);
  return std::make_unique<TAccountIsolation>(std::move(connector), account_id,
                                             config->OwnerlessAccount());
}

// Works from its arguments and reads neither gvConnector nor the configuration itself.
void EnsureAccountIsolationSchema(TDatabaseServiceConnector& connector, const std::string& dialect,
                                  bool isolate_accounts) {
  if (isolate_accounts)
    EnsureEventStoreTable(connector, dialect, cOwnerTableName);
}

}  // namespace qoro
