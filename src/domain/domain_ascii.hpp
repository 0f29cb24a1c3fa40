// Domain names in their ASCII form (IDNA, UTS #46 non-transitional), as the
// cores and resolvers compare them.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace brevanto {

// The ASCII form, lower-cased by the mapping; none for an empty name, one
// longer than 4096 bytes, or one IDNA refuses.
std::optional<std::string> domain_to_ascii(std::string_view domain);

// The ASCII form where there is one, the name as given otherwise: what a
// core's configuration carries for a name it will compare.
std::string domain_ascii_or_same(std::string_view domain);

}  // namespace brevanto
