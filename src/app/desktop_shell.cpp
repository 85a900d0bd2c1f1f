// The desktop shell on GTK 3 with a StatusNotifier tray icon.
//
// Everything here runs on the main thread, which owns the GTK main loop; it
// also runs Start_Server and Shutdown_Server. Two things arrive from
// elsewhere and are handed to the main loop before they touch any widget:
// the address check's result (its worker thread queues it with
// g_idle_add_full) and the termination signals. Those stay blocked in every
// thread, as the console front end has them, and are read from a signalfd
// that the main loop watches: no thread is ever interrupted by them. The tray's contents come from
// TTrayModel; this file only draws them and carries out the chosen action.
#include "app/desktop_shell.h"

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <gio/gdesktopappinfo.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <libayatana-appindicator/app-indicator.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "app/desktop_art.h"
#include "app/front_end_options.h"
#include "app/startup.h"
#include "app/tray_model.h"
#include "process/log.h"
#include "process/paths.h"
#include "process/version.h"
#include "weblist/address_detector.h"

// Last: Xlib defines macros (Status, None, ...) that clash with our names.
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace vx {

namespace {

constexpr int kSplashWidth = 247;
constexpr int kSplashHeight = 199;
constexpr guint kSplashMs = 3000;
// If the splash is never drawn (a compositor that keeps it off screen), the
// start-up does not wait for it any longer than this.
constexpr guint kStartAnywayMs = 1000;
constexpr std::chrono::milliseconds kAfterShutdownWait{500};
// Also the name of the desktop entry (packaging/org.voxtrel.Server.desktop).
constexpr const char* kApplicationId = "org.voxtrel.Server";
constexpr const char* kTrayIconName = "voxtrel-server-tray";
constexpr int kTrayIconSize = 64;

// GTK takes UTF-8 only; our texts are 8-bit byte strings. Valid UTF-8 is
// kept (a multi-byte character cut in half by a length limit is dropped),
// anything else is read as Latin-1.
std::string ToUtf8(const std::string& text) {
  const char* end = nullptr;
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), &end)) return text;
  const size_t valid = static_cast<size_t>(end - text.data());
  const std::string tail = text.substr(valid);
  const auto lead = static_cast<unsigned char>(tail[0]);
  const size_t needed = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  bool cutCharacter = needed > tail.size();
  for (size_t i = 1; cutCharacter && i < tail.size(); ++i)
    cutCharacter = (static_cast<unsigned char>(tail[i]) & 0xC0) == 0x80;
  if (cutCharacter) return text.substr(0, valid);
  gchar* converted = g_convert(text.data(), static_cast<gssize>(text.size()), "UTF-8", "ISO-8859-1", nullptr,
                               nullptr, nullptr);
  std::string out = converted ? converted : "";
  g_free(converted);
  return out;
}

// The signals that end the server: blocked in every thread and read by the
// main loop.
sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// Runs in a launched program's process before it starts: it must not keep
// our blocked termination signals, or it could never be stopped by them.
void UnblockSignalsInChild(gpointer) {
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

// Opens `url` in the default browser; false when none could be started.
bool OpenInBrowser(const std::string& url) {
  GError* error = nullptr;
  bool started = false;
  GAppInfo* browser = g_app_info_get_default_for_uri_scheme("http");
  if (browser && G_IS_DESKTOP_APP_INFO(browser)) {
    GList uris{const_cast<char*>(url.c_str()), nullptr, nullptr};
    GdkAppLaunchContext* context = gdk_display_get_app_launch_context(gdk_display_get_default());
    started = g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(browser), &uris,
                                                        G_APP_LAUNCH_CONTEXT(context), G_SPAWN_SEARCH_PATH,
                                                        UnblockSignalsInChild, nullptr, nullptr, nullptr, &error);
    g_object_unref(context);
    g_clear_error(&error);
  }
  if (browser) g_object_unref(browser);
  if (!started) {
    // No browser registered with GIO: the desktop's own opener.
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
    started = g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, UnblockSignalsInChild, nullptr, nullptr,
                            &error);
    g_clear_error(&error);
  }
  return started;
}

// "&Exit" marks its accelerator with "&"; GTK marks it with "_".
std::string MnemonicLabel(const std::string& caption) {
  std::string out;
  for (size_t i = 0; i < caption.size(); ++i) {
    if (caption[i] == '_') {
      out += "__";
    } else if (caption[i] == '&') {
      if (i + 1 < caption.size() && caption[i + 1] == '&') {
        out += '&';
        ++i;
      } else {
        out += '_';
      }
    } else {
      out += caption[i];
    }
  }
  return out;
}

class TDesktopShell {
 public:
  TDesktopShell(const std::string& argv0, const std::vector<std::string>& args);
  ~TDesktopShell();
  TDesktopShell(const TDesktopShell&) = delete;
  TDesktopShell& operator=(const TDesktopShell&) = delete;

  // Runs the main loop from the main window's creation to its close;
  // returns the process's exit status.
  int Run();

 private:
  static TAddressDetector* CreateAddressDetector();

  // Main-loop handlers.
  static void OnActivate(GApplication*, gpointer self);
  static gboolean OnSplashDraw(GtkWidget* widget, cairo_t* cr, gpointer self);
  static gboolean OnStartServer(gpointer self);
  static gboolean OnSplashTimer(gpointer self);
  static gboolean OnSplashClick(GtkWidget*, GdkEventButton*, gpointer self);
  static gboolean OnSplashDelete(GtkWidget*, GdkEvent*, gpointer self);
  static void OnDialogResponse(GtkDialog*, gint, gpointer self);
  static void OnMenuItem(GtkMenuItem* item, gpointer self);
  static gboolean OnTerminationSignal(gint fd, GIOCondition, gpointer self);
  static gboolean OnAddressesDetected(gpointer result);
#ifdef GDK_WINDOWING_X11
  static int OnDisplayLost(Display*);
#endif

  void CreateMainWindow();
  void CreateTrayIcon();
  void StartServer();
  void SplashDone();
  void ShowPasswordDialog();
  void StartAddressDetection();
  void RefreshTray();
  void FillMenu(GtkWidget* menu, const std::vector<TTrayMenuItem>& items);
  void RequestClose();
  // The main window's close: hides the tray icon, stops the address check
  // and runs Shutdown_Server, once.
  void CloseServer();
  std::string TrayIconPath() const;
  void RemoveTrayIconFile();

  const std::string argv0_;
  const std::vector<std::string> args_;
  TTrayModel model_;
  GtkApplication* app_ = nullptr;
  GtkWidget* splash_ = nullptr;
  GtkWidget* dialog_ = nullptr;
  GtkWidget* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  std::string iconDir_;
  guint startSource_ = 0;
  guint splashTimer_ = 0;
  int signalFd_ = -1;
  guint signalSource_ = 0;
  bool startBegun_ = false;
  bool serverReady_ = false;
  bool splashDone_ = false;
  bool closed_ = false;
  int exitStatus_ = 0;
};

// The one shell of the process, for the callbacks that carry no pointer of
// their own (the address hand-over outliving the shell, the X error
// handler). Read and written on the main thread only.
TDesktopShell* Shell = nullptr;

TAddressDetector* TDesktopShell::CreateAddressDetector() {
  // The handler runs on the check's worker thread: it only queues a copy of
  // the result for the main loop.
  AddressDetector = std::make_unique<TAddressDetector>([](const TDetectedAddresses& result) {
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &TDesktopShell::OnAddressesDetected, new TDetectedAddresses(result),
                    [](gpointer p) { delete static_cast<TDetectedAddresses*>(p); });
  });
  return AddressDetector.get();
}

TDesktopShell::TDesktopShell(const std::string& argv0, const std::vector<std::string>& args)
    : argv0_(argv0), args_(args), model_(CreateAddressDetector()) {
  Shell = this;
}

TDesktopShell::~TDesktopShell() {
  AddressDetector.reset();
  if (signalSource_) g_source_remove(signalSource_);
  if (signalFd_ >= 0) close(signalFd_);
  if (menu_) g_object_unref(menu_);
  if (indicator_) g_object_unref(indicator_);
  if (app_) g_object_unref(app_);
  RemoveTrayIconFile();
  Shell = nullptr;
}

int TDesktopShell::Run() {
  app_ = gtk_application_new(kApplicationId, G_APPLICATION_NON_UNIQUE);
  // With a session manager on the bus, the end of the session quits the
  // application, which runs the normal shut-down below.
  g_object_set(app_, "register-session", TRUE, nullptr);
  g_signal_connect(app_, "activate", G_CALLBACK(OnActivate), this);

  const sigset_t stopSignals = TerminationSignals();
  signalFd_ = signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signalFd_ >= 0) signalSource_ = g_unix_fd_add(signalFd_, G_IO_IN, OnTerminationSignal, this);

#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) XSetIOErrorHandler(OnDisplayLost);
#endif

  // The arguments are ours, not GApplication's: it would refuse them.
  g_application_run(G_APPLICATION(app_), 0, nullptr);

  if (startSource_) g_source_remove(startSource_);
  if (splashTimer_) g_source_remove(splashTimer_);
  startSource_ = splashTimer_ = 0;
  if (dialog_) gtk_widget_destroy(dialog_);
  if (splash_) gtk_widget_destroy(splash_);
  dialog_ = splash_ = nullptr;
  if (serverReady_) CloseServer();
  return exitStatus_;
}

void TDesktopShell::OnActivate(GApplication*, gpointer self) { static_cast<TDesktopShell*>(self)->CreateMainWindow(); }

void TDesktopShell::CreateMainWindow() {
  if (splash_) return;
  g_application_hold(G_APPLICATION(app_));
  DescramblePlatformTag();

  GdkPixbuf* icon = NewMarkPixbuf(kTrayIconSize);
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);

  // A borderless window centred on the screen, the picture filling it and
  // the version in its lower right corner.
  splash_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_application_add_window(app_, GTK_WINDOW(splash_));
  gtk_window_set_title(GTK_WINDOW(splash_), kApplicationTitle);
  gtk_window_set_decorated(GTK_WINDOW(splash_), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(splash_), FALSE);
  gtk_window_set_type_hint(GTK_WINDOW(splash_), GDK_WINDOW_TYPE_HINT_SPLASHSCREEN);
  gtk_window_set_position(GTK_WINDOW(splash_), GTK_WIN_POS_CENTER);

  GtkWidget* picture = gtk_drawing_area_new();
  gtk_widget_set_size_request(picture, kSplashWidth, kSplashHeight);
  g_signal_connect(picture, "draw", G_CALLBACK(OnSplashDraw), this);

  GtkWidget* version = gtk_label_new(nullptr);
  gchar* markup = g_markup_printf_escaped("<span foreground=\"#dfe9f5\" size=\"small\">%s</span>",
                                          ToUtf8(VersionLabelText()).c_str());
  gtk_label_set_markup(GTK_LABEL(version), markup);
  g_free(markup);
  gtk_widget_set_halign(version, GTK_ALIGN_END);
  gtk_widget_set_valign(version, GTK_ALIGN_END);
  gtk_widget_set_margin_end(version, 8);
  gtk_widget_set_margin_bottom(version, 7);

  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), picture);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), version);

  // The event box lies over the picture and the label, so a click anywhere
  // on the splash reaches one handler.
  GtkWidget* clickArea = gtk_event_box_new();
  gtk_event_box_set_above_child(GTK_EVENT_BOX(clickArea), TRUE);
  gtk_widget_add_events(clickArea, GDK_BUTTON_PRESS_MASK);
  gtk_container_add(GTK_CONTAINER(clickArea), overlay);
  g_signal_connect(clickArea, "button-press-event", G_CALLBACK(OnSplashClick), this);
  gtk_container_add(GTK_CONTAINER(splash_), clickArea);
  g_signal_connect(splash_, "delete-event", G_CALLBACK(OnSplashDelete), this);

  CreateTrayIcon();
  gtk_widget_show_all(splash_);
  startSource_ = g_timeout_add(kStartAnywayMs, OnStartServer, this);
}

void TDesktopShell::CreateTrayIcon() {
  // The icon is the drawn mark in a private directory, named by its full
  // path: tray hosts load such a name as a file, and the tray library's
  // stand-in for desktops with only a legacy tray does too. (Handing the
  // library an icon theme directory instead makes that stand-in read past
  // the end of GTK's search path list.)
  GError* error = nullptr;
  gchar* dir = g_dir_make_tmp("voxtrel-server-XXXXXX", &error);
  std::string icon = kTrayIconName;
  if (dir) {
    iconDir_ = dir;
    g_free(dir);
    if (WriteMarkPng(TrayIconPath(), kTrayIconSize)) icon = TrayIconPath();
  } else {
    g_error_free(error);
  }
  indicator_ = app_indicator_new("voxtrel-server", icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  RefreshTray();
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

std::string TDesktopShell::TrayIconPath() const { return iconDir_ + "/" + kTrayIconName + ".png"; }

void TDesktopShell::RemoveTrayIconFile() {
  if (iconDir_.empty()) return;
  g_remove(TrayIconPath().c_str());
  g_rmdir(iconDir_.c_str());
  iconDir_.clear();
}

gboolean TDesktopShell::OnSplashDraw(GtkWidget* widget, cairo_t* cr, gpointer self) {
  DrawSplashPicture(cr, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget));
  // The start-up blocks the main loop; it begins once the splash is on
  // screen, so the user sees it while the server starts.
  auto* shell = static_cast<TDesktopShell*>(self);
  if (!shell->startBegun_) {
    if (shell->startSource_) g_source_remove(shell->startSource_);
    shell->startSource_ = g_idle_add(OnStartServer, self);
  }
  return FALSE;
}

gboolean TDesktopShell::OnStartServer(gpointer self) {
  auto* shell = static_cast<TDesktopShell*>(self);
  shell->startSource_ = 0;
  shell->StartServer();
  return G_SOURCE_REMOVE;
}

void TDesktopShell::StartServer() {
  if (startBegun_) return;
  startBegun_ = true;
  switch (Start_Server(argv0_, args_)) {
    case TStartResult::Exit:
      exitStatus_ = 0;
      g_application_quit(G_APPLICATION(app_));
      return;
    case TStartResult::Failed:
      // Ends at once: no shut-down, no further window events.
      Log(LMTERROR, LMDALL, "GENERAL", "critical error, shutdown initiated");
      DestroyLog();
      exitStatus_ = 1;
      g_application_quit(G_APPLICATION(app_));
      return;
    case TStartResult::Ready:
      break;
  }
  std::fflush(stdout);
  serverReady_ = true;
  // The web administration may have been switched off by the start-up, and
  // TrayIdent replaces the tip.
  model_.ApplySettings(CurrentTraySettings());
  RefreshTray();
  splashTimer_ = g_timeout_add(kSplashMs, OnSplashTimer, this);
}

gboolean TDesktopShell::OnSplashTimer(gpointer self) {
  auto* shell = static_cast<TDesktopShell*>(self);
  shell->splashTimer_ = 0;
  shell->SplashDone();
  return G_SOURCE_REMOVE;
}

gboolean TDesktopShell::OnSplashClick(GtkWidget*, GdkEventButton*, gpointer self) {
  static_cast<TDesktopShell*>(self)->SplashDone();
  return TRUE;
}

gboolean TDesktopShell::OnSplashDelete(GtkWidget*, GdkEvent*, gpointer self) {
  // Closing the splash (a window manager's close key) hides it like a
  // click; only "&Exit" or a termination request ends the server.
  static_cast<TDesktopShell*>(self)->SplashDone();
  return TRUE;
}

void TDesktopShell::SplashDone() {
  // Before the start-up has finished there is nothing to show after it.
  if (!serverReady_ || splashDone_) return;
  splashDone_ = true;
  if (splashTimer_) {
    g_source_remove(splashTimer_);
    splashTimer_ = 0;
  }
  gtk_widget_hide(splash_);
  std::vector<std::string> all{argv0_};
  all.insert(all.end(), args_.begin(), args_.end());
  if (!HasOption(all, kNoPasswordDialogOption) && !AdminPassword.empty()) {
    // The address check follows when the dialog is closed.
    ShowPasswordDialog();
  } else {
    StartAddressDetection();
  }
}

void TDesktopShell::ShowPasswordDialog() {
  dialog_ = gtk_dialog_new();
  gtk_application_add_window(app_, GTK_WINDOW(dialog_));
  gtk_window_set_title(GTK_WINDOW(dialog_), "New admin password");
  gtk_window_set_resizable(GTK_WINDOW(dialog_), FALSE);
  gtk_window_set_position(GTK_WINDOW(dialog_), GTK_WIN_POS_CENTER);
  // Modal without a nested main loop: a termination request while it is
  // open still reaches the main loop and shuts the server down.
  gtk_window_set_modal(GTK_WINDOW(dialog_), TRUE);

  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog_));
  gtk_container_set_border_width(GTK_CONTAINER(content), 10);
  gtk_box_set_spacing(GTK_BOX(content), 8);

  GtkWidget* explanation = gtk_frame_new("Explanation");
  GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_container_set_border_width(GTK_CONTAINER(texts), 8);
  for (const char* text :
       {"New passwords were created for the server. This occurs when the Voxtrel server is started for the first "
        "time.",
        // The log keeps these lines with the passwords masked, so the dialog
        // must not send the reader there to find them again.
        "Please save these passwords carefully or better yet, change them as soon as possible via the webadmin. "
        "They are shown only here and on the console; server.log keeps this login information with the passwords "
        "hidden."}) {
    GtkWidget* label = gtk_label_new(text);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 52);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_box_pack_start(GTK_BOX(texts), label, FALSE, FALSE, 0);
  }
  gtk_container_add(GTK_CONTAINER(explanation), texts);
  gtk_box_pack_start(GTK_BOX(content), explanation, FALSE, FALSE, 0);

  // The two groups' fields line up in one column.
  GtkSizeGroup* captions = gtk_size_group_new(GTK_SIZE_GROUP_HORIZONTAL);
  struct Account {
    const char* nameLabel;
    const char* name;
    const char* passwordLabel;
    const std::string& password;
  };
  for (const Account& account : {Account{"Admin UserName", "admin", "Admin Password", AdminPassword},
                                 Account{"SAdmin UserName", "superadmin", "SAdmin Password", SuperAdminPassword}}) {
    GtkWidget* group = gtk_frame_new("Login Information");
    GtkWidget* grid = gtk_grid_new();
    gtk_container_set_border_width(GTK_CONTAINER(grid), 8);
    gtk_grid_set_row_spacing(GTK_GRID(grid), 6);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 12);
    int row = 0;
    for (const auto& [caption, value] :
         {std::pair{account.nameLabel, std::string(account.name)}, std::pair{account.passwordLabel, account.password}}) {
      GtkWidget* label = gtk_label_new(caption);
      gtk_label_set_xalign(GTK_LABEL(label), 0);
      gtk_size_group_add_widget(captions, label);
      GtkWidget* field = gtk_entry_new();
      gtk_entry_set_text(GTK_ENTRY(field), ToUtf8(value).c_str());
      gtk_editable_set_editable(GTK_EDITABLE(field), FALSE);
      gtk_entry_set_activates_default(GTK_ENTRY(field), TRUE);
      gtk_widget_set_hexpand(field, TRUE);
      gtk_grid_attach(GTK_GRID(grid), label, 0, row, 1, 1);
      gtk_grid_attach(GTK_GRID(grid), field, 1, row, 1, 1);
      ++row;
    }
    gtk_container_add(GTK_CONTAINER(group), grid);
    gtk_box_pack_start(GTK_BOX(content), group, FALSE, FALSE, 0);
  }
  g_object_unref(captions);

  gtk_dialog_add_button(GTK_DIALOG(dialog_), "Close", GTK_RESPONSE_CLOSE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog_), GTK_RESPONSE_CLOSE);
  g_signal_connect(dialog_, "response", G_CALLBACK(OnDialogResponse), this);
  gtk_widget_show_all(dialog_);
}

void TDesktopShell::OnDialogResponse(GtkDialog*, gint, gpointer self) {
  auto* shell = static_cast<TDesktopShell*>(self);
  gtk_widget_destroy(shell->dialog_);
  shell->dialog_ = nullptr;
  shell->StartAddressDetection();
}

void TDesktopShell::StartAddressDetection() { model_.UpdateAddresses(); }

gboolean TDesktopShell::OnAddressesDetected(gpointer result) {
  if (Shell && !Shell->closed_) {
    Shell->model_.AddressesDetected(*static_cast<const TDetectedAddresses*>(result));
    Shell->RefreshTray();
  }
  return G_SOURCE_REMOVE;
}

void TDesktopShell::RefreshTray() {
  if (!indicator_) return;
  app_indicator_set_title(indicator_, ToUtf8(model_.Tip()).c_str());
  FillMenu(menu_, model_.Menu());
}

void TDesktopShell::FillMenu(GtkWidget* menu, const std::vector<TTrayMenuItem>& items) {
  GList* old = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* l = old; l; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
  g_list_free(old);

  for (const TTrayMenuItem& item : items) {
    GtkWidget* entry;
    if (item.IsSeparator()) {
      entry = gtk_separator_menu_item_new();
    } else {
      // Addresses are shown as they are; commands carry an accelerator.
      const bool plain = item.Action == TTrayAction::CopyAddress;
      const std::string label = plain ? ToUtf8(item.Caption) : MnemonicLabel(item.Caption);
      // Menu images are deprecated in GTK 3, yet they are what the tray
      // hosts export along with the menu.
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      entry = plain ? gtk_image_menu_item_new_with_label(label.c_str())
                    : gtk_image_menu_item_new_with_mnemonic(label.c_str());
      if (GdkPixbuf* image = NewMenuImagePixbuf(item.Image, 16)) {
        gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(entry), gtk_image_new_from_pixbuf(image));
        gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(entry), TRUE);
        g_object_unref(image);
      }
      G_GNUC_END_IGNORE_DEPRECATIONS
      gtk_widget_set_sensitive(entry, item.Enabled);
      if (!item.Hint.empty()) gtk_widget_set_tooltip_text(entry, item.Hint.c_str());
      if (!item.Items.empty()) {
        GtkWidget* submenu = gtk_menu_new();
        FillMenu(submenu, item.Items);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), submenu);
      } else if (item.Action != TTrayAction::NoAction) {
        g_object_set_data(G_OBJECT(entry), "vx-action", GINT_TO_POINTER(static_cast<int>(item.Action)));
        g_object_set_data_full(G_OBJECT(entry), "vx-caption", g_strdup(item.Caption.c_str()), g_free);
        g_signal_connect(entry, "activate", G_CALLBACK(OnMenuItem), this);
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    gtk_widget_show_all(entry);
  }
}

void TDesktopShell::OnMenuItem(GtkMenuItem* item, gpointer self) {
  auto* shell = static_cast<TDesktopShell*>(self);
  const auto action = static_cast<TTrayAction>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "vx-action")));
  const auto* caption = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "vx-caption"));
  switch (action) {
    case TTrayAction::OpenAdministration: {
      // Without a browser nothing else happens.
      OpenInBrowser(shell->model_.AdministrationURL());
      break;
    }
    case TTrayAction::CopyAddress: {
      const std::string text = ToUtf8(TTrayModel::ClipboardText(caption ? caption : ""));
      gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), -1);
      break;
    }
    case TTrayAction::UpdateAddresses:
      shell->StartAddressDetection();
      break;
    case TTrayAction::Exit:
      shell->RequestClose();
      break;
    case TTrayAction::NoAction:
      break;
  }
}

gboolean TDesktopShell::OnTerminationSignal(gint fd, GIOCondition, gpointer self) {
  signalfd_siginfo info;
  while (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
  }
  static_cast<TDesktopShell*>(self)->RequestClose();
  return G_SOURCE_CONTINUE;
}

void TDesktopShell::RequestClose() { g_application_quit(G_APPLICATION(app_)); }

void TDesktopShell::CloseServer() {
  if (closed_) return;
  closed_ = true;
  if (indicator_) app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
  // A check still in flight is aborted and answers nothing more.
  AddressDetector.reset();
  Shutdown_Server();
  std::this_thread::sleep_for(kAfterShutdownWait);
}

#ifdef GDK_WINDOWING_X11
// The X server went away under us: the session ended without asking (or the
// display was closed). Xlib ends the process after this handler; the server
// shuts down normally first. Runs on the main thread, inside a GDK call.
int TDesktopShell::OnDisplayLost(Display*) {
  int status = 1;
  if (Shell) {
    // Nothing here may touch the display any more (the tray icon's
    // stand-in without a tray host lives on it), so the tray is left alone.
    if (Shell->serverReady_ && !Shell->closed_) {
      Shell->closed_ = true;
      AddressDetector.reset();
      Shutdown_Server();
      std::this_thread::sleep_for(kAfterShutdownWait);
      status = 0;
    } else if (Shell->closed_) {
      status = Shell->exitStatus_;
    }
    Shell->RemoveTrayIconFile();
  }
  std::fflush(stdout);
  _exit(status);
}
#endif

}  // namespace

std::optional<int> RunDesktopShell(const std::string& argv0, const std::vector<std::string>& args) {
  // The version and help texts need no window: the console prints them.
  TPaths scratch;
  if (ParseCommandLine(args, scratch) != TCommandLineAction::Run) return std::nullopt;
  // The window class on X11 ("voxtrel-server") and the application id on
  // Wayland (kApplicationId) both lead the desktop to our desktop entry.
  g_set_prgname("voxtrel-server");
  g_set_application_name(kApplicationTitle);
  // The server formats and reads numbers and letters the C way; GTK would
  // switch the whole process to the user's locale.
  gtk_disable_setlocale();
  // SIGINT and SIGTERM are blocked already; SIGHUP joins them before GTK
  // may start threads of its own.
  const sigset_t stopSignals = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  if (!gtk_init_check(nullptr, nullptr)) {
    sigset_t hangUp;
    sigemptyset(&hangUp);
    sigaddset(&hangUp, SIGHUP);
    pthread_sigmask(SIG_UNBLOCK, &hangUp, nullptr);
    std::fprintf(stderr, "Voxtrel Server: no desktop display could be opened; running on the console\n");
    return std::nullopt;
  }
  TDesktopShell shell(argv0, args);
  return shell.Run();
}

}  // namespace vx
