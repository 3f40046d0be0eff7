// Isolation of organisation accounts in the event store (opt-in).
//
// With LocalKeepra.ini [AccessControl] IsolateAccounts=1 every channel and
// every listener belongs to one organisation account, and the event web
// methods (event_web_methods.h) let a session reach only what belongs to
// its account, the AccountID of its session check. What belongs to another
// account answers exactly as what does not exist: "Unknown channel '%s'" or
// "Unknown listener '%s'" where a missing name raises that, and no effect
// where a missing name or GUID has none (UnRegisterEventListener,
// ProcessEvents, DelayEvent). With the setting off nothing here runs and
// nothing of it is stored.
//
// Who owns what (table tbl_Owner: ObjectGUID, the GUID of a channel or a
// listener, and AccountID):
//   - a channel or listener that a session registers belongs to the
//     session's account. Its owner row is written before the channel or
//     listener row, so no other account ever sees it without an owner, and
//     two accounts registering one name at once end with one owner, the
//     other refused (the loser deletes its owner row; one left by a process
//     that died between the two inserts names no object and is never met);
//   - one without an owner row (made before isolation was switched on, or
//     made by a trusted PostEventsInternal caller, which has no session)
//     belongs to the account named by [AccessControl] OwnerlessAccount;
//     without that key no session reaches it. It is never taken over by a
//     registration: give it an owner with OwnerlessAccount, or with a row
//     in tbl_Owner;
//   - the system listener belongs to no account: its events (posted, not
//     yet relayed) are reached by no session.
// Names stay unique across accounts, as the schema keeps them: a name that
// another account holds cannot be registered, and the refusal is the
// unknown-name message, which says nothing more about the other account's
// channel or listener.
//
// Statements: plain SQL that every engine runs as written (a LEFT JOIN, an
// IN list of bound parameters, a plain INSERT and DELETE, each on its own
// connection outside any transaction); the texts are the functions below,
// so that a dialect's tests can compile them. A new dialect needs no text
// of its own: its schema/<dialect>.sql makes tbl_Owner, and the start-up
// probe of event_store_schema.cpp knows its "no such table" answer. A
// registration decides by reading back what is stored, never by the number
// of a failed insert: a name that another process registered at the same
// moment makes the insert fail, and the read-back then finds that row.
//
// Thread-safety: an object is used by one thread at a time (one web
// method); any number of them may work at once, in any number of processes
// sharing one store. Every operation takes its own connections from the
// connector and frees them before it returns.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace qoro {

class TDatabaseServiceConnector;

// The owner table's name, as the schema files make it.
inline constexpr const char* cOwnerTableName = "tbl_Owner";

// How many event GUIDs one look-up of EventsOfAccount binds at most.
inline constexpr int cOwnerLookupBatch = 50;

// The statement texts. `object_table` is "tbl_Channel" or "tbl_Listener".
// Owner of a named object: columns GUID, AccountID (NULL without owner);
// parameter :Name.
std::string OwnerOfObjectSql(const std::string& object_table);
// Inserts an object: parameters :GUID, :Name.
std::string InsertObjectSql(const std::string& object_table);
// Inserts an owner row: parameters :ObjectGUID, :AccountID.
std::string InsertOwnerSql();
// Deletes an owner row: parameter :ObjectGUID.
std::string DeleteOwnerSql();
// Names of the objects of account :AccountID, and with `with_ownerless`
// of those without an owner too: column Name.
std::string NamesOfAccountSql(const std::string& object_table, bool with_ownerless);
// Events with the owner and name of their listener, for `count` GUIDs:
// columns GUID, ListenerName, AccountID; parameters :G0 to :G<count - 1>.
std::string OwnersOfEventsSql(int count);

class TAccountIsolation {
 public:
  // The view of the organisation account `account_id` (not empty) on the
  // store reached through `connector`; objects without an owner belong to
  // `ownerless_account` (empty: to nobody).
  TAccountIsolation(std::shared_ptr<TDatabaseServiceConnector> connector, std::string account_id,
                    std::string ownerless_account);
  TAccountIsolation(const TAccountIsolation&) = delete;
  TAccountIsolation& operator=(const TAccountIsolation&) = delete;

  const std::string& AccountID() const { return FAccountID; }

  // True when a channel (listener) of that name exists and belongs to the
  // account.
  bool HasChannel(const std::string& name);
  bool HasListener(const std::string& name);
  // Raise "Unknown channel '%s'" ("Unknown listener '%s'") unless Has*.
  void RequireChannel(const std::string& name);
  void RequireListener(const std::string& name);
  // Makes sure that a channel (listener) of that name exists and belongs
  // to the account: registers it for the account when no object has the
  // name, does nothing when it is the account's already, and raises the
  // unknown-name message when it belongs to another account or to nobody.
  // A listener is registered here without subscriptions.
  void RegisterChannel(const std::string& name);
  void RegisterListener(const std::string& name);
  // The GUIDs of `event_guids` that name an event of a listener of the
  // account, in their order (repeats kept). GUIDs are compared without
  // case; one longer than a GUID column names no event.
  std::vector<std::string> EventsOfAccount(const std::vector<std::string>& event_guids);
  // The names of every channel (listener) of the account, the system
  // listener never among them.
  std::set<std::string> ChannelNames();
  std::set<std::string> ListenerNames();

 private:
  struct TKind;
  struct TFound;
  TFound Find(const TKind& kind, const std::string& name);
  bool Belongs(const TFound& found) const;
  bool Has(const TKind& kind, const std::string& name);
  void Require(const TKind& kind, const std::string& name);
  void Register(const TKind& kind, const std::string& name);
  // Registers a new object owned by the account; returns what is stored
  // under the name afterwards.
  TFound RegisterNew(const TKind& kind, const std::string& name);
  // The owner the account sees for a stored AccountID (NULL: `is_null`).
  std::string EffectiveOwner(bool is_null, const std::string& stored) const;
  std::set<std::string> NamesOf(const char* object_table);

  std::shared_ptr<TDatabaseServiceConnector> FConnector;
  const std::string FAccountID;
  const std::string FOwnerlessAccount;
};

// The view of the account `account_id` when LocalKeepra.ini (the loaded
// service configuration) isolates accounts, on the service's connector;
// nullptr when accounts are not isolated. Raises ETNLClientException
// "Access denied! The session belongs to no organisation account." (code
// -1) for an empty `account_id` with isolation on, and "Qoro was not
// initialized. Call InitializeQoro method" when there is no connector.
std::unique_ptr<TAccountIsolation> AccountIsolationFor(const std::string& account_id);

// Makes the owner table in a store created before the schema held it, when
// `isolate_accounts` is true (InitializeQoro runs it); nothing otherwise,
// so that a store of a service without isolation is left as it is.
void EnsureAccountIsolationSchema(TDatabaseServiceConnector& connector, const std::string& dialect,
                                  bool isolate_accounts);

}  // namespace qoro
