// JSON text from files and the bridge: parsing must never crash, and whatever
// parses must print and parse again to the same value. Large texts take
// simdjson's path: padded past its threshold, the input must read exactly as
// the scanning parser reads it (the same failures, the same number kinds).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/parse.hpp"
#include "json/text_writer.hpp"
#include "../tests/support/json_identical.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = brevanto::json::parse_json(text);
  if (v) {
    auto again = brevanto::json::parse_json(brevanto::json::to_compact_text(*v));
    if (!again || *again != *v) {
      // NaN cannot occur (JSON has none), so a difference is a real fault.
      std::abort();
    }
  }
  const std::string padded = std::string(text) + std::string(4096, ' ');
  const auto fast = brevanto::json::parse_json(padded);
  const auto scanned = brevanto::json::parse_json_scanning(padded);
  if (fast.has_value() != scanned.has_value()) std::abort();
  if (fast && !brevanto::testing::identical_json(*fast, *scanned)) std::abort();
  return 0;
}
