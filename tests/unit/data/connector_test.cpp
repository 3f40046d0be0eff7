// Connector settings that need no database: identifiers, addresses,
// capabilities, connection strings and what may appear in logs.
#include <gtest/gtest.h>

#include "data/db_engine.h"
#include "data/service_connector.h"

namespace qoro {
namespace {

// Quoting needs both quote strings. Clearing DBIdentifierLeftQuote alone, or DBParameterRightQuote
// alone, switches to replacement, where the dot, dash and space in these names become underscores
// while letters, digits and underscores stay.
TEST(ConnectorTest, GetSQLIDQuotesEachPartOrReplacesCharacters) {
  TDatabaseServiceConnector c;
  EXPECT_EQ(c.GetSQLID("dbo.tbl_Event"), "\"dbo\".\"tbl_Event\"");
  EXPECT_EQ(c.GetSQLID("tbl_Event"), "\"tbl_Event\"");
  EXPECT_EQ(c.GetSQLParameterID("My Param"), "\"My Param\"");
  c.DBIdentifierLeftQuote = "[";
  c.DBIdentifierRightQuote = "]";
  EXPECT_EQ(c.GetSQLID("a.b.c"), "[a].[b].[c]");
  c.DBIdentifierLeftQuote.clear();
  c.DBParameterRightQuote.clear();
  EXPECT_EQ(c.GetSQLID("dbo.tbl_Event"), "dbo_tbl_Event");
  EXPECT_EQ(c.GetSQLParameterID("a-b c_1"), "a_b_c_1");
  // The split follows DBSchemaDelimiter and not a fixed dot: "s:t.x" gives the parts s and t.x,
  // and the dot stays inside the second pair of quotes.
  c.DBSchemaDelimiter = ':';
  c.DBIdentifierLeftQuote = "`";
  c.DBIdentifierRightQuote = "`";
  EXPECT_EQ(c.GetSQLID("s:t.x"), "`s`:`t.x`");
}

// An empty location adds no separator, so the bare file name comes back without a leading slash.
TEST(ConnectorTest, GetDBAddressJoinsLocationAndName) {
  TIBOServiceConnector c;
  c.DBName = "qoro.fdb";
  EXPECT_EQ(c.GetDBAddress(), "qoro.fdb");
  c.DBLocation = "/var/lib/qoro";
  EXPECT_EQ(c.GetDBAddress(), "/var/lib/qoro/qoro.fdb");
  EXPECT_EQ(c.ConnectParams().Database, "/var/lib/qoro/qoro.fdb");
  EXPECT_EQ(c.ConnectParams().CharSet, "UTF8");
  // A full connection string wins over DBLocation and DBName, which are both still set here.
  c.DBConnectionString = "dbhost:/data/q.fdb";
  EXPECT_EQ(c.ConnectParams().Database, "dbhost:/data/q.fdb");
}

// The expected sets are compared whole, so a capability gained or lost by one of the three Zeos
// connectors fails here. Bits() maps each capability to the bit of its ordinal:
// dcSupportsRecordset is bit 0, value 1, and dcSimpleFiltering is bit 10, value 1024.
TEST(ConnectorTest, CapabilitiesByConnector) {
  const TDatabaseCapabilities zeos{dcSupportsRecordset, dcSupportsSQL, dcSupportsTransaction,
                                   dcLimitParameters};
  EXPECT_EQ(TZeosMySQLServiceConnector().Capabilities(), zeos);
  EXPECT_EQ(TZeosOracleServiceConnector().Capabilities(), zeos);
  TDatabaseCapabilities mssql = zeos;
  mssql.Include(dcSupportsCOM);
  EXPECT_EQ(TZeosMSSQLServiceConnector().Capabilities(), mssql);
  TDatabaseCapabilities ibo = TIBOServiceConnector().Capabilities();
  EXPECT_TRUE(ibo.Contains(dcSupportsPooling));
  EXPECT_TRUE(ibo.Contains(dcSupportsAutoFetchFirst));
  EXPECT_FALSE(ibo.Contains(dcLimitParameters));
  EXPECT_EQ(TDatabaseServiceConnector().Capabilities().Bits(), 0u);
  EXPECT_EQ(TDatabaseCapabilities{dcSupportsRecordset}.Bits(), 1u);
  EXPECT_EQ(TDatabaseCapabilities{dcSimpleFiltering}.Bits(), 1u << 10);
}

// The base connector does hand out a connection object. The refusal comes later, as an
// ETNLException when a recordset or a transaction is asked for, and EscapeString returns its input
// with the quote untouched.
TEST(ConnectorTest, PlainConnectionOffersNoRecordsets) {
  TDatabaseServiceConnector c;
  auto conn = c.CreateConnection();
  EXPECT_FALSE(conn->Connected());
  EXPECT_EQ(conn->EscapeString("a'b"), "a'b");
  EXPECT_THROW(conn->CreateDBRecordset("SELECT 1"), ETNLException);
  EXPECT_THROW(conn->CreateDBTransaction(), ETNLException);
}

// One call and its result. `key` is the keyword the database name is written under, DATABASE or
// DBQ.
struct OdbcCase {
  const char* driver;
  const char* server;
  const char* database;
  const char* user;
  const char* password;
  const char* key;
  const char* expected;
};

class OdbcConnectionStringTest : public ::testing::TestWithParam<OdbcCase> {};

TEST_P(OdbcConnectionStringTest, Builds) {
  const OdbcCase& c = GetParam();
  EXPECT_EQ(BuildODBCConnectionString(c.driver, c.server, c.database, c.user, c.password, c.key),
            c.expected);
}

// An empty server or database drops its keyword, but an empty password still writes "PWD=;".
// "sql01:1433" is split into SERVER and PORT, while "sql01,1433" and "::1" stay whole. A password
// with a semicolon, braces or outer blanks is wrapped in braces and its closing brace doubled:
// p;w{d} becomes {p;w{d}}}.
INSTANTIATE_TEST_SUITE_P(
    Cases, OdbcConnectionStringTest,
    ::testing::Values(
        OdbcCase{"FreeTDS", "sql01:1433", "Qoro", "sa", "secret", "DATABASE",
                 "DRIVER={FreeTDS};SERVER=sql01;PORT=1433;DATABASE=Qoro;UID=sa;PWD=secret;"},
        OdbcCase{"ODBC Driver 18 for SQL Server", "sql01,1433", "Qoro", "sa", "p;w{d}", "DATABASE",
                 "DRIVER={ODBC Driver 18 for SQL Server};SERVER=sql01,1433;DATABASE=Qoro;UID=sa;"
                 "PWD={p;w{d}}};"},
        OdbcCase{"Oracle 19 ODBC driver", "", "//ora:1521/QORO", "q", "", "DBQ",
                 "DRIVER={Oracle 19 ODBC driver};DBQ=//ora:1521/QORO;UID=q;PWD=;"},
        // A path to the driver library is a driver too.
        OdbcCase{"/usr/lib/x86_64-linux-gnu/odbc/libmaodbc.so", "::1", "", "u", " p ", "DATABASE",
                 "DRIVER={/usr/lib/x86_64-linux-gnu/odbc/libmaodbc.so};SERVER=::1;UID=u;"
                 "PWD={ p };"}));

TEST(ConnectorTest, ConnectorsBuildTheirConnectionStrings) {
  TZeosMSSQLServiceConnector mssql;
  mssql.ODBCDriver = "FreeTDS";
  mssql.DBLocation = "sql01:1433";
  mssql.DBName = "Qoro";
  mssql.DBUserID = "sa";
  mssql.DBPassword = "pw";
  EXPECT_EQ(mssql.ConnectParams().ODBCConnectionString,
            "DRIVER={FreeTDS};SERVER=sql01;PORT=1433;DATABASE=Qoro;UID=sa;PWD=pw;");
  // A ready connection string is passed on as it is, and the driver, server and login fields set
  // above no longer count.
  mssql.DBConnectionString = "DSN=qoro";
  EXPECT_EQ(mssql.ConnectParams().ODBCConnectionString, "DSN=qoro");

  TZeosOracleServiceConnector oracle;
  oracle.ODBCDriver = "Oracle 19 ODBC driver";
  oracle.DBName = "QORO";
  oracle.DBUserID = "q";
  oracle.DBPassword = "pw";
  EXPECT_EQ(oracle.ConnectParams().ODBCConnectionString,
            "DRIVER={Oracle 19 ODBC driver};DBQ=QORO;UID=q;PWD=pw;");

  TZeosMySQLServiceConnector mysql;
  mysql.DBLocation = "db.example:3307";
  mysql.DBName = "qoro";
  TDBConnectParams p = mysql.ConnectParams();
  EXPECT_EQ(p.Host, "db.example");
  EXPECT_EQ(p.Port, 3307);
  // Without a port in the location, Port is 0 and not the 3307 of the earlier call.
  mysql.DBLocation = "db.example";
  EXPECT_EQ(mysql.ConnectParams().Port, 0);

  // PostgreSQL: libpq's lists; with several hosts a new connection looks
  // for the one that takes writes; the Options come after the engine's own
  // settings (libpq keeps the last), UTF-8 last of all.
  TPostgreSQLServiceConnector pg;
  pg.DBLocation = "pg1:5433,pg2";
  pg.DBName = "qoro";
  pg.DBUserID = "q";
  pg.DBPassword = "p w'\\x";
  pg.Options = "sslmode=require target_session_attrs=any";
  p = pg.ConnectParams();
  EXPECT_EQ(p.Host, "pg1,pg2");
  // The port list keeps one entry per host. pg2 names no port, so its entry is empty and the comma
  // stays; a lone "5433" would be applied by libpq to both hosts.
  EXPECT_EQ(p.Ports, "5433,");
  const std::string pg_string = NewDBEngine(dbPostgreSQL)->ConnectString(p);
  EXPECT_EQ(pg_string.rfind(
                "dbname='qoro' host='pg1,pg2' port='5433,' user='q' password='p w\\'\\\\x' ", 0),
            0u)
      << pg_string;
  const std::size_t ours = pg_string.find("target_session_attrs='read-write'");
  const std::size_t theirs = pg_string.find("sslmode=require target_session_attrs=any");
  // Both positions are asserted first, because npos is the largest size_t and a missing Options
  // text would let the comparison below pass.
  ASSERT_NE(ours, std::string::npos) << pg_string;
  ASSERT_NE(theirs, std::string::npos) << pg_string;
  EXPECT_LT(ours, theirs);
  // 23 is the length of the expected tail, its leading blank included.
  EXPECT_EQ(pg_string.substr(pg_string.size() - 23), " client_encoding='UTF8'") << pg_string;
  pg.DBLocation = "pg1";
  EXPECT_EQ(NewDBEngine(dbPostgreSQL)->ConnectString(pg.ConnectParams()).find("read-write"),
            std::string::npos);
}

TEST(ConnectorTest, DescriptionsNeverShowThePassword) {
  TDBConnectParams p;
  // The search below leaves out the "!", so a password that is shown cut or with its last
  // character escaped is still found.
  p.Password = "S3cr3t!";
  p.User = "qoro";
  p.Database = "events";
  for (TDBDialect d : {dbSQLite, dbMySQL, dbFirebird, dbODBC, dbPostgreSQL}) {
    p.Dialect = d;
    p.ODBCConnectionString =
        BuildODBCConnectionString("FreeTDS", "h", "events", "qoro", p.Password);
    EXPECT_EQ(p.Describe().find("S3cr3t"), std::string::npos) << p.Describe();
  }
  // The doubled brace in {a;b}}c} is an escaped one, so the value runs on to the last brace and
  // its semicolon ends nothing. Both spellings of the key are masked, and so is a value that ends
  // the string without a semicolon.
  EXPECT_EQ(RedactODBCConnectionString("DRIVER={x};pwd={a;b}}c};UID=u;Password=z"),
            "DRIVER={x};pwd=***;UID=u;Password=***");
  // The pool keeps different passwords apart.
  TDBConnectParams q = p;
  q.Password = "other";
  EXPECT_NE(p.PoolKey(), q.PoolKey());
}

TEST(ConnectorTest, ConnectingWithoutDatabaseFailsClearly) {
  TDBConnectParams p;
  p.Dialect = dbODBC;
  // The braces matter: TDBConnection(p) as a statement would declare a new variable named p
  // instead of connecting with these parameters.
  EXPECT_THROW(TDBConnection{p}, ETNLException);
  p.Dialect = dbSQLite;
  EXPECT_THROW(TDBConnection{p}, ETNLException);
}

}  // namespace
}  // namespace qoro
