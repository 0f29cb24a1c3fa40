// Unicode text helpers for comparisons that ignore case: the full default
// lower-case mapping and trimming of Unicode white space. Texts are UTF-8;
// ill-formed bytes pass through unchanged.
#pragma once
#include <string>
#include <string_view>

namespace brevanto {

// The default full lower-case mapping, independent of locale: one character
// may become several, and a capital sigma ending a word becomes the final
// small sigma.
std::string unicode_lower(std::string_view text);

// `text` without leading and trailing characters of the White_Space property.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace brevanto
