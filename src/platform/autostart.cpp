#include "platform/autostart.hpp"

#include "platform/desktop_entry.hpp"
#include "platform/xdg_dirs.hpp"

namespace brevanto::platform {

std::optional<std::filesystem::path> autostart_entry_path() {
  auto config = xdg_config_home();
  if (!config) return std::nullopt;
  return *config / "autostart" / (std::string(k_autostart_name) + ".desktop");
}

std::expected<std::string, std::string> autostart_entry_text(const std::filesystem::path& executable) {
  auto exec = quote_exec_argument(executable.string());
  if (!exec) return std::unexpected(exec.error());
  // No arguments: a login start is an ordinary start; whether the window
  // shows is the silent-start setting's business. TryExec lets the session
  // skip the entry once the program is removed, rather than fail at each
  // login.
  return desktop_entry_text({
      {"Type", "Application"},
      {"Name", "Brevanto"},
      {"Exec", *exec},
      {"TryExec", escape_desktop_string(executable.string())},
      {"Icon", "com.brevanto.proxy"},
      {"Terminal", "false"},
      {"X-GNOME-Autostart-enabled", "true"},
  });
}

std::expected<void, std::string> install_autostart_entry(const std::filesystem::path& entry,
                                                         const std::filesystem::path& executable) {
  auto text = autostart_entry_text(executable);
  if (!text) return std::unexpected(text.error());
  return write_desktop_file(entry, *text);
}

void remove_autostart_entry(const std::filesystem::path& entry) {
  std::error_code ec;
  std::filesystem::remove(entry, ec);
}

}  // namespace brevanto::platform
