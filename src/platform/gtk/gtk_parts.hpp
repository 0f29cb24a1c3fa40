// The pieces of the GTK shell, for its own .cpp files only: these are the
// only files that include GTK, WebKitGTK and AppIndicator.
#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "platform/desktop_shell.hpp"

namespace brevanto::platform::gtk {

// The web context of every main window: the page's storage under `data_dir`.
WebKitWebContext* make_web_context(const std::filesystem::path& data_dir);

// A view of the bridge's page: the secret injected into the bridge's origin
// only, navigation away refused (followed links handed to the page's hook),
// every permission request denied, a crashed page process reloaded.
GtkWidget* make_page_view(WebKitWebContext* context, const PageSource& page, RgbColor background);

void set_view_background(GtkWidget* view, RgbColor background);

// The web view passes none of the page's live regions on to the
// accessibility bus, so the window says the page's status messages itself.
// The widget the window holds: `view` beside a notification that appears
// for each message, which screen readers speak as it shows.
GtkWidget* announcing_holder(GtkWidget* window, GtkWidget* view);
// Has screen readers say `text` for `window`, politely; main thread.
void announce(GtkWidget* window, const std::string& text);

// A pixbuf from PNG bytes; none when they do not decode.
GdkPixbuf* decode_png(std::span<const std::uint8_t> png);

std::expected<std::unique_ptr<TrayIcon>, std::string> make_tray(TraySpec options);

}  // namespace brevanto::platform::gtk
