// What sets one database engine apart from the others, behind one
// interface: how a connection to it is described, opened and set up, how its
// transactions begin and end, and how its statements bind parameters and
// read results. One class per engine (engines/*_engine.h) implements it;
// NewDBEngine chooses the class once, when a connection is made
// (TDBConnection), and everything else asks that object instead of testing
// the dialect.
//
// Engines hold no state: one object serves one connection for its life and
// every call gets the SOCI session or statement it works on. SOCI failures
// leave as soci::soci_error (the connection turns them into EDatabaseError);
// unusable parameters raise ETNLException.
//
// Thread-safety: as the session a call is given (one thread at a time).
#pragma once

#include <soci/soci.h>

#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "data/db_error.h"
#include "data/db_value.h"
#include "runtime/date_time.h"

namespace qoro {

struct TDBConnectParams;

// What the engine expects at a parameter position, or holds in a result
// column, where it tells before binding (Firebird). Unknown: the engine does
// not say (parameters), or a column read as a double.
enum class TParamKind { Unknown, Text, Number, DateTime, Blob };

// Storage for one value that SOCI binds (a parameter) or fills (a result
// column), in the member of its type; SOCI keeps pointers into it until the
// statement is gone.
struct TSociValue {
  std::string Text;
  long long Integer = 0;
  double Real = 0;
  std::tm Time{};
  std::unique_ptr<soci::blob> Blob;
  soci::indicator Indicator = soci::i_ok;
};

// The result of a prepared statement, bound before it runs: the names of
// its columns and the values of the row fetched last.
class TDBResultColumns {
 public:
  virtual ~TDBResultColumns() = default;
  // The column names; valid once the statement has run.
  virtual std::vector<std::string> Names() const = 0;
  // The values of the row just fetched, one per column.
  virtual std::vector<TDBValue> Values() = 0;
};

class TDBEngine {
 public:
  virtual ~TDBEngine() = default;

  virtual TDBDialect Dialect() const = 0;

  // Connecting. CheckParams raises ETNLException for parameters the engine
  // cannot connect with ("No database given for <backend> connection");
  // ConnectString is what SOCI's backend parses (it holds the password);
  // Describe is the description for logs, without the password.
  virtual void CheckParams(const TDBConnectParams& params) const;
  virtual std::string ConnectString(const TDBConnectParams& params) const = 0;
  virtual std::string Describe(const TDBConnectParams& params) const = 0;
  // Sets the backend's options before SOCI connects (none by default).
  virtual void SetOptions(soci::connection_parameters&) const {}
  // Runs once on a new session: isolation level, journaling, timeouts.
  virtual void SetUpSession(soci::session& session, const TDBConnectParams& params) const = 0;
  // True when the client library has no bound of its own on connecting
  // that SOCI lets us set (Firebird, ODBC): the connection then connects on
  // a thread of its own and gives up after ConnectTimeoutSeconds
  // (TDBConnection). False by default.
  virtual bool NeedsConnectWatchdog() const { return false; }
  // Where the driver cannot bound a running statement itself: the call
  // that cancels `statement`, running on `session`, from another thread
  // (fb_cancel_operation, SQLCancel), which the connection's watchdog makes
  // once the statement has run ReadTimeoutSeconds (statement_watchdog.h).
  // It may also set the bound the driver keeps itself (ODBC's query
  // time-out, `seconds`). Empty by default: no watchdog.
  virtual std::function<void()> StatementCanceller(soci::session& /*session*/,
                                                   soci::statement& /*statement*/,
                                                   int /*seconds*/) const {
    return {};
  }
  // Whether StatementCanceller gives a call (the connection then keeps a
  // watchdog). False by default.
  virtual bool WatchesStatements() const { return false; }

  // Transactions (SOCI's begin, commit and rollback by default).
  virtual void Begin(soci::session& session) const;
  virtual void Commit(soci::session& session) const;
  virtual void Rollback(soci::session& session) const;
  // Ends a statement that ran outside an explicit transaction; nothing by
  // default, where the engine commits every such statement itself.
  virtual void EndStatement(soci::session&, bool /*succeeded*/) const {}

  // `s` escaped for use between single quotes: every single quote doubled
  // by default.
  virtual std::string EscapeString(soci::session& session, const std::string& s) const;

  // True when the session's connection to the server is gone, asked after
  // a failure that did not say so itself (a client library that reports a
  // lost connection as an ordinary error). False by default.
  virtual bool SessionLost(soci::session&) const { return false; }
  // True when statements are sent with their text on every run instead of
  // being prepared on the server once and dropped at the end: one round
  // trip per run rather than three for a statement run once.
  virtual bool RunsStatementsUnprepared() const { return false; }

  // True when the database takes one writer at a time (SQLite): the
  // connections of one pool then take turns at a write gate
  // (TDBConnection::ShareWriteGate).
  virtual bool HasSingleWriter() const { return false; }
  // True when a statement stays prepared on the connection between the
  // record sets that run it (TDBConnection::TakeStatement): worth it where
  // preparing parses the text in this process, as SQLite's does.
  virtual bool KeepsPreparedStatements() const { return false; }

  // Statements. True when NULL parameters are written into the statement
  // text as the literal NULL instead of being bound.
  virtual bool WritesNullsIntoText() const { return false; }
  // True when date-time parameters are bound as text
  // "yyyy-mm-dd hh:nn:ss.zzz" instead of the driver's date type.
  virtual bool BindsDateTimesAsText() const { return false; }
  // What each of the first `count` parameter positions of the prepared
  // statement expects (all Unknown by default).
  virtual std::vector<TParamKind> ParameterKinds(soci::statement& statement,
                                                 std::size_t count) const;
  // Binds the result of the prepared statement (before define_and_bind).
  // By default through SOCI's dynamic row, whose column types the engine
  // describes; the caller owns the result.
  virtual std::unique_ptr<TDBResultColumns> BindResult(soci::session& session,
                                                       soci::statement& statement) const;
};

// The engine of `dialect`; the caller owns it.
std::unique_ptr<TDBEngine> NewDBEngine(TDBDialect dialect);

// Runs one statement without parameters on `session`; with `result`, reads
// the first column of the first row into it ("" when there is none).
// SOCI failures leave as soci::soci_error.
void ExecSociStatement(soci::session& session, const std::string& sql,
                       std::string* result = nullptr);

// A value for the connect strings of SOCI's sqlite3 and firebird backends,
// which split at blanks and accept a value in double quotes but know no
// escape: quoted when it holds a blank, a tab or "="; one holding a double
// quote cannot be passed and raises "The <what> must not contain a double
// quote".
std::string SociPlainValue(const std::string& what, const std::string& v);

// Conversions between TDateTime and the std::tm SOCI binds dates as (whole
// seconds; a leap second reads as :59).
std::tm DateTimeToTm(TDateTime dt);
TDateTime TmToDateTime(const std::tm& t);

}  // namespace qoro
