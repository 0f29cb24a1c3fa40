// The entry of the desktop module: the program opens this shared object only
// when it will show a window, so a headless run never maps GTK, WebKitGTK or
// AppIndicator. The program and this module come from one build, so the C++
// types cross the boundary unchanged.
#include "platform/gtk/gtk_shell.hpp"
#include "platform/gtk_module.hpp"

extern "C" __attribute__((visibility("default"))) void brevanto_make_gtk_shell(
    std::expected<std::unique_ptr<brevanto::platform::DesktopShell>, std::string>* out) {
  *out = brevanto::platform::make_gtk_shell();
}
