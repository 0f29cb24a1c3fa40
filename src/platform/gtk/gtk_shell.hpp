// The desktop shell on GTK 3: the GTK main loop on the main thread, the main
// window with a WebKitGTK view of the bridge's page, an AppIndicator tray
// icon, GTK dialogs and clipboard, and xdg-open for links and folders.
#pragma once
#include <expected>
#include <memory>
#include <string>

#include "platform/desktop_shell.hpp"

namespace brevanto::platform {

// Opens the display; fails (with GTK's reason) when there is none to open.
// Call on the thread that will run the loop, before any other thread uses GTK.
std::expected<std::unique_ptr<DesktopShell>, std::string> make_gtk_shell();

}  // namespace brevanto::platform
