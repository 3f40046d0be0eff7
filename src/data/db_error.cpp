#include "data/db_error.h"

#include <ibase.h>
#include <soci/firebird/soci-firebird.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/odbc/soci-odbc.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include "runtime/log_level.h"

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
  }
  return "unknown";
}

namespace {

// SOCI appends the statement and every bound value to its messages; a
// payload of megabytes must not end up in a log line.
std::string Shortened(const char* text) {
  constexpr std::size_t kMax = 2000;
  std::string s(text);
  if (s.size() > kMax)
    s = s.substr(0, kMax) + "... (" + std::to_string(s.size()) + " bytes)";
  return s;
}

// Firebird's status vector: the SQLCODE the engine maps it to, and the first
// GDS code (isc_unique_key_violation and so on).
void FirebirdCodes(const soci::firebird_soci_error& e, std::int32_t& sqlcode, std::int64_t& gds) {
  sqlcode = 0;
  gds = 0;
  if (e.status_.size() < 2)
    return;
  std::vector<ISC_STATUS> status = e.status_;
  status.push_back(isc_arg_end);
  sqlcode = static_cast<std::int32_t>(isc_sqlcode(status.data()));
  if (status[0] == isc_arg_gds)
    gds = status[1];
}

}  // namespace

void RaiseDatabaseError(TDBDialect dialect) {
  try {
    throw;
  } catch (const soci::sqlite3_soci_error& e) {
    throw EDatabaseError(Shortened(e.what()), e.result(), dialect);
  } catch (const soci::mysql_soci_error& e) {
    throw EDatabaseError(Shortened(e.what()), static_cast<std::int32_t>(e.err_num_), dialect);
  } catch (const soci::firebird_soci_error& e) {
    std::int32_t sqlcode;
    std::int64_t gds;
    FirebirdCodes(e, sqlcode, gds);
    if (e.status_.size() < 2) {
      // SOCI raises firebird_soci_error without a status vector for its own
      // checks (for example a parameter it cannot bind): not an engine error.
      RaiseError("Firebird: " + Shortened(e.what()), 0, llError);
    }
    throw EDatabaseError(Shortened(e.what()), sqlcode, dialect, "", gds);
  } catch (const soci::odbc_soci_error& e) {
    throw EDatabaseError(Shortened(e.what()), static_cast<std::int32_t>(e.native_error_code()),
                         dialect, reinterpret_cast<const char*>(e.odbc_error_code()));
  } catch (const soci::soci_error& e) {
    // SOCI's own checks (a missing bind, a bad conversion): no engine number.
    RaiseError(Shortened(e.what()), 0, llError);
  }
}

}  // namespace qoro
