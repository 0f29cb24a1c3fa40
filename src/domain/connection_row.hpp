// One live connection of the running core, as its controller reported it:
// the record the controller client decodes and the runtime's traffic view
// keeps. Texts may be empty.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace brevanto {

struct ConnectionRow {
  std::string id;
  std::string destination;  // host:port, the IP when no host, "—" when neither is known
  std::string host;
  std::string destination_ip;
  std::string destination_port;
  std::string network;
  std::string conn_type;
  std::string source;   // ip:port
  std::string process;  // the name, or the last part of its path
  std::vector<std::string> chains;
  std::string node_tag;  // the first chain element that is not a group; "—" when none
  std::string rule;
  std::string rule_payload;
  std::string start;  // as the controller wrote it
  std::uint64_t upload = 0;
  std::uint64_t download = 0;

  bool operator==(const ConnectionRow&) const = default;
};

}  // namespace brevanto
