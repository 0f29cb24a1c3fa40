// Process entry. Everything the program does starts in run().
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app_version.hpp"
#include "shell/startup.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool helper = std::find(args.begin(), args.end(), "--brevanto-core-helper") != args.end();
  if (!helper && std::find(args.begin(), args.end(), "--version") != args.end()) {
    std::printf("%s %s\n", brevanto::k_app_name, brevanto::k_app_version);
    return 0;
  }
  return brevanto::shell::run(args);
}
