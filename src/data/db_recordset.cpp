#include "data/db_recordset.h"

#include <soci/soci.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <functional>

#include "data/db_connection.h"
#include "data/db_engine.h"
#include "data/service_connector.h"
#include "data/sql_parameters.h"
#include "runtime/exceptions.h"
#include "runtime/strings.h"

namespace qoro {
namespace {

// The name ScanSQLParameters gives the n-th placeholder (prefix "p").
std::string PlaceholderName(std::size_t n) {
  std::string name(1, 'p');
  name.append(std::to_string(n));
  return name;
}

// Which member of a TSociValue a parameter is bound to.
enum class TBindTarget { Text, Integer, Real, Time, Blob };

// Stores the parameter's value in `h` and says which member holds it.
TBindTarget FillHolder(soci::session& session, TSociValue& h, const TAnyDBParameter& p,
                       TParamKind kind, const TDBEngine& engine) {
  const TDBValue v = p.Value();
  h.Indicator = DBValueIsNull(v) ? soci::i_null : soci::i_ok;
  if (kind == TParamKind::Blob) {
    h.Blob = std::make_unique<soci::blob>(session);
    if (!DBValueIsNull(v)) {
      std::string text = DBValueToString(v);
      if (!text.empty())
        h.Blob->write(0, text.data(), text.size());
    }
    return TBindTarget::Blob;
  }
  if (DBValueIsNull(v)) {
    // The value is not sent, but Firebird converts it to the column's type
    // all the same.
    if (kind == TParamKind::Number)
      return TBindTarget::Integer;
    if (kind == TParamKind::DateTime) {
      h.Time = DateTimeToTm(EncodeDateTime(2000, 1, 1, 0, 0, 0, 0));
      return TBindTarget::Time;
    }
    return TBindTarget::Text;
  }
  if (auto* i = std::get_if<std::int64_t>(&v)) {
    h.Integer = *i;
    return TBindTarget::Integer;
  }
  if (auto* d = std::get_if<double>(&v)) {
    h.Real = *d;
    return TBindTarget::Real;
  }
  if (auto* dt = std::get_if<TDBDateTime>(&v)) {
    if (engine.BindsDateTimesAsText()) {
      h.Text = DBDateTimeToText(dt->Value);
      return TBindTarget::Text;
    }
    h.Time = DateTimeToTm(dt->Value);
    return TBindTarget::Time;
  }
  h.Text = std::get<std::string>(v);
  return TBindTarget::Text;
}

void Exchange(soci::statement& st, TSociValue& h, TBindTarget target, const std::string& name) {
  switch (target) {
    case TBindTarget::Blob:
      st.exchange(soci::use(*h.Blob, h.Indicator, name));
      break;
    case TBindTarget::Integer:
      st.exchange(soci::use(h.Integer, h.Indicator, name));
      break;
    case TBindTarget::Real:
      st.exchange(soci::use(h.Real, h.Indicator, name));
      break;
    case TBindTarget::Time:
      st.exchange(soci::use(h.Time, h.Indicator, name));
      break;
    case TBindTarget::Text:
      st.exchange(soci::use(h.Text, h.Indicator, name));
      break;
  }
}

// Rows affected by the statement just run; -1 when the engine cannot say
// (Firebird for DDL).
std::int64_t AffectedRows(soci::statement& st) {
  try {
    return st.get_affected_rows();
  } catch (const soci::soci_error&) {
    return -1;
  }
}

}  // namespace

TDateTime TAnyDBColumn::AsDate() const {
  return std::trunc(AsDateTime());
}

TDBValue TAnyDBField::Value() const {
  return Recordset()->CurrentValue(FIndex);
}

bool TAnyDBField::IsNumeric() const {
  TDBValue v = Value();
  return std::holds_alternative<std::int64_t>(v) || std::holds_alternative<double>(v);
}

bool TAnyDBField::IsDateTime() const {
  return std::holds_alternative<TDBDateTime>(Value());
}

bool TAnyDBField::IsText() const {
  return std::holds_alternative<std::string>(Value());
}

TAnyDBTransaction::~TAnyDBTransaction() {
  if (!FActive)
    return;
  try {
    RollBack();
  } catch (...) {
    // A failed roll-back leaves the connection to the pool's own roll-back.
  }
}

void TAnyDBTransaction::StartTransaction() {
  FConnection->DriverConnection().Begin();
  FActive = true;
}

void TAnyDBTransaction::Commit() {
  FConnection->DriverConnection().Commit();
  FActive = false;
}

void TAnyDBTransaction::RollBack() {
  FActive = false;
  FConnection->DriverConnection().Rollback();
}

TAnyDBRecordset::TAnyDBRecordset(TDatabaseServiceConnection* connection, bool for_update,
                                 std::string datasource_name, const std::string& sql)
    : FConnection(connection),
      FForUpdate(for_update),
      FDatasourceName(std::move(datasource_name)),
      FSQL(sql) {}

void TAnyDBRecordset::SetProperty_SQL(const std::string& sql) {
  Close();
  FSQL = sql;
  FPrepared = false;
  ClearFields();
  FColumnNames.clear();
  // Parameters stay until Prepare, which keeps the values of names that
  // remain in the new text.
}

void TAnyDBRecordset::SetProperty_Active(bool active) {
  if (active == FActive)
    return;
  if (active)
    Open();
  else
    Close();
}

TDatabaseCapabilities TAnyDBRecordset::GetProperty_Capabilities() const {
  return FConnection->Capabilities();
}

void TAnyDBRecordset::Prepare() {
  TSQLParameterScan scan = ScanSQLParameters(FSQL, "p");
  std::vector<std::unique_ptr<TAnyDBParameter>> params;
  for (const std::string& raw : scan.Names) {
    std::string name = UnquotedSqlName(raw);
    auto param = std::make_unique<TAnyDBParameter>(name, this);
    if (TAnyDBParameter* old = FindParam(name)) {
      if (old->IsBlob())
        param->SetAsBlobFromString(old->AsString());
      else
        param->SetValue(old->Value());
    }
    params.push_back(std::move(param));
  }
  FParams = std::move(params);
  FPrepared = true;
}

// A statement prepared on a driver connection with its parameters bound.
// Execute keeps one between runs, so that a statement run once for every
// item of a batch is parsed once. It is reused while the text, the
// connection and the way every parameter is bound stay the same; a statement
// with a BLOB parameter is never reused, because each run needs a BLOB
// object of its own.
struct TAnyDBRecordset::TPreparedStatement : TDBConnection::TKeptStatement {
  TDBConnection* Connection = nullptr;  // not owned
  std::string SQL;
  std::vector<bool> LiteralNull;
  TSQLParameterScan Scan;
  std::vector<TParamKind> Kinds;     // per placeholder left in the text
  std::vector<TBindTarget> Targets;  // per occurrence, as bound
  std::vector<TSociValue> Holders;   // per occurrence; SOCI points into them
  soci::statement Statement;

  TPreparedStatement(TDBConnection& db, const std::string& sql, std::vector<bool> literal_null)
      : Connection(&db),
        SQL(sql),
        LiteralNull(std::move(literal_null)),
        Scan(ScanSQLParameters(sql, "p", &LiteralNull)),
        Holders(Scan.Occurrences.size()),
        Statement(db.Session()) {
    Statement.alloc();
    Statement.prepare(Scan.Rewritten, db.Engine().RunsStatementsUnprepared()
                                          ? soci::details::st_one_time_query
                                          : soci::details::st_repeatable_query);
    Kinds = db.Engine().ParameterKinds(Statement, Holders.size());
  }

  // Stores the parameters' values in the holders; returns how each is bound.
  std::vector<TBindTarget> Fill(const std::vector<std::unique_ptr<TAnyDBParameter>>& params) {
    std::vector<TBindTarget> targets(Scan.Occurrences.size(), TBindTarget::Text);
    std::size_t position = 0;  // among the placeholders left in the text
    for (std::size_t n = 0; n < Scan.Occurrences.size(); ++n) {
      if (LiteralNull[Scan.Occurrences[n]])
        continue;
      targets[n] = FillHolder(Connection->Session(), Holders[n], *params.at(Scan.Occurrences[n]),
                              Kinds[position++], Connection->Engine());
    }
    return targets;
  }

  // Binds the holders as Fill filled them (results, if any, are bound
  // after this, then define_and_bind).
  void Bind(std::vector<TBindTarget> targets) {
    Targets = std::move(targets);
    for (std::size_t n = 0; n < Scan.Occurrences.size(); ++n) {
      if (!LiteralNull[Scan.Occurrences[n]])
        Exchange(Statement, Holders[n], Targets[n], PlaceholderName(n));
    }
  }

  bool Reusable() const {
    return std::find(Targets.begin(), Targets.end(), TBindTarget::Blob) == Targets.end();
  }

  // Fills the holders with the parameters' values; true when they bind as
  // they did before, so that the statement may run again as it is.
  bool Refill(const std::vector<std::unique_ptr<TAnyDBParameter>>& params,
              const std::vector<bool>& literal_null) {
    return LiteralNull == literal_null && Reusable() && Fill(params) == Targets;
  }
};

// A query kept between record sets: its statement with the result bound.
// Kept under "?" and its text, apart from the statements Execute keeps.
struct TAnyDBRecordset::TPreparedQuery : TDBConnection::TKeptStatement {
  // Declared first: the result binding outlives the statement.
  std::unique_ptr<TDBResultColumns> Result;
  TPreparedStatement Prepared;

  TPreparedQuery(TDBConnection& db, const std::string& sql, std::vector<bool> literal_null)
      : Prepared(db, sql, std::move(literal_null)) {}
};

namespace {

// The statement the connection keeps under `key`, when it is a T.
template <class T>
std::unique_ptr<T> TakeKept(TDBConnection& db, const std::string& key) {
  std::unique_ptr<TDBConnection::TKeptStatement> kept = db.TakeStatement(key);
  if (dynamic_cast<T*>(kept.get()) == nullptr)
    return nullptr;
  return std::unique_ptr<T>(static_cast<T*>(kept.release()));
}

// The watchdog's cancel call for `statement` on `db`, when `db` has a
// watchdog.
std::function<void()> Canceller(TDBConnection& db, soci::statement& statement) {
  if (db.Watchdog() == nullptr)
    return {};
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(db.Watchdog()->Bound()).count();
  return db.Engine().StatementCanceller(db.Session(), statement, static_cast<int>(seconds));
}

}  // namespace

TAnyDBRecordset::~TAnyDBRecordset() {
  // The statement goes back to its connection for the next record set with
  // the same text, while that connection is still the one it ran on.
  if (!FPreparedExecute || !FPreparedExecute->Reusable() || FConnection == nullptr ||
      !FConnection->Connected())
    return;
  try {
    TDBConnection& db = FConnection->DriverConnection();
    if (&db == FPreparedExecute->Connection) {
      const std::string sql = FPreparedExecute->SQL;
      db.KeepStatement(sql, std::move(FPreparedExecute));
    }
  } catch (const std::exception&) {
    // Not kept: the next record set prepares the text again.
  }
}

std::vector<bool> TAnyDBRecordset::LiteralNulls(const TDBConnection& db) const {
  std::vector<bool> literal_null(FParams.size(), false);
  if (db.Engine().WritesNullsIntoText())
    for (std::size_t i = 0; i < FParams.size(); ++i)
      literal_null[i] = FParams[i]->IsNull();
  return literal_null;
}

void TAnyDBRecordset::RunExecute() {
  if (!FPrepared)
    Prepare();
  TDBConnection& db = FConnection->DriverConnection();
  std::vector<bool> literal_null = LiteralNulls(db);
  std::int64_t affected = -1;
  bool timed_out = false;
  try {
    if (!FPreparedExecute || FPreparedExecute->Connection != &db || FPreparedExecute->SQL != FSQL)
      FPreparedExecute = TakeKept<TPreparedStatement>(db, FSQL);
    if (!FPreparedExecute || !FPreparedExecute->Refill(FParams, literal_null)) {
      FPreparedExecute = std::make_unique<TPreparedStatement>(db, FSQL, std::move(literal_null));
      FPreparedExecute->Bind(FPreparedExecute->Fill(FParams));
      FPreparedExecute->Statement.define_and_bind();
    }
    {
      TWatchedStatement watch(db.Watchdog(), Canceller(db, FPreparedExecute->Statement), timed_out);
      FPreparedExecute->Statement.execute(true);
    }
    affected = AffectedRows(FPreparedExecute->Statement);
  } catch (const soci::soci_error&) {
    FPreparedExecute.reset();
    db.EndStatement(false);
    if (timed_out)
      db.RaiseStatementTimedOut();
    db.RaiseDriverError();
  } catch (...) {
    FPreparedExecute.reset();
    db.EndStatement(false);
    throw;
  }
  db.EndStatement(true);
  FRowsAffected = affected;
}

void TAnyDBRecordset::RunOpen() {
  if (!FPrepared)
    Prepare();
  TDBConnection& db = FConnection->DriverConnection();
  std::vector<std::vector<TDBValue>> rows;
  std::vector<std::string> columns;
  const bool keep = FKeepPrepared && db.Engine().KeepsPreparedStatements();
  const std::string key = keep ? "?" + FSQL : std::string();
  bool timed_out = false;
  try {
    std::vector<bool> literal_null = LiteralNulls(db);
    std::unique_ptr<TPreparedQuery> query = keep ? TakeKept<TPreparedQuery>(db, key) : nullptr;
    if (!query || !query->Prepared.Refill(FParams, literal_null)) {
      // What the statement fills outlives it, as its bound parameters do,
      // but not the statement's end (a Firebird BLOB is closed inside its
      // transaction): the query object holds both in that order.
      query = std::make_unique<TPreparedQuery>(db, FSQL, std::move(literal_null));
      query->Prepared.Bind(query->Prepared.Fill(FParams));
      query->Result = db.Engine().BindResult(db.Session(), query->Prepared.Statement);
      query->Prepared.Statement.define_and_bind();
    }
    soci::statement& st = query->Prepared.Statement;
    {
      // Ends before the statement does (an error leaves through it first).
      TWatchedStatement watch(db.Watchdog(), Canceller(db, st), timed_out);
      bool got = st.execute(true);
      columns = query->Result->Names();
      while (got) {
        rows.push_back(query->Result->Values());
        got = st.fetch();
      }
    }
    // Kept once it has read a row: its columns were described from one.
    if (keep && !rows.empty() && query->Prepared.Reusable())
      db.KeepStatement(key, std::move(query));
  } catch (const soci::soci_error&) {
    db.EndStatement(false);
    if (timed_out)
      db.RaiseStatementTimedOut();
    db.RaiseDriverError();
  } catch (...) {
    db.EndStatement(false);
    throw;
  }
  db.EndStatement(true);
  FRowsAffected = -1;
  FRows = std::move(rows);
  FRow = 0;
  // An empty result may come back undescribed; keep the fields known.
  if (!columns.empty() || FColumnNames.empty()) {
    bool changed = columns != FColumnNames;
    FColumnNames = std::move(columns);
    if (changed || FFields.empty())
      Init();
  }
}

void TAnyDBRecordset::Init() {
  ClearFields();
  for (std::size_t i = 0; i < FColumnNames.size(); ++i)
    FFields.push_back(std::make_unique<TAnyDBField>(FColumnNames[i], static_cast<int>(i), this));
}

void TAnyDBRecordset::Execute() {
  RunExecute();
}

void TAnyDBRecordset::Open() {
  RunOpen();
  FActive = true;
}

void TAnyDBRecordset::Close() {
  FActive = false;
  FRows.clear();
  FRow = 0;
}

bool TAnyDBRecordset::Eof() const {
  return FRow >= static_cast<int>(FRows.size());
}
bool TAnyDBRecordset::Bof() const {
  return FRow <= 0;
}
void TAnyDBRecordset::First() {
  FRow = 0;
}
void TAnyDBRecordset::Last() {
  FRow = FRows.empty() ? 0 : static_cast<int>(FRows.size()) - 1;
}
void TAnyDBRecordset::Next() {
  if (!Eof())
    ++FRow;
}
void TAnyDBRecordset::Prev() {
  if (FRow > 0)
    --FRow;
}
void TAnyDBRecordset::MoveBy(int distance) {
  long long target = static_cast<long long>(FRow) + distance;
  FRow = static_cast<int>(std::clamp<long long>(target, 0, static_cast<long long>(FRows.size())));
}
int TAnyDBRecordset::RecordCount() const {
  return static_cast<int>(FRows.size());
}
int TAnyDBRecordset::RecordNo() const {
  return Eof() ? 0 : FRow + 1;
}

TDBValue TAnyDBRecordset::CurrentValue(int index) const {
  if (Eof() || index < 0 || index >= static_cast<int>(FRows[FRow].size()))
    return std::monostate{};
  return FRows[FRow][index];
}

TAnyDBField& TAnyDBRecordset::Field(int index) {
  if (index < 0 || index >= FieldCount())
    RaiseError("Field index out of range: %d", TFormatArgs{static_cast<std::int64_t>(index)}, 0,
               llError);
  return *FFields[index];
}

TAnyDBField* TAnyDBRecordset::FindField(const std::string& name) {
  for (auto& f : FFields)
    if (SameText(f->Name(), name))
      return f.get();
  return nullptr;
}

TAnyDBParameter* TAnyDBRecordset::FindParam(const std::string& name) {
  for (auto& p : FParams)
    if (SameText(p->Name(), name))
      return p.get();
  return nullptr;
}

TAnyDBField& TAnyDBRecordset::FieldByName(const std::string& name) {
  if (TAnyDBField* f = FindField(name))
    return *f;
  throw Exception("Field not found : \"" + name + "\"");
}

TAnyDBParameter& TAnyDBRecordset::ParamByName(const std::string& name) {
  if (TAnyDBParameter* p = FindParam(name))
    return *p;
  throw Exception("Param not found : \"" + name + "\"");
}

}  // namespace qoro
