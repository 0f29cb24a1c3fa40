// The UI files compiled into the program, Brotli-compressed, and the rules
// by which a request path finds one.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace brevanto::bridge {

struct EmbeddedAsset {
  std::string_view key;  // the file's path in the built UI, with a leading "/"
  const unsigned char* data = nullptr;  // Brotli-compressed bytes
  std::size_t size = 0;
};

struct AssetTable {
  std::span<const EmbeddedAsset> assets;  // sorted by key
  // 'sha256-…' sources of the page's inline scripts, for the content
  // security policy.
  std::span<const std::string_view> script_hashes;
};

// The table built from the UI's build output (generated at build time).
const AssetTable& embedded_assets();

// The asset for a request path: the path without query or fragment and
// percent-decoded loses one trailing "/"; empty means index.html; the key is
// tried as it is, with ".html", with "/index.html", and last "/index.html"
// itself is served. Nothing only when the table has no index.html either.
const EmbeddedAsset* lookup_asset(const AssetTable& table, std::string_view request_path);

// The asset's bytes, decompressed.
std::expected<std::string, std::string> decompress_asset(const EmbeddedAsset& asset);

// The Content-Type for a key, by its extension.
std::string_view content_type_for(std::string_view key);

// The policy sent with pages: only this origin (and its WebSocket), inline
// styles, data: images and fonts, and the page's own inline scripts by hash.
std::string content_security_policy(const AssetTable& table, std::uint16_t port);

}  // namespace brevanto::bridge
