#include "platform/url_scheme.hpp"

#include <vector>

#include "base/file_io.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/xdg_dirs.hpp"

namespace brevanto::platform {
namespace {

constexpr std::string_view k_defaults_group = "[Default Applications]";
constexpr std::uintmax_t k_max_mimeapps_bytes = 1 << 20;

std::string handler_key(std::string_view scheme) { return "x-scheme-handler/" + std::string(scheme); }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string_view line_key(std::string_view line) {
  auto eq = line.find('=');
  return eq == std::string_view::npos ? std::string_view{} : trim_blanks(line.substr(0, eq));
}

}  // namespace

std::expected<SchemeRegistration, std::string> user_scheme_registration() {
  auto data = xdg_data_home();
  auto config = xdg_config_home();
  if (!data || !config) return std::unexpected(std::string("cannot name the user's data and config folders"));
  return SchemeRegistration{*data / "applications", *config / "mimeapps.list"};
}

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
      {"Terminal", "false"},
      {"NoDisplay", "true"},
      {"MimeType", mime},
  });
}

std::string with_scheme_defaults(std::string_view mimeapps, std::span<const std::string_view> schemes) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < mimeapps.size();) {
    auto end = mimeapps.find('\n', start);
    if (end == std::string_view::npos) end = mimeapps.size();
    lines.emplace_back(mimeapps.substr(start, end - start));
    start = end + 1;
  }

  // Find the defaults group; a scheme with a handler there keeps it.
  std::size_t group = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (trim_blanks(lines[i]) == k_defaults_group) {
      group = i;
      break;
    }
  }
  std::size_t end = group + 1;
  while (end < lines.size() && !trim_blanks(lines[end]).starts_with('[')) ++end;
  const auto line_value = [](std::string_view line) { return trim_blanks(line.substr(line.find('=') + 1)); };
  std::vector<std::string> ours;
  for (auto s : schemes) {
    bool set = false;
    for (std::size_t i = group + 1; i < end && i < lines.size(); ++i) {
      set = set || (line_key(lines[i]) == handler_key(s) && !line_value(lines[i]).empty());
    }
    if (!set) ours.push_back(handler_key(s) + "=" + std::string(k_handler_desktop_file));
  }
  if (ours.empty()) return std::string(mimeapps);

  if (group == lines.size()) {
    if (!lines.empty() && !trim_blanks(lines.back()).empty()) lines.emplace_back();
    lines.emplace_back(k_defaults_group);
    lines.insert(lines.end(), ours.begin(), ours.end());
  } else {
    // An empty value of one of our keys names no handler: ours takes its place.
    std::vector<std::string> kept;
    for (std::size_t i = group + 1; i < end; ++i) {
      bool empty_of_ours = false;
      for (auto s : schemes) {
        empty_of_ours = empty_of_ours || (line_key(lines[i]) == handler_key(s) && line_value(lines[i]).empty());
      }
      if (!empty_of_ours) kept.push_back(lines[i]);
    }
    // Keep blank lines that close the group after our keys.
    std::size_t tail = kept.size();
    while (tail > 0 && trim_blanks(kept[tail - 1]).empty()) --tail;
    kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(tail), ours.begin(), ours.end());
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(group + 1), lines.begin() + static_cast<std::ptrdiff_t>(end));
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(group + 1), kept.begin(), kept.end());
  }

  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

std::expected<void, std::string> register_url_schemes(const SchemeRegistration& where,
                                                      const std::filesystem::path& executable,
                                                      std::span<const std::string_view> schemes) {
  if (where.user_entry) {
    auto entry = url_handler_entry_text(executable, schemes);
    if (!entry) return std::unexpected(entry.error());
    if (auto w = write_desktop_file(where.applications_dir / k_handler_desktop_file, *entry); !w) return w;
  }

  // A mimeapps.list kept as a symlink (managed dotfiles) is edited where it
  // points, so the link survives.
  std::error_code ec;
  auto target = where.mimeapps_list;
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
  auto updated = with_scheme_defaults(current, schemes);
  if (updated == current) return {};
  return write_desktop_file(target, updated);
}

}  // namespace brevanto::platform
