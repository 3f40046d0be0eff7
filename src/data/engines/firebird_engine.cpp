#include "data/engines/firebird_engine.h"

#include <soci/firebird/soci-firebird.h>
#include <soci/soci.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>

#include "data/db_connection.h"

namespace qoro {
namespace {

// The parameter (input) and column (output) descriptions of a prepared
// Firebird statement. SOCI's libraries do not export the type information
// of their backend classes, so the downcast is kept out of the sanitizer's
// dynamic type check, which would need it to link.
__attribute__((no_sanitize("vptr"))) const XSQLDA* FirebirdInput(soci::statement& st) {
  return static_cast<soci::firebird_statement_backend*>(st.get_backend())->sqlda2p_;
}

__attribute__((no_sanitize("vptr"))) const XSQLDA* FirebirdOutput(soci::statement& st) {
  return static_cast<soci::firebird_statement_backend*>(st.get_backend())->sqldap_;
}

// SOCI keeps the session's transaction handle private and exports no way
// to reach it, but the engine must start that transaction with parameters
// of its own. An explicit instantiation may name a private member (access
// is not checked there), which hands out a pointer to the member.
using TTransactionMember = isc_tr_handle soci::firebird_session_backend::*;
TTransactionMember SessionTransactionMember();
template <TTransactionMember AMember>
struct TSessionTransactionAccess {
  friend TTransactionMember SessionTransactionMember() { return AMember; }
};
template struct TSessionTransactionAccess<&soci::firebird_session_backend::trhp_>;

__attribute__((no_sanitize("vptr"))) soci::firebird_session_backend& FirebirdSession(
    soci::session& session) {
  return *static_cast<soci::firebird_session_backend*>(session.get_backend());
}

// The result columns of a prepared Firebird statement, each bound to a value
// of the type the engine describes.
class TFirebirdColumns : public TDBResultColumns {
 public:
  // Works in two passes: the first derives a kind for each column from its descriptor, the second
  // binds the buffer that matches the kind. Values switches on the same kind, so a change to one
  // mapping must be made in both.
  TFirebirdColumns(soci::session& session, soci::statement& st) {
    const XSQLDA* out = FirebirdOutput(st);
    // Without an output descriptor the object has zero columns and binds nothing.
    int count = out ? out->sqld : 0;
    // The vector gets its final size before anything is bound, because SOCI keeps references to
    // the elements and growing the vector later would move them.
    FColumns.resize(count);
    for (int i = 0; i < count; ++i) {
      const XSQLVAR& var = out->sqlvar[i];
      TColumn& c = FColumns[i];
      // The alias comes with an explicit length and need not end in a zero byte.
      c.Name.assign(var.aliasname, var.aliasname_length);
      // The low bit of sqltype marks a nullable column; clearing it lets one case cover both
      // forms, so 497 becomes 496, SQL_LONG.
      switch (var.sqltype & ~1) {
        case SQL_SHORT:
        case SQL_LONG:
        case SQL_INT64:
          // A scaled integer holds a decimal: 12.34 at scale -2 is stored as 1234. Such columns
          // are read as doubles to keep the fraction.
          c.Kind = var.sqlscale == 0 ? TParamKind::Number : TParamKind::Unknown;
          break;
        case SQL_FLOAT:
        case SQL_DOUBLE:
        case SQL_D_FLOAT:
          c.Kind = TParamKind::Unknown;  // read as a double
          break;
        case SQL_TIMESTAMP:
        case SQL_TYPE_DATE:
        case SQL_TYPE_TIME:
          c.Kind = TParamKind::DateTime;
          break;
        case SQL_BLOB:
          c.Kind = TParamKind::Blob;
          break;
        default:
          c.Kind = TParamKind::Text;
          break;
      }
    }
    for (TColumn& c : FColumns) {
      switch (c.Kind) {
        case TParamKind::Number:
          st.exchange(soci::into(c.Integer, c.Indicator));
          break;
        case TParamKind::Unknown:
          st.exchange(soci::into(c.Real, c.Indicator));
          break;
        case TParamKind::DateTime:
          st.exchange(soci::into(c.Time, c.Indicator));
          break;
        case TParamKind::Blob:
          // The blob object needs the session and must exist before its reference is bound; the
          // pointer keeps its address stable.
          c.Blob = std::make_unique<soci::blob>(session);
          st.exchange(soci::into(*c.Blob, c.Indicator));
          break;
        case TParamKind::Text:
          st.exchange(soci::into(c.Text, c.Indicator));
          break;
      }
    }
  }

  std::vector<std::string> Names() const override {
    std::vector<std::string> names;
    for (const TColumn& c : FColumns)
      names.push_back(c.Name);
    return names;
  }

  // The values of the row just fetched.
  std::vector<TDBValue> Values() override {
    std::vector<TDBValue> values;
    values.reserve(FColumns.size());
    for (TColumn& c : FColumns) {
      // The indicator is tested first, because the buffer holds no value of this row when the
      // column is NULL.
      if (c.Indicator == soci::i_null) {
        values.emplace_back(std::monostate{});
        continue;
      }
      switch (c.Kind) {
        case TParamKind::Number:
          values.emplace_back(static_cast<std::int64_t>(c.Integer));
          break;
        case TParamKind::Unknown:
          values.emplace_back(c.Real);
          break;
        case TParamKind::DateTime:
          // The TDBDateTime wrapper makes the variant keep a date-time; a bare TDateTime would not
          // be told apart from a number.
          values.emplace_back(TDBDateTime{TmToDateTime(c.Time)});
          break;
        case TParamKind::Blob: {
          // The BLOB's bytes become a string of exactly its length, zero bytes included. An empty
          // BLOB skips the read and stays an empty string, distinct from NULL.
          std::string text(c.Blob->get_len(), '\0');
          if (!text.empty())
            c.Blob->read(0, text.data(), text.size());
          values.emplace_back(std::move(text));
          break;
        }
        case TParamKind::Text:
          values.emplace_back(c.Text);
          break;
      }
    }
    return values;
  }

 private:
  struct TColumn : TSociValue {
    std::string Name;
    TParamKind Kind = TParamKind::Text;
  };
  // SOCI writes into these elements on every fetch, so the object must outlive the fetching and
  // the vector must not be resized after construction.
  std::vector<TColumn> FColumns;
};

}  // namespace

// An empty user or password leaves its key out altogether, while the charset is always written.
std::string TFirebirdEngine::ConnectString(const TDBConnectParams& p) const {
  std::string s = "service=" + SociPlainValue("database path", p.Database);
  if (!p.User.empty())
    s += " user=" + SociPlainValue("user name", p.User);
  if (!p.Password.empty())
    s += " password=" + SociPlainValue("password", p.Password);
  s += " charset=" + SociPlainValue("character set", p.CharSet.empty() ? "UTF8" : p.CharSet);
  return s;
}

std::string TFirebirdEngine::Describe(const TDBConnectParams& p) const {
  return "firebird://" + p.User + "@" + p.Database;
}

void TFirebirdEngine::StartBoundedTransaction(soci::session& session, bool AExplicit) const {
  // The session's own handle, which its statements use (SOCI has just
  // started a transaction in it).
  isc_tr_handle* transaction = &(FirebirdSession(session).*SessionTransactionMember());
  ISC_STATUS_ARRAY status;
  if (*transaction != 0 && isc_commit_transaction(status, transaction))
    throw soci::firebird_soci_error("Ending the default transaction", status);
  *transaction = 0;
  const auto seconds = static_cast<std::uint32_t>(std::max(1, FLockWaitSeconds));
  // The value of isc_tpb_lock_timeout: its length, then little-endian.
  const char lock_timeout[] = {isc_tpb_wait,
                               isc_tpb_lock_timeout,
                               4,
                               static_cast<char>(seconds & 0xFF),
                               static_cast<char>((seconds >> 8) & 0xFF),
                               static_cast<char>((seconds >> 16) & 0xFF),
                               static_cast<char>((seconds >> 24) & 0xFF)};
  std::string tpb = {isc_tpb_version3, isc_tpb_write};
  if (AExplicit) {
    tpb += isc_tpb_concurrency;
  } else {
    tpb += isc_tpb_read_committed;
    tpb += isc_tpb_rec_version;
  }
  tpb.append(lock_timeout, sizeof(lock_timeout));
  isc_db_handle* database = &FirebirdSession(session).dbhp_;
  if (isc_start_transaction(status, transaction, 1, database,
                            static_cast<unsigned short>(tpb.size()), tpb.data())) {
    *transaction = 0;
    throw soci::firebird_soci_error("Starting a transaction", status);
  }
}

void TFirebirdEngine::SetUpSession(soci::session& session, const TDBConnectParams& params) const {
  FLockWaitSeconds = params.LockWaitTimeoutSeconds;
  StartBoundedTransaction(session, false);
}

std::function<void()> TFirebirdEngine::StatementCanceller(soci::session& session, soci::statement&,
                                                          int) const {
  // The attachment's handle stays valid while the statement runs on it.
  isc_db_handle* database = &FirebirdSession(session).dbhp_;
  return [database] {
    ISC_STATUS_ARRAY status;
    fb_cancel_operation(status, database, fb_cancel_raise);
  };
}

void TFirebirdEngine::Begin(soci::session& session) const {
  // The session always holds a transaction; end the implicit one so that
  // the explicit one sees current data.
  session.commit();
  StartBoundedTransaction(session, true);
}

void TFirebirdEngine::Commit(soci::session& session) const {
  session.commit();
  StartBoundedTransaction(session, false);
}

void TFirebirdEngine::Rollback(soci::session& session) const {
  session.rollback();
  StartBoundedTransaction(session, false);
}

void TFirebirdEngine::EndStatement(soci::session& session, bool succeeded) const {
  if (succeeded)
    session.commit();
  else
    session.rollback();
  StartBoundedTransaction(session, false);
}

// The result always has n entries. If n is 3 and the engine describes two parameters, the third
// stays Unknown.
std::vector<TParamKind> TFirebirdEngine::ParameterKinds(soci::statement& st, std::size_t n) const {
  std::vector<TParamKind> kinds(n, TParamKind::Unknown);
  const XSQLDA* in = FirebirdInput(st);
  if (!in)
    return kinds;
  for (std::size_t i = 0; i < n && i < static_cast<std::size_t>(in->sqld); ++i) {
    switch (in->sqlvar[i].sqltype & ~1) {
      case SQL_BLOB:
        kinds[i] = TParamKind::Blob;
        break;
      case SQL_TEXT:
      case SQL_VARYING:
        kinds[i] = TParamKind::Text;
        break;
      case SQL_TIMESTAMP:
      case SQL_TYPE_DATE:
      case SQL_TYPE_TIME:
        kinds[i] = TParamKind::DateTime;
        break;
      // Scaled and floating-point parameters count as Number here, unlike result columns, where
      // Number is kept for unscaled integers.
      default:
        kinds[i] = TParamKind::Number;
        break;
    }
  }
  return kinds;
}

// The statement keeps references into the returned object, so the caller must hold it for as long
// as rows are fetched.
std::unique_ptr<TDBResultColumns> TFirebirdEngine::BindResult(soci::session& session,
                                                              soci::statement& statement) const {
  // SOCI's dynamic rows cannot hold Firebird BLOBs: typed columns instead.
  return std::make_unique<TFirebirdColumns>(session, statement);
}

}  // namespace qoro
