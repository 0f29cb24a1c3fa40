// What a release host or its mirror sends: release archives, redirect
// addresses, the release API's lists and the update cache we wrote from them.
// An archive may hold anything, yet nothing may land outside `bin` nor under
// another name than the core's and its known companions'; the texts' readers
// keep their promises.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "downloads/core_archive.hpp"
#include "downloads/core_release.hpp"
#include "downloads/update_check.hpp"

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
  (void)downloads::read_tag_only(text);
  (void)downloads::read_release_tags(text);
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
  downloads::CoreRelease release;
  release.kind = std::string(core_kind_text(kind));
  release.version = "v1.0.0";
  release.asset_name = names[(selector / 3) % 3];
  const auto paths = downloads::core_install_paths(root / "data", kind, release.asset_name);
  fs::create_directories(paths.bin);
  std::ofstream(paths.archive, std::ios::binary) << bytes;
  const downloads::CoreVersionProbe probe = [](CoreKind, const fs::path&) -> std::expected<std::string, AppError> {
    return std::string("v1.0.0");
  };
  (void)downloads::extract_core_archive(release, kind, paths, bytes.size(), probe);
  fs::remove(paths.archive, ec);
  fs::remove(paths.new_path, ec);

  const std::set<std::string> allowed = {
      "sing-box",           "xray",         "mihomo",    "version.txt", "xray-version.txt",
      "mihomo-version.txt", "libcronet.so", "geoip.dat", "geosite.dat"};
  for (const auto& entry : fs::directory_iterator(root / "data")) {
    if (entry.path().filename() != "bin") std::abort();
  }
  for (const auto& entry : fs::directory_iterator(paths.bin)) {
    if (!allowed.contains(entry.path().filename().string())) std::abort();
    if (fs::is_symlink(entry.symlink_status())) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_texts(text);
  if (size > 0) check_archive(data[0], text.substr(1));
  return 0;
}
