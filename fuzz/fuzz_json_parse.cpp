// JSON text from files and the bridge: parsing must never crash, and whatever
// parses must print and parse again to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/parse.hpp"
#include "json/text_writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = brevanto::json::parse_json(text);
  if (!v) return 0;
  auto again = brevanto::json::parse_json(brevanto::json::to_compact_text(*v));
  if (!again || *again != *v) {
    // NaN cannot occur (JSON has none), so a difference is a real fault.
    std::abort();
  }
  return 0;
}
