// sing-box JSON and custom core configurations: the importer and the
// classification must answer any text, and a configuration that validates
// must validate again to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "subscription/custom_config.hpp"
#include "subscription/node_form.hpp"
#include "subscription/singbox_import.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brevanto;
  using namespace brevanto::subscription;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto parsed = import_singbox_outbounds(text)) {
    for (const auto& node : parsed->nodes) (void)draft_to_node(node_to_draft(node), {});
  }
  (void)detect_custom_config_kind(text);
  for (const auto kind : {CustomConfigKind::Singbox, CustomConfigKind::Xray, CustomConfigKind::Mihomo}) {
    auto kept = validate_custom_config(kind, text);
    if (!kept) continue;
    auto again = validate_custom_config(kind, *kept);
    if (!again || *again != *kept) std::abort();
  }
  return 0;
}
