// A Clash YAML document of 10,000 proxies as providers write them: block and
// flow style, nested options, six kinds of node in turn.
#pragma once
#include <cstddef>
#include <string>

namespace brevanto::bench {

// 10,000 is not a multiple of six, so the kinds in cases 0 to 3 of clash_entry get 1,667 entries
// each and the last two 1,666.
inline constexpr std::size_t k_clash_entries = 10'000;

// Pads n with zeros to the twelve digits of a UUID's last group: "42" ends in 000000000042. n must
// be at most 12 characters, since the unsigned subtraction would wrap for a longer one.
inline std::string uuid_for(const std::string& n) { return "b831381d-6324-4d53-ad4f-" + std::string(12 - n.size(), '0') + n; }

// Mixed entries as providers write them: block and flow style, nested options.
inline std::string clash_entry(std::size_t i) {
  const std::string n = std::to_string(i);
  // The list dash sits at two spaces and the keys at four, so the lines each case appends must
  // also start at four spaces to stay in the same mapping.
  const std::string head =
      "  - name: \"香港 " + n + " | IPLC\"\n    server: node-" + n + ".example.com\n    port: 443\n";
  switch (i % 6) {
    case 0:
      return head + "    type: vmess\n    uuid: " + uuid_for(n) +
             "\n    alterId: 0\n    cipher: auto\n    tls: true\n    servername: cdn.example.com\n"
             "    network: ws\n    ws-opts:\n      path: /ray\n      headers:\n        Host: cdn.example.com\n";
    case 1:
      return head + "    type: vless\n    uuid: " + uuid_for(n) +
             "\n    flow: xtls-rprx-vision\n    client-fingerprint: chrome\n    servername: www.example.com\n"
             "    reality-opts: {public-key: Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw, short-id: 6ba85179}\n";
    case 2:
      return head + "    type: trojan\n    password: pw-" + n + "\n    sni: node-" + n +
             ".example.com\n    udp: true\n    network: grpc\n    grpc-opts: {grpc-service-name: grpc-" + n + "}\n";
    case 3:
      return head + "    type: ss\n    cipher: 2022-blake3-aes-128-gcm\n    password: c2UpepU2YOQhg4V9q7HuNH==" + n +
             "\n    plugin: obfs\n    plugin-opts: {mode: http, host: bing.com}\n";
    case 4:
      return head + "    type: hysteria2\n    password: pw-" + n +
             "\n    up: 100 Mbps\n    down: 500 Mbps\n    obfs: salamander\n    obfs-password: o" + n +
             "\n    sni: node-" + n + ".example.com\n    skip-cert-verify: false\n";
    default:
      // A flow mapping holds the whole entry between its braces, so this case repeats name, server
      // and port itself and leaves head unused.
      return "  - {name: \"tuic " + n + "\", type: tuic, server: node-" + n +
             ".example.com, port: 443, uuid: " + uuid_for(n) +
             ", password: pw, alpn: [h3], congestion-controller: bbr, udp-relay-mode: native}\n";
  }
}

inline const std::string& clash_text() {
  // Built on the first call and kept for the life of the program. Call it once before a timed
  // loop, or the first pass also measures the building.
  static const std::string text = [] {
    std::string out = "mixed-port: 7890\nallow-lan: false\nproxies:\n";
    // Each entry ends in its own newline, so plain appending keeps the list under "proxies:" well
    // formed.
    for (std::size_t i = 0; i < k_clash_entries; ++i) out += clash_entry(i);
    return out;
  }();
  return text;
}

}  // namespace brevanto::bench
