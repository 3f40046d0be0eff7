/*
 * Turns a connector's settings into live driver connections and hands them to the connection
 * objects that run statements. A connector's CreateConnection makes a connection object. When that
 * object needs its driver, at construction or on first use, it calls back into
 * AcquireDriverConnection, which builds ConnectParams and fills either a pool lease or an owned
 * connection. TNativeServiceConnection keeps those two holders and gives back whichever is set,
 * after rolling back an open transaction. Helpers split location strings, quote identifiers and
 * look up named queries before a record set is made.
 */
#include "data/service_connector.h"

#include <cctype>

#include "host/catalog.h"
#include "runtime/exceptions.h"
#include "runtime/logger.h"
#include "runtime/strings.h"

namespace qoro {
namespace {

bool IsQuote(char c) {
  return c == '\'' || c == '"';
}

// Works byte by byte, so different names can come out the same: "a-b" and "a.b" both give "a_b".
std::string ReplaceNonIdentifierChars(const std::string& name) {
  std::string out = name;
  for (char& c : out)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
      c = '_';
  return out;
}

// "host" or "host:port" (a bare IPv6 address stays whole).
void SplitHostPort(const std::string& location, std::string& host, int& port) {
  // Both results are set before any check, so each early return leaves the whole location as the
  // host and port 0.
  host = location;
  port = 0;
  std::size_t colon = location.rfind(':');
  if (colon == std::string::npos || location.find(':') != colon)
    return;
  // A suffix that is not a positive number is not taken as a port: "db:x" and "db:0" stay whole as
  // the host, while "db:3307" gives "db" and 3307.
  std::int32_t p = StrToIntDef(location.substr(colon + 1), -1);
  if (p <= 0)
    return;
  host = location.substr(0, colon);
  port = p;
}

}  // namespace

std::string ResolveRecordsetSQL(const std::string& sql) {
  std::string name = sql;
  if (!name.empty() && IsQuote(name.front()))
    name.erase(0, 1);
  // Emptiness is tested again because the first removal may have taken the only character, as with
  // a text that is a single quote mark. The two marks are removed independently and need not
  // match.
  if (!name.empty() && IsQuote(name.back()))
    name.pop_back();
  std::string stored;
  if (Catalog().FindQuery(name, stored))
    return stored;
  // Returns the untouched text, not the stripped name: a plain statement such as SELECT 'a' has
  // lost its closing quote in `name` and would no longer parse.
  return sql;
}

// --- connections -----------------------------------------------------------

TDatabaseServiceConnection::TDatabaseServiceConnection(TDatabaseServiceConnector* connector)
    : TServiceConnection(connector) {}

TDatabaseServiceConnector* TDatabaseServiceConnection::DatabaseConnector() const {
  // The unchecked cast holds because the constructor accepts no other kind of connector.
  return static_cast<TDatabaseServiceConnector*>(fServiceConnector);
}

TDatabaseCapabilities TDatabaseServiceConnection::Capabilities() const {
  return DatabaseConnector()->Capabilities();
}

std::unique_ptr<TAnyDBRecordset> TDatabaseServiceConnection::CreateDBRecordset(
    const std::string& sql, const std::string& datasource_name, bool for_update) {
  if (!Capabilities().Contains(dcSupportsRecordset))
    RaiseError("This connection does not support record sets", 0, llError);
  return std::make_unique<TAnyDBRecordset>(this, for_update, datasource_name,
                                           ResolveRecordsetSQL(sql));
}

std::unique_ptr<TAnyDBTransaction> TDatabaseServiceConnection::CreateDBTransaction() {
  if (!Capabilities().Contains(dcSupportsTransaction))
    RaiseError("This connection does not support transactions", 0, llError);
  return std::make_unique<TAnyDBTransaction>(this);
}

TDBConnection& TDatabaseServiceConnection::DriverConnection() {
  // There is no return after this line, so the function relies on RaiseError always throwing.
  RaiseError("This connection has no database driver", 0, llError);
}

TNativeServiceConnection::~TNativeServiceConnection() {
  // An exception leaving a destructor would end the process, so a failure to give the connection
  // back is only logged.
  try {
    SetProperty_Connected(false);
  } catch (const std::exception& e) {
    Logger().Warn(std::string("Releasing a database connection failed: ") + e.what());
  }
}

void TNativeServiceConnection::SetProperty_Connected(bool connected) {
  // Besides making repeated calls harmless, this guarantees that on the disconnect path below one
  // of the two holders is set, so `c` is not null there.
  if (connected == GetProperty_Connected())
    return;
  if (connected) {
    DatabaseConnector()->AcquireDriverConnection(FLease, FOwned);
    return;
  }
  // A transaction left open is rolled back: its owner did not finish it.
  TDBConnection* c = FLease ? FLease.get() : FOwned.get();
  // The rollback must come before the release, or the next user of a pooled connection would
  // inherit the open transaction.
  if (c->InTransaction()) {
    try {
      c->Rollback();
    } catch (const std::exception& e) {
      Logger().Warn(std::string("Rolling back an unfinished transaction failed: ") + e.what());
      // After a failed rollback the state of the transaction is unknown, so a leased connection
      // must not return to the pool. An owned one needs no such step, since it is destroyed below
      // in either case.
      FLease.Discard();
    }
  }
  FLease.Release();
  FOwned.reset();
}

void TNativeServiceConnection::Discard() {
  // Unlike disconnecting, this tries no rollback first. With both holders emptied, the next
  // DriverConnection call acquires afresh.
  FLease.Discard();
  FOwned.reset();
}

std::string TNativeServiceConnection::EscapeString(const std::string& s) {
  // Escaping goes through the driver, so it opens the connection when none is open and can fail
  // for the same reasons as connecting.
  return DriverConnection().EscapeString(s);
}

TDBConnection& TNativeServiceConnection::DriverConnection() {
  if (!GetProperty_Connected())
    SetProperty_Connected(true);
  // The dereference relies on AcquireDriverConnection having filled one of the holders or thrown.
  return FLease ? *FLease : *FOwned;
}

TZeosServiceConnection::TZeosServiceConnection(TDatabaseServiceConnector* connector)
    : TNativeServiceConnection(connector) {
  // If connecting throws, the already built base is destroyed and finds nothing to give back.
  SetProperty_Connected(true);
}

TSQLiteServiceConnection::TSQLiteServiceConnection(TDatabaseServiceConnector* connector)
    : TNativeServiceConnection(connector) {
  SetProperty_Connected(true);
}

// --- connectors ------------------------------------------------------------

std::unique_ptr<TDatabaseServiceConnection> TDatabaseServiceConnector::CreateConnection() {
  return std::make_unique<TDatabaseServiceConnection>(this);
}

// With the default quotes and delimiter, main.users becomes "main"."users", so each part is quoted
// as an identifier of its own and the dot still separates schema from table.
std::string TDatabaseServiceConnector::GetSQLID(const std::string& name) const {
  if (DBIdentifierLeftQuote.empty() || DBIdentifierRightQuote.empty())
    return ReplaceNonIdentifierChars(name);
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = name.find(DBSchemaDelimiter, start);
    std::string part = name.substr(start, at == std::string::npos ? std::string::npos : at - start);
    out += DBIdentifierLeftQuote + part + DBIdentifierRightQuote;
    if (at == std::string::npos)
      break;
    out += DBSchemaDelimiter;
    // Skips exactly one character, which is right because the delimiter is a single char.
    start = at + 1;
  }
  return out;
}

std::string TDatabaseServiceConnector::GetSQLParameterID(const std::string& name) const {
  if (DBParameterLeftQuote.empty() || DBParameterRightQuote.empty())
    return ReplaceNonIdentifierChars(name);
  // The name is quoted as one piece; unlike in GetSQLID, a delimiter inside it does not split it.
  return DBParameterLeftQuote + name + DBParameterRightQuote;
}

std::string TDatabaseServiceConnector::GetDBAddress() const {
  if (DBLocation.empty())
    return DBName;
  // Avoids a doubled slash: "/data/" with "app.db" gives "/data/app.db".
  if (DBLocation.back() == '/')
    return DBLocation + DBName;
  return DBLocation + "/" + DBName;
}

void TDatabaseServiceConnector::AcquireDriverConnection(TPooledConnection&,
                                                        std::unique_ptr<TDBConnection>&) {
  RaiseError("This connector has no database driver", 0, llError);
}

TDBConnectParams TDatabaseServiceConnector::ConnectParams() const {
  RaiseError("This connector has no database driver", 0, llError);
}

TDBConnectionPool& TDatabaseServiceConnector::ConnectionPool() const {
  return FPool ? *FPool : GlobalConnectionPool();
}

std::unique_ptr<TDatabaseServiceConnection> TZeosServiceConnector::CreateConnection() {
  return std::make_unique<TZeosServiceConnection>(this);
}

TDBConnectParams TZeosMySQLServiceConnector::ConnectParams() const {
  TDBConnectParams p;
  p.Dialect = dbMySQL;
  SplitHostPort(DBLocation, p.Host, p.Port);
  p.UnixSocket = UnixSocket;
  p.Database = DBName;
  p.User = DBUserID;
  p.Password = DBPassword;
  p.ConnectTimeoutSeconds = ConnectTimeoutSeconds;
  p.ReadTimeoutSeconds = ReadTimeoutSeconds;
  p.LockWaitTimeoutSeconds = LockWaitTimeoutSeconds;
  return p;
}

void TZeosMySQLServiceConnector::AcquireDriverConnection(TPooledConnection& lease,
                                                         std::unique_ptr<TDBConnection>&) {
  lease = ConnectionPool().Acquire(ConnectParams());
}

TDBConnectParams TZeosOracleServiceConnector::ConnectParams() const {
  TDBConnectParams p;
  p.Dialect = dbODBC;
  p.Database = DBName;
  p.User = DBUserID;
  p.Password = DBPassword;
  // A configured connection string is used whole, so ODBCDriver and the other fields do not alter
  // it. The empty second argument is the server, since for Oracle DBName alone names the target
  // under the DBQ key.
  p.ODBCConnectionString =
      DBConnectionString.empty()
          ? BuildODBCConnectionString(ODBCDriver, "", DBName, DBUserID, DBPassword, "DBQ")
          : DBConnectionString;
  p.ConnectTimeoutSeconds = ConnectTimeoutSeconds;
  p.ReadTimeoutSeconds = ReadTimeoutSeconds;
  p.LockWaitTimeoutSeconds = LockWaitTimeoutSeconds;
  return p;
}

void TZeosOracleServiceConnector::AcquireDriverConnection(TPooledConnection& lease,
                                                          std::unique_ptr<TDBConnection>&) {
  lease = ConnectionPool().Acquire(ConnectParams());
}

TDBConnectParams TZeosMSSQLServiceConnector::ConnectParams() const {
  TDBConnectParams p;
  p.Dialect = dbODBC;
  // The location is passed on unsplit, with any port still in it.
  p.Host = DBLocation;
  p.Database = DBName;
  p.User = DBUserID;
  p.Password = DBPassword;
  p.ODBCConnectionString =
      DBConnectionString.empty()
          ? BuildODBCConnectionString(ODBCDriver, DBLocation, DBName, DBUserID, DBPassword)
          : DBConnectionString;
  p.ConnectTimeoutSeconds = ConnectTimeoutSeconds;
  p.ReadTimeoutSeconds = ReadTimeoutSeconds;
  p.LockWaitTimeoutSeconds = LockWaitTimeoutSeconds;
  return p;
}

void TZeosMSSQLServiceConnector::AcquireDriverConnection(TPooledConnection&,
                                                         std::unique_ptr<TDBConnection>& owned) {
  // Fills `owned` and leaves the lease empty, so disconnecting destroys this connection instead of
  // returning it to a pool.
  owned = std::make_unique<TDBConnection>(ConnectParams());
}

void SplitPostgreSQLLocations(const std::string& location, std::string& hosts, std::string& ports) {
  hosts.clear();
  ports.clear();
  std::size_t start = 0;
  // The "<=" gives an empty location one pass, and a trailing comma one more empty item. The last
  // pass sets `start` to size + 1, which ends the loop.
  for (bool first = true; start <= location.size(); first = false) {
    std::size_t end = location.find(',', start);
    if (end == std::string::npos)
      end = location.size();
    std::string item = Trim(location.substr(start, end - start));
    std::string port;
    // The port follows the last colon, unless the colon is inside an IPv6
    // address (more than one colon and no brackets).
    const std::size_t colon = item.rfind(':');
    // In "[::1]:5433" the last colon lies after the bracket, so it starts the port, and the host
    // becomes "::1". In "[::1]" it lies before the bracket, so there is no port.
    const std::size_t bracket = item.rfind(']');
    const bool bracketed = !item.empty() && item.front() == '[';
    // First and last colon differ only when there are several, as in "::1", which then stays
    // whole.
    const bool bare_v6 = !bracketed && item.find(':') != colon;
    if (colon != std::string::npos && !bare_v6 && (!bracketed || colon > bracket)) {
      port = item.substr(colon + 1);
      item.erase(colon);
    }
    if (bracketed && item.size() >= 2 && item.back() == ']')
      item = item.substr(1, item.size() - 2);
    // The comma depends on `first` and not on `hosts` being empty, so an empty first item keeps
    // its place and both lists stay the same length: "db1:5433,db2" gives "db1,db2" and "5433,".
    hosts += (first ? "" : ",") + item;
    ports += (first ? "" : ",") + port;
    start = end + 1;
  }
  // A single location without a port leaves the port to libpq.
  if (ports.find_first_not_of(',') == std::string::npos)
    ports.clear();
}

TDBConnectParams TPostgreSQLServiceConnector::ConnectParams() const {
  TDBConnectParams p;
  p.Dialect = dbPostgreSQL;
  // Fills the text list Ports rather than the single number Port, because each host may have its
  // own.
  SplitPostgreSQLLocations(DBLocation, p.Host, p.Ports);
  p.Database = DBName;
  p.User = DBUserID;
  p.Password = DBPassword;
  p.Options = Options;
  p.ConnectTimeoutSeconds = ConnectTimeoutSeconds;
  p.ReadTimeoutSeconds = ReadTimeoutSeconds;
  p.LockWaitTimeoutSeconds = LockWaitTimeoutSeconds;
  return p;
}

void TPostgreSQLServiceConnector::AcquireDriverConnection(TPooledConnection& lease,
                                                          std::unique_ptr<TDBConnection>&) {
  lease = ConnectionPool().Acquire(ConnectParams());
}

std::unique_ptr<TDatabaseServiceConnection> TIBOServiceConnector::CreateConnection() {
  return std::make_unique<TIBOServiceConnection>(this);
}

TDBConnectParams TIBOServiceConnector::ConnectParams() const {
  TDBConnectParams p;
  p.Dialect = dbFirebird;
  // A configured connection string replaces the whole address; DBLocation and DBName are then not
  // used.
  p.Database = DBConnectionString.empty() ? GetDBAddress() : DBConnectionString;
  p.User = DBUserID;
  p.Password = DBPassword;
  p.CharSet = DBCharSet.empty() ? "UTF8" : DBCharSet;
  p.ConnectTimeoutSeconds = ConnectTimeoutSeconds;
  p.ReadTimeoutSeconds = ReadTimeoutSeconds;
  p.LockWaitTimeoutSeconds = LockWaitTimeoutSeconds;
  return p;
}

void TIBOServiceConnector::AcquireDriverConnection(TPooledConnection& lease,
                                                   std::unique_ptr<TDBConnection>& owned) {
  // Asks the virtual Capabilities, so a derived connector that leaves out dcSupportsPooling gets a
  // private connection here without overriding this method.
  if (Capabilities().Contains(dcSupportsPooling))
    lease = ConnectionPool().Acquire(ConnectParams());
  else
    owned = std::make_unique<TDBConnection>(ConnectParams());
}

std::unique_ptr<TDatabaseServiceConnection> TSQLiteServiceConnector::CreateConnection() {
  return std::make_unique<TSQLiteServiceConnection>(this);
}

TDBConnectParams TSQLiteServiceConnector::ConnectParams() const {
  TDBConnectParams p;
  p.Dialect = dbSQLite;
  p.Database = GetDBAddress();
  // Waiting for another writer's lock is bounded by this value; the connector has no connect, read
  // or lock-wait settings to pass on.
  p.BusyTimeoutMs = BusyTimeoutMs;
  return p;
}

void TSQLiteServiceConnector::AcquireDriverConnection(TPooledConnection& lease,
                                                      std::unique_ptr<TDBConnection>&) {
  lease = ConnectionPool().Acquire(ConnectParams());
}

}  // namespace qoro
