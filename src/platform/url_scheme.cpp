#include "platform/url_scheme.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/ascii.hpp"
#include "base/file_io.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/xdg_dirs.hpp"

namespace brevanto::platform {
namespace {

constexpr std::string_view k_defaults_group = "[Default Applications]";
constexpr std::uintmax_t k_max_mimeapps_bytes = 1 << 20;
// The mark of an entry the program wrote (and may so replace or remove).
constexpr std::string_view k_written_key = "X-Brevanto-Written";

std::string handler_key(std::string_view scheme) { return "x-scheme-handler/" + std::string(scheme); }

// Whether `line` is an entry of `key`.
bool has_key(std::string_view line, std::string_view key) { return key_file_key(line) == key; }

}  // namespace

bool runs_installed(const std::filesystem::path& executable) {
  std::error_code ec;
  return std::filesystem::is_regular_file(
      executable.parent_path().parent_path() / "share" / "applications" / k_handler_desktop_file, ec);
}

std::expected<std::string, std::string> url_handler_entry_text(const std::filesystem::path& executable,
                                                               std::span<const std::string_view> schemes) {
  auto exec = quote_exec_argument(executable.string());
  if (!exec) return std::unexpected(exec.error());
  std::string mime;
  for (auto s : schemes) mime += handler_key(s) + ";";
  return desktop_entry_text({
      {"Type", "Application"},
      {"Name", "Brevanto"},
      {"Exec", *exec + " %u"},
      {"TryExec", escape_desktop_string(executable.string())},
      {"Terminal", "false"},
      {"NoDisplay", "true"},
      {"MimeType", mime},
      {std::string(k_written_key), "true"},
  });
}

std::expected<std::string, std::string> relocated_entry_text(std::string_view installed,
                                                             const std::filesystem::path& executable,
                                                             const std::filesystem::path& icon) {
  auto exec = quote_exec_argument(executable.string());
  if (!exec) return std::unexpected(exec.error());
  std::string out;
  bool main_group = false;
  for (const auto line : key_file_lines(installed)) {
    if (const auto group = key_file_group(line)) main_group = *group == "[Desktop Entry]";
    const auto key = main_group ? key_file_key(line) : std::nullopt;
    if (key == "TryExec") continue;
    if (key == "Exec") {
      out += "Exec=" + *exec + " %u\nTryExec=" + escape_desktop_string(executable.string()) + "\n" +
             std::string(k_written_key) + "=true\n";
    } else if (key == "Icon" && !icon.empty()) {
      out += "Icon=" + escape_desktop_string(icon.string()) + "\n";
    } else {
      out.append(line);
      out += '\n';
    }
  }
  return out;
}

std::string with_scheme_defaults(std::string_view mimeapps, std::span<const std::string_view> schemes,
                                 std::string_view desktop_id) {
  std::vector<std::string> lines;
  for (const auto line : key_file_lines(mimeapps)) lines.emplace_back(line);
  const std::string_view other_ours =
      desktop_id == k_handler_desktop_file ? k_build_desktop_file : k_handler_desktop_file;

  // Find the defaults group; a scheme with a handler there keeps it.
  std::size_t group = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (key_file_group(lines[i]) == k_defaults_group) {
      group = i;
      break;
    }
  }
  std::size_t end = group + 1;
  while (end < lines.size() && !key_file_group(lines[end])) ++end;
  const auto is_scheme_key = [&](std::string_view line) {
    for (auto s : schemes) {
      if (has_key(line, handler_key(s))) return true;
    }
    return false;
  };
  bool changed = false;
  std::vector<std::string> ours;
  for (auto s : schemes) {
    bool set = false;
    for (std::size_t i = group + 1; i < end && i < lines.size(); ++i) {
      if (!has_key(lines[i], handler_key(s)) || key_file_entry_value(lines[i]).empty()) continue;
      set = true;
      // Our other entry (the build folder's, or the installed one) gives its place to this one.
      std::vector<std::string> ids;
      bool replaced = false;
      for (auto& id : split_trimmed(key_file_entry_value(lines[i]), ";")) {
        if (id == other_ours) {
          replaced = true;
          id = desktop_id;
        }
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
      }
      if (replaced) {
        std::string value;
        for (const auto& id : ids) value += id + ";";
        lines[i] = handler_key(s) + "=" + value;
        changed = true;
      }
    }
    if (!set) ours.push_back(handler_key(s) + "=" + std::string(desktop_id));
  }
  if (ours.empty() && !changed) return std::string(mimeapps);

  if (ours.empty()) {
    // Only values named anew, in place.
  } else if (group == lines.size()) {
    if (!lines.empty() && !trim_ascii(lines.back()).empty()) lines.emplace_back();
    lines.emplace_back(k_defaults_group);
    lines.insert(lines.end(), ours.begin(), ours.end());
  } else {
    // An empty value of one of our keys names no handler: ours takes its place.
    std::vector<std::string> kept;
    for (std::size_t i = group + 1; i < end; ++i) {
      if (!(is_scheme_key(lines[i]) && key_file_entry_value(lines[i]).empty())) kept.push_back(lines[i]);
    }
    // Keep blank lines that close the group after our keys.
    std::size_t tail = kept.size();
    while (tail > 0 && trim_ascii(kept[tail - 1]).empty()) --tail;
    kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(tail), ours.begin(), ours.end());
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(group + 1),
                lines.begin() + static_cast<std::ptrdiff_t>(end));
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(group + 1), kept.begin(), kept.end());
  }

  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

std::string without_desktop_id(std::string_view mimeapps, std::span<const std::string_view> schemes,
                               std::string_view desktop_id) {
  std::string out;
  bool in_defaults = false;
  const auto lines = key_file_lines(mimeapps);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto line = lines[i];
    if (const auto group = key_file_group(line)) in_defaults = *group == k_defaults_group;
    const auto key = key_file_key(line);
    const bool ours = in_defaults && key && std::any_of(schemes.begin(), schemes.end(), [&](std::string_view s) {
                        return *key == handler_key(s);
                      });
    const auto value = key_file_entry_value(line);
    if (!ours || value.find(desktop_id) == std::string_view::npos) {
      out.append(line);
    } else {
      std::string kept;
      for (const auto& id : split_trimmed(value, ";"))
        if (id != desktop_id) kept += id + ";";
      if (kept.empty()) continue;  // the line named only that entry
      out += std::string(*key) + "=" + kept;
    }
    // The last line keeps the end it had.
    if (i + 1 < lines.size() || mimeapps.ends_with('\n')) out += '\n';
  }
  return out;
}

namespace {

// The program a desktop file of ours starts, as a path: a bare name is looked
// up in PATH as the desktop would. Nothing when the file or the program is
// gone.
std::optional<std::filesystem::path> entry_program(const std::filesystem::path& entry) {
  auto text = read_file_limited(entry, k_max_mimeapps_bytes);
  if (!text) return std::nullopt;
  auto exec = key_file_value(*text, "Desktop Entry", "Exec");
  if (!exec) return std::nullopt;
  std::filesystem::path program = exec_program(*exec);
  std::error_code ec;
  if (program.empty()) return std::nullopt;
  if (!program.is_absolute()) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    std::optional<std::filesystem::path> found;
    while (!found && !rest.empty()) {
      const auto colon = rest.find(':');
      auto candidate = std::filesystem::path(rest.substr(0, colon)) / program;
      if (candidate.is_absolute() && std::filesystem::is_regular_file(candidate, ec)) found = candidate;
      rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    }
    return found;
  }
  if (!std::filesystem::is_regular_file(program, ec)) return std::nullopt;
  return program;
}

// Whether the program wrote this entry: it marks what it writes, and an
// earlier version's link handler was the hidden entry named Brevanto.
bool written_here(const std::filesystem::path& entry) {
  auto text = read_file_limited(entry, k_max_mimeapps_bytes);
  if (!text) return false;
  if (key_file_value(*text, "Desktop Entry", k_written_key) == "true") return true;
  return key_file_value(*text, "Desktop Entry", "NoDisplay") == "true" &&
         key_file_value(*text, "Desktop Entry", "Name") == "Brevanto";
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

std::expected<void, std::string> remove_entry(const std::filesystem::path& entry) {
  std::error_code ec;
  std::filesystem::remove(entry, ec);
  if (ec) return std::unexpected(entry.string() + ": " + ec.message());
  return {};
}

// Puts the user's entries in order for `executable`; answers the desktop id
// its links should name.
std::expected<std::string_view, std::string> settle_user_entries(const MimeLookupDirs& dirs,
                                                                 const std::filesystem::path& executable,
                                                                 std::span<const std::string_view> schemes) {
  std::error_code ec;
  const auto user_apps = dirs.data_home / "applications";
  const auto user_entry = user_apps / k_handler_desktop_file;
  const auto build_entry = user_apps / k_build_desktop_file;
  // Only a user entry the program wrote is its to replace or remove; one the
  // user made stays, whatever it starts.
  const bool have_user_entry = std::filesystem::exists(std::filesystem::symlink_status(user_entry, ec));
  const bool user_entry_ours = have_user_entry && written_here(user_entry);
  const auto user_program = have_user_entry ? entry_program(user_entry) : std::nullopt;

  if (runs_installed(executable)) {
    const auto share = executable.parent_path().parent_path() / "share";
    if (std::filesystem::exists(build_entry, ec)) {
      if (auto r = remove_entry(build_entry); !r) return std::unexpected(r.error());
    }
    // Installed into the user's own data folder: its entry is the user entry.
    if (same_file(share, dirs.data_home)) return k_handler_desktop_file;
    const bool visible =
        std::any_of(dirs.data_dirs.begin(), dirs.data_dirs.end(), [&](const auto& d) { return same_file(d, share); });
    if (visible) {
      if (user_entry_ours && !(user_program && same_file(*user_program, executable))) {
        if (auto r = remove_entry(user_entry); !r) return std::unexpected(r.error());
      }
      return k_handler_desktop_file;
    }
    // A prefix the desktop does not read: the menu entry and the links come
    // from a user-level copy of the installed entry.
    if (have_user_entry && !user_entry_ours) return k_handler_desktop_file;
    auto installed = read_file_limited(share / "applications" / k_handler_desktop_file, k_max_mimeapps_bytes);
    if (!installed) return std::unexpected(installed.error());
    auto icon = share / "icons" / "hicolor" / "scalable" / "apps" / "com.brevanto.proxy.svg";
    if (!std::filesystem::is_regular_file(icon, ec)) icon.clear();
    auto text = relocated_entry_text(*installed, executable, icon);
    if (!text) return std::unexpected(text.error());
    if (auto w = write_desktop_file(user_entry, *text); !w) return std::unexpected(w.error());
    return k_handler_desktop_file;
  }

  // A build folder's run. A user entry the program wrote counts as an
  // installed one only when it starts an installed copy; one left by a build
  // folder is dropped.
  bool installed_found = false;
  if (have_user_entry) {
    if (!user_entry_ours || (user_program && runs_installed(*user_program))) {
      installed_found = true;
    } else if (auto r = remove_entry(user_entry); !r) {
      return std::unexpected(r.error());
    }
  }
  for (const auto& d : dirs.data_dirs) {
    installed_found =
        installed_found || std::filesystem::is_regular_file(d / "applications" / k_handler_desktop_file, ec);
  }
  if (installed_found) {
    if (std::filesystem::exists(build_entry, ec)) {
      if (auto r = remove_entry(build_entry); !r) return std::unexpected(r.error());
    }
    return k_handler_desktop_file;
  }
  auto entry = url_handler_entry_text(executable, schemes);
  if (!entry) return std::unexpected(entry.error());
  if (auto w = write_desktop_file(build_entry, *entry); !w) return std::unexpected(w.error());
  return k_build_desktop_file;
}

}  // namespace

std::expected<void, std::string> register_url_schemes(const MimeLookupDirs& dirs,
                                                      const std::filesystem::path& executable,
                                                      std::span<const std::string_view> schemes) {
  auto desktop_id = settle_user_entries(dirs, executable, schemes);
  if (!desktop_id) return std::unexpected(desktop_id.error());

  // A scheme is ours to claim when the desktop would open no program with
  // it, or one of ours; the handler of any other program stays.
  const auto is_ours = [](std::string_view id) { return id == k_handler_desktop_file || id == k_build_desktop_file; };
  std::vector<std::string_view> claimed, left;
  for (auto s : schemes) {
    const auto handlers = mime_handlers(dirs, handler_key(s));
    const bool free_or_ours = handlers.default_app
                                  ? is_ours(*handlers.default_app)
                                  : std::all_of(handlers.associated.begin(), handlers.associated.end(), is_ours);
    (free_or_ours ? claimed : left).push_back(s);
  }
  // A default naming our other entry, now gone, of a scheme another program
  // handles names nothing: it goes, and the lookup answers as before.
  const std::string_view other_ours =
      *desktop_id == k_handler_desktop_file ? k_build_desktop_file : k_handler_desktop_file;
  const bool other_gone = !find_desktop_file(dirs, other_ours);

  // A mimeapps.list kept as a symlink (managed dotfiles) is edited where it
  // points, so the link survives.
  std::error_code ec;
  auto target = dirs.config_home / "mimeapps.list";
  if (std::filesystem::symlink_status(target, ec).type() == std::filesystem::file_type::symlink) {
    target = std::filesystem::weakly_canonical(target, ec);
    if (ec) return std::unexpected(target.string() + ": " + ec.message());
  }
  std::string current;
  if (std::filesystem::exists(target, ec)) {
    auto text = read_file_limited(target, k_max_mimeapps_bytes);
    // Never rewrite a file we could not read whole: that would lose the user's other defaults.
    if (!text) return std::unexpected(target.string() + ": " + text.error());
    current = std::move(*text);
  }
  auto updated =
      with_scheme_defaults(other_gone ? without_desktop_id(current, left, other_ours) : current, claimed, *desktop_id);
  if (updated == current) return {};
  return write_desktop_file(target, updated);
}

}  // namespace brevanto::platform
