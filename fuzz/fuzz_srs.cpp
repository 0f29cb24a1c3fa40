// SRS rule-set files arrive from the network: any bytes must give a rule set
// or a failure text, and the check-only read must agree with the full read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <zlib.h>

#include <nlohmann/json.hpp>
#include <string>

#include "rules/srs_reader.hpp"

namespace {

void check(std::string_view bytes) {
  auto full = brevanto::rules::parse_srs(bytes, true);
  auto quick = brevanto::rules::parse_srs(bytes, false);
  if (full.has_value() != quick.has_value()) std::abort();
  if (full) {
    if (full->rule_count != quick->rule_count || full->has_ad_guard != quick->has_ad_guard) std::abort();
    (void)brevanto::rules::srs_to_source_json(*full);
  } else if (full.error() != quick.error()) {
    std::abort();
  }
}

}  // namespace

// Each input is read as a whole file and, wrapped in a header and a zlib
// stream, as an inflated body, so mutations reach the rule reader too.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check(bytes);
  uLongf packed_size = compressBound(size);
  std::string file = "SRS\x03" + std::string(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(file.data() + 4), &packed_size, data, size, 1) == Z_OK) {
    file.resize(4 + packed_size);
    check(file);
  }
  return 0;
}
