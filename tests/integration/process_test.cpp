// The real server binary started and stopped in a temporary directory.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <regex>

#include "mariadb_server.h"
#include "test_support.h"

namespace fs = std::filesystem;
using vxtest::ReadFile;
using vxtest::ServerProcess;
using vxtest::TempDir;

namespace {

const std::string kBinary = VX_SERVER_BINARY;

// Reads the log afresh on each call, so it can serve as the condition of WaitUntil while the
// server is still writing.
bool LogHas(const TempDir& dir, const std::string& text) {
  return ReadFile(dir.File("server.log")).find(text) != std::string::npos;
}

// A copy of the binary with its scripts beside it in a fresh directory, as
// an installation lays it out, so its default paths point there.
std::string CopyBinary(const TempDir& dir) {
  const std::string exe = dir.File("voxtrel-server");
  // copy_file also copies the permissions, which keeps the copy executable. It throws when the
  // target exists, so call this once per directory.
  fs::copy_file(kBinary, exe);
  vxtest::CopyDir(vxtest::SourceDir() + "/sql/sqlite_sql", dir.File("sqlite_sql"));
  return exe;
}

TEST(ServerProcess, FirstStartWritesConfigurationBannersAndStopsCleanlyOnSigterm) {
  TempDir dir;
  const std::string exe = CopyBinary(dir);
  // Keep the listeners off: this test is about the process itself.
  vxtest::WriteFile(dir.File("server.ini"), "[Main Config]\nTCPQueryPort=0\nHTTPServer Enabled=0\n");
  // No file paths are passed: the server has to find server.ini and the rest beside the copied
  // binary, which is why the test runs the copy and not kBinary.
  ServerProcess server(exe, dir.Path(), {"-nopwdialog"});
  ASSERT_TRUE(vxtest::WaitUntil([&] { return LogHas(dir, "Server init finished"); })) << ReadFile(dir.File("server.log"));
  EXPECT_TRUE(LogHas(dir, ",ALL,Info,server,\tServer init initialized"));
  EXPECT_TRUE(LogHas(dir, ",ALL,Info,server,\tServer version: 2.0.23.19 Linux"));
  EXPECT_EQ(server.Stop(SIGTERM), 0);

  // Read only after Stop: the shutdown lines and the closing banner do not exist before the
  // process ends. The later checks on the log use this one snapshot.
  const std::string log = ReadFile(dir.File("server.log"));
  EXPECT_NE(log.find("-------------- log started at "), std::string::npos);
  EXPECT_NE(log.find("\tServer shutdown initialized"), std::string::npos);
  EXPECT_NE(log.find("\tServer shutdown finished"), std::string::npos);
  EXPECT_NE(log.find("--------------- log ended at "), std::string::npos);
  // Relies on the checks above: a missing banner would give npos, the largest value, and this
  // comparison would still pass.
  EXPECT_LT(log.find("Server shutdown finished"), log.find("log ended at"));

  const std::string ini = ReadFile(dir.File("server.ini"));
  // Mixes the values the test wrote, such as TCPQueryPort=0, with sections and keys it did not
  // write, so it shows that saving keeps the former and fills in the latter.
  for (const char* key : {"[debug]", "MessageTypes=LMTALL", "[Main Config]", "TCPQueryPort=0", "HTTPServer Enabled=0",
                          "[WebPost]", "UserAgent=voxtrel", "[log]", "kick_channel=0", "[Spam]", "in_seconds=2"})
    EXPECT_NE(ini.find(key), std::string::npos) << key;
  // The test made no such file, so this content comes from the server's first start.
  EXPECT_EQ(ReadFile(dir.File("bad_names.txt")), "server\r\n");

  // The first start made the database, the default server and two accounts
  // whose passwords reach the console once and the log only masked.
  EXPECT_TRUE(vxtest::FileExists(dir.File("server.dbs")));
  EXPECT_NE(log.find("\tStarted VirtualServer id:1 with port:8767"), std::string::npos);
  EXPECT_NE(log.find("\tDefault VirtualServer created"), std::string::npos);
  for (const std::string name : {"admin", "superadmin"}) {
    // For "admin" this gives "admin account info: username: admin password: ". The superadmin line
    // cannot match it by accident, because there "username: " is followed by "superadmin".
    const std::string line = name + " account info: username: " + name + " password: ";
    // The text has no characters special to a regular expression, so it can be used as a pattern
    // unescaped. The console must show six lower-case letters or digits; the log check below wants
    // six asterisks in their place.
    EXPECT_TRUE(std::regex_search(server.Stdout(), std::regex(line + "[a-z0-9]{6}\n"))) << server.Stdout();
    EXPECT_NE(log.find(",WARNING,Info,SERVER,\t" + line + "******\r\n"), std::string::npos) << name;
  }
}

TEST(ServerProcess, SigintAlsoShutsDownAndASecondRunAppendsToTheLog) {
  TempDir dir;
  const std::string exe = CopyBinary(dir);
  vxtest::WriteFile(dir.File("server.ini"), "[Main Config]\nTCPQueryPort=0\nHTTPServer Enabled=0\n");
  // Written before the first run, so the check at the end can tell a kept list from one the server
  // wrote itself.
  vxtest::WriteFile(dir.File("bad_names.txt"), "admin\r\nroot\r\n");
  for (int run = 0; run < 2; ++run) {
    ServerProcess server(exe, dir.Path(), {});
    // Counts the lines instead of looking for one: in the second run the line of the first is
    // already in the log, and a plain search would succeed before the server is up. Run 0 waits
    // for one line, run 1 for two.
    ASSERT_TRUE(vxtest::WaitUntil([&] {
      const std::string log = ReadFile(dir.File("server.log"));
      size_t n = 0;
      for (size_t p = 0; (p = log.find("Server init finished", p)) != std::string::npos; ++p) ++n;
      return n == size_t(run + 1);
    }));
    EXPECT_EQ(server.Stop(SIGINT), 0);
  }
  const std::string log = ReadFile(dir.File("server.log"));
  size_t banners = 0;
  for (size_t p = 0; (p = log.find("log ended at", p)) != std::string::npos; ++p) ++banners;
  // Two closing banners show both that each run ended in order and that the second start did not
  // empty the log.
  EXPECT_EQ(banners, 2u);
  // An existing list is kept as it is; "server" is forbidden all the same.
  EXPECT_EQ(ReadFile(dir.File("bad_names.txt")), "admin\r\nroot\r\n");
}

TEST(ServerProcess, VersionAndHelpPrintAndCreateNoFile) {
  struct Case {
    const char* arg;
    const char* expected;
  };
  // The "/?" case spans the version line and the heading after it, so it also checks their order;
  // "-HELP" checks that the upper-case spelling is accepted.
  for (const Case& c : {Case{"-version", "Version Voxtrel v2.0.23.19 Linux\n"},
                        Case{"/?", "Version Voxtrel v2.0.23.19 Linux\n\rCommand parameters:\n\r"},
                        Case{"-HELP", " -tcpquerydocs=<path>\n\r"}}) {
    TempDir dir;
    const std::string exe = CopyBinary(dir);
    ServerProcess server(exe, dir.Path(), {c.arg, "-ini=x.ini"});
    // No signal is sent: the process has to end by itself with status 0.
    EXPECT_EQ(server.WaitExit(), 0) << c.arg;
    EXPECT_NE(server.Stdout().find(c.expected), std::string::npos) << c.arg << ": " << server.Stdout();
    size_t files = 0;
    // Leaves out what the test set-up puts there, the binary, its scripts and the two console
    // files, so anything counted was made by the server.
    for (const auto& e : fs::directory_iterator(dir.Path()))
      if (e.path().filename() != "voxtrel-server" && e.path().filename() != "stdout.txt" &&
          e.path().filename() != "stderr.txt" && e.path().filename() != "sqlite_sql")
        ++files;
    EXPECT_EQ(files, 0u) << c.arg;
  }
}

TEST(ServerProcess, BadConfigurationValuesAndAnUnwritableLogDoNotStopTheStart) {
  TempDir dir;
  vxtest::WriteFile(dir.File("server.ini"),
                    "[Main Config]\nTCPQueryPort=0\nHTTPServer Enabled=0\nHTTPServer Port=garbage\n"
                    "[Spam]\nmax_commands=\x01\x02\xff\n[debug]\nMessageTypes=LMTALL\nMessageDepths=LMDALL\n");
  // The binary runs from its build location here, so each path is given explicitly. The log path
  // lies in directories that do not exist, which makes opening it fail.
  ServerProcess server(kBinary, dir.Path(),
                       {"-ini=" + dir.File("server.ini"), "-log=" + dir.File("no/such/dir/server.log"),
                        "-badnames=" + dir.File("bad_names.txt"), "-db=" + dir.File("server.dbs"),
                        "-sql=" + vxtest::SourceDir() + "/sql/sqlite_sql/"});
  // Without a log the finished start shows in the configuration write-back.
  ASSERT_TRUE(vxtest::WaitUntil([&] { return ReadFile(dir.File("server.ini")).find("HTTPServer Port=14534") != std::string::npos; }));
  EXPECT_TRUE(server.Running());
  // The bytes given for max_commands are not a number; the saved file must hold 10 instead, just
  // as "garbage" became port 14534.
  EXPECT_NE(ReadFile(dir.File("server.ini")).find("max_commands=10"), std::string::npos);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

TEST(ServerProcess, AConfigurationPathThatCannotBeOpenedEndsTheStartWithItsLine) {
  TempDir dir;
  fs::create_directory(dir.File("server.ini"));  // a directory cannot be read as a file
  ServerProcess server(kBinary, dir.Path(),
                       {"-ini=" + dir.File("server.ini"), "-log=" + dir.File("server.log"),
                        "-badnames=" + dir.File("bad_names.txt"), "-db=" + dir.File("server.dbs")});
  // Only a failure status is asked for. The log path is usable in this test, so the reason is
  // looked up there.
  EXPECT_NE(server.WaitExit(), 0);
  EXPECT_TRUE(LogHas(dir, ",ERROR,All,SERVER,\tStart_Server: unable to open server config file: " + dir.File("server.ini") + " "));
  EXPECT_TRUE(LogHas(dir, ",ERROR,All,GENERAL,\tcritical error, shutdown initiated"));
}

}  // namespace

namespace {

// The arguments that put every file of a run into `dir`.
std::vector<std::string> FilesIn(const std::string& dir) {
  // The order matters: the MariaDB test replaces element 0 (-ini) and element 4 (-sql) by index.
  // Add new arguments at the end.
  return {"-ini=" + dir + "/server.ini", "-log=" + dir + "/server.log", "-badnames=" + dir + "/bad_names.txt",
          "-db=" + dir + "/server.dbs", "-sql=" + vxtest::SourceDir() + "/sql/sqlite_sql/", "-nopwdialog"};
}

// A plain array, so joining it to another literal needs a std::string on one side, as in
// std::string(kQuietIni).
const char kQuietIni[] = "[Main Config]\nTCPQueryPort=0\nHTTPServer Enabled=0\n";

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". `what` must not be empty, since
// the position would then never advance and the loop would not end.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}

// An administrator keeps server.ini elsewhere and links it in: every save
// goes to the real file, which keeps its rights; the link stays a link.
TEST(ServerProcess, AServerIniThatIsASymbolicLinkIsWrittenWhereItPoints) {
  TempDir dir;
  fs::create_directory(dir.File("etc"));
  vxtest::WriteFile(dir.File("etc/real.ini"), "; by hand\n" + std::string(kQuietIni));
  // Mode 0640 differs from the 0644 a newly created file gets under the common umask 022, so a
  // save that replaced the file without restoring its rights would show.
  fs::permissions(dir.File("etc/real.ini"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_symlink("etc/real.ini", dir.File("server.ini"));
  {
    ServerProcess server(kBinary, dir.Path(), FilesIn(dir.Path()));
    ASSERT_TRUE(vxtest::WaitUntil([&] { return LogHas(dir, "Server init finished"); })) << ReadFile(dir.File("server.log"));
    EXPECT_EQ(server.Stop(SIGTERM), 0);
  }
  // Checked first, because a save that renamed a new file over server.ini would turn the link into
  // a regular file and leave etc/real.ini without the new keys.
  ASSERT_TRUE(fs::is_symlink(dir.File("server.ini")));
  EXPECT_EQ(fs::read_symlink(dir.File("server.ini")), "etc/real.ini");
  const std::string ini = ReadFile(dir.File("etc/real.ini"));
  // The hand-written comment must survive the save; the other entries were not in the initial text
  // and can only come from the server.
  for (const char* key : {"; by hand", "MessageTypes=LMTALL", "UserAgent=voxtrel", "in_seconds=2", "BoundToIp1="})
    EXPECT_NE(ini.find(key), std::string::npos) << key << "\n" << ini;
  // status follows links and reports the file itself; the mask keeps just the read, write and
  // execute bits.
  EXPECT_EQ(fs::status(dir.File("etc/real.ini")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Nothing else may remain beside the real file, such as a temporary copy from saving.
  for (const auto& e : fs::directory_iterator(dir.File("etc"))) EXPECT_EQ(e.path().filename(), "real.ini");
}

// A second process on the same files refuses to start and names the first;
// the first runs on undisturbed, and once it has ended the files are free.
TEST(ServerProcess, ASecondProcessOnTheSameDatabaseRefusesToStartAndNamesTheFirst) {
  TempDir dir;
  vxtest::WriteFile(dir.File("server.ini"), kQuietIni);
  const std::vector<std::string> args = FilesIn(dir.Path());
  TempDir otherDir;  // its own console files, the same server files
  {
    ServerProcess first(kBinary, dir.Path(), args);
    ASSERT_TRUE(vxtest::WaitUntil([&] { return LogHas(dir, "Server init finished"); })) << ReadFile(dir.File("server.log"));
    ServerProcess second(kBinary, otherDir.Path(), args);
    EXPECT_EQ(second.WaitExit(), 1);
    // The lock file is the database path with ".lock" added, and the pid must be that of the first
    // process, not of the one refusing.
    const std::string line = "Start_Server: another server process (pid " + std::to_string(first.Pid()) +
                             ") is running on the database " + dir.File("server.dbs") + " (lock file " +
                             dir.File("server.dbs.lock") + "); this one does not start";
    EXPECT_NE(second.Stderr().find(line + "\n"), std::string::npos) << second.Stderr();
    const std::string log = ReadFile(dir.File("server.log"));
    // Both processes were given the same log path, so the refusal lands in the log of the running
    // server. Lines end in CR LF there and in LF on the console.
    EXPECT_NE(log.find(",ERROR,All,SERVER,\t" + line + "\r\n"), std::string::npos) << log;
    EXPECT_EQ(Count(log, "Server init finished"), 1u);
    // The refusal has to come before the second process tries to take the ports the first one
    // holds.
    EXPECT_EQ(log.find("Address already in use"), std::string::npos) << log;
    EXPECT_TRUE(first.Running());
    EXPECT_EQ(first.Stop(SIGTERM), 0);
  }
  // Starts on the same arguments after the first has stopped. The log is kept between runs, so
  // success is the second "Server init finished".
  ServerProcess again(kBinary, otherDir.Path(), args);
  ASSERT_TRUE(vxtest::WaitUntil([&] { return Count(ReadFile(dir.File("server.log")), "Server init finished") == 2; }))
      << ReadFile(dir.File("server.log"));
  EXPECT_EQ(again.Stop(SIGTERM), 0);
}

// With MariaDB the lock sits beside the server.ini that names the database:
// a second process on that file is refused even with a log and an SQLite
// path of its own.
TEST(ServerProcess, ASecondProcessOnTheSameMariaDBConfigurationRefusesToStart) {
  VX_SKIP_WITHOUT_MARIADB(vxtest::Backend::MariaDB);
  std::string problem;
  vxtest::MariaDBServer* db = vxtest::MariaDBServer::Shared(&problem);
  ASSERT_NE(db, nullptr) << problem;
  const vxtest::MariaDBAccount account = db->CreateDatabase();
  TempDir dir;
  vxtest::WriteFile(dir.File("server.ini"), std::string(kQuietIni) + db->IniSection(account));
  std::vector<std::string> args = FilesIn(dir.Path());
  // Element 4 of FilesIn is the script directory; this database needs the MySQL scripts.
  args[4] = "-sql=" + vxtest::SourceDir() + "/sql/mysql_sql/";
  ServerProcess first(kBinary, dir.Path(), args);
  ASSERT_TRUE(vxtest::WaitUntil([&] { return LogHas(dir, "Server init finished"); })) << ReadFile(dir.File("server.log"));

  TempDir otherDir;
  std::vector<std::string> otherArgs = FilesIn(otherDir.Path());
  // Only server.ini is shared; log, name list and SQLite path stay in otherDir. The refusal can
  // therefore not come from a lock beside the SQLite file.
  otherArgs[0] = "-ini=" + dir.File("server.ini");
  otherArgs[4] = args[4];
  ServerProcess second(kBinary, otherDir.Path(), otherArgs);
  EXPECT_EQ(second.WaitExit(), 1);
  const std::string line = "Start_Server: another server process (pid " + std::to_string(first.Pid()) +
                           ") is running on the MySQL database named in " + dir.File("server.ini") + " (lock file " +
                           dir.File("server.ini.lock") + "); this one does not start";
  EXPECT_NE(second.Stderr().find(line + "\n"), std::string::npos) << second.Stderr();
  // The second process has its own log here, so its line is looked for there and not in that of
  // the first.
  EXPECT_NE(ReadFile(otherDir.File("server.log")).find(",ERROR,All,SERVER,\t" + line + "\r\n"), std::string::npos);
  EXPECT_TRUE(first.Running());
  EXPECT_EQ(first.Stop(SIGTERM), 0);
}

// A folder the server may not write: no log, no configuration. The console
// says why instead of a bare status 1.
TEST(ServerProcess, AFolderTheServerCannotWriteSaysWhyOnStandardError) {
  TempDir dir;
  const std::string missing = dir.File("no/such/folder");
  // The working directory itself exists, so the console output can be captured while each server
  // file points into the missing folder.
  ServerProcess server(kBinary, dir.Path(), FilesIn(missing));
  EXPECT_EQ(server.WaitExit(), 1);
  const std::string err = server.Stderr();
  EXPECT_NE(err.find("Voxtrel Server: unable to open log file " + missing + "/server.log: No such file or directory\n"),
            std::string::npos) << err;
  // With no log file to take them, the log lines appear on standard error, ending in a bare LF.
  EXPECT_NE(err.find(",ERROR,All,SERVER,\tStart_Server: unable to open server config file: " + missing + "/server.ini \n"),
            std::string::npos) << err;
  EXPECT_NE(err.find(",ERROR,All,GENERAL,\tcritical error, shutdown initiated\n"), std::string::npos) << err;
  // Further lines are logged after the failed open, yet the reason may be printed only once.
  EXPECT_EQ(Count(err, "unable to open log file"), 1u) << err;
}

}  // namespace
