// The tray icon through AppIndicator: a StatusNotifierItem where the desktop
// has a host for them, else the old XEmbed tray icon.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <libayatana-appindicator/app-indicator.h>

#include <map>
#include <set>

#include "base/file_io.hpp"
#include "log/app_log.hpp"
#include "platform/gtk/gtk_parts.hpp"

namespace brevanto::platform::gtk {
namespace {

// Puts a menu and a picture in the desktop's tray and tells whether a tray is there to show them.
// make_tray constructs the object, then runs build, which makes the menu, then the indicator
// around it, then a watch on the session bus. From then on a click goes from a menu entry through
// its handler to on_item, while set_label and set_checked reach the same entry through a map from
// id to widget. The handlers and the watch hold plain pointers to the tray, so its destructor has
// to stop them.
constexpr const char* k_watcher_name = "org.kde.StatusNotifierWatcher";

// An XEmbed tray on this X screen: someone owns its selection.
bool xembed_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = gdk_x11_display_get_xdisplay(display);
  // Each X screen has its own tray selection; screen 0 gives _NET_SYSTEM_TRAY_S0. Passing False
  // below creates the atom if no client has used it yet.
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  const Atom selection = XInternAtom(x, name.c_str(), False);
  return XGetSelectionOwner(x, selection) != None;
}

// Whether the session bus has a StatusNotifier watcher now.
bool watcher_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  // Waits at most 1000 ms; a failed or late reply leaves owned at FALSE and counts as no watcher.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", k_watcher_name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  // GVariant writes a gboolean, which is wider than a C++ bool, so the variable must have this
  // type.
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned;
}

// Compares paths as exact text and appends only a missing one, so building a tray again does not
// lengthen the theme's list.
void add_icon_search_path(const std::string& dir) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  gchar** paths = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &paths, &count);
  bool present = false;
  for (gint i = 0; i < count && !present; ++i) present = dir == paths[i];
  g_strfreev(paths);
  if (!present) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

class GtkTray final : public TrayIcon {
 public:
  explicit GtkTray(TraySpec options) : options_(std::move(options)) {}

  ~GtkTray() override {
    // The watch holds this object's address, so it ends first. The checks here cover a build that
    // stopped early.
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    if (indicator_) g_object_unref(indicator_);
    if (menu_) {
      // Destroying the menu drops its entries and their handlers, which point back here; the unref
      // then gives up the reference taken in build.
      gtk_widget_destroy(menu_);
      g_object_unref(menu_);
    }
  }

  std::expected<void, std::string> build() {
    if (auto made = create_private_dirs(options_.picture_dir); !made) {
      return std::unexpected("tray picture folder: " + made.error());
    }
    menu_ = gtk_menu_new();
    // A new menu has a floating reference; sinking it gives this object one of its own.
    g_object_ref_sink(menu_);
    add_entries(GTK_MENU_SHELL(menu_), options_.menu);
    gtk_widget_show_all(menu_);

    const std::string id = "brevanto-" + options_.id;
    indicator_ = app_indicator_new(id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator_) return std::unexpected(std::string("the tray icon could not be created"));
    const std::string dir = options_.picture_dir.string();
    // Where no StatusNotifier host runs, AppIndicator falls back to an XEmbed
    // icon and adds this folder to the icon theme's search path; its check
    // for the folder reads past the end of the path list unless it finds the
    // folder there. Adding it first keeps that search within the list.
    add_icon_search_path(dir);
    app_indicator_set_icon_theme_path(indicator_, dir.c_str());
    app_indicator_set_title(indicator_, options_.tooltip.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    // Hosts open the menu on a click; a middle click opens the window.
    if (auto it = items_.find("show"); it != items_.end()) {
      app_indicator_set_secondary_activate_target(indicator_, it->second.widget);
    }
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);

    // The watch reports only once the main loop runs, so this direct question lets shown answer
    // before then.
    watcher_present_ = watcher_present();
    watch_ = g_bus_watch_name(
        G_BUS_TYPE_SESSION, k_watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
          static_cast<GtkTray*>(self)->watcher_present_ = true;
        },
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<GtkTray*>(self)->watcher_present_ = false; },
        this, nullptr);
    return {};
  }

  // TrayIcon
  bool shown() override { return watcher_present_ || xembed_tray_present(); }

  std::expected<void, std::string> set_picture(const TrayPicture& picture) override {
    // Decoded just to reject a broken picture before it reaches the disk or the indicator; the
    // pixels are not kept.
    GdkPixbuf* pixbuf = decode_png(picture.png);
    if (!pixbuf) return std::unexpected("tray picture " + picture.name + " does not decode");
    g_object_unref(pixbuf);
    // Tray hosts read pictures by name from the theme folder, and may cache
    // them by name: each picture keeps its own file.
    if (!written_.contains(picture.name)) {
      const auto path = options_.picture_dir / (picture.name + ".png");
      std::string_view bytes(reinterpret_cast<const char*>(picture.png.data()), picture.png.size());
      if (auto w = write_file_atomic(path, bytes); !w) return std::unexpected("tray picture: " + w.error());
      // Recorded after the write succeeded, so a failed one is tried again on the next call. A
      // later picture under a recorded name does not replace the file.
      written_.insert(picture.name);
    }
    // The name goes without its extension: a picture named busy is stored as busy.png and asked
    // for as busy.
    app_indicator_set_icon_full(indicator_, picture.name.c_str(), options_.tooltip.c_str());
    return {};
  }

  void set_label(std::string_view item_id, std::string_view label) override {
    auto it = items_.find(std::string(item_id));
    if (it == items_.end()) return;
    const std::string text(label);
    gtk_menu_item_set_label(GTK_MENU_ITEM(it->second.widget), text.c_str());
  }

  void set_checked(std::string_view item_id, bool checked) override {
    auto it = items_.find(std::string(item_id));
    if (it == items_.end() || !GTK_IS_CHECK_MENU_ITEM(it->second.widget)) return;
    // Changing the mark emits "activate"; that is not the user's choice.
    g_signal_handler_block(it->second.widget, it->second.handler);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(it->second.widget), checked);
    g_signal_handler_unblock(it->second.widget, it->second.handler);
  }

 private:
  struct Item {
    GtkWidget* widget = nullptr;
    gulong handler = 0;
  };
  struct Activation {
    GtkTray* tray;
    std::string id;
  };

  // Submenus recurse into the same id map, so nested entries are reached by id like top ones; if
  // two share an id, the one registered later holds it.
  void add_entries(GtkMenuShell* shell, const std::vector<TrayMenuEntry>& entries) {
    for (const auto& e : entries) {
      GtkWidget* widget = nullptr;
      switch (e.kind) {
        case TrayMenuEntry::Kind::Separator:
          gtk_menu_shell_append(shell, gtk_separator_menu_item_new());
          continue;
        case TrayMenuEntry::Kind::Check:
          widget = gtk_check_menu_item_new_with_label(e.label.c_str());
          // Set before the handler is connected, so the starting mark does not call on_item.
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), e.checked);
          break;
        case TrayMenuEntry::Kind::Submenu: {
          widget = gtk_menu_item_new_with_label(e.label.c_str());
          GtkWidget* sub = gtk_menu_new();
          add_entries(GTK_MENU_SHELL(sub), e.children);
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
          break;
        }
        case TrayMenuEntry::Kind::Item:
          widget = gtk_menu_item_new_with_label(e.label.c_str());
          break;
      }
      gulong handler = 0;
      if (e.kind != TrayMenuEntry::Kind::Submenu) {
        // Owned by the signal connection, which deletes it when the handler goes away.
        auto* activation = new Activation{this, e.id};
        handler = g_signal_connect_data(
            widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
              auto* a = static_cast<Activation*>(data);
              if (a->tray->options_.on_item) a->tray->options_.on_item(a->id);
            }),
            activation, [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); }, GConnectFlags{});
      }
      items_[e.id] = Item{widget, handler};
      gtk_menu_shell_append(shell, widget);
    }
  }

  TraySpec options_;
  GtkWidget* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  std::map<std::string, Item> items_;
  std::set<std::string> written_;
  guint watch_ = 0;
  bool watcher_present_ = false;
};

}  // namespace

std::expected<std::unique_ptr<TrayIcon>, std::string> make_tray(TraySpec options) {
  // On the heap before build runs, because build hands out the object's address; if build fails,
  // the destructor releases what was made.
  auto tray = std::make_unique<GtkTray>(std::move(options));
  if (auto built = tray->build(); !built) return std::unexpected(built.error());
  return tray;
}

}  // namespace brevanto::platform::gtk
