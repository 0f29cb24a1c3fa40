// Documents the builder tests produce, kept for the independent judges in
// tests/judges: when BREVANTO_JUDGE_DIR names a folder, each document is
// written there, one file each, for a checker that knows what the core itself
// accepts. Without the variable nothing is written.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace brevanto::testing {

// `core` ("mihomo", "singbox") and `kind` ("document", "proxy", "dns",
// "outbound") name the file, `extension` its format; the test's name and a
// counter keep files apart, so a judge's complaint leads back to the test.
inline void keep_for_judges(std::string_view core, std::string_view kind, std::string_view extension,
                            std::string_view text) {
  const char* dir = std::getenv("BREVANTO_JUDGE_DIR");
  if (dir == nullptr || *dir == '\0') return;
  static std::atomic<unsigned> serial{0};
  std::string test = "outside-a-test";
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
    test = std::string(info->test_suite_name()) + "." + info->name();
  for (auto& c : test)
    if (c == '/') c = '_';
  const auto name = std::string(core) + "-" + std::string(kind) + "-" + test + "-" + std::to_string(::getpid()) + "-" +
                    std::to_string(serial++) + "." + std::string(extension);
  std::filesystem::create_directories(dir);
  std::ofstream out(std::filesystem::path(dir) / name, std::ios::binary);
  out << text;
  EXPECT_TRUE(out.good()) << "could not keep " << name << " for the judges in " << dir;
}

inline void keep_mihomo_for_judges(std::string_view kind, std::string_view yaml) {
  keep_for_judges("mihomo", kind, "yaml", yaml);
}

inline void keep_singbox_for_judges(std::string_view kind, std::string_view json) {
  keep_for_judges("singbox", kind, "json", json);
}

}  // namespace brevanto::testing
