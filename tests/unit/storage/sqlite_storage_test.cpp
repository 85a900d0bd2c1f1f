// The SQLite backend: scripts, bound parameters, typed results, errors and
// logging, against a real database file.
#include "storage/sqlite_storage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "process/ini_file.h"
#include "storage_fixture.h"

namespace vx {
namespace {

// Adds one scratch table, t, to the fixture's fresh database. The column prefixes matter: results
// are typed by them (s_ text, i_ integer, b_ boolean, dt_ date and time), so a query in these
// tests has to name or alias its columns with one of them.
class SQLiteStorageTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    // In SQLite an INTEGER PRIMARY KEY is the row id itself, so inserts that leave out i_id get
    // one assigned, and GetLastInsertID can hand it back.
    Exec("CREATE TABLE t (i_id INTEGER PRIMARY KEY, s_text TEXT, i_num INTEGER, b_flag INTEGER, dt_when TEXT)");
  }

  // Stores `value` through a bound :sText and reads it back.
  std::string RoundTrip(const std::string& value) {
    // Held from the insert to the read, since the current statement, its bindings and the last
    // insert id all belong to the one shared connection.
    TStorageLock lock(*db);
    EXPECT_TRUE(db->LoadSQL(Script("ins.sql", "INSERT INTO t (s_text) VALUES (:sText);")));
    db->SetParamString(":sText", value);
    EXPECT_TRUE(db->ExecSQL());
    // Selecting by the new id keeps rows of earlier calls out of the answer.
    const int64_t id = db->GetLastInsertID();
    db->LoadSQL(Script("sel.sql", "SELECT s_text FROM t WHERE i_id = :iID;"));
    db->SetParamInteger(":iID", id);
    TStorageContainerPtr rows = db->OpenSQL();
    // "<no row>" cannot be confused with a stored empty string, which is itself one of the tested
    // values.
    return rows ? rows->FieldByName("s_text").AsString() : "<no row>";
  }
};

TEST_F(SQLiteStorageTest, TextValuesAreStoredUnchanged) {
  // Each value would suffer from a different mistake: quotes and the DROP from pasting text into
  // SQL, the semicolons from splitting statements, the line break from newline conversion, the raw
  // bytes from UTF-8 checks, and the parameter names from a second round of substitution.
  const std::string cases[] = {
      "O'Brien",
      "a,\"b\" c",
      "x'); DROP TABLE t; --",
      "semi;colon; and \\ back\\\\slashes",
      "line\r\nbreak\ttab",
      std::string("bytes \x01\x7f\x80\xfe\xff end"),
      ":sText :iID",
      "",
  };
  for (const std::string& value : cases) EXPECT_EQ(RoundTrip(value), value);
  EXPECT_EQ(Count("FROM t"), static_cast<int>(std::size(cases)));  // the table survived
}

// SQLite treats parameter names that differ in case as different parameters, so one
// SetParamInteger has to fill all three spellings here.
TEST_F(SQLiteStorageTest, EveryReferenceIsBoundWhateverItsCase) {
  Exec("INSERT INTO t (i_id, i_num) VALUES (5, 1), (6, 2)");
  TStorageLock lock(*db);
  // With 5 bound, the WHERE clause reads i_id = 5 OR i_id = 6, so both rows come back only if the
  // second spelling was bound as well.
  db->LoadSQL(Script("q.sql",
                     "SELECT i_id, :iServerID AS i_a, :ISERVERID AS i_b, :iserverid AS i_c FROM t\r\n"
                     "WHERE i_id = :iServerID OR i_id = :ISERVERID + 1 ORDER BY i_id;"));
  db->SetParamInteger(":iServerID", 5);
  TStorageContainerPtr rows = db->OpenSQL();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->RecordCount(), 2);
  EXPECT_EQ(rows->FieldByName("i_a").AsInteger(), 5);
  EXPECT_EQ(rows->FieldByName("i_b").AsInteger(), 5);
  EXPECT_EQ(rows->FieldByName("i_c").AsInteger(), 5);
  rows->Next();
  EXPECT_EQ(rows->FieldByName("i_id").AsInteger(), 6);
}

TEST_F(SQLiteStorageTest, BoundValueHoldingAReferenceStaysUnchangedAndFirstBindingWins) {
  TStorageLock lock(*db);
  db->LoadSQL(Script("q.sql", "SELECT :sName AS s_name, :iServerID AS i_id, :sUnused AS s_unbound;"));
  // The value contains the name of a parameter that is bound after it. Replacing names in the
  // statement text would turn this into "x 7 y ...".
  db->SetParamString(":sName", "x :iServerID y ':sName'");
  db->SetParamInteger(":iServerID", 7);
  db->SetParamInteger(":iServerID", 8);    // a second binding of a name finds nothing left
  db->SetParamString(":sNotInScript", "");  // ignored
  TStorageContainerPtr rows = db->OpenSQL();
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->FieldByName("s_name").AsString(), "x :iServerID y ':sName'");
  EXPECT_EQ(rows->FieldByName("i_id").AsInteger(), 7);
  EXPECT_EQ(rows->FieldByName("s_unbound").AsString(), "");  // unbound runs as NULL
}

TEST_F(SQLiteStorageTest, BooleansAndDateTimesAsTheDatabaseHoldsThem) {
  // Every part has its full width, and the 999 ms would show any rounding up into the next year.
  const TDateTime when = EncodeDateTime({2031, 12, 31, 23, 59, 59, 999});
  {
    TStorageLock lock(*db);
    db->LoadSQL(Script("ins.sql", "INSERT INTO t (b_flag, dt_when) VALUES (:bFlag, :dtWhen);"));
    db->SetParamBool(":bFlag", true);
    db->SetParamDateTime(":dtWhen", when);
    db->ExecSQL();
  }
  // The s_ aliases make the typed result return the stored text as it is, instead of converting it
  // by the b_ and dt_ prefixes.
  TStorageContainerPtr raw = Open("SELECT CAST(b_flag AS TEXT) AS s_b, dt_when AS s_dt FROM t");
  ASSERT_TRUE(raw);
  // True is stored as -1, not 1, so SQL that compares a flag with 1 would not find it.
  EXPECT_EQ(raw->FieldByName("s_b").AsString(), "-1");
  // The text is day, month, year, hour, minute, second and milliseconds without separators: 31 12
  // 2031 23 59 59 999. With the day first, such text does not sort by time.
  EXPECT_EQ(raw->FieldByName("s_dt").AsString(), "31122031235959999");
  TStorageContainerPtr typed = Open("SELECT b_flag, dt_when FROM t");
  EXPECT_TRUE(typed->FieldByName("b_flag").AsBoolean());
  // Compared in whole milliseconds, so a tiny floating-point difference between the two values
  // does not matter.
  EXPECT_EQ(MillisecondsBetween(typed->FieldByName("dt_when").AsDateTime(), when), 0);
}

TEST_F(SQLiteStorageTest, NullColumnsReadAsTheDefaultOfTheirPrefix) {
  Exec("INSERT INTO t (i_id) VALUES (1)");
  TStorageContainerPtr rows = Open("SELECT s_text, i_num, b_flag, dt_when FROM t");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->FieldByName("s_text").AsString(), "");
  EXPECT_EQ(rows->FieldByName("i_num").AsInteger(), 0);
  // Unlike the empty or zero defaults of the other prefixes, a NULL flag reads as true. A caller
  // that needs false has to store it.
  EXPECT_TRUE(rows->FieldByName("b_flag").AsBoolean());
  EXPECT_EQ(rows->FieldByName("dt_when").AsDateTime(), 0.0);
}

TEST_F(SQLiteStorageTest, UnknownColumnFailsTheWholeQuery) {
  Exec("INSERT INTO t (i_id, s_text) VALUES (1, 'a')");
  // "name" has none of the known prefixes. The i_id column beside it is fine, yet no partial
  // result is returned.
  EXPECT_THROW(Open("SELECT i_id, s_text AS name FROM t"), EDB);
  EXPECT_NE(LogText().find("unknown field descriptor in header: name"), std::string::npos);
}

TEST_F(SQLiteStorageTest, NoRowsGivesNullAndEmptyStatementsRunNothing) {
  // An empty result is a null pointer and not a container with zero records, so callers must test
  // the pointer before they read a field.
  EXPECT_EQ(Open("SELECT i_id FROM t"), nullptr);
  TStorageLock lock(*db);
  // An empty statement is reported by the return value, false or null, and not by an exception.
  db->SetStatement("");
  EXPECT_FALSE(db->ExecSQL());
  EXPECT_EQ(db->OpenSQL(), nullptr);
}

TEST_F(SQLiteStorageTest, MissingScriptIsLoggedAndLeavesNoStatement) {
  TStorageLock lock(*db);
  // A runnable statement is set first on purpose: if the failed load left it in place, the next
  // ExecSQL would empty the table.
  db->SetStatement("DELETE FROM t");
  const std::string missing = dir.File("nope.sql");
  EXPECT_FALSE(db->LoadSQL(missing));
  EXPECT_EQ(db->CurrentStatement(), "");
  EXPECT_FALSE(db->ExecSQL());
  EXPECT_NE(LogText().find("SQL file not found " + missing), std::string::npos);
}

TEST_F(SQLiteStorageTest, ScriptLinesAreJoinedWithCrLf) {
  TStorageLock lock(*db);
  // The script has a bare line feed and no final line end. Each line comes back with CR LF after
  // it, the last one included.
  ASSERT_TRUE(db->LoadSQL(Script("two.sql", "SELECT 1 AS i_a\nFROM t")));
  EXPECT_EQ(db->CurrentStatement(), "SELECT 1 AS i_a\r\nFROM t\r\n");
}

TEST_F(SQLiteStorageTest, SqlErrorsAreLoggedAndRaised) {
  TStorageLock lock(*db);
  db->LoadSQL(Script("bad.sql", "INSERT INTO t (no_such_column) VALUES (:sText);"));
  db->SetParamString(":sText", "v");
  try {
    db->ExecSQL();
    FAIL() << "no error";
  } catch (const EDB& e) {
    // rfind with position 0 can only match at the start, so this checks that the message begins
    // with the prefix.
    EXPECT_EQ(std::string(e.what()).rfind("DatabaseError: ", 0), 0u) << e.what();
  }
  // ExecSQL and OpenSQL log under different prefixes, and the search needs the spelling exactly as
  // the log has it.
  EXPECT_NE(LogText().find("ExcecSQL Error: "), std::string::npos);
  EXPECT_NE(LogText().find(" in query: INSERT INTO t (no_such_column)"), std::string::npos);

  db->SetStatement("SELECT nothing FROM t");
  EXPECT_THROW(db->OpenSQL(), EDB);
  EXPECT_NE(LogText().find("OpenSQL Error: "), std::string::npos);
}

TEST_F(SQLiteStorageTest, ScriptOfSeveralStatementsTakesEffectWholeOrNotAtAll) {
  TStorageLock lock(*db);
  // One binding serves both statements: with :iA = 10 they insert ids 10 and 11. The comment line
  // between them must not upset the splitting.
  db->LoadSQL(Script("multi.sql",
                     "INSERT INTO t (i_id) VALUES (:iA);\r\n"
                     "-- the second statement refers to the same parameter\r\n"
                     "INSERT INTO t (i_id) VALUES (:iA + 1);\r\n"));
  db->SetParamInteger(":iA", 10);
  EXPECT_TRUE(db->ExecSQL());
  EXPECT_EQ(Count("FROM t WHERE i_id IN (10, 11)"), 2);

  db->LoadSQL(Script("half.sql", "INSERT INTO t (i_id) VALUES (20);\r\nINSERT INTO t (i_id) VALUES (10);\r\n"));
  EXPECT_THROW(db->ExecSQL(), EDB);  // 10 exists: the first insert is undone too
  EXPECT_EQ(Count("FROM t WHERE i_id = 20"), 0);
}

// A script is compiled once and run again with each caller's bindings: no
// value of an earlier run may remain, and no run may leave the statement
// half-stepped (VACUUM refuses to run beside one).
TEST_F(SQLiteStorageTest, AScriptRunAgainSeesOnlyItsOwnBindingsAndLeavesNothingRunning) {
  Exec("INSERT INTO t (i_id, s_text) VALUES (1, 'one'), (2, 'two')");
  const std::string select = Script("by_id.sql", "SELECT s_text FROM t WHERE i_id = :iID;");
  const std::string insert = Script("add.sql", "INSERT INTO t (i_id, s_text) VALUES (:iID, :sText);");
  TStorageLock lock(*db);
  // Loads the same file on every call, so the later calls exercise a script that has already run.
  // Passing no id leaves :iID unbound.
  auto text = [&](std::optional<int> id) {
    EXPECT_TRUE(db->LoadSQL(select));
    if (id) db->SetParamInteger(":iID", *id);
    TStorageContainerPtr rows = db->OpenSQL();
    return rows ? rows->FieldByName("s_text").AsString() : std::string("<none>");
  };
  EXPECT_EQ(text(1), "one");
  EXPECT_EQ(text(2), "two");
  EXPECT_EQ(text(std::nullopt), "<none>");  // unbound runs as NULL, not as the last id
  auto add = [&](int id) {
    db->LoadSQL(insert);
    db->SetParamInteger(":iID", id);
    db->SetParamString(":sText", "new");
    return db->ExecSQL();
  };
  // The failed insert still had its bindings set. The add(3) after it shows that neither they nor
  // the error carry over to the next run.
  EXPECT_THROW(add(2), EDB);  // the id is taken
  EXPECT_NE(LogText().find("ExcecSQL Error: "), std::string::npos);
  EXPECT_TRUE(add(3));
  EXPECT_EQ(text(3), "new");
  db->SetStatement("VACUUM");
  EXPECT_TRUE(db->ExecSQL());

  // A column added since (as an upgrade does) is in the next run's rows.
  const std::string all = Script("all.sql", "SELECT * FROM t WHERE i_id = 1;");
  ASSERT_TRUE(db->LoadSQL(all));
  // This first run fixes what SELECT * meant before the new column. Column names kept from it
  // would hide s_more in the second run.
  ASSERT_TRUE(db->OpenSQL());
  db->SetStatement("ALTER TABLE t ADD COLUMN s_more TEXT DEFAULT 'added'");
  db->ExecSQL();
  ASSERT_TRUE(db->LoadSQL(all));
  TStorageContainerPtr rows = db->OpenSQL();
  ASSERT_TRUE(rows);
  ASSERT_NE(rows->Row(0).FindField("s_more"), nullptr);
  EXPECT_EQ(rows->Row(0).FieldByName("s_more").AsString(), "added");
}

TEST_F(SQLiteStorageTest, AScriptChangedOrRemovedOnDiskIsReadAgain) {
  const std::string path = Script("value.sql", "SELECT 1 AS i_v;");
  TStorageLock lock(*db);
  // -1 stands for a failed load and -2 for no rows; neither is a value that the scripts here
  // select.
  auto value = [&]() {
    if (!db->LoadSQL(path)) return -1;
    TStorageContainerPtr rows = db->OpenSQL();
    return rows ? rows->FieldByName("i_v").AsInteger() : -2;
  };
  EXPECT_EQ(value(), 1);
  EXPECT_EQ(value(), 1);
  // The same size, and a time of its own in case the clock did not move.
  vxtest::WriteFile(path, "SELECT 2 AS i_v;");
  // The first entry leaves the access time alone, the second sets a fixed modification time. As
  // both texts are equally long, the size could not reveal the change.
  const timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(value(), 2);
  EXPECT_EQ(db->CurrentStatement(), "SELECT 2 AS i_v;\r\n");
  // A script that was loaded and run before must not be served from memory once its file is gone.
  ASSERT_EQ(std::remove(path.c_str()), 0);
  EXPECT_EQ(value(), -1);
  EXPECT_NE(LogText().find("SQL file not found " + path), std::string::npos);
}

TEST_F(SQLiteStorageTest, AStatementTextWithANulByteIsRefusedWholeAndChangesNothing) {
  TStorageLock lock(*db);
  // The lengths are given because a string built from a plain literal ends at the first NUL. The
  // first statement is 33 characters plus the NUL, 34; the second is 33 + 1 + 33 = 67.
  for (const std::string& sql :
       {std::string("INSERT INTO t (i_id) VALUES (30);\0", 34),
        std::string("INSERT INTO t (i_id) VALUES (31);\0INSERT INTO t (i_id) VALUES (32);", 67),
        std::string("\0", 1)}) {
    db->SetStatement(sql);
    try {
      db->ExecSQL();
      ADD_FAILURE() << "no error";
    } catch (const EDB& e) {
      EXPECT_EQ(e.Reason(), "statement text holds a NUL byte");
    }
    EXPECT_THROW(db->OpenSQL(), EDB);
  }
  // Not even the complete statement in front of the NUL may have run, so none of 30, 31 and 32
  // exists.
  EXPECT_EQ(Count("FROM t WHERE i_id >= 30"), 0);
}

TEST_F(SQLiteStorageTest, AFailureWatchSeesCaughtFailuresOfItsThreadAndScopeOnly) {
  // Swallows the exception, so that a watch is the only thing left that can tell of the failure.
  const auto failAndCatch = [&] {
    TStorageLock lock(*db);
    db->SetStatement("SELECT x FROM no_such_table");
    try {
      db->OpenSQL();
    } catch (const EDB&) {
    }
  };
  TStorageFailureWatch outer;
  {
    TStorageFailureWatch inner;  // takes its scope's failures for itself
    failAndCatch();
    EXPECT_TRUE(inner.Failed());
    EXPECT_EQ(inner.Reason(), "no such table: no_such_table");
  }
  EXPECT_FALSE(outer.Failed());
  // Joined before the check, so the other thread's failure has certainly happened when outer is
  // asked.
  std::thread([&] { failAndCatch(); }).join();  // another thread's failure
  EXPECT_FALSE(outer.Failed());
  failAndCatch();
  EXPECT_TRUE(outer.Failed());
}

TEST(SQLiteLike, MatchesBytesAndFoldsOnlyAToZ) {
  struct Case {
    std::string pattern, text;
    bool match;
  };
  // The "%a%b%c" pair needs each "%" to stretch over several bytes, and the second text fails only
  // at its end, for want of a "c".
  const Case cases[] = {
      {"%back\\s%", "back\\slash", true},  // a backslash is a plain byte
      {"abc", "ABC", true},
      {"\xe9", "\xc9", false},   // no folding outside A to Z
      {"_", "\xc3\xa9", false},  // "_" is one byte, also of UTF-8
      {"__", "\xc3\xa9", true},
      {"\xe9%", "\xe9t\xe9", true},
      {"\xe9", "\xc3", false},  // bytes that are no UTF-8 stay themselves
      {"a!%b", "a%b", true},
      {"a!%b", "axb", false},
      {"a!!b", "a!b", true},
      {"a!_", "a_", true},
      {"a!_", "ab", false},
      {"a!", "a!", true},  // a final escape is the byte itself
      {"%a%b%c", "xxaxxbxxc", true},
      {"%a%b%c", "xxaxxbxx", false},
      {"", "", true},
      {"%", "", true},
      {"_", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(LikeMatches(c.pattern, c.text, '!'), c.match) << c.pattern << " / " << c.text;
  // With the escape the pattern is the literal text "a%", so the "x" is left over and the match
  // fails.
  EXPECT_FALSE(LikeMatches("a!%", "a%x", '!'));
  // Without an escape character "!" is a plain byte.
  EXPECT_TRUE(LikeMatches("a!%", "a!xyz", -1));
  // Without an escape the pattern wants an "a", then a "!", then anything, and "a%" has no "!".
  EXPECT_FALSE(LikeMatches("a!%", "a%", -1));
  // Many "%" against a long text that never matches stays bounded
  // (pattern length x text length steps at most).
  EXPECT_FALSE(LikeMatches(std::string(2000, '%') + "b", std::string(20000, 'a'), '!'));
}

TEST_F(SQLiteStorageTest, LikeInStatementsComparesBytes) {
  // The stored text is four bytes long, so "X_Y" (three) cannot match and "X__Y" (four) does. The
  // capitals also check the folding of x and y.
  Exec("INSERT INTO t (i_id, s_text) VALUES (40, 'x' || char(233) || 'y')");
  TStorageLock lock(*db);
  db->SetStatement("SELECT i_id AS i_id FROM t WHERE s_text LIKE :sP ESCAPE '!'");
  db->SetParamString(":sP", "X_Y");
  TStorageContainerPtr rows = db->OpenSQL();
  // char(233) is the two UTF-8 bytes of "é": "_" takes one byte only.
  EXPECT_FALSE(rows);
  // Without an ESCAPE clause this time, so both forms of LIKE are covered.
  db->SetStatement("SELECT i_id AS i_id FROM t WHERE s_text LIKE :sP");
  db->SetParamString(":sP", "X__Y");
  rows = db->OpenSQL();
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->FieldByName("i_id").AsInteger(), 40);
}

TEST_F(SQLiteStorageTest, CatalogueChecks) {
  EXPECT_TRUE(db->TableExists("vx2_servers"));
  EXPECT_TRUE(db->TableExists("VX2_SERVERS"));
  EXPECT_FALSE(db->TableExists("vx2_nothing"));
  EXPECT_TRUE(db->FieldExists("vx2_servers", "b_server_allow_codec_speex2150"));
  EXPECT_FALSE(db->FieldExists("vx2_servers", "b_no_such_column"));
  // A table name that carries SQL of its own simply does not exist as a table. The last check
  // shows that t was not dropped by it.
  EXPECT_FALSE(db->FieldExists("vx2_servers; DROP TABLE t", "i_server_id"));
  EXPECT_TRUE(db->TableExists("t"));
}

TEST_F(SQLiteStorageTest, LastInsertIdIsTheNewRow) {
  TStorageLock lock(*db);
  // The table starts empty, so the ids are 1 and 2. The ports 9001 and 9002 keep the two servers
  // apart.
  for (int expected = 1; expected <= 2; ++expected) {
    ASSERT_TRUE(db->LoadSQL(Paths.SqlDir + "new_server.sql"));
    db->SetParamInteger(":iServerPort", 9000 + expected);
    db->SetParamDateTime(":dtServerCreated", Now());
    db->ExecSQL();
    EXPECT_EQ(db->GetLastInsertID(), expected);
  }
}

TEST_F(SQLiteStorageTest, QueryTimeLoggingWritesOneFlatLine) {
  db->SetQueryTimeLog(true);
  // Even a statement measured at 0 ms is above -1, so the test does not depend on the machine's
  // speed.
  db->SetQueryTimeThreshold(-1);  // every statement counts as slow
  Open("SELECT i_id\r\nFROM t");
  db->SetQueryTimeLog(false);
  Open("SELECT s_text FROM t");
  const std::string log = LogText();
  EXPECT_NE(log.find("QueryTime: "), std::string::npos);
  // CR and LF each become one space, hence the two spaces before FROM.
  EXPECT_NE(log.find(" ms, SQL: SELECT i_id  FROM t"), std::string::npos);
  EXPECT_EQ(log.find("SQL: SELECT s_text"), std::string::npos);
}

TEST_F(SQLiteStorageTest, QueryTimeLoggingFollowsTheDebugKey) {
  const std::string ini = dir.File("server.ini");
  // As long as the ini file does not have the key, logging stays off.
  ApplyStorageDebugSettings(*db, ini);
  EXPECT_FALSE(db->QueryTimeLog());
  {
    TIniFile file;
    ASSERT_TRUE(file.Open(ini));
    file.WriteBool("debug", "QueryTimeLog", true);
    file.UpdateFile();
  }
  ApplyStorageDebugSettings(*db, ini);
  EXPECT_TRUE(db->QueryTimeLog());
}

TEST_F(SQLiteStorageTest, ConcurrentUsersShareTheConnectionUnderTheLock) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 25; ++i) {
        // Covers all three calls: without it another thread could replace the statement or its
        // binding before ExecSQL runs it.
        TStorageLock lock(*db);
        TStorageLock again(*db);  // re-entrant
        db->SetStatement("INSERT INTO t (i_num) VALUES (:iNum)");
        db->SetParamInteger(":iNum", t);
        db->ExecSQL();
      }
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads with 25 inserts each; a lost or failed insert would show as a smaller count.
  EXPECT_EQ(Count("FROM t"), 100);
}

TEST(SQLiteStorageOpen, UnopenableFileIsLoggedAndRaised) {
  vxtest::TempDir dir;
  CreateLog(dir.File("server.ini"), dir.File("server.log"));
  try {
    // SQLite can create a missing file but not the directories above it, so opening fails in the
    // constructor.
    TSQLiteStorage db(dir.File("no/such/dir/server.dbs"));
    ADD_FAILURE() << "opened";
  } catch (const EDB& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Database initialization error: ", 0), 0u);
  }
  DestroyLog();
  EXPECT_NE(vxtest::ReadFile(dir.File("server.log")).find("Database initialization error: "), std::string::npos);
}

TEST(SQLiteStorageOpen, MissingFileIsCreatedInWalMode) {
  vxtest::TempDir dir;
  // Opened without the fixture, so the file and its journal mode come from the constructor alone
  // and not from creating the tables.
  TSQLiteStorage db(dir.File("server.dbs"));
  EXPECT_TRUE(vxtest::FileExists(dir.File("server.dbs")));
  // The pragma's own column has no prefix; read it through an alias.
  db.SetStatement("SELECT journal_mode AS s_mode FROM pragma_journal_mode");
  TStorageContainerPtr rows = db.OpenSQL();
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->FieldByName("s_mode").AsString(), "wal");
}

}  // namespace
}  // namespace vx
