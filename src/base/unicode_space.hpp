// White space as Unicode defines it (the White_Space property), for trimming
// text that users type or that arrives from the environment.
#pragma once
#include <string_view>

namespace brevanto {

bool is_unicode_space(char32_t c);

// `text` without leading and trailing white space. Invalid UTF-8 is never
// white space, so it is kept as it is.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace brevanto
