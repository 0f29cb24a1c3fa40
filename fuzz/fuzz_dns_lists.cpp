// The built-in DNS rule list and the system hosts file are text files a user
// can edit: any bytes must parse without crashing, and every accepted rule or
// pair must carry a payload or name and an address.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "domain/dns_builtin.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brevanto;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& rule : parse_builtin_dns_rules(text))
    if (rule.payload.empty() || rule.id.empty()) std::abort();
  for (const auto& [name, addr] : parse_hosts_text(text))
    if (name.empty() || addr.empty()) std::abort();
  return 0;
}
