// The download of a remote rule-set file: one GET within 32 MiB, through our
// own local proxy or directly.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace brevanto::imports {

inline constexpr std::uint64_t k_remote_rule_set_max_bytes = 33'554'432;

struct RemoteRuleDownloadTimeouts {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds whole{45'000};  // the whole request, body included
};

// GET `url` (http or https only, redirects included) with the user agent
// "Brevanto/1 remote-rule-set". With `mixed_port`, every request goes through
// the HTTP proxy at 127.0.0.1 on that port; without it, directly. A status
// from 400 to 599 fails; a body over 32 MiB fails with "远程规则集超过 32 MB".
// Blocking: run it on the blocking pool.
std::expected<std::string, std::string> download_remote_rule_set(const std::string& url,
                                                                 std::optional<std::uint16_t> mixed_port,
                                                                 RemoteRuleDownloadTimeouts timeouts = {});

}  // namespace brevanto::imports
