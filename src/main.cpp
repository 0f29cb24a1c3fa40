// Process entry. Everything the program does starts in run().
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "app_version.hpp"
#include "shell/launch_options.hpp"
#include "shell/startup.hpp"
#include "usage_text.hpp"

// g++ announces AddressSanitizer with a macro, clang as a feature.
#if defined(__SANITIZE_ADDRESS__)
#define BREVANTO_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BREVANTO_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(BREVANTO_ADDRESS_SANITIZER)
// The sanitizer build only. Leak checking at exit crashes in its scan of the
// dynamic TLS of threads that libraries opened with dlopen (the window
// module's GTK and WebKit) have left; without following __tls_get_addr the
// check still runs over every thread's stack and static TLS. Options given
// in ASAN_OPTIONS still win.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
#endif

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The core helper's arguments are paths, never options of ours.
  const bool helper = std::find(args.begin(), args.end(), "--brevanto-core-helper") != args.end();
  // pkexec elevates the core helper alone: the whole program as root would
  // hand its bridge, and with it root, to whoever started it.
  if (!helper && std::getenv("PKEXEC_UID") && ::geteuid() == 0) {
    std::fputs("brevanto: refused to run as root through pkexec: only the TUN core helper runs elevated; "
               "start Brevanto as yourself (TUN asks for rights itself)\n",
               stderr);
    return 1;
  }
  if (!helper) {
    const auto options = brevanto::shell::parse_launch_options(args);
    if (!options) {
      std::fprintf(stderr, "brevanto: %s\n\n%s", options.error().c_str(), brevanto::k_usage_text);
      return 2;
    }
    if (options->help) {
      std::fputs(brevanto::k_usage_text, stdout);
      return 0;
    }
    if (options->version) {
      std::printf("%s %s\n", brevanto::k_app_name, brevanto::k_app_version);
      return 0;
    }
  }
  return brevanto::shell::run(args);
}
