// The store file is edited by users and written by older and newer versions:
// whatever parses must decode without crashing, and the file written from it
// must read back to the same file (held-back items included). The text is
// written straight from the records; it must equal the value path's bytes.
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
  if (!value) return 0;
  const auto decoded = storage::decode_store(*value);
  const auto written = storage::store_file_text(decoded.data);
  if (!written) std::abort();
  if (*written != testing::store_text_through_value(decoded.data)) std::abort();
  auto reparsed = json::parse_json(*written);
  if (!reparsed) std::abort();
  const auto again = storage::store_file_text(storage::decode_store_lenient(*reparsed));
  if (!again || *again != *written) std::abort();
  return 0;
}
