// Service connectors: everything needed to reach one database (engine,
// location, name, credentials, quoting rules, abilities), and the
// connections made from them. A connection gives record sets and
// transactions (db_recordset.h).
//
//   TServiceConnector
//     TDatabaseServiceConnector
//       TRemoteDatabaseServiceConnector
//         TZeosServiceConnector               (MySQL, Oracle, SQL Server)
//           TZeosMySQLServiceConnector        SOCI mysql, pooled
//           TZeosOracleServiceConnector       SOCI odbc, pooled
//           TZeosMSSQLServiceConnector        SOCI odbc, a new connection per use
//           TPostgreSQLServiceConnector       SOCI postgresql, pooled
//       TIBOServiceConnector                  SOCI firebird, pooled
//       TSQLiteServiceConnector               SOCI sqlite3, pooled
//
// Typical use (one operation of the event service):
//
//   std::unique_ptr<TDatabaseServiceConnection> c = connector.CreateConnection();
//   auto t = c->CreateDBTransaction();
//   t->StartTransaction();
//   auto rs = c->CreateDBRecordset("INSERT INTO tbl_Channel (GUID, Name) VALUES (:GUID, :Name)");
//   rs->Prepare();
//   rs->ParamByName("GUID").SetAsString(guid);
//   rs->ParamByName("Name").SetAsString(name);
//   rs->Execute();             // EDatabaseError carries the engine's number
//   t->Commit();
//
// Thread-safety: a connector is configured once and then only read, so one
// connector may make connections on many threads at once. Connections,
// record sets and transactions belong to one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "data/connection_pool.h"
#include "data/db_connection.h"
#include "data/db_recordset.h"
#include "data/transaction_combiner.h"

namespace qoro {

class TServiceConnector;
class TDatabaseServiceConnector;

// Root of connections.
class TServiceConnection {
 public:
  // `connector` is not owned and must outlive the connection.
  explicit TServiceConnection(TServiceConnector* connector) : fServiceConnector(connector) {}
  virtual ~TServiceConnection() = default;
  TServiceConnection(const TServiceConnection&) = delete;
  TServiceConnection& operator=(const TServiceConnection&) = delete;

  TServiceConnector* ServiceConnector() const { return fServiceConnector; }

 protected:
  TServiceConnector* fServiceConnector;  // not owned
};

// Root of connectors.
class TServiceConnector {
 public:
  TServiceConnector() = default;
  virtual ~TServiceConnector() = default;
  TServiceConnector(const TServiceConnector&) = delete;
  TServiceConnector& operator=(const TServiceConnector&) = delete;

  // A new connection made with this connector; the caller owns it.
  virtual std::unique_ptr<TServiceConnection> CreateServiceConnection() = 0;

  const void* ConnectorType = nullptr;  // descriptor of the connector's kind
  std::string ConnectorID;
  std::string ReadableID;
  std::string DisplayName;
};

// A connection to a database. Its driver connection is opened when it is
// made (Firebird: on the first statement), and closed or handed back to the
// pool when it is destroyed.
class TDatabaseServiceConnection : public TServiceConnection {
 public:
  explicit TDatabaseServiceConnection(TDatabaseServiceConnector* connector);
  ~TDatabaseServiceConnection() override = default;

  TDatabaseServiceConnector* DatabaseConnector() const;
  TDatabaseCapabilities Capabilities() const;
  bool IsDefault = false;

  // Whether the driver connection is open. Setting true opens it; setting
  // false gives it back (to the pool or closes it, by connector).
  virtual bool GetProperty_Connected() const { return false; }
  virtual void SetProperty_Connected(bool) {}
  bool Connected() const { return GetProperty_Connected(); }
  void SetConnected(bool v) { SetProperty_Connected(v); }

  // A record set over `sql` on this connection; the caller owns it and frees
  // it before the connection. The SQL is first resolved as a named query:
  // one leading and one trailing quote mark (single or double) are removed
  // and, when the catalog (Catalog().FindQuery) holds a query of that name,
  // its SQL is used; otherwise `sql` runs as given.
  // `datasource_name` and `for_update` are kept on the record set.
  // Raises ETNLException when the connection offers no record sets.
  virtual std::unique_ptr<TAnyDBRecordset> CreateDBRecordset(
      const std::string& sql, const std::string& datasource_name = "", bool for_update = false);
  // The text unchanged here; driver connections double single quotes.
  virtual std::string EscapeString(const std::string& s) { return s; }
  // A transaction on this connection; the caller owns it and frees it
  // before the connection. Raises ETNLException when the connection offers
  // no transactions.
  virtual std::unique_ptr<TAnyDBTransaction> CreateDBTransaction();

  // The driver connection, opened on demand (used by record sets and
  // transactions). Raises ETNLException on a connection without a driver.
  virtual TDBConnection& DriverConnection();
  // Closes the driver connection instead of giving it back to the pool, for
  // one left in an unknown state (a transaction that could not begin or
  // commit); the next use opens a new one. Nothing here.
  virtual void Discard() {}
};

// A connection that runs statements through a driver connection.
// TZeosServiceConnection, TIBOServiceConnection and TSQLiteServiceConnection
// differ only in how they get and give back the driver connection, which
// their connector decides.
class TNativeServiceConnection : public TDatabaseServiceConnection {
 public:
  explicit TNativeServiceConnection(TDatabaseServiceConnector* connector)
      : TDatabaseServiceConnection(connector) {}
  // Gives the driver connection back (see the connector classes). A
  // transaction still open is rolled back first.
  ~TNativeServiceConnection() override;

  bool GetProperty_Connected() const override { return FLease || FOwned; }
  void SetProperty_Connected(bool connected) override;
  std::string EscapeString(const std::string& s) override;
  TDBConnection& DriverConnection() override;
  void Discard() override;

 private:
  friend class TDatabaseServiceConnector;
  TPooledConnection FLease;               // from the pool, or
  std::unique_ptr<TDBConnection> FOwned;  // opened for this connection alone
};

class TZeosServiceConnection : public TNativeServiceConnection {
 public:
  // Connects at once.
  explicit TZeosServiceConnection(TDatabaseServiceConnector* connector);
  // The driver connection itself.
  TDBConnection& Connection() { return DriverConnection(); }
};

class TIBOServiceConnection : public TNativeServiceConnection {
 public:
  // Does not connect; the first statement or transaction does.
  explicit TIBOServiceConnection(TDatabaseServiceConnector* connector)
      : TNativeServiceConnection(connector) {}
};

class TSQLiteServiceConnection : public TNativeServiceConnection {
 public:
  // Connects at once.
  explicit TSQLiteServiceConnection(TDatabaseServiceConnector* connector);
};

// A connector for a database.
class TDatabaseServiceConnector : public TServiceConnector {
 public:
  TDatabaseServiceConnector() = default;

  // A new connection; the caller owns it. Driver connectors connect here
  // (Firebird on first use) and raise EDatabaseError when the engine
  // refuses, or the pool's ETNLException.
  virtual std::unique_ptr<TDatabaseServiceConnection> CreateConnection();
  std::unique_ptr<TServiceConnection> CreateServiceConnection() override {
    return CreateConnection();
  }

  // With both identifier quotes set: `name` split at DBSchemaDelimiter, each
  // part between the quotes, joined again with the delimiter. Otherwise
  // `name` with every character other than a letter, digit or "_" replaced
  // by "_".
  virtual std::string GetSQLID(const std::string& name) const;
  // `name` between the parameter quotes when both are set; otherwise the
  // same replacement as GetSQLID.
  virtual std::string GetSQLParameterID(const std::string& name) const;
  virtual TDatabaseCapabilities Capabilities() const { return {}; }
  // DBLocation + "/" + DBName when DBLocation is not empty, else DBName.
  std::string GetDBAddress() const;

  // Driver connections for TNativeServiceConnection. The base has none.
  // Acquire returns a pooled lease or an owned connection (exactly one of
  // the two is set); Release gives it back.
  virtual void AcquireDriverConnection(TPooledConnection& lease,
                                       std::unique_ptr<TDBConnection>& owned);
  // The parameters the driver connection is made with (holds the password).
  virtual TDBConnectParams ConnectParams() const;

  // The pool used by pooled connectors: the process-wide one unless set
  // (not owned; tests give their own with small limits).
  TDBConnectionPool& ConnectionPool() const;
  void SetConnectionPool(TDBConnectionPool* pool) { FPool = pool; }

  // Groups the short write transactions that threads of this process start
  // at the same time into one transaction and one commit
  // (transaction_combiner.h), for the dialects that write through it: on
  // SQLite, which has one writer, each transaction of its own would pay for
  // the hand-over of the write lock and a log flush (one lane); on MySQL,
  // a process's writers share a connection per lane and mostly stop waiting
  // for each other's row locks (TZeosMySQLServiceConnector::cWriteLanes).
  TTransactionCombiner& WriteCombiner() { return FWriteCombiner; }

  std::string DBDriverID;
  std::string DBName;
  std::string DBLocation;
  std::string DBUserID;
  std::string DBPassword;
  std::string DBConnectionString;
  bool DBNeedToSetDir = false;
  std::string DBIdentifierLeftQuote = "\"";
  std::string DBIdentifierRightQuote = "\"";
  std::string DBParameterLeftQuote = "\"";
  std::string DBParameterRightQuote = "\"";
  std::string DBCharSet;
  char DBSchemaDelimiter = '.';

 protected:
  // AWriteLanes: how many groups of writes WriteCombiner runs at once.
  explicit TDatabaseServiceConnector(int AWriteLanes) : FWriteCombiner(AWriteLanes) {}

 private:
  TDBConnectionPool* FPool = nullptr;  // not owned; null: the global pool
  TTransactionCombiner FWriteCombiner;
};

class TRemoteDatabaseServiceConnector : public TDatabaseServiceConnector {
 protected:
  using TDatabaseServiceConnector::TDatabaseServiceConnector;
};

// MySQL, Oracle and SQL Server. Connections are TZeosServiceConnection.
class TZeosServiceConnector : public TRemoteDatabaseServiceConnector {
 public:
  TZeosServiceConnector() = default;
  std::unique_ptr<TDatabaseServiceConnection> CreateConnection() override;
  TDatabaseCapabilities Capabilities() const override {
    return {dcSupportsRecordset, dcSupportsSQL, dcSupportsTransaction, dcLimitParameters};
  }
  // The driver protocol: "mysql", "oracle", "mssql".
  virtual std::string Protocol() const = 0;

  // Oracle and SQL Server: the ODBC driver's name as registered with
  // unixODBC (odbcinst.ini), or the path of the driver library. Used when
  // DBConnectionString is empty to build the ODBC connection string.
  std::string ODBCDriver;
  // How long a statement waits for a lock (TDBConnectParams).
  int LockWaitTimeoutSeconds = TDBConnectParams().LockWaitTimeoutSeconds;
  // The bounds on connecting and on waiting for a statement
  // (TDBConnectParams).
  int ConnectTimeoutSeconds = TDBConnectParams().ConnectTimeoutSeconds;
  int ReadTimeoutSeconds = TDBConnectParams().ReadTimeoutSeconds;

 protected:
  using TRemoteDatabaseServiceConnector::TRemoteDatabaseServiceConnector;
};

// SOCI mysql. Host from DBLocation ("host" or "host:port"), database
// DBName, user DBUserID, password DBPassword, character set utf8mb4.
class TZeosMySQLServiceConnector : public TZeosServiceConnector {
 public:
  // InnoDB runs write transactions side by side: two groups of writes at
  // a time.
  TZeosMySQLServiceConnector() : TZeosServiceConnector(cWriteLanes) {}
  static constexpr int cWriteLanes = 2;
  std::string Protocol() const override { return "mysql"; }
  TDBConnectParams ConnectParams() const override;
  // From the pool.
  void AcquireDriverConnection(TPooledConnection& lease,
                               std::unique_ptr<TDBConnection>& owned) override;
  // MySQL only: a Unix socket to connect through instead of TCP.
  std::string UnixSocket;
  // ConnectTimeoutSeconds, ReadTimeoutSeconds, LockWaitTimeoutSeconds: the
  // base's.
};

// SOCI odbc. The connection string is DBConnectionString when set, else
// DRIVER={ODBCDriver};DBQ=DBName;UID=DBUserID;PWD=DBPassword (DBQ is the
// Oracle driver's key for the TNS name or //host:port/service).
class TZeosOracleServiceConnector : public TZeosServiceConnector {
 public:
  std::string Protocol() const override { return "oracle"; }
  TDBConnectParams ConnectParams() const override;
  // From the pool.
  void AcquireDriverConnection(TPooledConnection& lease,
                               std::unique_ptr<TDBConnection>& owned) override;
};

// SOCI odbc. The connection string is DBConnectionString when set, else
// DRIVER={ODBCDriver};SERVER=DBLocation;DATABASE=DBName;UID=..;PWD=..
// (DBLocation "host:port" gives SERVER=host;PORT=port). Every connection is
// opened new and closed when its connection object is destroyed.
class TZeosMSSQLServiceConnector : public TZeosServiceConnector {
 public:
  std::string Protocol() const override { return "mssql"; }
  TDBConnectParams ConnectParams() const override;
  TDatabaseCapabilities Capabilities() const override {
    auto c = TZeosServiceConnector::Capabilities();
    c.Include(dcSupportsCOM);
    return c;
  }
  // A new connection, closed when the connection object is destroyed.
  void AcquireDriverConnection(TPooledConnection& lease,
                               std::unique_ptr<TDBConnection>& owned) override;
};

// SOCI postgresql. DBLocation is one location or several, comma-separated,
// tried in order (a primary and its replicas): "host", "host:port",
// "[v6 address]:port", or a socket folder "/folder" or "/folder:port";
// database DBName, user DBUserID, password DBPassword, and Options (libpq
// settings "key=value ...", which win). Connections come from the pool.
class TPostgreSQLServiceConnector : public TZeosServiceConnector {
 public:
  std::string Protocol() const override { return "postgresql"; }
  TDBConnectParams ConnectParams() const override;
  // From the pool.
  void AcquireDriverConnection(TPooledConnection& lease,
                               std::unique_ptr<TDBConnection>& owned) override;
  std::string Options;
  // ConnectTimeoutSeconds, ReadTimeoutSeconds, LockWaitTimeoutSeconds: the
  // base's.
};

// DBLocation of PostgreSQL as libpq's host and port lists (see
// TPostgreSQLServiceConnector): "db1:5433,/run/pg" gives "db1,/run/pg" and
// "5433,". Brackets around an IPv6 address are dropped.
void SplitPostgreSQLLocations(const std::string& location, std::string& hosts, std::string& ports);

// SOCI firebird. The database is DBConnectionString when set, else
// GetDBAddress() (for the embedded engine, a file path); user DBUserID,
// password DBPassword, character set DBCharSet ("UTF8" when empty).
// Connections are TIBOServiceConnection, from the pool (dcSupportsPooling).
class TIBOServiceConnector : public TDatabaseServiceConnector {
 public:
  std::unique_ptr<TDatabaseServiceConnection> CreateConnection() override;
  TDatabaseCapabilities Capabilities() const override {
    return {dcSupportsRecordset,      dcSupportsSQL,          dcSupportsTransaction,
            dcSupportLinkedDocuments, dcSupportsSystemFields, dcSupportsPooling,
            dcSupportsAutoFetchFirst};
  }
  TDBConnectParams ConnectParams() const override;
  void AcquireDriverConnection(TPooledConnection& lease,
                               std::unique_ptr<TDBConnection>& owned) override;
  // How long a statement waits for a lock another transaction holds, how
  // long connecting may take and how long a statement may run before the
  // connection's watchdog cancels it (TDBConnectParams).
  int LockWaitTimeoutSeconds = TDBConnectParams().LockWaitTimeoutSeconds;
  int ConnectTimeoutSeconds = TDBConnectParams().ConnectTimeoutSeconds;
  int ReadTimeoutSeconds = TDBConnectParams().ReadTimeoutSeconds;
};

// SOCI sqlite3, the embedded default (DataSourceType "SQLite"). The database
// file is GetDBAddress(); it is created when missing. Connections use WAL,
// synchronous=FULL and a busy timeout of BusyTimeoutMs, and come from the
// pool.
class TSQLiteServiceConnector : public TDatabaseServiceConnector {
 public:
  std::unique_ptr<TDatabaseServiceConnection> CreateConnection() override;
  TDatabaseCapabilities Capabilities() const override {
    return {dcSupportsRecordset, dcSupportsSQL, dcSupportsTransaction, dcSupportsPooling};
  }
  TDBConnectParams ConnectParams() const override;
  void AcquireDriverConnection(TPooledConnection& lease,
                               std::unique_ptr<TDBConnection>& owned) override;
  int BusyTimeoutMs = 30000;
};

// The SQL a record set runs for `sql` (named-query resolution above).
std::string ResolveRecordsetSQL(const std::string& sql);

}  // namespace qoro
