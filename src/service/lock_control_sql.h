// The statements of lock control and deduplication, in every dialect.
//
// Lock control (the queue manager's ExtendEvents, ReleaseEvents and the
// listeners' own lock time-outs) and deduplication on post keep their rows
// in three tables of their own (schema/<dialect>.sql), beside the event
// store's and without a column in them:
// - tbl_ListenerLock (ListenerGUID, LockTimeout): a listener's own lock
//   time-out in seconds; a listener without a row has the service's
//   ([EventWorker] LockTimeOut).
// - tbl_LockExtension (EventGUID, LockBy, LockTime, ExpiresAt): an
//   extended lock ends at ExpiresAt instead of its listener's time-out. A
//   row applies only to the lock it was made for: the event's LockBy and
//   LockTime must still be those it copied. ExtendEvents sets the event's
//   LockTime to the time of the extension, so the event's row itself
//   changes: a release pass that met the row while the extension was being
//   committed looks at it again after the commit (every engine re-checks a
//   changed row it waited for) and finds a lock that is not old.
// - tbl_Deduplication (ChannelGUID, DeduplicationId, PostTime): the ids
//   that posts of a channel carried within the window; the primary key
//   makes every process of the store agree on which post stored an event.
//
// Statement 14 of each dialect (the lock release, sql_statements.h) reads
// the first two tables: a lock is released when its extension has expired,
// or, without one, when it is older than its listener's time-out.
//
// Texts use "%Name%" placeholders for whole numbers that the manager
// supplies (never a client's text) and ":Name" parameters for the rest, as
// the event store's statements do.
//
// Thread-safety: pure functions of their arguments.
#pragma once

#include <string>

#include "data/db_error.h"

namespace qoro {

enum TLockControlStatement : int {
  // Sets the held events' LockTime to now (":ClientGUID", "%GUIDS%").
  lcMarkExtended,
  // Deletes the extension rows of the events ("%GUIDS%").
  lcClearExtensions,
  // Adds an extension row, ending "%Seconds%" from now, for each of the
  // events that the client holds (":ClientGUID", "%GUIDS%").
  lcAddExtensions,
  // The GUIDs among "%GUIDS%" that ":ClientGUID" holds (pending).
  lcHeldAmong,
  // Unlocks the events that ":ClientGUID" holds among "%GUIDS%" and makes
  // them due now (no delay).
  lcReleaseHeld,
  // Stores ":ListenerGUID"'s own time-out "%LockTimeout%" (insert or
  // update, one statement).
  lcSetListenerLockTimeout,
  // Deletes an id of ":ChannelGUID" (":DeduplicationId") that was stored
  // more than "%Window%" seconds ago, so that it may be stored again.
  lcExpireDeduplicationId,
  // Stores the id with the time now; on a duplicate it changes no row (0
  // rows) or, where the dialect has no such insert, fails with the
  // engine's duplicate-key error.
  lcAddDeduplicationId,
  // Deletes every id stored more than "%Window%" seconds ago.
  lcPurgeDeduplicationIds,
  // Deletes every extension row that expired more than "%Age%" seconds ago.
  lcPurgeLockExtensions,
};

// The statement's text for the engine. Raises "Unknown lock control
// statement %d" for a value outside the enumeration.
std::string LockControlSql(TDBServer AServer, TLockControlStatement AStatement);

}  // namespace qoro

// Pieces of each dialect's statement 14 (the lock release), which names
// the event row being looked at "tbl_Event".
//
// The extension row made for the row's current lock.
#define QORO_LOCK_EXTENSION_OF_ROW                                                       \
  "SELECT 1 FROM tbl_LockExtension X WHERE X.EventGUID = tbl_Event.GUID AND X.LockBy = " \
  "tbl_Event.LockBy AND X.LockTime = tbl_Event.LockTime"
// The row's listener's own time-out in seconds, else `fallback` (the
// service's, bound or placed by the release job).
#define QORO_LISTENER_LOCK_TIMEOUT(fallback)                                       \
  "COALESCE((SELECT K.LockTimeout FROM tbl_ListenerLock K WHERE K.ListenerGUID = " \
  "tbl_Event.ListenerGUID), " fallback ")"
// The row's lock has ended: its extension has expired (`extension_expired`,
// a test of X.ExpiresAt) or, without one, it timed out (`timed_out`, a test
// of LockTime against QORO_LISTENER_LOCK_TIMEOUT).
#define QORO_LOCK_HAS_ENDED(timed_out, extension_expired)        \
  "((NOT EXISTS (" QORO_LOCK_EXTENSION_OF_ROW ") AND " timed_out \
  ") OR EXISTS (" QORO_LOCK_EXTENSION_OF_ROW " AND " extension_expired "))"
