/*
 * Finds the GTK module near the running executable, loads it, and has its entry function build the
 * shell in a result owned by the caller; each step that fails returns its own message instead.
 */
#include "platform/gtk_module.hpp"

#include <dlfcn.h>

#include <system_error>

#include "platform/process.hpp"

namespace brevanto::platform {

std::vector<std::filesystem::path> gtk_module_candidates(const std::filesystem::path& executable) {
  const auto dir = executable.parent_path();
  return {dir / k_gtk_module_file, dir.parent_path() / "lib" / "brevanto" / k_gtk_module_file};
}

std::expected<std::unique_ptr<DesktopShell>, std::string> load_gtk_shell() {
  auto exe = current_executable();
  if (!exe) return std::unexpected("desktop module: " + exe.error());
  std::filesystem::path found;
  for (const auto& candidate : gtk_module_candidates(*exe)) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) {
      found = candidate;
      break;
    }
  }
  if (found.empty()) return std::unexpected(std::string("desktop module ") + k_gtk_module_file + " not found");
  // Every symbol bound now: a module from another build fails here, not later.
  void* handle = ::dlopen(found.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // dlerror() clears its message when read, so it is called once and kept; it may also be null.
    const char* why = ::dlerror();
    return std::unexpected("desktop module: " + std::string(why ? why : "cannot load " + found.string()));
  }
  auto* make = reinterpret_cast<BrevantoMakeGtkShell*>(::dlsym(handle, k_gtk_module_entry));
  if (!make) return std::unexpected("desktop module: no entry " + std::string(k_gtk_module_entry));
  // Starts as an error because a default std::expected would hold a null shell: an entry that
  // wrote nothing would then read as success.
  std::expected<std::unique_ptr<DesktopShell>, std::string> shell = std::unexpected(std::string("not opened"));
  make(&shell);
  return shell;
}

}  // namespace brevanto::platform
