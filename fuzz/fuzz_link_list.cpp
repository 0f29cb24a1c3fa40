// Link lists, plain or Base64, as subscription bodies deliver them: never a
// crash, never more than the entry limit parsed, every node with its id and
// every skipped line named by its number.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "subscription/base64.hpp"
#include "subscription/link_list.hpp"

namespace {

using namespace brevanto;
using namespace brevanto::subscription;

void check(std::string_view text, SubscriptionFormat format) {
  auto parsed = parse_share_link_list(text, format);
  if (!parsed) return;
  if (parsed->format != format || parsed->nodes.empty()) std::abort();
  if (parsed->nodes.size() + parsed->skipped.size() > k_max_proxy_entries) std::abort();
  for (const auto& node : parsed->nodes)
    if (node.id.size() != 32) std::abort();
  for (const auto& entry : parsed->skipped)
    if (!entry.name || !entry.name->starts_with("line-") || entry.reason.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text, SubscriptionFormat::UriList);
  if (auto decoded = decode_base64_lenient(text)) check(*decoded, SubscriptionFormat::Base64UriList);
  (void)node_from_share_uri(text, "name");
  return 0;
}
