// Share links arrive from subscription servers and from the clipboard. No link
// may crash or hang a reader, and whatever a reader makes must be valid UTF-8
// from end to end, since it goes straight into JSON for the UI and the store.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "domain/node_json.hpp"
#include "subscription/base64.hpp"
#include "subscription/plugin_opts.hpp"
#include "subscription/query.hpp"
#include "subscription/share_link.hpp"

namespace {

using namespace brevanto;
using namespace brevanto::subscription;

void require_utf8(std::string_view text) {
  if (!is_valid_utf8(text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto node = parse_share_link(text);
  if (node) {
    json::Value value = json::Value::object();
    proxy_node_fields_to_value(value, *node);
    try {
      (void)value.dump();  // the strict writer throws on invalid UTF-8
    } catch (const nlohmann::json::exception&) {
      std::abort();
    }
  } else {
    require_utf8(node.error());
  }

  if (is_valid_utf8(text)) {
    for (const auto& [key, value] : query_map(text)) {
      require_utf8(key);
      require_utf8(value);
    }
    require_utf8(percent_decode_text(text));
    if (auto parts = parse_link_url(text, "x", 1)) require_utf8(parts->name);
    if (auto object = json_object_text(text)) require_utf8(*object);
    if (auto opts = parse_shadow_tls_plugin_opts(text)) {
      auto again = parse_shadow_tls_plugin_opts(shadow_tls_plugin_opts_text(*opts));
      if (!again || *again != *opts) std::abort();
    }
  }
  // The one-pass reading answers as the four tries in turn do, bytes and
  // words alike.
  const auto decoded = decode_base64_lenient(text);
  if (decoded != decode_base64_in_turn(text)) std::abort();
  if (decoded) {
    if (decoded->size() > size) std::abort();
    if (auto again = decode_base64_lenient(encode_base64(*decoded)); !again || *again != *decoded) std::abort();
  }
  return 0;
}
