// HTTP header lists as the test servers and clients keep them: in the order
// sent, names as written.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.hpp"

namespace brevanto::testing {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name`, ignoring ASCII case.
inline std::optional<std::string> header_value(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (equals_ignore_ascii_case(key, name)) return value;
  return std::nullopt;
}

}  // namespace brevanto::testing
