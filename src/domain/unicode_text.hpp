// Unicode text helpers for comparisons that ignore case: the full default
// lower-case mapping (trimming of Unicode white space is base/unicode_space.hpp).
// Texts are UTF-8; ill-formed bytes pass through unchanged.
#pragma once
#include <string>
#include <string_view>

#include "base/unicode_space.hpp"

namespace brevanto {

// The default full lower-case mapping, independent of locale: one character
// may become several, and a capital sigma ending a word becomes the final
// small sigma.
std::string unicode_lower(std::string_view text);

}  // namespace brevanto
