/*
 * Serves the embedded UI: a request path is normalised and looked up in the table, the entry found
 * is unpacked, and its key, not the requested path, then decides the content type. The server runs
 * these steps for each asset request, while the security policy is built once at start, when the
 * port is known. Nothing here keeps state; the table is only read, and pointers handed out point
 * into it.
 */
#include "bridge/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "base/hex_text.hpp"

namespace brevanto::bridge {
namespace {

// Binary search by byte order: a table that is not sorted by key makes existing files look
// missing. The result points into the table and lives as long as its entries.
const EmbeddedAsset* find(const AssetTable& table, std::string_view key) {
  auto it = std::lower_bound(table.assets.begin(), table.assets.end(), key,
                             [](const EmbeddedAsset& a, std::string_view k) { return a.key < k; });
  // The search yields the first key not less than the wanted one, which may be a different, larger
  // key.
  if (it == table.assets.end() || it->key != key) return nullptr;
  return &*it;
}

}  // namespace

const EmbeddedAsset* lookup_asset(const AssetTable& table, std::string_view request_path) {
  // Cut before decoding, so an encoded "%3F" or "%23" stays part of the file name.
  request_path = request_path.substr(0, request_path.find_first_of("?#"));
  std::string path = percent_decode_bytes(request_path);
  if (path.ends_with('/')) path.pop_back();
  // "/" has become empty by now, and "//" has become "/"; both mean the start page.
  if (path.empty() || path == "/") path = "index.html";
  if (!path.starts_with('/')) path.insert(path.begin(), '/');

  // "/docs/?x=1" arrives here as "/docs" and tries "/docs", "/docs.html" and "/docs/index.html" in
  // turn.
  for (const std::string& key : {path, path + ".html", path + "/index.html"}) {
    if (const auto* asset = find(table, key)) return asset;
  }
  return find(table, "/index.html");
}

std::expected<std::string, std::string> decompress_asset(const EmbeddedAsset& asset) {
  auto* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::unexpected(std::string("brotli: out of memory"));
  std::string out;
  const std::uint8_t* next_in = asset.data;
  std::size_t avail_in = asset.size;
  // Not a real result yet, only the value that lets the loop run its first round. Input that ends
  // early leaves the loop with another result and is reported as an error.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::uint8_t buffer[64 * 1024];
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = buffer;
    std::size_t avail_out = sizeof buffer;
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // The decoder lowers avail_out by what it wrote: 65,000 left of 65,536 means 536 bytes to
    // append.
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
  }
  const bool ok = result == BROTLI_DECODER_RESULT_SUCCESS;
  // Read before the state is destroyed, since the error code is kept in it.
  std::string error = ok ? "" : BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state));
  BrotliDecoderDestroyInstance(state);
  if (!ok) return std::unexpected("brotli: " + (error.empty() ? std::string("truncated data") : error));
  return out;
}

std::string_view content_type_for(std::string_view key) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type k_types[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
  };
  // The dot is part of each suffix, so ".js" matches neither "app.mjs" nor "app.json", and the
  // order of the rows does not matter. The comparison is case-sensitive.
  for (const auto& t : k_types) {
    if (key.ends_with(t.ext)) return t.type;
  }
  return "application/octet-stream";
}

std::string content_security_policy(const AssetTable& table, std::uint16_t port) {
  std::string scripts = "script-src 'self'";
  // Hashes are inserted as they stand, so each must already carry its single quotes.
  for (auto h : table.script_hashes) {
    scripts += ' ';
    scripts += h;
  }
  const std::string ws = "ws://127.0.0.1:" + std::to_string(port);
  return "default-src 'self'; " + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self' " +
         ws + "; worker-src 'self' blob:; object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";
}

}  // namespace brevanto::bridge
