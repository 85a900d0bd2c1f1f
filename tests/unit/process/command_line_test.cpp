/*
 * Checks how program arguments become file paths and a start-up action, how paths left empty get
 * defaults, and how the version and help texts are laid out. The argument cases form a table run
 * through one parameterized test, each with a new TPaths. The parser writes into the paths and
 * returns the action; SetDefaultPaths keeps fields that are already set, so values from the
 * command line survive it.
 */
#include <gtest/gtest.h>

#include "process/paths.h"
#include "process/version.h"

using vx::ParseCommandLine;
using vx::TCommandLineAction;
using vx::TPaths;

namespace {

struct ArgCase {
  std::vector<std::string> args;
  TCommandLineAction action;
  // A pointer to member lets one table check whichever path field a row names. Rows that only care
  // about the action leave it null.
  std::string TPaths::*path;  // the path checked, or null
  std::string expected;
};

class CommandLineTest : public ::testing::TestWithParam<ArgCase> {};

TEST_P(CommandLineTest, SetsPathsAndActions) {
  const ArgCase& c = GetParam();
  // A new object for each row, so an expected empty text means that the parser stored nothing
  // there or stored an empty value.
  TPaths paths;
  EXPECT_EQ(ParseCommandLine(c.args, paths), c.action);
  if (c.path) {
    EXPECT_EQ(paths.*(c.path), c.expected);
  }
}

// Option names ignore case. The -log value keeps its blanks, while -httpdocs and -tcpquerydocs
// values are trimmed; a repeated option takes the last value. "-hello" counts as help, yet
// "-httpdocs=", which also begins with "-h", is still read as a path. In the last two rows
// "-ini=x" is stored only when it stands before "-ver".
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineTest,
    ::testing::Values(
        ArgCase{{"-ini=D:/cfg/A.ini"}, TCommandLineAction::Run, &TPaths::IniPath, "D:/cfg/A.ini"},
        ArgCase{{"-INI=D:/cfg/A.ini"}, TCommandLineAction::Run, &TPaths::IniPath, "D:/cfg/A.ini"},
        ArgCase{{"-db=/x/y.dbs"}, TCommandLineAction::Run, &TPaths::DatabasePath, "/x/y.dbs"},
        ArgCase{{"-db="}, TCommandLineAction::Run, &TPaths::DatabasePath, ""},
        ArgCase{{"-log= spaced.log "}, TCommandLineAction::Run, &TPaths::LogPath, " spaced.log "},
        ArgCase{{"-httpdocs=  /srv/docs  "}, TCommandLineAction::Run, &TPaths::HttpDocsPath, "/srv/docs"},
        ArgCase{{"-TcpQueryDocs= /q "}, TCommandLineAction::Run, &TPaths::TcpQueryDocsPath, "/q"},
        ArgCase{{"-sql=/scripts"}, TCommandLineAction::Run, &TPaths::SqlDir, "/scripts"},
        ArgCase{{"-pid=/run/vx.pid"}, TCommandLineAction::Run, &TPaths::PidPath, "/run/vx.pid"},
        ArgCase{{"-badnames=names.txt"}, TCommandLineAction::Run, &TPaths::BadNamesPath, "names.txt"},
        ArgCase{{"-ini=a", "-ini=b"}, TCommandLineAction::Run, &TPaths::IniPath, "b"},
        ArgCase{{"-nopwdialog"}, TCommandLineAction::Run, nullptr, ""},
        ArgCase{{"-desktop"}, TCommandLineAction::Run, nullptr, ""},
        ArgCase{{"-DESKTOP"}, TCommandLineAction::Run, nullptr, ""},
        ArgCase{{"-help"}, TCommandLineAction::ShowHelp, nullptr, ""},
        ArgCase{{"-h"}, TCommandLineAction::ShowHelp, nullptr, ""},
        ArgCase{{"-hello"}, TCommandLineAction::ShowHelp, nullptr, ""},
        ArgCase{{"/?"}, TCommandLineAction::ShowHelp, nullptr, ""},
        ArgCase{{"--HELP"}, TCommandLineAction::ShowHelp, nullptr, ""},
        ArgCase{{"-version"}, TCommandLineAction::ShowVersion, nullptr, ""},
        ArgCase{{"--ver"}, TCommandLineAction::ShowVersion, nullptr, ""},
        // The first version or help argument ends the reading.
        ArgCase{{"-ver", "-ini=x"}, TCommandLineAction::ShowVersion, &TPaths::IniPath, ""},
        ArgCase{{"-ini=x", "-ver"}, TCommandLineAction::ShowVersion, &TPaths::IniPath, "x"}));

TEST(DefaultPaths, FillOnlyEmptyPathsBelowTheBaseDirectory) {
  TPaths paths;
  paths.LogPath = "/var/log/vx.log";
  vx::SetDefaultPaths(paths, "/opt/vx");
  EXPECT_EQ(paths.DatabasePath, "/opt/vx/server.dbs");
  EXPECT_EQ(paths.IniPath, "/opt/vx/server.ini");
  // This default ends in a slash, unlike the two document directories below.
  EXPECT_EQ(paths.SqlDir, "/opt/vx/sqlite_sql/");
  EXPECT_EQ(paths.LogPath, "/var/log/vx.log");
  EXPECT_EQ(paths.BadNamesPath, "/opt/vx/bad_names.txt");
  EXPECT_EQ(paths.HttpDocsPath, "/opt/vx/httpdocs");
  EXPECT_EQ(paths.TcpQueryDocsPath, "/opt/vx/tcpquerydocs");
  // The pid path has no default and stays empty unless it is given.
  EXPECT_EQ(paths.PidPath, "");
}

TEST(VersionTexts, VersionAndHelpLayout) {
  vx::DescramblePlatformTag();
  EXPECT_EQ(vx::PlatformTag, "Linux");
  EXPECT_EQ(vx::VersionText(), "Version Voxtrel v2.0.23.19 Linux");
  // The label shows the same four numbers, with "r" before the third and "b" before the fourth.
  EXPECT_EQ(vx::VersionLabelText(), "v2.0.r23.b19 Linux");
  const std::string help = vx::HelpText();
  // Searching backwards from position 0 can only match at the start, so this is a starts-with
  // test. The help text ends its lines with \n\r, not the \r\n used in the log.
  EXPECT_EQ(help.rfind("Version Voxtrel v2.0.23.19 Linux\n\rCommand parameters:\n\r -db=<path>\n\r", 0), 0u);
  EXPECT_NE(help.find(" -badnames=<filename>\n\r -httpdocs=<path>\n\r -tcpquerydocs=<path>\n\r"), std::string::npos);
  EXPECT_TRUE(help.ends_with(" -tcpquerydocs=<path>\n\r -desktop\n\r -nopwdialog\n\r")) << help;
}

}  // namespace
