// The MySQL backend against the private MariaDB server: configuration,
// bound parameters, scripts of several statements, typed results, errors,
// lost connections, and the shipped schema.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "process/ini_file.h"
#include "storage/record_operations.h"
#include "storage_fixture.h"

namespace vx {
namespace {

// Puts one storage connection through statement texts, bound values and failures, then compares
// what it returns, raises or logs. The fixture adds a scratch table t beside the shipped tables. A
// test that runs a statement itself takes TStorageLock, loads a script or sets a text, binds
// values, calls ExecSQL or OpenSQL and reads the rows, in that order. Raw reads the same data
// without going through the storage class. The text-only tests call the parsing functions without
// a database, and the second fixture opens a storage from an ini file alone.
class MySQLStorageTest : public StorageTest {
 protected:
  vxtest::Backend Backend() const override { return vxtest::Backend::MariaDB; }
  void SetUp() override {
    StorageTest::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function. Without this
    // check the code below would go on with a database that was never set up.
    if (IsSkipped() || HasFatalFailure()) return;
    // The column names carry the prefixes i_, s_, b_ and dt_ because OpenSQL refuses a result
    // column without a known one. Date-times are kept as text, hence the VARCHAR.
    Exec("CREATE TABLE t (i_id INT AUTO_INCREMENT PRIMARY KEY, s_text TEXT, i_num INT, b_flag TINYINT,"
         " dt_when VARCHAR(32)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin");
  }

  // Stores `value` through a bound :sText and reads it back.
  std::string RoundTrip(const std::string& value) {
    // Held from the insert to the last read: the loaded text, its parameters and the last insert
    // id belong to the one connection, and another thread could replace them between two calls.
    TStorageLock lock(*db);
    EXPECT_TRUE(db->LoadSQL(Script("ins.sql", "INSERT INTO t (s_text) VALUES (:sText);")));
    db->SetParamString(":sText", value);
    EXPECT_TRUE(db->ExecSQL());
    // The id picks out exactly the row just written, even when t already holds rows of earlier
    // calls.
    const int64_t id = db->GetLastInsertID();
    db->LoadSQL(Script("sel.sql", "SELECT s_text FROM t WHERE i_id = :iID;"));
    db->SetParamInteger(":iID", id);
    TStorageContainerPtr rows = db->OpenSQL();
    // OpenSQL gives null when there is no row. The marker text keeps a lost row apart from a
    // stored empty string.
    return rows ? rows->FieldByName("s_text").AsString() : "<no row>";
  }

  vxtest::MariaDBServer& Server() { return *database.Server(); }
  // Rows straight from the database, as root.
  std::vector<std::vector<std::string>> Raw(const std::string& sql) {
    // Because this does not use db, a mistake that cancels out between writing and reading back
    // still shows. All values come back as text, numbers included.
    return Server().Query(database.Account().Database, sql);
  }
};

// Each piece loses its semicolon and surrounding blanks, a comment stays with the statement after
// it, and a piece of only blanks or comments is dropped. So "A;  ; -- only a comment" yields just
// "A".
TEST(MySQLScriptText, StatementsAreCutAtSemicolonsOutsideQuotesAndComments) {
  struct Case {
    const char* script;
    std::vector<std::string> pieces;
  } cases[] = {
      {"SELECT 1", {"SELECT 1"}},
      {"SELECT 1;", {"SELECT 1"}},
      {"A;\r\nB;\r\n", {"A", "B"}},
      // The text after the last semicolon runs too: nothing a script holds
      // is dropped without a word.
      {"A;\r\nB", {"A", "B"}},
      {"INSERT INTO t VALUES ('a;b', \"c;d\", `e;f`);", {"INSERT INTO t VALUES ('a;b', \"c;d\", `e;f`)"}},
      {"X 'it''s; here'; Y", {"X 'it''s; here'", "Y"}},
      {"X 'back\\'slash; here'; Y", {"X 'back\\'slash; here'", "Y"}},
      {"-- a comment; with 'a quote\r\nA; # another; 'one\r\nB; /* block; ' */ C;", {"-- a comment; with 'a quote\r\nA", "# another; 'one\r\nB", "/* block; ' */ C"}},
      {"A;  ; -- only a comment\r\n", {"A"}},
      {"  ;  ", {}},
      {"SELECT 5--1;", {"SELECT 5--1"}},  // "--" without a blank is no comment
  };
  for (const Case& c : cases) EXPECT_EQ(SplitSQLStatements(c.script), c.pieces) << c.script;
}

TEST(MySQLScriptText, ParameterReferencesBecomePlaceholdersOutsideQuotesAndComments) {
  // The lone colon in := stays because no name follows it. In ::x the first colon is kept and the
  // second starts the name :x, which gives ":?". The 12:30 stays because it is inside quotes.
  const TPreparedText p = PrepareParameters(
      "SELECT ':sNot', \":sNot\" -- :sNot\r\nFROM t WHERE a = :iServerID AND b=:sName AND c = :ISERVERID"
      " AND d = '12:30' AND e := 1 AND f = ::x");
  EXPECT_EQ(p.SQL,
            "SELECT ':sNot', \":sNot\" -- :sNot\r\nFROM t WHERE a = ? AND b=? AND c = ? AND d = '12:30' AND e := 1"
            " AND f = :?");
  // Placeholders are positional, so the list has one entry for each question mark, in text order
  // and with the spelling of the script. A name used twice appears twice: :iServerID is entry one
  // and :ISERVERID entry three.
  EXPECT_EQ(p.Parameters, (std::vector<std::string>{":iServerID", ":sName", ":ISERVERID", ":x"}));
}

TEST(MySQLScriptText, HostnameNamesASocketAHostOrAHostAndPort) {
  struct Case {
    const char* text;
    const char* host;
    unsigned port;
    const char* socket;
  } cases[] = {
      {"", "", 0, ""},
      {"db.example.org", "db.example.org", 0, ""},
      {" 127.0.0.1:3307 ", "127.0.0.1", 3307, ""},
      {"/run/mysqld/mysqld.sock", "", 0, "/run/mysqld/mysqld.sock"},
      {"[::1]:3306", "::1", 3306, ""},
      {"[::1]", "::1", 0, ""},
      {"::1", "::1", 0, ""},
  };
  // A leading slash means a socket path, and brackets hold an IPv6 address that may be followed by
  // a port. Without brackets, ::1 is taken whole as a host, since its colons cannot mark a port.
  // Port 0 means none was given.
  for (const Case& c : cases) {
    const TMySQLAddress a = ParseMySQLHostname(c.text);
    EXPECT_EQ(a.Host, c.host) << c.text;
    EXPECT_EQ(a.Port, c.port) << c.text;
    EXPECT_EQ(a.Socket, c.socket) << c.text;
  }
  // A port that is announced by a colon must be all digits and within 1 to 65535, so an empty one,
  // 0, 65536 and 33o6 are refused. So are an unclosed bracket, text after the bracket and a port
  // without a host.
  for (const char* bad : {"host:", "host:0", "host:65536", "host:33o6", "[::1", "[::1]x", ":3306"})
    EXPECT_THROW(ParseMySQLHostname(bad), EMySQLError) << bad;
}

TEST_F(MySQLStorageTest, TextValuesAreStoredUnchanged) {
  std::string everyByte;
  // The counter is an int because an unsigned char would wrap before 256 and never end the loop.
  // The text begins with a zero byte, so code that treats it as a C string would store nothing.
  for (int c = 0; c < 256; ++c) everyByte += static_cast<char>(c);
  const std::string cases[] = {
      "O'Brien",
      "a,\"b\" c",
      "x'); DROP TABLE t; --",
      "semi;colon; and \\ back\\\\slashes",
      "ends in a backslash\\",
      "line\r\nbreak\ttab",
      everyByte,
      ":sText :iID",
      "",
  };
  // The values hold quotes, semicolons, backslashes and even parameter names. They come back
  // unchanged only if they never become part of the statement text and are not searched for
  // parameters themselves.
  for (const std::string& value : cases) EXPECT_EQ(RoundTrip(value), value);
  // Each round trip adds one row, so nine cases leave nine rows.
  EXPECT_EQ(Count("FROM t"), static_cast<int>(std::size(cases)));  // the table survived
  // The 8-bit texts arrive in the utf8mb4 column as characters.
  Exec("DELETE FROM t");
  // In Windows-1252 the byte E9 is an accented e and 80 is the euro sign. Their UTF-8 forms are
  // C3A9 and E282AC, with the blank as 20 between them, which is the tail of the expected hex
  // text.
  RoundTrip("caf\xe9 \x80");
  EXPECT_EQ(Raw("SELECT HEX(s_text) FROM t")[0][0], "636166C3A920E282AC");
}

TEST_F(MySQLStorageTest, WelcomeMessageWithSemicolonQuotesAndBackslashSurvivesARoundTrip) {
  const int32_t id = NewServerRecord(*db, 8767);
  TServerSettingsRecord s;
  s.ServerID = id;
  s.Name = "Srv";
  // Placed in the statement text, the semicolon could cut the script and the final backslash could
  // escape the closing quote.
  s.WelcomeMessage = "Hi; \"all\" of 'you' \\";
  SaveServerSettings(*db, s);
  TStorageLock lock(*db);
  ASSERT_TRUE(db->LoadSQL(Paths.SqlDir + "read_server.sql"));
  db->SetParamInteger(":iServerID", id);
  TStorageContainerPtr r = db->OpenSQL();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->RecordCount(), 1);
  EXPECT_EQ(r->FieldByName("s_server_welcomemessage").AsString(), s.WelcomeMessage);
  // The comparison through Raw shows that the column holds the plain text, with no escaping that
  // only the storage class would take off again.
  EXPECT_EQ(Raw("SELECT s_server_welcomemessage FROM vx2_servers")[0][0], s.WelcomeMessage);
}

TEST_F(MySQLStorageTest, BindingMatchesEveryReferenceWhateverItsCaseAndTheFirstBindingWins) {
  Exec("INSERT INTO t (i_id, i_num) VALUES (5, 1), (6, 2)");
  TStorageLock lock(*db);
  // With 5 bound, the condition reads i_id = 5 OR i_id = 5 + 1 and finds both rows. Were the
  // upper-case reference unbound or set to 9, row 6 would be missing.
  db->LoadSQL(Script("q.sql",
                     "SELECT i_id, :iServerID AS i_a, :ISERVERID AS i_b, :sUnbound AS s_c FROM t\r\n"
                     "WHERE i_id = :iServerID OR i_id = :ISERVERID + 1 ORDER BY i_id;"));
  db->SetParamInteger(":iServerID", 5);
  db->SetParamInteger(":iserverid", 9);  // a second binding of the name changes nothing
  TStorageContainerPtr rows = db->OpenSQL();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->RecordCount(), 2);
  EXPECT_EQ(rows->FieldByName("i_a").AsInteger(), 5);
  EXPECT_EQ(rows->FieldByName("i_b").AsInteger(), 5);
  EXPECT_EQ(rows->FieldByName("s_c").AsString(), "");  // unbound: NULL
}

TEST_F(MySQLStorageTest, ScriptOfTwoStatementsRunsBothAndTakesEffectWholeOrNotAtAll) {
  TStorageLock lock(*db);
  // Both statements refer to :sText, and the single binding below has to fill both, though each is
  // sent on its own.
  db->LoadSQL(Script("two.sql",
                     "INSERT INTO t (i_num, s_text) VALUES (1, :sText);\r\n"
                     "INSERT INTO t (i_num, s_text) VALUES (2, :sText);\r\n"));
  db->SetParamString(":sText", "a;b");
  EXPECT_TRUE(db->ExecSQL());
  EXPECT_EQ(Count("FROM t WHERE s_text = 'a;b'"), 2);

  // No semicolon after the last statement: it runs all the same.
  db->LoadSQL(Script("tail.sql", "INSERT INTO t (i_num) VALUES (3);\r\nINSERT INTO t (i_num) VALUES (4)"));
  EXPECT_TRUE(db->ExecSQL());
  EXPECT_EQ(Count("FROM t WHERE i_num IN (3, 4)"), 2);

  // The second statement fails: the first is undone, the error logged
  // with the script and raised.
  db->LoadSQL(Script("bad.sql", "INSERT INTO t (i_num) VALUES (5);\r\nINSERT INTO no_such_table VALUES (6);\r\n"));
  try {
    db->ExecSQL();
    // Without this line a call that raises nothing would leave the try block quietly and the test
    // would pass.
    ADD_FAILURE() << "no error";
  } catch (const EDB& e) {
    // rfind with position 0 finds the text only at the very start, so comparing it with 0 is a
    // prefix check.
    EXPECT_EQ(std::string(e.what()).rfind("DatabaseError: ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find("no_such_table"), std::string::npos);
  }
  // Row 5 was inserted before the error. A count of 0 means both statements ran in one
  // transaction, which needs a table engine that can roll back, such as InnoDB.
  EXPECT_EQ(Count("FROM t WHERE i_num = 5"), 0);
  EXPECT_NE(LogText().find("ExecSQL Error: EMySQLError."), std::string::npos);
  // The log quotes the script from its first statement, although the second one failed.
  EXPECT_NE(LogText().find(" in query: INSERT INTO t (i_num) VALUES (5);"), std::string::npos);
}

TEST_F(MySQLStorageTest, NullColumnsReadAsTheDefaultsOfThisBackend) {
  // Only the key is given, so the other four columns of t are NULL.
  Exec("INSERT INTO t (i_id) VALUES (1)");
  Exec("INSERT INTO vx2_servers (s_server_name) VALUES ('x')");
  TStorageContainerPtr rows = Open("SELECT i_num, b_flag, dt_when, s_text FROM t");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->FieldByName("i_num").AsInteger(), 0);
  EXPECT_FALSE(rows->FieldByName("b_flag").AsBoolean());  // SQLite reads true here
  EXPECT_EQ(rows->FieldByName("dt_when").AsDateTime(), 0.0);
  EXPECT_EQ(rows->FieldByName("s_text").AsString(), "");

  // So a server row whose active flag is NULL does not start.
  TStorageLock lock(*db);
  db->LoadSQL(Paths.SqlDir + "read_servers.sql");
  TStorageContainerPtr servers = db->OpenSQL();
  ASSERT_TRUE(servers);
  EXPECT_FALSE(servers->FieldByName("b_server_active").AsBoolean());
}

TEST_F(MySQLStorageTest, BooleansDateTimesAndLongTextsReadBackAsStored) {
  // The text is day, month, year, hour, minute, second and milliseconds without separators:
  // 01.02.2023 04:05:06.007.
  const TDateTime when = DbTextToDateTime("01022023040506007");
  // This makes 23333 characters of one byte each, which still fits the 65535 bytes of a TEXT
  // column.
  const std::string longText(70000 / 3, 'x');  // well beyond one fetch buffer
  TStorageLock lock(*db);
  db->LoadSQL(Script("ins.sql", "INSERT INTO t (b_flag, dt_when, s_text) VALUES (:bFlag, :dtWhen, :sText);"));
  db->SetParamBool(":bFlag", true);
  db->SetParamDateTime(":dtWhen", when);
  db->SetParamString(":sText", longText);
  ASSERT_TRUE(db->ExecSQL());
  // True is stored as -1, not 1, so a condition in SQL has to test for <> 0.
  EXPECT_EQ(Raw("SELECT b_flag, dt_when FROM t")[0], (std::vector<std::string>{"-1", "01022023040506007"}));
  TStorageContainerPtr rows = Open("SELECT b_flag, dt_when, s_text FROM t");
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->FieldByName("b_flag").AsBoolean());
  // Compared as text down to the millisecond, not as floating-point values.
  EXPECT_EQ(DateTimeToDbText(rows->FieldByName("dt_when").AsDateTime()), "01022023040506007");
  EXPECT_EQ(rows->FieldByName("s_text").AsString(), longText);
}

TEST_F(MySQLStorageTest, QueriesWithoutRowsOrStatementsAndUnknownColumns) {
  // No rows means a null pointer, not an empty container, so callers have to test the result
  // before they read a field.
  EXPECT_EQ(Open("SELECT i_id FROM t"), nullptr);
  EXPECT_EQ(Open("   "), nullptr);
  TStorageLock lock(*db);
  db->SetStatement("");
  // An empty text is answered with false and no exception, while a text holding only a comment
  // counts as a script that ran.
  EXPECT_FALSE(db->ExecSQL());
  db->SetStatement("-- nothing but a comment\r\n");
  EXPECT_TRUE(db->ExecSQL());

  Exec("INSERT INTO t (i_num) VALUES (1)");
  // The alias has no type prefix, and such a column makes the whole query fail. Queries on foreign
  // names therefore need an alias, as in AS s_name further down.
  db->SetStatement("SELECT i_num AS name FROM t");
  EXPECT_THROW(db->OpenSQL(), EDB);
  EXPECT_NE(LogText().find("unknown field descriptor in header: name"), std::string::npos);

  db->SetStatement("SELECT nothing FROM t;");
  try {
    db->OpenSQL();
    ADD_FAILURE() << "no error";
  } catch (const EDB& e) {
    // OpenSQL raises a message that begins with its own name, while ExecSQL raises one that begins
    // with "DatabaseError: ". Code that matches on the text has to know which call it made.
    EXPECT_EQ(std::string(e.what()).rfind("OpenSQL Error: EMySQLError.Unknown column 'nothing'", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find(" in query: SELECT nothing FROM t"), std::string::npos);
  }
  EXPECT_NE(LogText().find("OpenSQL Error: EMySQLError.Unknown column"), std::string::npos);
}

TEST_F(MySQLStorageTest, CatalogueChecksAndLastInsertId) {
  EXPECT_TRUE(db->TableExists("vx2_servers"));
  EXPECT_TRUE(db->TableExists("VX2_Servers"));
  EXPECT_FALSE(db->TableExists("vx2_server"));  // whole names only
  // A table named user exists in the server's own mysql schema, so the lookup must be limited to
  // the database of this connection.
  EXPECT_FALSE(db->TableExists("user"));        // not the system tables
  // The expected answer is false even though the table has this column, so on this backend the
  // call cannot tell a caller that a column is missing.
  EXPECT_FALSE(db->FieldExists("vx2_servers", "i_server_id"));

  const int32_t a = NewServerRecord(*db, 9001);
  const int32_t b = NewServerRecord(*db, 9002);
  EXPECT_GT(a, 0);
  // Nothing else inserts into this table meanwhile, so the automatic ids are consecutive.
  EXPECT_EQ(b, a + 1);
  Exec("UPDATE vx2_servers SET i_server_maxusers = 3");  // no insert: the id stays
  EXPECT_EQ(db->GetLastInsertID(), b);
}

TEST_F(MySQLStorageTest, TablesAreInnoDBInUtf8mb4WithTheColumnsOfTheSQLiteTables) {
  // The SQLite schema, built from its own scripts beside this database.
  TSQLiteStorage sqlite(dir.File("compare.dbs"));
  const std::string mysqlScripts = Paths.SqlDir;
  // CreateTables takes its scripts from the global Paths.SqlDir, whichever storage it is given.
  // The directory is switched just for this call and then put back for the MySQL database.
  Paths.SqlDir = vxtest::SourceDir() + "/sql/sqlite_sql/";
  ASSERT_TRUE(CreateTables(sqlite));
  Paths.SqlDir = mysqlScripts;

  for (const char* table : {"vx2_servers", "vx2_server_privileges", "vx2_channels", "vx2_channel_privileges",
                            "vx2_clients", "vx2_bans"}) {
    std::vector<std::string> expected;
    {
      TStorageLock lock(sqlite);
      sqlite.SetStatement(std::string("SELECT name AS s_name FROM pragma_table_info('") + table + "')");
      TStorageContainerPtr rows = sqlite.OpenSQL();
      ASSERT_TRUE(rows) << table;
      for (rows->First(); !rows->Eof(); rows->Next()) expected.push_back(rows->FieldByName("s_name").AsString());
    }
    std::vector<std::string> actual;
    for (const auto& row : Raw(std::string("SELECT column_name FROM information_schema.columns WHERE table_schema = "
                                           "DATABASE() AND table_name = '") +
                               table + "' ORDER BY ordinal_position"))
      actual.push_back(row[0]);
    // Comparing the vectors checks order as well as names, hence the ORDER BY ordinal_position
    // above.
    EXPECT_EQ(actual, expected) << table;
    // InnoDB is what lets a failed script be undone, and the binary collation keeps names that
    // differ only in case apart.
    EXPECT_EQ(Raw(std::string("SELECT engine, table_collation FROM information_schema.tables WHERE table_schema = "
                              "DATABASE() AND table_name = '") +
                  table + "'")[0],
              (std::vector<std::string>{"InnoDB", "utf8mb4_bin"}))
        << table;
  }
}

// The upgrade scripts are never run by the server on MySQL; they still
// bring a database of the oldest layout to the current columns.
TEST_F(MySQLStorageTest, UpgradeScriptsAddTheMissingColumns) {
  // Takes the tables back to an older layout: the eight codec columns go here and the last-online
  // column goes below.
  Exec("ALTER TABLE vx2_servers DROP COLUMN b_server_allow_codec_speex2150, DROP COLUMN b_server_allow_codec_speex3950,"
       " DROP COLUMN b_server_allow_codec_speex5950, DROP COLUMN b_server_allow_codec_speex8000,"
       " DROP COLUMN b_server_allow_codec_speex11000, DROP COLUMN b_server_allow_codec_speex15000,"
       " DROP COLUMN b_server_allow_codec_speex18200, DROP COLUMN b_server_allow_codec_speex24600");
  Exec("ALTER TABLE vx2_clients DROP COLUMN dt_client_lastonline");
  TStorageLock lock(*db);
  for (const char* script : {"upgrade_1.sql", "upgrade_2.sql", "upgrade_3.sql"}) {
    ASSERT_TRUE(db->LoadSQL(Paths.SqlDir + script));
    EXPECT_TRUE(db->ExecSQL()) << script;
  }
  ASSERT_TRUE(db->LoadSQL(Paths.SqlDir + "read_server.sql"));
  db->SetParamInteger(":iServerID", NewServerRecord(*db, 1));
  EXPECT_NO_THROW(db->OpenSQL());
  // The search covers every table of the database, so 1 means the column was added once and to one
  // table only.
  EXPECT_EQ(Raw("SELECT count(*) FROM information_schema.columns WHERE table_schema = DATABASE() AND "
                "column_name = 'dt_client_lastonline'")[0][0],
            "1");
}

TEST_F(MySQLStorageTest, LostConnectionIsOpenedAgainOnceAndTheStatementRuns) {
  // The id names the connection to be killed and later proves that a different one is in use.
  TStorageContainerPtr id = Open("SELECT CONNECTION_ID() AS i_id");
  ASSERT_TRUE(id);
  // The database server drops this connection (as after its restart or an
  // idle time-out).
  ASSERT_TRUE(Server().Execute("", "KILL " + id->FieldByName("i_id").AsString()));
  {
    TStorageLock lock(*db);
    // The text and the value 7 are handed over after the connection was killed, and they have to
    // reach the new one without the caller repeating them.
    db->LoadSQL(Script("ins.sql", "INSERT INTO t (i_num) VALUES (:iNum);"));
    db->SetParamInteger(":iNum", 7);
    EXPECT_TRUE(db->ExecSQL());
  }
  EXPECT_EQ(Raw("SELECT i_num FROM t")[0][0], "7");
  TStorageContainerPtr again = Open("SELECT CONNECTION_ID() AS i_id");
  ASSERT_TRUE(again);
  EXPECT_NE(again->FieldByName("i_id").AsInteger(), id->FieldByName("i_id").AsInteger());
  EXPECT_EQ(LogText().find("ExecSQL Error"), std::string::npos);  // the retry is silent
}

TEST_F(MySQLStorageTest, ConnectionOverLoopbackTcp) {
  // A separate ini file gives this second storage a connection of its own beside db.
  vxtest::WriteFile(dir.File("tcp.ini"), Server().IniSection(database.Account(), true));
  TDBExpressStorage tcp(dir.File("tcp.ini"));
  EXPECT_TRUE(tcp.TableExists("vx2_clients"));
  TStorageLock lock(tcp);
  tcp.SetStatement("SELECT @@port AS i_port");
  TStorageContainerPtr rows = tcp.OpenSQL();
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->FieldByName("i_port").AsInteger(), Server().Port());
}

TEST_F(MySQLStorageTest, ConcurrentUsersShareTheConnectionUnderTheLock) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // One lock covers the insert, the id lookup and the select. If it were released in
        // between, another thread's statement or insert id could take their place.
        TStorageLock lock(*db);
        db->SetStatement("INSERT INTO t (i_num) VALUES (:iNum)");
        // As i stays below 100, no two threads write the same number: thread 2 at step 5 writes
        // 205. A mixed-up row is therefore noticed.
        db->SetParamInteger(":iNum", t * 100 + i);
        db->ExecSQL();
        const int64_t id = db->GetLastInsertID();
        db->SetStatement("SELECT i_num FROM t WHERE i_id = :iID");
        db->SetParamInteger(":iID", id);
        TStorageContainerPtr rows = db->OpenSQL();
        // The null test comes first, so a missing row fails the check without being dereferenced.
        EXPECT_TRUE(rows && rows->FieldByName("i_num").AsInteger() == t * 100 + i);
      }
    });
  for (auto& th : threads) th.join();
  // Four threads with twenty inserts each make 80 rows.
  EXPECT_EQ(Count("FROM t"), 80);
}

// Opening the storage from server.ini, without a test database.
class MySQLStorageOpenTest : public ::testing::Test {
 protected:
  // The log has to exist before a storage is built, because the constructor already writes its
  // complaints to it.
  void SetUp() override { CreateLog(dir.File("server.ini"), dir.File("server.log")); }
  void TearDown() override { DestroyLog(); }
  std::string LogText() const { return vxtest::ReadFile(dir.File("server.log")); }
  vxtest::TempDir dir;
};

TEST_F(MySQLStorageOpenTest, MissingDatabaseKeyWritesTheDefaultsAndLeavesNoConnection) {
  const std::string ini = dir.File("server.ini");
  vxtest::WriteFile(ini, "[Main Config]\nTCPQueryPort=51234\n[DBEXPRESS]\nActive=1\nHostname=db.example.org\n");
  // A missing Database key does not make the constructor throw. The object exists but stays
  // unconfigured, unlike with the bad settings in the next test.
  TDBExpressStorage storage(ini);
  EXPECT_FALSE(storage.Configured());
  EXPECT_FALSE(storage.Connected());
  EXPECT_NE(LogText().find("SQL,\tDatabase configfile contains invalid data\r\n"), std::string::npos);

  TIniFile file;
  ASSERT_TRUE(file.Open(ini));
  const std::pair<const char*, const char*> expected[] = {
      {"Drivername", "mysql"},   {"Database", ""},      {"Hostname", "db.example.org"},  // kept
      {"User_name", ""},         {"Password", ""},      {"GetDriverFunc", "getSQLDriverMYSQL"},
      {"VendorLib", "libmysql.dll"}, {"LibraryName", "dbexpmysql.dll"}};
  for (const auto& [key, value] : expected) {
    EXPECT_TRUE(file.KeyExists("DBEXPRESS", key)) << key;
    // The fallback "?" tells a key that is absent from one that was written with an empty value.
    EXPECT_EQ(file.ReadString("DBEXPRESS", key, "?"), value) << key;
  }
  EXPECT_EQ(file.ReadString("DBEXPRESS", "Active", ""), "1");
  EXPECT_EQ(file.ReadString("Main Config", "TCPQueryPort", ""), "51234");

  // Every statement fails.
  TStorageLock lock(storage);
  // Without a connection this raises an error instead of returning false, so a caller cannot take
  // a missing database for a missing table.
  EXPECT_THROW(storage.TableExists("vx2_servers"), EDB);
  storage.SetStatement("SELECT 1 AS i_one");
  EXPECT_THROW(storage.OpenSQL(), EDB);
}

TEST_F(MySQLStorageOpenTest, BadSettingsAndUnreachableServersAreLoggedAndRaised) {
  // The Database key is present, so the constructor gets as far as parsing the host name and fails
  // on the port before it tries to connect.
  vxtest::WriteFile(dir.File("a.ini"), "[DBEXPRESS]\nDatabase=vx\nHostname=localhost:notaport\n");
  try {
    TDBExpressStorage storage(dir.File("a.ini"));
    ADD_FAILURE() << "no error";
  } catch (const EDB& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Database configfile initialization error: EMySQLError.invalid port", 0), 0u)
        << e.what();
  }
  EXPECT_NE(LogText().find("Database configfile initialization error: EMySQLError.invalid port"), std::string::npos);

  // The path of a socket that does not exist is well formed, so the settings pass and the
  // connection attempt fails. The message then says "Database initialization error", without
  // "configfile".
  vxtest::WriteFile(dir.File("b.ini"), "[DBEXPRESS]\nDatabase=vx\nHostname=" + dir.File("no.sock") + "\n");
  try {
    TDBExpressStorage storage(dir.File("b.ini"));
    ADD_FAILURE() << "no error";
  } catch (const EDB& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Database initialization error: EMySQLError.", 0), 0u) << e.what();
  }
  EXPECT_NE(LogText().find("SQL,\tDatabase initialization error: EMySQLError."), std::string::npos);
}

}  // namespace
}  // namespace vx
