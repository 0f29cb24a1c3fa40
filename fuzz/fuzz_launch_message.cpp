// Messages a second launch sends over the instance socket: any bytes a local
// process writes there must decode or be refused without a crash, and what
// decodes must encode back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/single_instance.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto launch = brevanto::platform::decode_launch_message(bytes);
  if (launch && brevanto::platform::encode_launch_message(*launch) != bytes) std::abort();
  return 0;
}
