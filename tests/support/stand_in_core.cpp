#include "support/stand_in_core.hpp"

namespace brevanto::testing {

std::filesystem::path stand_in_core_path() { return BREVANTO_STAND_IN_CORE; }

std::filesystem::path make_stand_in_bin(const std::filesystem::path& dir) {
  const auto bin = dir / "bin";
  std::filesystem::create_directories(bin);
  for (const char* name : {"sing-box", "xray", "mihomo"}) {
    std::error_code ec;
    // With `ec` a failed link, such as one across file systems, does not throw and the copy takes
    // over.
    std::filesystem::create_hard_link(stand_in_core_path(), bin / name, ec);
    if (ec) std::filesystem::copy_file(stand_in_core_path(), bin / name, std::filesystem::copy_options::overwrite_existing);
  }
  return bin;
}

void set_stand_in_faults(const std::filesystem::path& bin, const std::optional<std::filesystem::path>& control) {
  const auto beside = bin / "stand-in-control.json";
  std::error_code ec;
  if (!control) {
    std::filesystem::remove(beside, ec);
    return;
  }
  std::filesystem::create_directories(bin);  // the cores may come later
  std::filesystem::copy_file(*control, beside, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace brevanto::testing
