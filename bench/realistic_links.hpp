// Share links as real subscriptions carry them: VMess JSON bodies in Base64,
// VLESS with REALITY or WebSocket, Trojan, Shadowsocks with Base64 user info,
// Hysteria 2 and TUIC, named in Chinese with flags and other emoji, about
// 310 bytes a link.
#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "subscription/base64.hpp"

namespace brevanto::bench {

// Keeps the unreserved URL characters and writes every other byte as % and two hex digits, so a
// space becomes %20 and 香 becomes %E9%A6%99. It works byte by byte, which is right for UTF-8 text.
inline std::string percent_encoded(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned matters: where char is signed, a UTF-8 byte above 127 would be negative and c >> 4
  // would index before the start of hex.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The number makes each name unique while region and multiplier repeat: i = 4 takes the fifth
// region and 2.0x, from 1 + 4 % 3. No name holds a quote or backslash, which realistic_link relies
// on when it puts one into JSON unescaped.
inline std::string realistic_name(std::size_t i) {
  static constexpr std::array<std::string_view, 8> regions = {
      "🇭🇰 香港 IPLC 专线", "🇯🇵 日本 东京 BGP", "🇺🇸 美国 洛杉矶 原生IP", "🇸🇬 新加坡 流媒体解锁",
      "🇹🇼 台湾 家宽",      "🇰🇷 韩国 首尔 高速",  "🇬🇧 英国 伦敦 Netflix", "🇩🇪 德国 法兰克福"};
  return std::string(regions[i % regions.size()]) + " " + std::to_string(i) + " | 倍率 " +
         std::to_string(1 + i % 3) + ".0x 🚀";
}

inline std::string realistic_uuid(std::size_t i) {
  const std::string n = std::to_string(i);
  return "3f8a2b1c-7d4e-4a9b-8c6f-" + std::string(12 - n.size(), '0') + n;
}

// Six link kinds in turn, all with the same host pattern and name. Kind and region both follow i,
// so each kind meets only four of the eight regions; VMess, for one, gets those at even indexes.
inline std::string realistic_link(std::size_t i) {
  const std::string n = std::to_string(i);
  const std::string host = "edge-" + n + ".cdn-relay.example.net";
  const std::string name = realistic_name(i);
  switch (i % 6) {
    case 0: {
      // The name goes in as plain UTF-8 because Base64 then covers the whole body; the other kinds
      // put it after '#' and must percent-encode it.
      const std::string body = R"({"v":"2","ps":")" + name + R"(","add":")" + host + R"(","port":"443","id":")" +
                               realistic_uuid(i) +
                               R"(","aid":"0","scy":"auto","net":"ws","type":"none","host":")" + host +
                               R"(","path":"/vmess-ws?ed=2048","tls":"tls","sni":")" + host +
                               R"(","alpn":"h2,http/1.1","fp":"chrome"})";
      return "vmess://" + subscription::encode_base64(body);
    }
    case 1:
      return "vless://" + realistic_uuid(i) + "@" + host +
             ":443?encryption=none&security=reality&sni=www.microsoft.com&fp=chrome&pbk="
             "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw&sid=6ba85179e30d4fc2&type=tcp&flow=xtls-rprx-vision#" +
             percent_encoded(name);
    case 2:
      return "trojan://tr-" + n + "-Qx7pLm2v@" + host + ":443?security=tls&sni=" + host +
             "&type=ws&host=" + host + "&path=%2Ftrojan-ws&alpn=h2%2Chttp%2F1.1#" + percent_encoded(name);
    case 3:
      // Only the method and password are in Base64 here; host, port and name stay readable outside
      // it.
      return "ss://" + subscription::encode_base64("chacha20-ietf-poly1305:ss-" + n + "-K9vTqW3r") + "@" + host +
             ":8388#" + percent_encoded(name);
    case 4:
      return "hysteria2://hy-" + n + "-Zr8Wk@" + host + ":8443?sni=" + host +
             "&obfs=salamander&obfs-password=ob-" + n + "&insecure=0#" + percent_encoded(name);
    default:
      return "tuic://" + realistic_uuid(i) + ":tu-" + n + "@" + host + ":443?congestion_control=bbr&alpn=h3&sni=" +
             host + "&udp_relay_mode=native#" + percent_encoded(name);
  }
}

// `count` links, one a line.
inline std::string realistic_links(std::size_t count) {
  std::string out;
  // Slightly above the average link size, newline included, so the string should seldom have to
  // grow and copy itself.
  out.reserve(count * 320);
  for (std::size_t i = 0; i < count; ++i) {
    out += realistic_link(i);
    // The last link gets a newline too, and a count of 0 gives an empty string.
    out += '\n';
  }
  return out;
}

}  // namespace brevanto::bench
