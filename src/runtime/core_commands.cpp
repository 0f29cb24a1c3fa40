/*
 * Turns a core kind and paths into command-line arguments and environment pairs, and reads a kind
 * back from an executable's path or a version from printed output. Nothing here starts a process;
 * callers get plain values to start one with. The names and the version prefix come from
 * core_kind_texts. Running and checking share mihomo_home_args, so mihomo checks a configuration
 * with the same home folder it runs with.
 */
#include "runtime/core_commands.hpp"

#include "base/ascii.hpp"
#include "base/unicode_space.hpp"

namespace brevanto::runtime {
namespace {

std::string path_text(const std::filesystem::path& path) { return path.string(); }

// White space as the version output may hold it (ASCII is all cores print).
bool is_word_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }

// Empty when the text holds only white space. The result is a view into `text`, which
// parse_core_version relies on to step past the word.
std::string_view first_word(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_word_space(text[i])) ++i;
  std::size_t j = i;
  while (j < text.size() && !is_word_space(text[j])) ++j;
  return text.substr(i, j - i);
}

std::string_view version_prefix(CoreKind kind) { return core_kind_texts(kind).version_prefix; }

}  // namespace

std::string_view core_executable_name(CoreKind kind) { return core_kind_texts(kind).executable; }

std::string_view core_version_argument(CoreKind kind) { return core_kind_texts(kind).version_argument; }

std::string_view core_log_source_name(CoreKind kind) { return core_executable_name(kind); }

CoreKind core_kind_from_exe_stem(const std::filesystem::path& exe) {
  // An empty path, or one that ends in a slash, names no file and counts as sing-box.
  if (!exe.has_filename()) return CoreKind::Singbox;
  // Only the last extension is dropped: "Xray.exe" gives "xray", but "xray-1.8" gives "xray-1" and
  // so counts as sing-box.
  const auto stem = ascii_lower(exe.stem().string());
  if (stem == "mihomo") return CoreKind::Mihomo;
  if (stem == "xray") return CoreKind::Xray;
  return CoreKind::Singbox;
}

std::vector<std::string> mihomo_home_args(const std::filesystem::path& config) {
  const auto folder = config.parent_path();
  const auto grandparent = folder.parent_path();
  // A bare file name has no folder; a file directly below the root has the
  // root as its folder, whose parent is itself.
  const bool has_grandparent = !folder.empty() && folder != grandparent && !grandparent.empty();
  // "/data/config/active.yaml" gives "/data/mihomo". For "config/active.yaml" the folder "config"
  // has an empty parent, so the home is the relative "mihomo".
  return {"-d", has_grandparent ? path_text(grandparent / "mihomo") : std::string("mihomo")};
}

std::vector<std::string> core_command_line(CoreKind kind, const std::filesystem::path& config) {
  if (kind == CoreKind::Mihomo) {
    std::vector<std::string> args{"-f", path_text(config)};
    for (auto& a : mihomo_home_args(config)) args.push_back(std::move(a));
    return args;
  }
  return {"run", "-c", path_text(config)};
}

std::vector<std::string> core_check_command_line(CoreKind kind, const std::filesystem::path& config) {
  switch (kind) {
    case CoreKind::Xray:
      return {"run", "-test", "-c", path_text(config)};
    case CoreKind::Mihomo: {
      std::vector<std::string> args{"-t", "-f", path_text(config)};
      for (auto& a : mihomo_home_args(config)) args.push_back(std::move(a));
      return args;
    }
    case CoreKind::Singbox:
      break;
  }
  return {"check", "-c", path_text(config)};
}

std::optional<std::string> parse_core_version(CoreKind kind, std::string_view output) {
  std::string_view line;
  // Stops at the first line that still has text after trimming; later lines are not looked at.
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view candidate = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
    candidate = trim_unicode_space(candidate);
    if (!candidate.empty()) {
      line = candidate;
      break;
    }
  }
  if (line.empty()) return std::nullopt;

  const auto prefix = version_prefix(kind);
  if (line.starts_with(prefix)) {
    // For mihomo, white space and then any leading "v" are dropped first, so a rest of " v1.2.3
    // linux" gives "1.2.3".
    std::string_view rest = line.substr(prefix.size());
    if (kind == CoreKind::Mihomo) {
      while (!rest.empty() && is_word_space(rest.front())) rest.remove_prefix(1);
      while (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
    }
    const auto word = first_word(rest);
    // A line with the prefix but no word after it gives nothing; the digit search below is for
    // lines without the prefix.
    if (word.empty()) return std::nullopt;
    return std::string(word);
  }
  while (!line.empty()) {
    const auto word = first_word(line);
    if (word.empty()) break;
    if (word.front() >= '0' && word.front() <= '9') return std::string(word);
    // The distance from the line's start to the word's end also covers white space before the
    // word: in "core 1.2", "core" cuts 4 characters, and the next word is "1.2".
    line = line.substr(static_cast<std::size_t>(word.data() + word.size() - line.data()));
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> xray_environment(CoreKind kind, const std::filesystem::path& folder) {
  if (kind != CoreKind::Xray) return {};
  return {{"XRAY_LOCATION_ASSET", path_text(folder)}, {"XRAY_LOCATION_CERT", path_text(folder)}};
}

std::vector<std::pair<std::string, std::string>> fixed_core_environment(const std::string& home,
                                                                        const std::string& user, CoreKind kind,
                                                                        const std::filesystem::path& core_folder) {
  std::vector<std::pair<std::string, std::string>> env{
      {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}};
  // An empty home or user leaves its variables out instead of setting them to empty text.
  if (!home.empty()) env.emplace_back("HOME", home);
  if (!user.empty()) {
    env.emplace_back("USER", user);
    env.emplace_back("LOGNAME", user);
  }
  for (auto& pair : xray_environment(kind, core_folder)) env.push_back(std::move(pair));
  return env;
}

}  // namespace brevanto::runtime
