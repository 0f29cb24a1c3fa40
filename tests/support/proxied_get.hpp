// A GET sent through a proxy with curl, for tests that check what a core's
// inbound carries.
#pragma once
#include <cstdint>
#include <string>

namespace brevanto::testing {

struct ProxiedReply {
  long status = 0;  // 0 when no answer came
  std::string body;
};

// A GET of `url` through `proxy` ("http://…", "socks5h://…"); `tunnel` asks
// for CONNECT even for http URLs. Gives up after 5 s.
ProxiedReply proxied_get(const std::string& proxy, const std::string& url, bool tunnel = false);

// The body of a GET through the HTTP proxy on 127.0.0.1:`proxy_port`.
inline std::string proxied_get(std::uint16_t proxy_port, const std::string& url) {
  return proxied_get("http://127.0.0.1:" + std::to_string(proxy_port), url).body;
}

}  // namespace brevanto::testing
