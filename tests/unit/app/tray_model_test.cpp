// The tray's model: the menu, the tip and the address list as the desktop
// shell draws them, and "Update IP's" against a small loopback web list
// host.
#include "app/tray_model.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "http_test_server.h"
#include "process/log.h"
#include "process/settings.h"
#include "test_support.h"

using namespace vx;
using namespace std::chrono_literals;

namespace {

// Caption, action, image, hint and enabled state of each item, flattened
// for comparison ("-" for a separator).
struct Shown {
  std::string caption;
  TTrayAction action;
  int image;
  std::string hint;
  // Defaults to true so that an expected row names it only where it matters, as the administration
  // row does.
  bool enabled = true;
  // Compares all five fields in turn, so a row with the right caption but a wrong image or hint
  // still fails.
  bool operator==(const Shown&) const = default;
};

// Takes one level only: the Items of a submenu are not visited, so a test flattens those
// separately, as with menu[2].Items below.
std::vector<Shown> Flat(const std::vector<TTrayMenuItem>& items) {
  std::vector<Shown> out;
  for (const TTrayMenuItem& i : items) out.push_back({i.Caption, i.Action, i.Image, i.Hint, i.Enabled});
  return out;
}

// Lets a failed comparison print readable rows; the test library finds it through the type of its
// argument.
std::ostream& operator<<(std::ostream& os, const Shown& s) {
  return os << "{" << s.caption << " action " << int(s.action) << " image " << s.image << " '" << s.hint << "' "
            << (s.enabled ? "enabled" : "disabled") << "}";
}

const Shown kSeparator{"-", TTrayAction::NoAction, tiNone, ""};
const Shown kUpdate{"Update IP's", TTrayAction::UpdateAddresses, tiUpdateAddresses, ""};

Shown Local(const std::string& a) { return {a, TTrayAction::CopyAddress, tiLocalAddress, "Local IP"}; }
Shown External(const std::string& a) { return {a, TTrayAction::CopyAddress, tiExternalAddress, "External IP"}; }

TEST(TrayMenu, AdministrationIsGreyedOutWhenTheWebAdministrationIsOff) {
  struct Case {
    bool enabled;
    int port;
    bool shown;
  };
  // The entry needs both the flag and a port other than 0: with the flag on, port 0 still greys it
  // out.
  for (const Case c : {Case{true, 14534, true}, Case{false, 14534, false}, Case{true, 0, false}}) {
    Settings.HTTPServerEnabled = c.enabled;
    Settings.HTTPServerPort = c.port;
    TTrayModel model;
    // CurrentTraySettings() is called after the globals are set, so each model sees the values of
    // its own case.
    model.ApplySettings(CurrentTraySettings());
    const auto menu = model.Menu();
    ASSERT_EQ(menu.size(), 5u);
    EXPECT_EQ(Flat(menu),
              (std::vector<Shown>{{"&Administration", TTrayAction::OpenAdministration, tiAdministration, "", c.shown},
                                  kSeparator,
                                  {"Your Ip's", TTrayAction::NoAction, tiAddresses, ""},
                                  kSeparator,
                                  {"&Exit", TTrayAction::Exit, tiExit, ""}}))
        << c.enabled << " " << c.port;
    // Before the first check the submenu offers only a new check.
    EXPECT_EQ(Flat(menu[2].Items), (std::vector<Shown>{kSeparator, kUpdate}));
    EXPECT_EQ(model.AdministrationURL(), "http://127.0.0.1:" + std::to_string(c.port) + "/slogin.html");
  }
  // Settings is shared by every test in this program, so the web administration is left switched
  // on for those that follow.
  Settings.HTTPServerEnabled = true;
  Settings.HTTPServerPort = 14534;
}

TEST(TrayMenu, TheTipIsTheTitleOrTrayIdentCutTo63Characters) {
  const std::string long80(80, 'x');
  // Only the first element spells out the pair type; the braced ones after it take theirs from it.
  for (const auto& [ident, tip] : {std::pair<std::string, std::string>{"", "Voxtrel Server"},
                                   {"Clan Box", "Clan Box"},
                                   {long80, std::string(63, 'x')}}) {
    Settings.TrayIdent = ident;
    TTrayModel model;
    EXPECT_EQ(model.Tip(), "Voxtrel Server");  // until the settings are applied
    model.ApplySettings(CurrentTraySettings());
    EXPECT_EQ(model.Tip(), tip);
  }
  Settings.TrayIdent = "";
}

TEST(TrayMenu, YourIpsListsTheLocalAddressesAndTheExternalOneWhenDetected) {
  const std::vector<std::string> local{"192.0.2.10", "198.51.100.20"};
  struct Case {
    const char* what;
    // The external row follows the second flag, not the text. A reply without an IP line has the
    // flag set and an empty address, and still gives a row with an empty caption; a failed check
    // and switched-off detection have it clear and give none.
    TDetectedAddresses result;
    std::vector<Shown> items;
  };
  const Case cases[] = {
      {"external address detected",
       {local, false, true, "203.0.113.7"},
       {Local("192.0.2.10"), Local("198.51.100.20"), External("203.0.113.7"), kSeparator, kUpdate}},
      {"detection off", {local, false, false, ""}, {Local("192.0.2.10"), Local("198.51.100.20"), kSeparator, kUpdate}},
      {"reply without an IP line",
       {local, false, true, ""},
       {Local("192.0.2.10"), Local("198.51.100.20"), External(""), kSeparator, kUpdate}},
      {"failed check", {local, true, false, ""}, {Local("192.0.2.10"), Local("198.51.100.20"), kSeparator, kUpdate}},
      {"host name that does not resolve",
       {{}, false, true, "203.0.113.7"},
       {External("203.0.113.7"), kSeparator, kUpdate}},
  };
  for (const Case& c : cases) {
    TTrayModel model;
    model.AddressesDetected(c.result);
    EXPECT_EQ(Flat(model.AddressItems()), c.items) << c.what;
    // Compares the items themselves rather than their flattened form, so the submenu and the
    // separate list must agree in full.
    EXPECT_EQ(model.Menu()[2].Items, model.AddressItems()) << c.what;
  }
}

TEST(TrayMenu, AFailedCheckIsLoggedAndTheNextResultReplacesTheList) {
  vxtest::TempDir dir;
  CreateLog(dir.File("server.ini"), dir.File("server.log"));
  TTrayModel model;
  model.AddressesDetected({{"192.0.2.10"}, false, true, "203.0.113.7"});
  EXPECT_EQ(vxtest::ReadFile(dir.File("server.log")).find("unable to detect external ip"), std::string::npos);
  model.AddressesDetected({{"192.0.2.10"}, true, false, ""});
  // The log goes before the temporary directory, which is removed at the end of the test with the
  // log file in it.
  DestroyLog();
  EXPECT_NE(vxtest::ReadFile(dir.File("server.log")).find(",ERROR,All,frmMain,\tunable to detect external ip"),
            std::string::npos);
  EXPECT_EQ(Flat(model.AddressItems()), (std::vector<Shown>{Local("192.0.2.10"), kSeparator, kUpdate}));
}

TEST(TrayMenu, AClickedAddressGoesToTheClipboardWithoutAmpersands) {
  for (const auto& [caption, text] : {std::pair{"192.0.2.10", "192.0.2.10"}, std::pair{"&203.0.113.7", "203.0.113.7"},
                                      std::pair{"1&9&&2.0.2.1", "192.0.2.1"}, std::pair{"", ""}})
    EXPECT_EQ(TTrayModel::ClipboardText(caption), text) << caption;
}

// A web list host on a free loopback port whose "/getip.php" holds each
// request until Release().
class HeldCheckHost {
 public:
  HeldCheckHost() {
    server_.Get("/getip.php", [this](const httplib::Request&, httplib::Response& res) {
      // Counted before the wait, so a test can see that a request has arrived while it is still
      // being held.
      ++requests;
      std::unique_lock<std::mutex> l(m_);
      // The limit of 10 seconds keeps a test that fails before Release() from hanging.
      cv_.wait_for(l, 10s, [&] { return released_; });
      res.set_content("IP=203.0.113.7<br>", "text/html");
    });
    // The port is bound before the thread starts, so Host() is usable as soon as the constructor
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = vxtest::ListenInBackground(server_);
  }
  ~HeldCheckHost() {
    // Must come first: a handler still waiting would hold up the shutdown and the join below.
    Release();
    server_.stop();
    thread_.join();
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  void Release() {
    {
      // The flag changes under the mutex, so a handler cannot test it, miss the notification and
      // then sleep.
      std::lock_guard<std::mutex> l(m_);
      released_ = true;
    }
    cv_.notify_all();
  }

  std::atomic<int> requests{0};

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  // Stays true once set, so requests after the first Release() are answered without waiting.
  bool released_ = false;
};

TEST(TrayMenuThreaded, UpdateIpsTwiceInARowMakesOneRequest) {
  HeldCheckHost host;
  Settings.WebListHost = host.Host();
  Settings.ExternalIPDetection = true;
  // Declared before the model, which keeps a pointer to it, and so destroyed after it.
  TAddressDetector detector;
  TTrayModel model(&detector);

  EXPECT_TRUE(model.UpdateAddresses());
  // The first request is now held at the host, so the second click surely falls within a running
  // check.
  ASSERT_TRUE(vxtest::WaitUntil([&] { return host.requests == 1; }));
  EXPECT_FALSE(model.UpdateAddresses());
  host.Release();
  ASSERT_TRUE(detector.WaitIdle(10s));
  EXPECT_EQ(host.requests, 1);

  ASSERT_TRUE(detector.LastResult().has_value());
  model.AddressesDetected(*detector.LastResult());
  const auto items = model.AddressItems();
  ASSERT_GE(items.size(), 3u);
  // The number of local addresses depends on the machine, so the external row is found from the
  // end: it comes before the separator and the update entry.
  EXPECT_EQ(Flat({items[items.size() - 3]}), (std::vector<Shown>{External("203.0.113.7")}));

  // The finished check is forgotten: the next click asks again.
  EXPECT_TRUE(model.UpdateAddresses());
  ASSERT_TRUE(detector.WaitIdle(10s));
  EXPECT_EQ(host.requests, 2);
  Settings.WebListHost = kDefaultWebListHost;
}

TEST(TrayMenu, WithoutADetectorUpdateIpsDoesNothing) {
  TTrayModel model;
  EXPECT_FALSE(model.UpdateAddresses());
}

}  // namespace
