// Record sets, their fields and parameters, and transactions: the uniform
// objects through which the framework and the event service run SQL,
// whatever the engine.
//
// A record set holds one SQL statement. Parameters are written ":Name" in
// the text; after Prepare, Params holds one parameter object per distinct
// name, in order of first appearance, and a name may appear more than once.
// Open runs the statement and reads its whole result into memory (a forward
// cursor is not held open on the connection), so navigation, RecordCount
// and reading fields never touch the database; Execute runs a statement
// without a result.
//
// Ownership: a record set is owned by whoever created it and must not
// outlive its connection. Fields and parameters belong to their record set
// (pointers stay valid until the next Prepare, Open with new columns, or the
// record set's destruction). A transaction belongs to its creator and must
// not outlive its connection.
//
// Thread-safety: none. A record set, its connection and its transaction are
// used by one thread at a time.
//
// Date-times: a parameter set with SetAsDateTime is bound as text
// "yyyy-mm-dd hh:nn:ss.zzz" on SQLite (which keeps date-times as text) and
// as the driver's date type elsewhere. A column the engine describes as a
// date, time or timestamp is read through the driver's date type, which
// holds whole seconds; a text column holding such a text keeps its
// milliseconds through AsDateTime.
//
// Errors: database failures raise EDatabaseError (db_error.h) with the
// engine's own number. FieldByName and ParamByName raise a plain Exception
// "Field not found : \"<name>\"" / "Param not found : \"<name>\"".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data/db_value.h"
#include "runtime/date_time.h"

namespace qoro {

class TDatabaseServiceConnection;
class TDBConnection;
class TAnyDBRecordset;
class TAnyDBTransaction;

// What a connector and its connections can do. The numeric value is the
// bit number in TDatabaseCapabilities.
enum TDatabaseCapability : std::uint8_t {
  dcSupportsRecordset = 0,
  dcSupportsSQL,
  dcSupportsTransaction,
  dcSupportsCountFunction,
  dcSupportLinkedDocuments,
  dcLimitParameters,
  dcSupportsSystemFields,
  dcSupportsCOM,
  dcSupportsPooling,
  dcSupportsAutoFetchFirst,
  dcSimpleFiltering,
};

// A set of TDatabaseCapability.
class TDatabaseCapabilities {
 public:
  TDatabaseCapabilities() = default;
  TDatabaseCapabilities(std::initializer_list<TDatabaseCapability> items) {
    for (auto c : items)
      Include(c);
  }
  bool Contains(TDatabaseCapability c) const { return (FBits >> c) & 1u; }
  void Include(TDatabaseCapability c) { FBits |= (1u << c); }
  void Exclude(TDatabaseCapability c) { FBits &= ~(1u << c); }
  std::uint32_t Bits() const { return FBits; }
  bool operator==(const TDatabaseCapabilities&) const = default;

 private:
  std::uint32_t FBits = 0;
};

// Common base of fields and parameters.
class TAnyDBColumn {
 public:
  virtual ~TAnyDBColumn() = default;
  TAnyDBColumn(const TAnyDBColumn&) = delete;
  TAnyDBColumn& operator=(const TAnyDBColumn&) = delete;

  // Name without quote marks.
  const std::string& Name() const { return FName; }
  TAnyDBRecordset* Recordset() const { return FRecordset; }

  // Readers. NULL reads as "" / 0 / false. A text that is not a number or a
  // date-time raises EConvertError.
  virtual TDBValue Value() const = 0;
  std::string AsString() const { return DBValueToString(Value()); }
  std::string AsWideString() const { return AsString(); }
  std::int32_t AsInteger() const { return static_cast<std::int32_t>(DBValueToInt64(Value())); }
  std::int64_t AsLargeInt() const { return DBValueToInt64(Value()); }
  std::int16_t AsSmallInt() const { return static_cast<std::int16_t>(DBValueToInt64(Value())); }
  double AsFloat() const { return DBValueToDouble(Value()); }
  double AsDouble() const { return AsFloat(); }
  double AsCurrency() const { return AsFloat(); }
  double AsExtended() const { return AsFloat(); }
  TDateTime AsDateTime() const { return DBValueToDateTime(Value()); }
  TDateTime AsDate() const;
  bool AsBoolean() const { return !IsNull() && DBValueToInt64(Value()) != 0; }
  bool IsNull() const { return DBValueIsNull(Value()); }

 protected:
  TAnyDBColumn(std::string name, TAnyDBRecordset* recordset)
      : FName(std::move(name)), FRecordset(recordset) {}

 private:
  std::string FName;
  TAnyDBRecordset* FRecordset;  // not owned
};

// One column of the current row of an open record set.
class TAnyDBField : public TAnyDBColumn {
 public:
  // The record set makes its fields.
  TAnyDBField(std::string name, int index, TAnyDBRecordset* recordset)
      : TAnyDBColumn(std::move(name), recordset), FIndex(index) {}

  int Index() const { return FIndex; }
  // The current row's value; NULL when the record set has no current row.
  TDBValue Value() const override;
  std::string DisplayName() const { return Name(); }
  // Type tests answer from the value of the current row.
  bool IsNumeric() const;
  bool IsDateTime() const;
  bool IsText() const;

 private:
  int FIndex;
};

// One named parameter of a prepared record set. A parameter that is never
// set is bound as NULL.
class TAnyDBParameter : public TAnyDBColumn {
 public:
  TAnyDBParameter(std::string name, TAnyDBRecordset* recordset)
      : TAnyDBColumn(std::move(name), recordset) {}

  TDBValue Value() const override { return FValue; }
  void SetValue(TDBValue v) {
    FValue = std::move(v);
    FIsBlob = false;
  }
  void SetAsString(const std::string& s) { SetValue(s); }
  void SetAsWideString(const std::string& s) { SetValue(s); }
  void SetAsInteger(std::int64_t i) { SetValue(i); }
  void SetAsSmallInt(std::int16_t i) { SetValue(static_cast<std::int64_t>(i)); }
  void SetAsFloat(double d) { SetValue(d); }
  void SetAsDouble(double d) { SetValue(d); }
  void SetAsDateTime(TDateTime dt) { SetValue(TDBDateTime{dt}); }
  void SetAsBoolean(bool b) { SetValue(static_cast<std::int64_t>(b ? 1 : 0)); }
  void Clear() { SetValue(std::monostate{}); }
  // Binds the text as a large object, kept byte for byte: on Firebird as a
  // BLOB; through ODBC, which binds no BLOBs, as a long character value
  // (for a CLOB or long text column); on the other engines as text.
  void SetAsBlobFromString(const std::string& s) {
    FValue = s;
    FIsBlob = true;
  }
  bool IsBlob() const { return FIsBlob; }

 private:
  TDBValue FValue;
  bool FIsBlob = false;
};

// A transaction on one connection. Every statement that runs on the
// connection between StartTransaction and Commit or RollBack belongs to it,
// whichever record set runs it.
class TAnyDBTransaction {
 public:
  // `connection` is not owned and must outlive the transaction.
  explicit TAnyDBTransaction(TDatabaseServiceConnection* connection) : FConnection(connection) {}
  // Rolls back a transaction that is still open (never raises).
  virtual ~TAnyDBTransaction();
  TAnyDBTransaction(const TAnyDBTransaction&) = delete;
  TAnyDBTransaction& operator=(const TAnyDBTransaction&) = delete;

  TDatabaseServiceConnection* Connection() const { return FConnection; }
  // Leaves auto-commit until Commit or RollBack. Starting a second time
  // before ending raises ETNLException. Database failures raise
  // EDatabaseError.
  virtual void StartTransaction();
  virtual void Commit();
  virtual void RollBack();
  bool InTransaction() const { return FActive; }

 private:
  TDatabaseServiceConnection* FConnection;  // not owned
  bool FActive = false;
};

// One SQL statement with its parameters and, once opened, its rows.
class TAnyDBRecordset {
 public:
  // `connection` is not owned. `sql` may hold ":Name" parameters. Execute
  // keeps its statement prepared on the driver connection for the next
  // Execute, so a record set that has executed must be destroyed before its
  // connection is closed or disconnected.
  TAnyDBRecordset(TDatabaseServiceConnection* connection, bool for_update,
                  std::string datasource_name, const std::string& sql);
  virtual ~TAnyDBRecordset();
  TAnyDBRecordset(const TAnyDBRecordset&) = delete;
  TAnyDBRecordset& operator=(const TAnyDBRecordset&) = delete;

  TDatabaseServiceConnection* Connection() const { return FConnection; }
  const std::string& DatasourceName() const { return FDatasourceName; }
  bool ForUpdate() const { return FForUpdate; }

  // The statement text. Setting it closes the record set and drops the
  // fields and parameters (Prepare makes them again).
  virtual std::string GetProperty_SQL() const { return FSQL; }
  virtual void SetProperty_SQL(const std::string& sql);
  std::string SQL() const { return GetProperty_SQL(); }
  void SetSQL(const std::string& sql) { SetProperty_SQL(sql); }

  // True between Open and Close. Setting true opens, false closes.
  virtual bool GetProperty_Active() const { return FActive; }
  virtual void SetProperty_Active(bool active);
  bool Active() const { return GetProperty_Active(); }

  // The capabilities of the connection.
  virtual TDatabaseCapabilities GetProperty_Capabilities() const;

  // The transaction the statements run in. The transaction works on the
  // whole connection, so this only records it (not owned).
  virtual TAnyDBTransaction* GetProperty_Transaction() const { return FTransaction; }
  virtual void SetProperty_Transaction(TAnyDBTransaction* t) { FTransaction = t; }

  // Makes the parameter objects from the statement text: one per distinct
  // ":Name" outside quotes and comments, names compared without case, the
  // first spelling kept. Values set before are kept for names that remain.
  // Raises nothing for text the database would refuse; the database reports
  // that at Execute or Open.
  virtual void Prepare();
  // Runs the statement, binding every parameter (Prepare runs first when it
  // has not). Database failures raise EDatabaseError.
  virtual void Execute();
  // Runs the statement and reads its rows; positions on the first row. The
  // fields are made on the first Open (Init). Failures as Execute.
  virtual void Open();
  virtual void Close();
  // Lets Open keep its statement prepared, result binding included, on the
  // connection for the next record set with the same text, where the
  // engine keeps statements (TDBEngine::KeepsPreparedStatements). Only for
  // a query whose every column is a table column: a column of an
  // expression takes its type from the first row it ever read.
  void SetKeepPrepared(bool AKeep) { FKeepPrepared = AKeep; }

  // Navigation over the rows read by Open.
  virtual bool Eof() const;  // true past the last row, and when there are none
  virtual bool Bof() const;  // true on the first row, and when there are none
  virtual void First();
  virtual void Last();
  virtual void Next();
  virtual void Prev();
  virtual void MoveBy(int distance);
  virtual int RecordCount() const;
  // 1-based number of the current row; 0 when there is none.
  virtual int RecordNo() const;

  // Rows affected by the last Execute (-1 when the engine does not say).
  std::int64_t RowsAffected() const { return FRowsAffected; }

  // Fields of the open statement, in column order.
  int FieldCount() const { return static_cast<int>(FFields.size()); }
  TAnyDBField& Field(int index);
  // Case-insensitive. Find* returns nullptr when absent; *ByName raises the
  // "not found" exception described at the top of this file.
  virtual TAnyDBField* FindField(const std::string& name);
  virtual TAnyDBParameter* FindParam(const std::string& name);
  TAnyDBField& FieldByName(const std::string& name);
  TAnyDBParameter& ParamByName(const std::string& name);
  const std::vector<std::unique_ptr<TAnyDBParameter>>& Params() const { return FParams; }
  const std::vector<std::unique_ptr<TAnyDBField>>& Fields() const { return FFields; }

  // The current row's value of column `index` (NULL when there is no row).
  TDBValue CurrentValue(int index) const;

 protected:
  virtual void ClearFields() { FFields.clear(); }
  virtual void ClearParams() { FParams.clear(); }
  // Makes one field per result column.
  virtual void Init();

 private:
  struct TPreparedStatement;
  struct TPreparedQuery;
  // Which parameters go into the text as NULL literals
  // (TDBEngine::WritesNullsIntoText).
  std::vector<bool> LiteralNulls(const TDBConnection& db) const;
  void RunExecute();
  void RunOpen();

  TDatabaseServiceConnection* FConnection;  // not owned
  bool FForUpdate;
  bool FKeepPrepared = false;
  std::string FDatasourceName;
  std::string FSQL;
  TAnyDBTransaction* FTransaction = nullptr;  // not owned
  bool FPrepared = false;
  bool FActive = false;
  std::vector<std::unique_ptr<TAnyDBField>> FFields;
  std::vector<std::unique_ptr<TAnyDBParameter>> FParams;
  std::vector<std::string> FColumnNames;
  std::vector<std::vector<TDBValue>> FRows;
  int FRow = 0;  // 0-based index into FRows
  std::int64_t FRowsAffected = -1;
  // The statement Execute ran last, kept for the next Execute.
  std::unique_ptr<TPreparedStatement> FPreparedExecute;
};

}  // namespace qoro
