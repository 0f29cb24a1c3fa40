// The GTK desktop shell as a separately loaded module (libbrevanto-gtk.so),
// opened only when a window will be shown: a headless run never maps GTK,
// WebKitGTK or AppIndicator, which would cost it start-up time and memory.
#pragma once
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop_shell.hpp"

namespace brevanto::platform {

// The file name of the module and the symbol the program calls in it.
inline constexpr const char* k_gtk_module_file = "libbrevanto-gtk.so";
inline constexpr const char* k_gtk_module_entry = "brevanto_make_gtk_shell";

// Where the module is looked for, first match wins: beside the executable
// (the build tree), then ../lib/brevanto/ of it (an installed layout).
std::vector<std::filesystem::path> gtk_module_candidates(const std::filesystem::path& executable);

// Loads the module and opens the display through it; fails with the loader's
// or GTK's reason. Call on the thread that will run the loop, before any
// other thread uses GTK. The module stays loaded for the life of the process.
std::expected<std::unique_ptr<DesktopShell>, std::string> load_gtk_shell();

}  // namespace brevanto::platform

// Signature of the entry point.
using BrevantoMakeGtkShell = void(std::expected<std::unique_ptr<brevanto::platform::DesktopShell>, std::string>*);
