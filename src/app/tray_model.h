// TTrayModel: what the desktop shell's tray icon shows and offers, kept free
// of any toolkit so that it can be checked without a display.
//
// The shell asks the model for the tip and the menu and draws them; when
// the user picks an item the shell performs the item's action (the model
// says which) and, for "Update IP's", calls UpdateAddresses. The model lives
// on the user-interface thread and is not locked: the address check's
// result arrives on a worker thread, and the shell hands it over to its own
// thread before calling AddressesDetected.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "weblist/address_detector.h"

namespace vx {

// The caption of the main window and the tray icon's default tip.
inline constexpr const char* kApplicationTitle = "Voxtrel Server";
// Tray tips longer than this are cut.
constexpr size_t kTrayTipMax = 63;

enum class TTrayAction { NoAction, OpenAdministration, CopyAddress, UpdateAddresses, Exit };

// Positions in the tray's image list.
enum TTrayImage : int {
  tiNone = -1,
  tiAdministration = 0,
  tiExit = 1,
  tiUpdateAddresses = 2,
  tiLocalAddress = 3,
  tiExternalAddress = 4,
  tiAddresses = 5,
};

// One entry of the tray menu. A caption of "-" is a separator; an "&" in a
// command's caption marks its keyboard accelerator. An item with `Items` is
// a submenu.
struct TTrayMenuItem {
  std::string Caption;
  TTrayAction Action = TTrayAction::NoAction;
  int Image = tiNone;
  std::string Hint;
  bool Enabled = true;
  std::vector<TTrayMenuItem> Items;

  bool IsSeparator() const { return Caption == "-"; }
  bool operator==(const TTrayMenuItem&) const = default;
};

// The process settings the tray shows, as they stand after the start-up.
struct TTraySettings {
  bool WebAdministration = true;  // the web administration runs
  int HTTPServerPort = 0;
  std::string TrayIdent;  // replaces the tip when not empty
};

// Read from the process settings: the web administration counts as running
// when it is enabled on a port above 0 (the start-up switches it off when
// it could not listen).
TTraySettings CurrentTraySettings();

class TTrayModel {
 public:
  // `detector` runs the address checks and must outlive the model; null
  // means no check is ever made.
  explicit TTrayModel(TAddressDetector* detector = nullptr);

  void ApplySettings(const TTraySettings& settings);

  // `TrayIdent` when set, else the application title; at most 63 characters.
  std::string Tip() const;
  // The super-admin login page of the web administration on this machine.
  std::string AdministrationURL() const;

  // "&Administration", "-", "Your Ip's" with AddressItems() as its submenu,
  // "-", "&Exit".
  std::vector<TTrayMenuItem> Menu() const;
  // The local addresses, the external one when the last check found it, a
  // separator and "Update IP's". Before the first check has finished there
  // are no address items.
  std::vector<TTrayMenuItem> AddressItems() const;

  // Starts a check with the current web check settings. While one is in
  // flight no second request is made; returns true when a check started.
  bool UpdateAddresses();
  // The result of a finished check; a failed check is logged. Call on the
  // user-interface thread, then redraw the menu.
  void AddressesDetected(const TDetectedAddresses& result);

  // The text that a click on an address item puts on the clipboard: its
  // caption without any "&".
  static std::string ClipboardText(const std::string& caption);

 private:
  TAddressDetector* detector_;
  TTraySettings settings_;
  std::optional<TDetectedAddresses> addresses_;
};

}  // namespace vx
