#include "subscription/base64.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "base/unicode_space.hpp"
#include "base/utf8.hpp"

namespace brevanto::subscription {
namespace {

constexpr std::uint8_t k_invalid = 0xFF;

using Table = std::array<std::uint8_t, 256>;

constexpr Table make_table(char c62, char c63) {
  Table t{};
  for (auto& v : t) v = k_invalid;
  for (int i = 0; i < 26; ++i) {
    t[static_cast<unsigned char>('A' + i)] = static_cast<std::uint8_t>(i);
    t[static_cast<unsigned char>('a' + i)] = static_cast<std::uint8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t[static_cast<unsigned char>('0' + i)] = static_cast<std::uint8_t>(52 + i);
  t[static_cast<unsigned char>(c62)] = 62;
  t[static_cast<unsigned char>(c63)] = 63;
  return t;
}

constexpr Table k_standard = make_table('+', '/');
constexpr Table k_url_safe = make_table('-', '_');

bool is_ascii_space(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20; }

// Only characters that are white space need the slow path; most Base64 has none
// or only line breaks. Text without any is used as it stands.
std::string_view without_white_space(std::string_view text, std::string& storage) {
  std::size_t first = 0;
  // Eight bytes at a time while none is below "!" (ASCII white space and
  // controls) or outside ASCII: a subscription body is megabytes of symbols.
  constexpr std::uint64_t k_ones = 0x0101010101010101ull;
  constexpr std::uint64_t k_high = 0x8080808080808080ull;
  while (first + 8 <= text.size()) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + first, sizeof word);
    if (((word - k_ones * 0x21) | word) & k_high) break;
    first += 8;
  }
  while (first < text.size()) {
    const auto c = static_cast<unsigned char>(text[first]);
    if (c >= 0x80 || is_ascii_space(c)) break;
    ++first;
  }
  if (first == text.size()) return text;
  storage.reserve(text.size());
  storage.append(text.substr(0, first));
  std::size_t i = first;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (!is_ascii_space(c)) storage.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) {
      storage.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const auto piece = text.substr(i, len);
    if (!trim_unicode_space(piece).empty()) storage.append(piece);
    i += len;
  }
  return storage;
}

// One variant: `padded` requires canonical "=" padding, otherwise no "=" may
// appear. Trailing bits of the last symbol are not checked.
std::expected<std::string, std::string> decode_variant(std::string_view in, const Table& table, bool padded) {
  std::size_t data_len = in.size();
  if (padded) {
    if (in.size() % 4 != 0) return std::unexpected("invalid input length");
    std::size_t pad = 0;
    while (pad < 2 && data_len > 0 && in[data_len - 1] == '=') {
      --data_len;
      ++pad;
    }
    if (data_len % 4 == 1) return std::unexpected("invalid padding");
  } else if (data_len % 4 == 1) {
    return std::unexpected("invalid input length");
  }
  const auto symbol_error = [&](std::size_t i) -> std::string {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c == '=') return fmt::format("invalid padding at offset {}", i);
    return fmt::format("invalid symbol {} at offset {}", c, i);
  };
  std::string out(data_len / 4 * 3 + 2, '\0');
  char* o = out.data();
  std::size_t i = 0;
  // Whole groups of four symbols make three bytes.
  for (; i + 4 <= data_len; i += 4) {
    const std::uint32_t a = table[static_cast<unsigned char>(in[i])];
    const std::uint32_t b = table[static_cast<unsigned char>(in[i + 1])];
    const std::uint32_t c = table[static_cast<unsigned char>(in[i + 2])];
    const std::uint32_t d = table[static_cast<unsigned char>(in[i + 3])];
    if ((a | b | c | d) & 0xC0) {
      for (std::size_t j = i;; ++j)
        if (table[static_cast<unsigned char>(in[j])] == k_invalid) return std::unexpected(symbol_error(j));
    }
    const std::uint32_t n = (a << 18) | (b << 12) | (c << 6) | d;
    *o++ = static_cast<char>(n >> 16);
    *o++ = static_cast<char>(n >> 8);
    *o++ = static_cast<char>(n);
  }
  std::uint32_t acc = 0;
  int bits = 0;
  for (; i < data_len; ++i) {
    const std::uint8_t v = table[static_cast<unsigned char>(in[i])];
    if (v == k_invalid) return std::unexpected(symbol_error(i));
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

}  // namespace

std::expected<std::string, std::string> decode_base64_lenient(std::string_view text) {
  std::string storage;
  const std::string_view compact = without_white_space(text, storage);
  std::expected<std::string, std::string> last = std::unexpected(std::string());
  for (const auto& [table, padded] : {std::pair{&k_standard, true}, std::pair{&k_standard, false},
                                      std::pair{&k_url_safe, true}, std::pair{&k_url_safe, false}}) {
    last = decode_variant(compact, *table, padded);
    if (last) return last;
  }
  return std::unexpected("base64 decode failed: " + last.error());
}

std::string encode_base64(std::string_view bytes) {
  static constexpr char k_chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += {k_chars[n >> 18], k_chars[(n >> 12) & 63], k_chars[(n >> 6) & 63], k_chars[n & 63]};
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += k_chars[n >> 18];
    out += k_chars[(n >> 12) & 63];
    out += rest == 2 ? k_chars[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace brevanto::subscription
