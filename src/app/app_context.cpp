#include "app/app_context.hpp"

#include <string>

#include "base/ascii.hpp"

namespace brevanto {
bool is_registered_scheme(std::string_view scheme) {
  for (auto s : k_url_schemes) {
    if (equals_ignore_ascii_case(s, scheme)) return true;
  }
  return false;
}

bool opener_allows(std::string_view url) {
  // Scheme comparison ignores case, as URL schemes do.
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
    if (starts_with_ignore_ascii_case(url, prefix)) return true;
  }
  return false;
}

}  // namespace brevanto
