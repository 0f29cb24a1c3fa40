// Where sing-box sends a connection no inbound rule routes: its route rules in
// order, as sing-box matches them. A domain rule meets the name the client
// gave; an address rule meets only an address: the one the client gave, the
// one a route-options rule put in its place, or those a resolve action found
// for the name. So a connection by name meets the address rules only after
// a resolve, as in sing-box since 1.11.
#pragma once
#include <string>
#include <vector>

#include "config.hpp"

namespace stand_in {

struct Routed {
  std::string outbound;  // the outbound or group named, or the final one; empty when refused
  std::string address;   // where to connect in place of the host: an override or a resolved address
  std::string refusal;   // why the connection is refused ("rejected by rule", "resolve …"), or empty
};

// The stand-in's resolver for a resolve action: the DNS section's pinned
// names, then "localhost" and names below it (127.0.0.1), as a system's.
// Any other name fails, as it would with no network.
Routed route_by_rules(const Config& config, const std::string& inbound, const std::string& host);

}  // namespace stand_in
