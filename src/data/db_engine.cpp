/*
 * Supplies the behaviour an engine inherits unless it overrides it, the factory that picks the
 * engine class, and helpers shared around SOCI. For results, BindResult ties a dynamic row to the
 * statement, each fetch refills that row, and its values are then converted one column at a time
 * into TDBValue. Dates pass through std::tm in both directions. Failures detected here are raised
 * through RaiseError, while SOCI's own exceptions pass through untouched.
 */
#include "data/db_engine.h"

#include <soci/soci.h>

#include <algorithm>

#include "data/db_connection.h"
#include "data/engines/firebird_engine.h"
#include "data/engines/mysql_engine.h"
#include "data/engines/odbc_engine.h"
#include "data/engines/postgresql_engine.h"
#include "data/engines/sqlite_engine.h"
#include "data/sql_parameters.h"
#include "runtime/exceptions.h"
#include "runtime/strings.h"

namespace qoro {
namespace {

TDBValue RowValue(const soci::row& r, std::size_t i) {
  // NULL has to be handled first, because SOCI's typed get throws on a null column.
  if (r.get_indicator(i) == soci::i_null)
    return std::monostate{};
  // Each get must name the C++ type SOCI stored for that data type, or it throws; integers are
  // therefore read as int and widened afterwards. A blob leaves the switch and reaches the error
  // below.
  switch (r.get_properties(i).get_data_type()) {
    case soci::dt_string:
    case soci::dt_xml:
      return r.get<std::string>(i);
    case soci::dt_double:
      return r.get<double>(i);
    case soci::dt_integer:
      return static_cast<std::int64_t>(r.get<int>(i));
    case soci::dt_long_long:
      return static_cast<std::int64_t>(r.get<long long>(i));
    case soci::dt_unsigned_long_long:
      return static_cast<std::int64_t>(r.get<unsigned long long>(i));
    case soci::dt_date:
      return TDBDateTime{TmToDateTime(r.get<std::tm>(i))};
    case soci::dt_blob:
      break;
  }
  RaiseError("Column \"" + r.get_properties(i).get_name() + "\" has a type that cannot be read", 0,
             llError);
}

// A result read through SOCI's dynamic row: the engine describes each
// column's type when the statement runs.
class TSociRowColumns : public TDBResultColumns {
 public:
  // SOCI keeps a reference to FRow, so this object must stay alive, at the same address, for as
  // long as the statement fetches.
  explicit TSociRowColumns(soci::statement& statement) { statement.exchange(soci::into(FRow)); }

  std::vector<std::string> Names() const override {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < FRow.size(); ++i)
      names.push_back(UnquotedSqlName(FRow.get_properties(i).get_name()));
    return names;
  }

  // Converts the current row only, since the next fetch overwrites FRow. One unreadable column
  // raises for the whole row.
  std::vector<TDBValue> Values() override {
    std::vector<TDBValue> values;
    values.reserve(FRow.size());
    for (std::size_t i = 0; i < FRow.size(); ++i)
      values.push_back(RowValue(FRow, i));
    return values;
  }

 private:
  soci::row FRow;
};

}  // namespace

void TDBEngine::CheckParams(const TDBConnectParams& params) const {
  if (params.Database.empty())
    RaiseError(FormatV("No database given for %s connection", DBDialectName(Dialect())), 0,
               llError);
}

void TDBEngine::Begin(soci::session& session) const {
  session.begin();
}

void TDBEngine::Commit(soci::session& session) const {
  session.commit();
}

void TDBEngine::Rollback(soci::session& session) const {
  session.rollback();
}

// For example, O'Brien becomes O''Brien. Backslashes pass through unchanged, so this suits only
// SQL dialects that treat them as ordinary characters.
std::string TDBEngine::EscapeString(soci::session&, const std::string& s) const {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    out += c;
    if (c == '\'')
      out += '\'';
  }
  return out;
}

std::vector<TParamKind> TDBEngine::ParameterKinds(soci::statement&, std::size_t count) const {
  return std::vector<TParamKind>(count, TParamKind::Unknown);
}

std::unique_ptr<TDBResultColumns> TDBEngine::BindResult(soci::session&,
                                                        soci::statement& statement) const {
  return std::make_unique<TSociRowColumns>(statement);
}

std::unique_ptr<TDBEngine> NewDBEngine(TDBDialect dialect) {
  switch (dialect) {
    case dbSQLite:
      return std::make_unique<TSQLiteEngine>();
    case dbMySQL:
      return std::make_unique<TMySQLEngine>();
    case dbFirebird:
      return std::make_unique<TFirebirdEngine>();
    case dbODBC:
      return std::make_unique<TODBCEngine>();
    case dbPostgreSQL:
      return std::make_unique<TPostgreSQLEngine>();
  }
  // Reached only when the value matches no enumerator, such as an integer cast to TDBDialect.
  RaiseError(FormatV("Unknown database dialect %d", static_cast<int>(dialect)), 0, llError);
}

// A statement object of our own rather than SOCI's "session << text" form,
// whose helper classes SOCI does not export.
void ExecSociStatement(soci::session& session, const std::string& sql, std::string* result) {
  soci::statement st(session);
  std::string value;
  soci::indicator ind = soci::i_ok;
  // The target is registered before define_and_bind, which attaches it to the statement. The
  // indicator lets a NULL be reported without an exception.
  if (result)
    st.exchange(soci::into(value, ind));
  st.alloc();
  st.prepare(sql);
  st.define_and_bind();
  bool got = st.execute(true);
  // No row, a NULL and an empty string all give "", so the caller cannot tell them apart.
  if (result)
    *result = got && ind != soci::i_null ? value : "";
}

std::string SociPlainValue(const std::string& what, const std::string& v) {
  if (v.find('"') != std::string::npos)
    RaiseError(FormatV("The %s must not contain a double quote", what), 0, llError);
  // For example, my data.db comes back in double quotes, while data.db and an empty value are
  // returned as they are.
  if (v.find_first_of(" \t=") != std::string::npos)
    return "\"" + v + "\"";
  return v;
}

std::tm DateTimeToTm(TDateTime dt) {
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(dt, y, mo, d, h, mi, s, ms);
  // Zeroes the fields not set below; milliseconds are dropped. The year counts from 1900 and the
  // month from 0, so 15 March 2024 gives tm_year 124, tm_mon 2 and tm_mday 15.
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return t;
}

// Reverses the offsets of DateTimeToTm: tm_year 124 and tm_mon 2 become 2024 and 3.
TDateTime TmToDateTime(const std::tm& t) {
  TDateTime date = 0, time = 0;
  TryEncodeDate(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, date);
  TryEncodeTime(t.tm_hour, t.tm_min, std::min(t.tm_sec, 59), 0, time);
  return date + time;
}

}  // namespace qoro
