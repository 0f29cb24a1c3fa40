#include "subscription/base64.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/parallel_runs.hpp"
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

// Whether any of the eight bytes of `word` is below "!" (ASCII white space
// and controls) or outside ASCII.
bool has_space_or_non_ascii(std::uint64_t word) {
  constexpr std::uint64_t k_ones = 0x0101010101010101ull;
  constexpr std::uint64_t k_high = 0x8080808080808080ull;
  return (((word - k_ones * 0x21) | word) & k_high) != 0;
}

// Where the next byte below "!" or outside ASCII is, from `i` on; the end
// when there is none. Eight bytes at a time: a subscription body is
// megabytes of symbols, broken (if at all) every 64 or 76 of them.
std::size_t next_space_or_non_ascii(std::string_view text, std::size_t i) {
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    if (has_space_or_non_ascii(word)) break;
  }
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x21 || c >= 0x80) break;
    ++i;
  }
  return i;
}

// Only characters that are white space need the slow path; most Base64 has none
// or only line breaks. Text without any is used as it stands; otherwise the
// runs between them are copied whole.
std::string_view without_white_space(std::string_view text, std::string& storage) {
  std::size_t i = next_space_or_non_ascii(text, 0);
  if (i == text.size()) return text;
  storage.reserve(text.size());
  storage.append(text.substr(0, i));
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (!is_ascii_space(c)) storage.push_back(static_cast<char>(c));
      ++i;
    } else if (const std::size_t len = utf8_sequence_length(text, i); len == 0) {
      storage.push_back(static_cast<char>(c));
      ++i;
    } else {
      const auto piece = text.substr(i, len);
      if (!trim_unicode_space(piece).empty()) storage.append(piece);
      i += len;
    }
    const std::size_t run_end = next_space_or_non_ascii(text, i);
    storage.append(text.substr(i, run_end - i));
    i = run_end;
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

// The quick pass: each symbol's six bits already put in place for the group
// of four it stands in, so a group is four loads from small tables and three
// ORs (a body of 4.6 MB, its white-space scan included, in 2-3 ms on a busy
// machine here, against 4.5-6 for the tries in turn). Above the group's
// three bytes each entry says whether the symbol belongs to one alphabet
// only, or to none. No library Debian offers reads both alphabets with or
// without padding faster: OpenSSL's decoder refuses the URL-safe alphabet
// and unpadded text, libb64 goes a symbol at a time, simdutf is not packaged.
// SIMD would gain a millisecond or two on the largest bodies, against the
// pasted list's parse of tens.
constexpr std::uint32_t k_in_no_alphabet = 1u << 31;
constexpr std::uint32_t k_standard_only = 1u << 24;  // "+" or "/"
constexpr std::uint32_t k_url_safe_only = 1u << 25;  // "-" or "_"

struct PlacedTables {
  std::array<std::array<std::uint32_t, 256>, 4> at{};
};

constexpr PlacedTables make_placed_tables() {
  PlacedTables t;
  for (std::size_t c = 0; c < 256; ++c) {
    const std::uint8_t standard = k_standard[c], url_safe = k_url_safe[c];
    if (standard == k_invalid && url_safe == k_invalid) {
      for (auto& table : t.at) table[c] = k_in_no_alphabet;
      continue;
    }
    const std::uint32_t v = standard != k_invalid ? standard : url_safe;
    const std::uint32_t only = url_safe == k_invalid ? k_standard_only : standard == k_invalid ? k_url_safe_only : 0;
    // Bytes in memory order: v0 v1 | v1 v2 | v2 v3, six bits each.
    t.at[0][c] = (v << 2) | only;
    t.at[1][c] = (v >> 4) | ((v & 0x0F) << 12) | only;
    t.at[2][c] = ((v >> 2) << 8) | ((v & 0x03) << 22) | only;
    t.at[3][c] = (v << 16) | only;
  }
  return t;
}

constexpr PlacedTables k_placed = make_placed_tables();

// A body of megabytes is read in runs of about this many groups (1 MiB of
// text) side by side: one thread reads about 2 GB/s.
constexpr std::size_t k_groups_per_run = std::size_t{1} << 18;
constexpr std::size_t k_most_decode_runs = 8;

void put_three_bytes(char* o, std::uint32_t group) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(o, &group, sizeof group);  // the fourth byte is the next group's, or spare
  } else {
    o[0] = static_cast<char>(group);
    o[1] = static_cast<char>(group >> 8);
    o[2] = static_cast<char>(group >> 16);
  }
}

// The bytes every text some try in turn reads gives, in one pass; nothing
// when that try might fail, so that the tries in turn tell why. The tries
// agree on the bytes: they differ only in which of "+/" and "-_" stand for
// 62 and 63, and in whether "=" padding must be there.
std::optional<std::string> decode_in_one_pass(std::string_view in) {
  std::size_t pad = 0;
  while (pad < 3 && pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
  if (pad > 2 || (pad > 0 && in.size() % 4 != 0)) return std::nullopt;
  const std::size_t data_len = in.size() - pad;
  if (data_len % 4 == 1) return std::nullopt;
  const std::size_t groups = data_len / 4;
  const std::size_t rest = data_len % 4;
  const auto& [at0, at1, at2, at3] = k_placed.at;
  std::uint32_t seen = 0;
  std::string out;
  out.resize_and_overwrite(groups * 3 + 4, [&](char* out_at, std::size_t) {
    // Groups [first, last) into their place, a thousand at a time, so that
    // text the pass cannot read (a body broken over lines) stops it within
    // its first few kilobytes; answers what the groups held.
    const auto decode_groups = [&](std::size_t first, std::size_t last, const std::atomic<bool>* stop) {
      const auto* p = reinterpret_cast<const unsigned char*>(in.data()) + first * 4;
      char* o = out_at + first * 3;
      constexpr std::size_t k_groups_per_look = 1024;
      std::uint32_t held = 0;
      if (first == last) return held;
      // Each group's store takes four bytes, the fourth the next group's
      // place: the last group of the groups given writes its three alone,
      // as the next run may have written that place already.
      const std::size_t stored = last - 1;
      for (std::size_t g = first; g < stored && !(held & k_in_no_alphabet);) {
        if (stop && stop->load(std::memory_order_relaxed)) return held | k_in_no_alphabet;
        const std::size_t end = std::min(stored, g + k_groups_per_look);
        for (; g < end; ++g, p += 4, o += 3) {
          const std::uint32_t group = at0[p[0]] | at1[p[1]] | at2[p[2]] | at3[p[3]];
          held |= group;
          put_three_bytes(o, group);
        }
      }
      if (held & k_in_no_alphabet) return held;
      const std::uint32_t group = at0[p[0]] | at1[p[1]] | at2[p[2]] | at3[p[3]];
      held |= group;
      o[0] = static_cast<char>(group);
      o[1] = static_cast<char>(group >> 8);
      o[2] = static_cast<char>(group >> 16);
      return held;
    };
    // A large body (megabytes) in runs side by side: each run's groups, and
    // so its bytes, have their own place. A run that meets a byte of neither
    // alphabet stops the others.
    const std::size_t runs = run_count(groups, k_groups_per_run, k_most_decode_runs);
    if (runs == 1) {
      seen = decode_groups(0, groups, nullptr);
    } else {
      std::vector<std::uint32_t> held(runs, 0);
      std::atomic<bool> stop = false;
      for_each_run(groups, runs, [&](std::size_t run, std::size_t first, std::size_t last) {
        held[run] = decode_groups(first, last, &stop);
        if (held[run] & k_in_no_alphabet) stop.store(true, std::memory_order_relaxed);
      });
      for (const auto h : held) seen |= h;
    }
    if (seen & k_in_no_alphabet) return std::size_t{0};
    const auto* p = reinterpret_cast<const unsigned char*>(in.data()) + groups * 4;
    char* o = out_at + groups * 3;
    if (rest > 0) {
      const std::uint32_t group = at0[p[0]] | at1[p[1]] | (rest == 3 ? at2[p[2]] : 0);
      seen |= group;
      put_three_bytes(o, group);
    }
    return groups * 3 + (rest > 0 ? rest - 1 : 0);
  });
  if ((seen & k_in_no_alphabet) || ((seen & k_standard_only) && (seen & k_url_safe_only))) return std::nullopt;
  return out;
}

std::expected<std::string, std::string> decode_in_turn(std::string_view compact) {
  std::expected<std::string, std::string> last = std::unexpected(std::string());
  for (const auto& [table, padded] : {std::pair{&k_standard, true}, std::pair{&k_standard, false},
                                      std::pair{&k_url_safe, true}, std::pair{&k_url_safe, false}}) {
    last = decode_variant(compact, *table, padded);
    if (last) return last;
  }
  return std::unexpected("base64 decode failed: " + last.error());
}

}  // namespace

std::expected<std::string, std::string> decode_base64_lenient(std::string_view text) {
  // Most bodies are one line: read as it stands, such a body needs no look
  // for white space first. White space stops the pass, which then reads the
  // text without it.
  if (auto bytes = decode_in_one_pass(text)) return std::move(*bytes);
  std::string storage;
  const std::string_view compact = without_white_space(text, storage);
  if (compact.size() != text.size())
    if (auto bytes = decode_in_one_pass(compact)) return std::move(*bytes);
  return decode_in_turn(compact);
}

std::expected<std::string, std::string> decode_base64_in_turn(std::string_view text) {
  std::string storage;
  return decode_in_turn(without_white_space(text, storage));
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
