// Notices of due events between the processes that share one event store.
//
// A reader waiting in a long poll (read_waiters.h) is woken at once by
// what its own process commits. On PostgreSQL it is also woken by what other
// processes commit: every process keeps one connection that LISTENs on
// cStoreNoticeChannel (StartStoreNotices) and wakes its waiting readers on
// each notice of another process; once a post without delay or a relay pass
// has committed, AnnounceDueEvents sends a NOTIFY on that connection
// (folded: one in flight at a time covers every commit before it; why not
// inside the transaction: data/engines/postgresql_listener.h). The other engines have
// no such channel; their waiting readers find other processes' events by
// looking again every cReadWaitRecheck, and so do PostgreSQL's while the
// listening connection is down.
//
// Thread-safety: every function here may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace qoro {

class TDatabaseServiceConnector;

// The channel of the notices (an SQL identifier).
inline constexpr const char* cStoreNoticeChannel = "qoro_events";

// The payload of this process's notices: a text made once per process (a
// random GUID), by which the listening connection of the process knows its
// own notices, of which its readers already heard.
const std::string& ProcessNoticeToken();

// Starts the listening connection for AConnector's database when its
// dialect has notices (PostgreSQL); otherwise does nothing. A listener
// started before is stopped first. Never raises for a database that cannot
// be reached: the listener keeps trying (data/engines/postgresql_listener.h).
void StartStoreNotices(const TDatabaseServiceConnector& AConnector);
// Tells the other processes, through the listening connection, that events
// were committed that are due now; nothing without one. Never waits for the
// server.
void AnnounceDueEvents();
// Stops the listening connection, if any, and waits for its thread.
void StopStoreNotices();
// How many times the listening connection has begun to listen (0 without
// one), how many notices of other processes it heard and how many it sent,
// since it started.
std::uint64_t StoreNoticeListens();
std::uint64_t StoreNoticesHeard();
std::uint64_t StoreNoticesSent();

}  // namespace qoro
