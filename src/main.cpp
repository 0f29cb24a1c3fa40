// Process entry. Everything the program does starts in run().
#include <cstdio>
#include <string_view>
#include <vector>

#include "app_version.hpp"

namespace brevanto {

int run(const std::vector<std::string_view>& args) {
  for (auto arg : args) {
    if (arg == "--version") {
      std::printf("%s %s\n", k_app_name, k_app_version);
      return 0;
    }
  }
  std::fprintf(stderr, "%s %s: nothing to run yet\n", k_app_name, k_app_version);
  return 0;
}

}  // namespace brevanto

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  return brevanto::run(args);
}
