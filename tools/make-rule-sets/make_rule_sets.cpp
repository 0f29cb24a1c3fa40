// Writes the shipped built-in rule-set files from our own small lists:
//
//   make_rule_sets <lists folder> <output folder>
//
// Each <id>.txt becomes <id>.srs (version 3): lines "domain NAME",
// "suffix NAME" and "ip A.B.C.D/N"; "#" starts a comment. The output is
// committed under resources/rule-sets; rerun this after editing a list.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/srs_writer.hpp"

namespace fs = std::filesystem;
namespace srs = brevanto::testing::srs;

namespace {

bool parse_ipv4_cidr(const std::string& text, std::string& first, std::string& last) {
  unsigned a, b, c, d, bits;
  if (std::sscanf(text.c_str(), "%u.%u.%u.%u/%u", &a, &b, &c, &d, &bits) != 5 || a > 255 || b > 255 || c > 255 ||
      d > 255 || bits > 32) {
    return false;
  }
  const std::uint32_t address = (a << 24) | (b << 16) | (c << 8) | d;
  // Shifting a 32-bit value by 32 is undefined, so /0 gets its zero mask separately. /24 shifts by
  // 8 and gives 0xFFFFFF00.
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  auto bytes = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  first = bytes(address & mask);
  // Setting every bit outside the mask gives the end of the block; for /32 there are none, and
  // first equals last.
  last = bytes((address & mask) | ~mask);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_rule_sets <lists folder> <output folder>\n");
    return 2;
  }
  fs::create_directories(argv[2]);
  for (const auto& entry : fs::directory_iterator(argv[1])) {
    if (entry.path().extension() != ".txt") continue;
    std::vector<std::string> domains, suffixes, ranges;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string kind, value;
      words >> kind >> value;
      std::string first, last;
      if (kind == "domain") {
        domains.push_back(value);
      } else if (kind == "suffix") {
        suffixes.push_back(value);
      } else if (kind == "ip" && parse_ipv4_cidr(value, first, last)) {
        ranges.push_back(srs::ip_range(first, last));
      } else {
        std::fprintf(stderr, "%s: cannot read line: %s\n", entry.path().c_str(), line.c_str());
        // This list's output is not written yet, but files written for lists visited earlier stay
        // in the output folder.
        return 1;
      }
    }
    std::vector<std::string> items;
    // An item is added only when it has entries, so a list of addresses alone gets no domain item.
    if (!domains.empty() || !suffixes.empty()) items.push_back(srs::domain_item(domains, suffixes));
    if (!ranges.empty()) items.push_back(srs::ip_set_item(6, ranges));
    const fs::path out = fs::path(argv[2]) / (entry.path().stem().string() + ".srs");
    // Binary mode keeps the bytes as they are on platforms that translate line ends.
    std::ofstream(out, std::ios::binary) << srs::file({srs::default_rule(items)}, 3);
  }
  return 0;
}
