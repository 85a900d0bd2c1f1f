// The desktop front end: the real binary with "-desktop" on a virtual X
// display (Xvfb), watched and driven with xdotool, its copied texts read
// with xclip and its windows saved as screenshots under the build directory.
//
// No tray host runs under a bare Xvfb, so the tray icon stays invisible
// here; its menu is covered by the tray model's unit tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vxtest::ReadFile;
using vxtest::ServerProcess;
using vxtest::TempDir;

namespace {

const std::string kBinary = VX_SERVER_BINARY;
const char* const kXvfb = "/usr/bin/Xvfb";
const std::string kScreenshots = VX_SCREENSHOT_DIR;

// Runs a shell command line (bounded by `timeout`) and returns its output;
// `status` gets its exit status.
std::string Shell(const std::string& command, int* status = nullptr) {
  FILE* p = popen(("timeout 15 " + command + " 2>/dev/null").c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[512];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int st = pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::string Quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Xvfb on a display number of its own choosing (so parallel tests never
// meet), stopped at the end.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const std::string& logPath) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(log, 1);
      dup2(log, 2);
      const std::string fd = std::to_string(fds[1]);
      // -noreset: by default the X server resets whenever its last client
      // leaves, and a client connecting meanwhile (the server under test
      // while xdotool polls) is turned away.
      execl(kXvfb, "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-nolisten", "tcp", "-screen", "0", "1024x768x24",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    // Xvfb writes the display number once it accepts clients.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char c;
      if (read(fds[0], &c, 1) != 1) break;
      if (c == '\n') {
        name_ = ":" + number;
        break;
      }
      number += c;
    }
    close(fds[0]);
  }
  ~VirtualDisplay() { Stop(); }

  // ":N", empty when Xvfb did not come up.
  const std::string& Name() const { return name_; }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
    if (waitpid(pid_, nullptr, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// The server on its own virtual display, with the files of a fresh
// installation in a temporary directory. Skips when the build has no
// desktop front end or Xvfb is missing.
class DesktopShell : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!VX_DESKTOP_BUILT) GTEST_SKIP() << "this build has no desktop front end (GTK 3 or the tray library missing)";
    if (access(kXvfb, X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb): desktop test skipped";
    display_ = std::make_unique<VirtualDisplay>(dir_.File("xvfb.log"));
    ASSERT_FALSE(display_->Name().empty()) << ReadFile(dir_.File("xvfb.log"));
    // The server and the X tools find the display here; no session bus, no
    // accessibility bus and no settings daemon belong to this display.
    setenv("DISPLAY", display_->Name().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("GDK_BACKEND", "x11", 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    // Font caches that fontconfig keeps for the life of the process are not
    // our leaks.
    const char* lsan = getenv("LSAN_OPTIONS");
    const std::string suppressions =
        "suppressions=" + vxtest::SourceDir() + "/tests/integration/desktop_lsan.supp";
    setenv("LSAN_OPTIONS", (lsan && *lsan ? std::string(lsan) + ":" + suppressions : suppressions).c_str(), 1);
    fs::create_directories(kScreenshots);
    vxtest::WriteFile(dir_.File("server.ini"),
                      "[Main Config]\nTCPQueryPort=0\nHTTPServer Enabled=0\n[WebPost]\nListHost=\n");
  }

  std::unique_ptr<ServerProcess> StartServer(std::vector<std::string> extra) {
    std::vector<std::string> args{"-ini=" + dir_.File("server.ini"), "-log=" + dir_.File("server.log"),
                                  "-db=" + dir_.File("server.dbs"), "-badnames=" + dir_.File("bad_names.txt"),
                                  "-sql=" + vxtest::SourceDir() + "/sql/sqlite_sql/"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<ServerProcess>(kBinary, dir_.Path(), args);
  }

  std::string Log() const { return ReadFile(dir_.File("server.log")); }
  // What to show when a window did not come.
  std::string Diagnostics(const ServerProcess& server) const {
    return "display " + display_->Name() + "\nserver: " + server.Stderr() + "\nXvfb: " + ReadFile(dir_.File("xvfb.log")) +
           "\nxdpyinfo: " + Shell("xdpyinfo | head -3") + "\nsockets: " + Shell("ls -la /tmp/.X11-unix");
  }
  bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }

  // Ids of the mapped windows whose title is exactly `title`.
  static std::vector<std::string> Windows(const std::string& title) {
    std::vector<std::string> ids;
    std::istringstream in(Shell("xdotool search --onlyvisible --name " + Quoted("^" + title + "$")));
    for (std::string id; in >> id;) ids.push_back(id);
    return ids;
  }
  static std::string WaitWindow(const std::string& title) {
    std::string id;
    vxtest::WaitUntil([&] {
      const auto ids = Windows(title);
      if (!ids.empty()) id = ids.front();
      return !id.empty();
    }, 60s);
    return id;
  }
  static bool WaitGone(const std::string& title) {
    return vxtest::WaitUntil([&] { return Windows(title).empty(); }, 60s);
  }

  static void Screenshot(const std::string& window, const std::string& name) {
    int status = -1;
    Shell("import -window " + window + " " + Quoted(kScreenshots + "/" + name), &status);
    EXPECT_EQ(status, 0) << "screenshot " << name;
    EXPECT_TRUE(vxtest::FileExists(kScreenshots + "/" + name)) << name;
  }

  // Selects the focused field's text and copies it; returns what reaches
  // the clipboard once it differs from `previous`.
  static std::string CopyFocusedField(const std::string& previous) {
    std::string text;
    vxtest::WaitUntil([&] {
      Shell("xdotool key --clearmodifiers ctrl+a ctrl+c");
      text = Shell("xclip -o -selection clipboard");
      return !text.empty() && text != previous;
    }, 20s);
    return text;
  }

  // The first-start password printed on the console for `account`.
  std::string ConsolePassword(const ServerProcess& server, const std::string& account) const {
    std::smatch m;
    const std::string out = server.Stdout();
    const std::regex line(account + " account info: username: " + account + " password: ([a-z0-9]{6})\n");
    return std::regex_search(out, m, line) ? m[1].str() : std::string();
  }

  void ExpectShutdownLines() const {
    const std::string log = Log();
    EXPECT_NE(log.find("\tServer shutdown initialized"), std::string::npos) << log;
    EXPECT_NE(log.find("\tServer shutdown finished"), std::string::npos) << log;
    EXPECT_LT(log.find("Server shutdown finished"), log.find("--------------- log ended at ")) << log;
  }

  TempDir dir_;
  std::unique_ptr<VirtualDisplay> display_;
};

TEST_F(DesktopShell, FirstStartShowsTheSplashThenThePasswordDialogAndSigtermShutsDown) {
  auto server = StartServer({"-desktop"});
  const std::string splash = WaitWindow("Voxtrel Server");
  ASSERT_FALSE(splash.empty()) << Diagnostics(*server);
  EXPECT_NE(Shell("xdotool getwindowgeometry " + splash).find("Geometry: 247x199"), std::string::npos);
  ASSERT_TRUE(vxtest::WaitUntil([&] { return LogHas("Server init finished"); }, 60s)) << Log();
  Screenshot(splash, "desktop-splash.png");

  // The splash leaves by itself and the dialog takes its place.
  EXPECT_TRUE(WaitGone("Voxtrel Server"));
  const std::string dialog = WaitWindow("New admin password");
  ASSERT_FALSE(dialog.empty()) << Diagnostics(*server);
  Shell("xdotool windowfocus --sync " + dialog);

  // Focus starts on the first field; Tab walks through the four.
  const std::string adminPassword = ConsolePassword(*server, "admin");
  const std::string superAdminPassword = ConsolePassword(*server, "superadmin");
  ASSERT_EQ(adminPassword.size(), 6u) << server->Stdout();
  ASSERT_EQ(superAdminPassword.size(), 6u) << server->Stdout();
  std::string shown = CopyFocusedField("");
  EXPECT_EQ(shown, "admin");
  for (const std::string& expected : {adminPassword, std::string("superadmin"), superAdminPassword}) {
    Shell("xdotool key Tab");
    shown = CopyFocusedField(shown);
    EXPECT_EQ(shown, expected);
  }
  Screenshot(dialog, "desktop-password-dialog.png");

  // Enter presses the default button, "Close".
  Shell("xdotool key Return");
  EXPECT_TRUE(WaitGone("New admin password"));

  EXPECT_EQ(server->Stop(SIGTERM), 0) << server->Stderr();
  ExpectShutdownLines();
}

TEST_F(DesktopShell, AClickHidesTheSplashAndTheDialogShowsOnceThenSigintShutsDown) {
  auto server = StartServer({"-desktop"});
  const std::string splash = WaitWindow("Voxtrel Server");
  ASSERT_FALSE(splash.empty()) << Diagnostics(*server);
  // A click counts once the start-up has finished.
  ASSERT_TRUE(vxtest::WaitUntil([&] { return LogHas("Server init finished"); }, 60s)) << Log();
  Shell("xdotool mousemove --window " + splash + " 40 40 click 1");
  EXPECT_TRUE(WaitGone("Voxtrel Server"));
  ASSERT_FALSE(WaitWindow("New admin password").empty());
  // The splash timer, stopped by the click, shows no second dialog when
  // its time would have come.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(Windows("New admin password").size(), 1u);
  EXPECT_TRUE(Windows("Voxtrel Server").empty());

  EXPECT_EQ(server->Stop(SIGINT), 0) << server->Stderr();
  ExpectShutdownLines();
}

TEST_F(DesktopShell, NoDialogWithNopwdialogAndTheDisplayGoingAwayShutsDown) {
  auto server = StartServer({"-Desktop", "-NOPWDIALOG"});
  ASSERT_FALSE(WaitWindow("Voxtrel Server").empty()) << Diagnostics(*server);
  ASSERT_TRUE(vxtest::WaitUntil([&] { return LogHas("Server init finished"); }, 60s)) << Log();
  EXPECT_TRUE(WaitGone("Voxtrel Server"));
  // The dialog would show in the same step that hid the splash.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(Windows("New admin password").empty());
  // The first start still made the accounts; the console has them.
  EXPECT_EQ(ConsolePassword(*server, "admin").size(), 6u) << server->Stdout();

  // The session ends under the server: the X server goes away.
  display_->Stop();
  EXPECT_EQ(server->WaitExit(), 0) << server->Stderr();
  ExpectShutdownLines();
}

TEST_F(DesktopShell, AFailedStartEndsTheProcessWithItsLogLines) {
  fs::remove(dir_.File("server.ini"));
  fs::create_directory(dir_.File("server.ini"));  // a directory cannot be read as a file
  auto server = StartServer({"-desktop"});
  EXPECT_EQ(server->WaitExit(60s), 1) << server->Stderr();
  EXPECT_TRUE(LogHas(",ERROR,All,SERVER,\tStart_Server: unable to open server config file: "));
  EXPECT_TRUE(LogHas(",ERROR,All,GENERAL,\tcritical error, shutdown initiated"));
  EXPECT_FALSE(LogHas("Server shutdown initialized"));
}

TEST(DesktopFallback, WithoutADisplayTheOptionSaysSoAndTheConsoleRuns) {
  TempDir dir;
  vxtest::WriteFile(dir.File("server.ini"), "[Main Config]\nTCPQueryPort=0\nHTTPServer Enabled=0\n[WebPost]\nListHost=\n");
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  ServerProcess server(kBinary, dir.Path(),
                       {"-desktop", "-ini=" + dir.File("server.ini"), "-log=" + dir.File("server.log"),
                        "-db=" + dir.File("server.dbs"), "-badnames=" + dir.File("bad_names.txt"),
                        "-sql=" + vxtest::SourceDir() + "/sql/sqlite_sql/"});
  ASSERT_TRUE(vxtest::WaitUntil(
      [&] { return ReadFile(dir.File("server.log")).find("Server init finished") != std::string::npos; }, 60s))
      << server.Stderr();
  std::istringstream err(server.Stderr());
  std::vector<std::string> said;
  for (std::string line; std::getline(err, line);)
    if (line.find("Voxtrel Server: ") == 0) said.push_back(line);
  ASSERT_EQ(said.size(), 1u) << server.Stderr();
  EXPECT_NE(said[0].find("running on the console"), std::string::npos) << said[0];
  // The console front end prints the first-start passwords.
  EXPECT_NE(server.Stdout().find("superadmin account info: username: superadmin password: "), std::string::npos);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  EXPECT_NE(ReadFile(dir.File("server.log")).find("\tServer shutdown finished"), std::string::npos);
}

TEST(DesktopFallback, HelpWithTheOptionIsPrintedWithoutAWindow) {
  TempDir dir;
  unsetenv("DISPLAY");
  ServerProcess server(kBinary, dir.Path(), {"-desktop", "-help"});
  EXPECT_EQ(server.WaitExit(), 0);
  EXPECT_NE(server.Stdout().find(" -desktop\n\r -nopwdialog\n\r"), std::string::npos) << server.Stdout();
  EXPECT_EQ(server.Stderr().find("Voxtrel Server: "), std::string::npos) << server.Stderr();
}

}  // namespace
