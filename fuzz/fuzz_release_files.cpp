// What a release host or its mirror sends: release archives, redirect
// addresses, the release API's lists and the update cache we wrote from them.
// An archive may hold anything, yet nothing may land outside `bin` nor under
// another name than the core's and its known companions', nothing in `bin`
// may change unless the install succeeded, and no link there is written
// through; the texts' readers keep their promises.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "downloads/core_archive.hpp"
#include "downloads/core_download.hpp"
#include "downloads/core_release.hpp"
#include "downloads/update_check.hpp"
#include "runtime/core_commands.hpp"
#include "runtime/core_locator.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brevanto;

void check_texts(std::string_view text) {
  if (auto tag = downloads::resolve_latest_release_tag(text)) {
    if (!tag->starts_with('v') || !downloads::is_plain_release_tag(*tag)) std::abort();
  }
  const auto half = text.substr(0, text.size() / 2);
  const auto rest = text.substr(text.size() / 2);
  if (downloads::is_newer_version(half, rest) && downloads::is_newer_version(rest, half)) std::abort();
  if (downloads::version_number_parts(text).empty()) std::abort();
  // Whatever the readers answer can stand in a file name and an address.
  const auto plain = [](const std::string& tag) {
    return downloads::is_plain_release_tag(runtime::normalize_version_label(tag));
  };
  if (auto tag = downloads::read_tag_only(text); tag && !plain(*tag)) std::abort();
  if (auto tags = downloads::read_release_tags(text)) {
    for (const auto& tag : *tags) {
      if (!plain(tag)) std::abort();
    }
  }
}

// Every entry of `bin`: its name, whether it is a link, and its bytes or
// the link's target.
using Listing = std::map<std::string, std::pair<bool, std::string>>;
Listing list_folder(const fs::path& folder) {
  Listing out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const bool link = fs::is_symlink(entry.symlink_status());
    std::string content;
    if (link) {
      content = fs::read_symlink(entry.path()).string();
    } else if (fs::is_regular_file(entry.symlink_status())) {
      std::ifstream in(entry.path(), std::ios::binary);
      content.assign(std::istreambuf_iterator<char>(in), {});
    } else {
      content = "<not a file>";
    }
    out[entry.path().filename().string()] = {link, std::move(content)};
  }
  return out;
}

void check_archive(std::uint8_t selector, std::string_view bytes) {
  // One scratch folder for the whole run, removed at exit.
  struct Scratch {
    fs::path path;
    Scratch() {
      char pattern[] = "/tmp/fuzz-release-XXXXXX";
      path = ::mkdtemp(pattern);
    }
    ~Scratch() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  };
  static const Scratch scratch;
  const fs::path& root = scratch.path;
  std::error_code ec;
  fs::remove_all(root / "data", ec);
  const auto kind = selector % 3 == 0 ? CoreKind::Singbox : selector % 3 == 1 ? CoreKind::Xray : CoreKind::Mihomo;
  const char* names[] = {"core.tar.gz", "core.zip", "core.gz"};
  const bool probe_fails = (selector / 9) % 2 == 1;
  downloads::CoreRelease release;
  release.kind = std::string(core_kind_text(kind));
  release.version = "v1.0.0";
  release.asset_name = names[(selector / 3) % 3];

  // An installation to keep: an old core, its files, companions, and a link
  // to a file outside that must never be written through.
  const auto bin = root / "data" / "bin";
  fs::create_directories(bin);
  const std::string exe(runtime::core_executable_name(kind));
  const auto outside = root / "outside";
  std::ofstream(outside, std::ios::binary | std::ios::trunc) << "outside";
  for (const auto& [name, text] : std::initializer_list<std::pair<std::string, std::string_view>>{
           {exe, "old core"},
           {std::string(runtime::core_version_file_name(kind)), "v0.9.0"},
           {runtime::core_unverified_file_name(kind), "v0.9.0"},
           {"geoip.dat", "old ip"},
           {"libcronet.so", "old library"}}) {
    std::ofstream(bin / name, std::ios::binary) << text;
  }
  fs::create_symlink(outside, bin / "geosite.dat");
  const auto before = list_folder(bin);

  const downloads::CoreVersionProbe probe = [probe_fails](CoreKind,
                                                          const fs::path&) -> std::expected<std::string, AppError> {
    if (probe_fails) return std::unexpected(AppError::core("version exit exit status: 1: "));
    return std::string("v1.0.0");
  };
  const auto installed =
      downloads::install_downloaded_core(kind, root / "data", release, std::string(bytes), probe);

  // Nothing outside `bin` changes, and nothing in it unless the install succeeded.
  {
    std::ifstream in(outside, std::ios::binary);
    if (std::string(std::istreambuf_iterator<char>(in), {}) != "outside") std::abort();
  }
  for (const auto& entry : fs::directory_iterator(root / "data")) {
    if (entry.path().filename() != "bin") std::abort();
  }
  const auto after = list_folder(bin);
  if (!installed) {
    if (after != before) std::abort();
    return;
  }
  if (probe_fails) std::abort();
  const std::set<std::string> allowed = {exe,
                                         std::string(runtime::core_version_file_name(kind)),
                                         runtime::core_unverified_file_name(kind),
                                         "libcronet.so",
                                         "geoip.dat",
                                         "geosite.dat"};
  for (const auto& [name, entry] : after) {
    if (!allowed.contains(name)) std::abort();
    // Only the untouched link may stay a link, still pointing where it did.
    if (entry.first && (name != "geosite.dat" || entry != before.at(name))) std::abort();
  }
  if (after.at(std::string(runtime::core_version_file_name(kind))).second != "v1.0.0") std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_texts(text);
  if (size > 0) check_archive(data[0], text.substr(1));
  return 0;
}
