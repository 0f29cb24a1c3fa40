/*
 * Compares a URL with the program's origin as plain text, without parsing either.
 */
#include "platform/page_policy.hpp"

namespace brevanto::platform {

bool is_own_page(std::string_view url, std::string_view origin) {
  if (url == "about:blank") return true;
  // An empty origin is a prefix of every URL, so it must match none.
  if (origin.empty() || !url.starts_with(origin)) return false;
  const std::string_view rest = url.substr(origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace brevanto::platform
