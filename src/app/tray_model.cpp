/*
 * Builds the tray's tip, link and menu from two pieces of stored state: a snapshot of the settings
 * and the last address result. ApplySettings and AddressesDetected replace that state, and the
 * menu is composed anew on each call, so one already handed out stays as it was. UpdateAddresses
 * only starts a check; its outcome enters through AddressesDetected.
 */
#include "app/tray_model.h"

#include <algorithm>

#include "process/log.h"
#include "process/settings.h"

namespace vx {

TTraySettings CurrentTraySettings() {
  TTraySettings s;
  s.HTTPServerPort = Settings.HTTPServerPort;
  // Needs the port copied just above: before that line it is still 0, which would give false.
  s.WebAdministration = Settings.HTTPServerEnabled && s.HTTPServerPort > 0;
  s.TrayIdent = Settings.TrayIdent.Get();
  return s;
}

TTrayModel::TTrayModel(TAddressDetector* detector) : detector_(detector) {}

void TTrayModel::ApplySettings(const TTraySettings& settings) { settings_ = settings; }

std::string TTrayModel::Tip() const {
  const std::string tip = settings_.TrayIdent.empty() ? std::string(kApplicationTitle) : settings_.TrayIdent;
  // Counts bytes: a tip of 70 keeps its first 63, a shorter one passes whole.
  return tip.substr(0, kTrayTipMax);
}

std::string TTrayModel::AdministrationURL() const {
  return "http://127.0.0.1:" + std::to_string(settings_.HTTPServerPort) + "/slogin.html";
}

namespace {

TTrayMenuItem Item(const std::string& caption, TTrayAction action, int image, const std::string& hint = "") {
  TTrayMenuItem item;
  item.Caption = caption;
  item.Action = action;
  item.Image = image;
  item.Hint = hint;
  return item;
}

TTrayMenuItem Separator() { return Item("-", TTrayAction::NoAction, tiNone); }

}  // namespace

std::vector<TTrayMenuItem> TTrayModel::Menu() const {
  TTrayMenuItem administration = Item("&Administration", TTrayAction::OpenAdministration, tiAdministration);
  administration.Enabled = settings_.WebAdministration;
  TTrayMenuItem addresses = Item("Your Ip's", TTrayAction::NoAction, tiAddresses);
  addresses.Items = AddressItems();
  return {administration, Separator(), addresses, Separator(), Item("&Exit", TTrayAction::Exit, tiExit)};
}

std::vector<TTrayMenuItem> TTrayModel::AddressItems() const {
  std::vector<TTrayMenuItem> items;
  // Empty until the first result; a failed check fills it too, so its local addresses still show.
  if (addresses_) {
    for (const std::string& address : addresses_->Local)
      items.push_back(Item(address, TTrayAction::CopyAddress, tiLocalAddress, "Local IP"));
    // A reply without an "IP" line still gives the item, empty, so the
    // operator sees that the host answered without an address.
    if (addresses_->HasExternal && !addresses_->Failed)
      items.push_back(Item(addresses_->External, TTrayAction::CopyAddress, tiExternalAddress, "External IP"));
  }
  // Added even without a result, so the first check can be started from the menu.
  items.push_back(Separator());
  items.push_back(Item("Update IP's", TTrayAction::UpdateAddresses, tiUpdateAddresses));
  return items;
}

bool TTrayModel::UpdateAddresses() {
  if (!detector_) return false;
  return detector_->DetectAddresses(CurrentWebCheckSettings());
}

void TTrayModel::AddressesDetected(const TDetectedAddresses& result) {
  if (result.Failed) Log(LMTERROR, LMDALL, "frmMain", "unable to detect external ip");
  // Replaces the old result even after a failure, so an external address found earlier disappears
  // from the menu.
  addresses_ = result;
}

std::string TTrayModel::ClipboardText(const std::string& caption) {
  std::string text = caption;
  // remove moves the kept characters forward and erase cuts the leftover tail: "a&b" becomes "ab".
  text.erase(std::remove(text.begin(), text.end(), '&'), text.end());
  return text;
}

}  // namespace vx
