// Any text a user pastes or a server sends: detection and whichever importer
// it picks must answer (nodes or an error) without crashing, and what they
// answer must write out as valid JSON and go through the per-core report.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.hpp"
#include "domain/parse_result_json.hpp"
#include "json/parse.hpp"
#include "subscription/core_support_report.hpp"
#include "subscription/detect.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brevanto;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = subscription::parse_subscription_content(text);
  if (!parsed) {
    if (!is_valid_utf8(parsed.error().message())) std::abort();
    return 0;
  }
  if (parsed->nodes.empty()) std::abort();  // an empty parse is an error, never a result
  const auto written = parsed_subscription_to_json(*parsed);
  if (!json::parse_json(written)) std::abort();
  const auto report = subscription::core_support_of(*parsed);
  if (report.cores.singbox + report.unsupported.singbox.size() != report.recognized) std::abort();
  if (!json::parse_json(core_support_to_json(report))) std::abort();
  return 0;
}
