#include "data/db_error.h"

#include <ibase.h>
#include <iberror.h>
#include <soci/firebird/soci-firebird.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/odbc/soci-odbc.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include "runtime/log_level.h"
#include "runtime/logger.h"

namespace qoro {

const char* DBDialectName(TDBDialect dialect) {
  switch (dialect) {
    case dbSQLite:
      return "sqlite3";
    case dbMySQL:
      return "mysql";
    case dbFirebird:
      return "firebird";
    case dbODBC:
      return "odbc";
    case dbPostgreSQL:
      return "postgresql";
  }
  return "unknown";
}

namespace {

// SOCI appends the statement and every bound value to its messages; a
// payload of megabytes must not end up in a log line.
std::string Shortened(const std::string& s) {
  constexpr std::size_t kMax = 2000;
  if (s.size() > kMax)
    return s.substr(0, kMax) + "... (" + std::to_string(s.size()) + " bytes)";
  return s;
}

std::string WithoutSecret(std::string text, const std::string& secret) {
  if (secret.size() < 2)
    return text;
  for (std::size_t at; (at = text.find(secret)) != std::string::npos;)
    text.replace(at, secret.size(), "***");
  return text;
}

// Line breaks (and the blanks around them) become "; ".
std::string OneLine(const std::string& text) {
  std::string out;
  bool pending_break = false;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      pending_break = true;
      continue;
    }
    if (pending_break) {
      while (!out.empty() && out.back() == ' ')
        out.pop_back();
      if (c == ' ')
        continue;
      if (!out.empty())
        out += "; ";
      pending_break = false;
    }
    out += c;
  }
  while (!out.empty() && out.back() == ' ')
    out.pop_back();
  return out;
}

// The length of the well-formed UTF-8 sequence at text[at] (no overlong
// form, no surrogate, nothing beyond U+10FFFF), or 0 when there is none.
std::size_t Utf8SequenceAt(const std::string& text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80)
    return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0)
      low = 0xA0;
    if (lead == 0xED)
      high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0)
      low = 0x90;
    if (lead == 0xF4)
      high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high)
    return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80)
      return 0;
  }
  return length;
}

// An engine's message quotes the values it refused, whatever their bytes
// (MariaDB: "Incorrect string value: '\xFF...'" with the raw bytes in some
// messages). The client's text must be valid UTF-8 that both encodings can
// carry: a byte outside a well-formed sequence, a control character and
// each byte of U+FFFE and U+FFFF become "\xHH".
std::string PrintableText(const std::string& text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    const std::size_t length = Utf8SequenceAt(text, at);
    // U+FFFE and U+FFFF are no XML characters.
    const bool non_character = length == 3 && c == 0xEF &&
                               static_cast<unsigned char>(text[at + 1]) == 0xBF &&
                               static_cast<unsigned char>(text[at + 2]) >= 0xBE;
    if (length == 0 || non_character || (c < 0x20 && c != '\t')) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
      ++at;
      continue;
    }
    out.append(text, at, length);
    at += length;
  }
  return out;
}

// At most `max` bytes, never ending inside a UTF-8 sequence.
std::string Cut(const std::string& text, std::size_t max) {
  if (text.size() <= max)
    return text;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  return text.substr(0, end) + "...";
}

// Firebird's status vector: the SQLCODE the engine maps it to, and the GDS
// codes of its errors (isc_deadlock, isc_update_conflict, ...) in order.
// The vector is a run of (kind, value) pairs, a counted string taking three
// slots; warnings follow the errors.
void FirebirdCodes(const soci::firebird_soci_error& e, std::int32_t& sqlcode,
                   std::vector<std::int64_t>& gds) {
  sqlcode = 0;
  gds.clear();
  if (e.status_.size() < 2)
    return;
  std::vector<ISC_STATUS> status = e.status_;
  status.push_back(isc_arg_end);
  sqlcode = static_cast<std::int32_t>(isc_sqlcode(status.data()));
  for (std::size_t i = 0; i + 1 < status.size();) {
    const ISC_STATUS kind = status[i];
    if (kind == isc_arg_end || kind == isc_arg_warning)
      break;
    if (kind == isc_arg_gds)
      gds.push_back(status[i + 1]);
    i += kind == isc_arg_cstring ? 3 : 2;
  }
}

// Where a code of the table below is found in an EDatabaseError.
enum TCodeField : std::uint8_t { cfErrorCode, cfEngineCodes, cfSQLState, cfLostBeforeCommit };

struct TTransientCode {
  TDBServer Server;
  TCodeField Field;
  std::int64_t Code;     // cfErrorCode, cfEngineCodes
  const char* SQLState;  // cfSQLState
  TTransientError Kind;
};

// Every error after which the database has given a transaction up and
// running it again may succeed. Left out on purpose: MySQL 1047 (a Galera
// node that is not ready for queries stays so far longer than a rerun
// waits, and a reconnect lands in the same state) and 1180 (an engine error
// during COMMIT, whose outcome is not known, so a rerun could apply the
// work twice); SQLite, whose writers queue for the database's one write
// lock and never deadlock (SQLITE_BUSY comes only after the busy timeout).
constexpr TTransientCode cTransientCodes[] = {
    // ER_LOCK_DEADLOCK: InnoDB's deadlock victim, and what a Galera node
    // reports when the cluster's certification rejects the transaction.
    {dsMySQL, cfErrorCode, 1213, nullptr, teConflict},
    // ER_LOCK_WAIT_TIMEOUT (innodb_lock_wait_timeout).
    {dsMySQL, cfErrorCode, 1205, nullptr, teLockWaitTimeout},
    // SQLCODE -913: deadlock or update conflict.
    {dsFirebird, cfErrorCode, -913, nullptr, teConflict},
    {dsFirebird, cfEngineCodes, isc_deadlock, nullptr, teConflict},
    {dsFirebird, cfEngineCodes, isc_update_conflict, nullptr, teConflict},
    // A NO WAIT transaction that met a lock.
    {dsFirebird, cfEngineCodes, isc_lock_conflict, nullptr, teConflict},
    // A transaction with a lock time-out that ran out.
    {dsFirebird, cfEngineCodes, isc_lock_timeout, nullptr, teLockWaitTimeout},
    // ORA-00060 deadlock detected; ORA-08177 can't serialize access.
    {dsOracle, cfErrorCode, 60, nullptr, teConflict},
    {dsOracle, cfErrorCode, 8177, nullptr, teConflict},
    {dsOracle, cfSQLState, 0, "40001", teConflict},
    // SQL Server error 1205: chosen as the deadlock victim (SQLSTATE 40001).
    {dsSQLServer, cfErrorCode, 1205, nullptr, teConflict},
    {dsSQLServer, cfSQLState, 0, "40001", teConflict},
    // serialization_failure, deadlock_detected.
    {dsPostgreSQL, cfSQLState, 0, "40001", teConflict},
    {dsPostgreSQL, cfSQLState, 0, "40P01", teConflict},
    // lock_not_available: a lock not had within the session's lock_timeout.
    {dsPostgreSQL, cfSQLState, 0, "55P03", teLockWaitTimeout},
    // The connection was lost before the commit was sent: the server rolled
    // the transaction back. (Lost during the commit, the outcome is unknown,
    // and the error is reported.)
    {dsPostgreSQL, cfLostBeforeCommit, 0, nullptr, teConflict},
};

TDBServer ServerOf(const EDatabaseError& e, TDBServer odbc_server) {
  switch (e.Dialect) {
    case dbSQLite:
      return dsSQLite;
    case dbMySQL:
      return dsMySQL;
    case dbFirebird:
      return dsFirebird;
    case dbODBC:
      return odbc_server;
    case dbPostgreSQL:
      return dsPostgreSQL;
  }
  return odbc_server;
}

bool Matches(const TTransientCode& code, const EDatabaseError& e) {
  switch (code.Field) {
    case cfErrorCode:
      return e.ErrorCode == code.Code;
    case cfEngineCodes:
      for (std::int64_t engine_code : e.EngineCodes) {
        if (engine_code == code.Code)
          return true;
      }
      return false;
    case cfSQLState:
      return e.SQLState == code.SQLState;
    case cfLostBeforeCommit:
      return e.ConnectionLost && e.LostBeforeCommit;
  }
  return false;
}

bool FirebirdConnectionLost(const std::vector<std::int64_t>& gds_codes) {
  for (std::int64_t gds : gds_codes) {
    switch (gds) {
      case isc_network_error:
      case isc_net_read_err:
      case isc_net_write_err:
      case isc_lost_db_connection:
      case isc_att_shutdown:
      case isc_shutdown:
        return true;
      default:
        break;
    }
  }
  return false;
}

// PostgreSQL's states of a connection that is gone: class 08 (connection
// exception) and the server's shut-down of the session (57P01 admin, 57P02
// crash, 57P03 cannot connect now).
bool PostgreSQLConnectionLost(const std::string& sql_state) {
  return sql_state.rfind("08", 0) == 0 || sql_state == "57P01" || sql_state == "57P02" ||
         sql_state == "57P03";
}

// The parts of one engine error before it becomes an EDatabaseError.
struct TEngineError {
  std::int32_t Code = 0;
  std::string SQLState;
  std::vector<std::int64_t> EngineCodes;  // Firebird: the GDS codes, in order
  std::string Text;                       // the engine's own message, without SOCI's context
};

[[noreturn]] void Raise(const soci::soci_error& e, TDBDialect dialect, const TEngineError& parts,
                        const std::string& secret) {
  const std::string detail = Shortened(WithoutSecret(e.what(), secret));
  Logger().Warn(std::string("Database error (") + DBDialectName(dialect) + " " +
                std::to_string(parts.Code) + "): " + detail);
  EDatabaseError error(
      WithoutSecret(DatabaseErrorText(parts.Code, parts.SQLState, parts.Text), secret), parts.Code,
      dialect, parts.SQLState, parts.EngineCodes.empty() ? 0 : parts.EngineCodes[0]);
  error.EngineCodes = parts.EngineCodes;
  error.Detail = detail;
  error.ConnectionLost = e.get_error_category() == soci::soci_error::connection_error ||
                         (dialect == dbFirebird && FirebirdConnectionLost(parts.EngineCodes)) ||
                         (dialect == dbPostgreSQL && PostgreSQLConnectionLost(parts.SQLState));
  throw error;
}

// SOCI's own checks (a missing bind, a bad conversion, a parameter it cannot
// bind): no engine number, so not an EDatabaseError.
[[noreturn]] void RaiseDriverCheck(const soci::soci_error& e, const std::string& secret) {
  Logger().Warn("Database driver error: " + Shortened(WithoutSecret(e.what(), secret)));
  RaiseError(Cut(PrintableText(OneLine(WithoutSecret(e.get_error_message(), secret))),
                 cMaxDatabaseErrorText),
             0, llError);
}

}  // namespace

std::string DatabaseErrorText(std::int32_t code, const std::string& sql_state,
                              const std::string& engine_text) {
  std::string text = "Database error " + std::to_string(code);
  if (!sql_state.empty())
    text += " [" + sql_state + "]";
  return text + ": " + Cut(PrintableText(OneLine(engine_text)), cMaxDatabaseErrorText);
}

void RaiseDatabaseError(TDBDialect dialect, const std::string& secret, bool connecting) {
  try {
    throw;
  } catch (const soci::sqlite3_soci_error& e) {
    Raise(e, dialect, {e.result(), "", {}, e.get_error_message()}, secret);
  } catch (const soci::mysql_soci_error& e) {
    Raise(e, dialect, {static_cast<std::int32_t>(e.err_num_), "", {}, e.get_error_message()},
          secret);
  } catch (const soci::firebird_soci_error& e) {
    if (e.status_.size() < 2)
      RaiseDriverCheck(e, secret);
    TEngineError parts;
    FirebirdCodes(e, parts.Code, parts.EngineCodes);
    parts.Text = e.get_error_message();
    Raise(e, dialect, parts, secret);
  } catch (const soci::postgresql_soci_error& e) {
    // SOCI reports a failure of the client library (no server answer) with
    // a blank or empty state.
    std::string state = e.sqlstate();
    if (state.find_first_not_of(' ') == std::string::npos)
      state.clear();
    Raise(e, dialect, {0, state, {}, e.get_error_message()}, secret);
  } catch (const soci::odbc_soci_error& e) {
    const std::string diagnostic = reinterpret_cast<const char*>(e.odbc_error_message());
    Raise(e, dialect,
          {static_cast<std::int32_t>(e.native_error_code()),
           reinterpret_cast<const char*>(e.odbc_error_code()),
           {},
           diagnostic.empty() ? e.get_error_message() : diagnostic},
          secret);
  } catch (const soci::soci_error& e) {
    if (connecting && dialect == dbPostgreSQL)
      Raise(e, dialect, {0, "08001", {}, e.get_error_message()}, secret);
    RaiseDriverCheck(e, secret);
  }
}

TTransientError TransientErrorOf(const std::exception& E, TDBServer AServer) {
  const auto* db = dynamic_cast<const EDatabaseError*>(&E);
  if (db == nullptr)
    return teNone;
  const TDBServer server = ServerOf(*db, AServer);
  for (const TTransientCode& code : cTransientCodes) {
    if (code.Server == server && Matches(code, *db))
      return code.Kind;
  }
  return teNone;
}

}  // namespace qoro
