// A node's own resolvers for its server name, kept under the node's
// `server_dns`. Plain record; its JSON form is in server_dns_json.hpp.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace brevanto {

struct ServerDns {
  std::vector<std::string> nameservers;  // resolver address texts, in the user's order, unparsed
  std::optional<std::string> host;       // a fixed address for the server's name; absent when not given

  bool operator==(const ServerDns&) const = default;
};

}  // namespace brevanto
