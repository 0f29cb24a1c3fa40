// The store file is edited by users and written by older and newer versions:
// whatever parses must decode without crashing, and the file written from it
// must read back to the same file (held-back items included). The text is
// written straight from the records; it must equal the value path's bytes.
// The load's in-place read must give the records the value path gives.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/parse.hpp"
#include "storage/store_file.hpp"
#include "../tests/support/store_text_reference.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brevanto;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::parse_json(text);
  const auto in_place = storage::decode_store_text(text);
  if (value.has_value() != in_place.has_value()) std::abort();
  if (!value) {
    if (in_place.error() != value.error().message()) std::abort();
    return 0;
  }
  const auto decoded = storage::decode_store(*value);
  if (!(in_place->data == decoded.data) || in_place->subscriptions_damaged != decoded.subscriptions_damaged)
    std::abort();
  const auto written = storage::store_file_text(decoded.data);
  if (!written) std::abort();
  if (*written != testing::store_text_through_value(decoded.data)) std::abort();
  auto reparsed = json::parse_json(*written);
  if (!reparsed) std::abort();
  const auto again = storage::store_file_text(storage::decode_store_lenient(*reparsed));
  if (!again || *again != *written) std::abort();
  return 0;
}
