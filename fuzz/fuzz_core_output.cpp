// Text the runtime reads from outside: what a core prints (its version
// answer, its log lines), an ownership record a crash may have left half
// written, and free text headed for a log line. None of it may crash, and
// each reader keeps its promises.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "log/redact.hpp"
#include "runtime/core_commands.hpp"
#include "runtime/core_log.hpp"
#include "runtime/system_proxy_owner.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brevanto;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  for (auto kind : {CoreKind::Singbox, CoreKind::Xray, CoreKind::Mihomo}) {
    // A version is one word of the output.
    if (auto v = runtime::parse_core_version(kind, text)) {
      if (v->empty() || v->find_first_of(" \t\r\n") != std::string::npos) std::abort();
      if (text.find(*v) == std::string_view::npos) std::abort();
    }
  }

  const auto plain = runtime::strip_ansi(text);
  if (plain.size() > text.size() || plain.find('\x1b') != std::string::npos) std::abort();

  const auto diagnosed = runtime::diagnose_core_failure(plain);
  if (runtime::diagnose_core_failure(diagnosed) != diagnosed) std::abort();
  const auto explained = runtime::explain_slow_tun(text);
  if (runtime::explain_slow_tun(explained) != explained) std::abort();
  (void)runtime::line_reports_failure(text);

  if (auto record = runtime::read_proxy_ownership(text); record && record->previous) {
    if (record->previous->enabled && record->previous->automatic) std::abort();
  }

  (void)redact_secrets(text);
  return 0;
}
