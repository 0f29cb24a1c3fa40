// A small SRS writer for tests, benchmarks and the tool that makes the
// shipped rule-set files: builds bodies from their smallest units (so tests
// can forge any fault) and wraps them in the file header and a zlib stream.
// Link zlib.
#pragma once
#include <zlib.h>

#include <cstdint>
#include <map>
#include <memory>
#include <queue>
#include <string>
#include <string_view>
#include <vector>

namespace brevanto::testing::srs {

// Seven bits go into each byte, lowest group first, with the top bit set while more follow: 300
// becomes AC 02. The loop tests at its end, so zero still yields one byte.
inline std::string uvarint(std::uint64_t v) {
  std::string out;
  do {
    unsigned char b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    out += static_cast<char>(b);
  } while (v);
  return out;
}

inline std::string bytes(std::string_view b) { return uvarint(b.size()) + std::string(b); }

// Fills from the last byte backwards, so the most significant byte comes first and the result is
// eight bytes for any value.
inline std::string be64(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<char>(v & 0xFF);
  return out;
}

// The count is of values, not bytes; each value follows with its high byte first, so a list
// holding just 443 is 01 01 BB.
inline std::string u16_list(const std::vector<std::uint16_t>& values) {
  std::string out = uvarint(values.size());
  for (auto v : values) out += static_cast<char>(v >> 8), out += static_cast<char>(v & 0xFF);
  return out;
}

inline std::string u64_list(const std::vector<std::uint64_t>& values) {
  std::string out = uvarint(values.size());
  for (auto v : values) out += be64(v);
  return out;
}

inline std::string string_list(const std::vector<std::string>& values) {
  std::string out = uvarint(values.size());
  for (const auto& v : values) out += bytes(v);
  return out;
}

// Reverses a UTF-8 text character by character (the stored form of a name).
inline std::string reverse_chars(std::string_view text) {
  std::vector<std::string_view> chars;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    // The lead byte alone gives the character's length; a stray continuation byte counts as a
    // character of its own.
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0xF0) len = 4;
    else if (b >= 0xE0) len = 3;
    else if (b >= 0xC0) len = 2;
    // Keeps a sequence cut short by the end of the text from moving past it.
    len = std::min(len, text.size() - i);
    chars.push_back(text.substr(i, len));
    i += len;
  }
  std::string out;
  for (auto it = chars.rbegin(); it != chars.rend(); ++it) out += *it;
  return out;
}

// The matcher holding `forward_names` (forward forms, markers included), as
// a LOUDS trie of the reversed names with children in byte order.
inline std::string matcher(const std::vector<std::string>& forward_names, std::uint8_t version = 0) {
  // The map keeps children sorted by byte, and the walk below takes its label order from that.
  struct Node {
    std::map<unsigned char, std::unique_ptr<Node>> children;
    bool leaf = false;
  };
  Node root;
  for (const auto& name : forward_names) {
    Node* n = &root;
    // Names with a common ending share their first nodes once reversed, and a duplicate ends on
    // the same leaf.
    for (unsigned char c : reverse_chars(name)) {
      auto& child = n->children[c];
      if (!child) child = std::make_unique<Node>();
      n = child.get();
    }
    n->leaf = true;
  }
  std::vector<std::uint64_t> leaves, bitmap;
  std::string labels;
  // Bit i lies in word i / 64, counted from the lowest bit: bit 70 is bit 6 of word 1. Words are
  // added as needed, so the list of leaves ends at the word of the last leaf.
  auto set_bit = [](std::vector<std::uint64_t>& words, std::uint64_t i) {
    if (words.size() <= i / 64) words.resize(i / 64 + 1, 0);
    words[i / 64] |= std::uint64_t{1} << (i % 64);
  };
  // The queue visits nodes level by level. `id` numbers them in that order and `pos` is the next
  // free bit of the bitmap, so the order of labels, leaves and bitmap must stay tied to this one
  // loop.
  std::queue<const Node*> order;
  order.push(&root);
  std::uint64_t id = 0, pos = 0;
  while (!order.empty()) {
    const Node* n = order.front();
    order.pop();
    if (n->leaf) set_bit(leaves, id);
    for (const auto& [label, child] : n->children) {
      labels += static_cast<char>(label);
      // A child is a zero bit, so only `pos` moves on.
      if (bitmap.size() <= pos / 64) bitmap.resize(pos / 64 + 1, 0);
      ++pos;
      order.push(child.get());
    }
    // A one bit closes the node's run of children, also when it has none. The single name "ab"
    // gives labels "ba", bitmap bits 0,1,0,1,1 (word 26) and leaf bit 2 (word 4).
    set_bit(bitmap, pos++);
    ++id;
  }
  return std::string(1, static_cast<char>(version)) + u64_list(leaves) + u64_list(bitmap) + bytes(labels);
}

// A type 2 item: exact names and suffixes (a suffix starting with "." keeps
// the subdomains only, as the core marks it).
inline std::string domain_item(const std::vector<std::string>& domains, const std::vector<std::string>& suffixes) {
  std::vector<std::string> names = domains;
  // The marker stands in front here, so reversal in matcher() puts it last: suffix "com" is stored
  // as "moc" and then the newline.
  for (const auto& s : suffixes) names.push_back((!s.empty() && s[0] == '.' ? "\r" : "\n") + s);
  return std::string(1, '\x02') + matcher(names);
}

inline std::string item(std::uint8_t type, std::string_view payload = {}) {
  return std::string(1, static_cast<char>(type)) + std::string(payload);
}

inline std::string ip_range(std::string_view first, std::string_view last) { return bytes(first) + bytes(last); }

inline std::string ip_set_item(std::uint8_t type, const std::vector<std::string>& ranges) {
  // Unlike the other lists, this count is a fixed eight bytes, not a varint.
  std::string out = item(type, "\x01") + be64(ranges.size());
  for (const auto& r : ranges) out += r;
  return out;
}

// The items carry no count; the FF byte ends them, and the invert flag comes after it.
inline std::string default_rule(const std::vector<std::string>& items, std::uint8_t invert = 0) {
  std::string out(1, '\0');
  for (const auto& i : items) out += i;
  out += '\xFF';
  out += static_cast<char>(invert);
  return out;
}

// Here the rules inside are counted, with no end byte. They are finished rules, so logical ones
// can nest.
inline std::string logical_rule(std::uint8_t mode, const std::vector<std::string>& subs, std::uint8_t invert = 0) {
  std::string out = std::string(1, '\x01') + static_cast<char>(mode) + uvarint(subs.size());
  for (const auto& s : subs) out += s;
  out += static_cast<char>(invert);
  return out;
}

inline std::string body(const std::vector<std::string>& rules) {
  std::string out = uvarint(rules.size());
  for (const auto& r : rules) out += r;
  return out;
}

inline std::string zlib(std::string_view data, int level = 6) {
  // `size` goes in as the room available, the worst case for this input, and comes back as the
  // length used, hence the resize below.
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size(),
            level);
  out.resize(size);
  return out;
}

// Takes the body as it is, so a test can wrap bytes that body() would not produce. The four header
// bytes stay uncompressed.
inline std::string file_of_body(std::string_view inflated, std::uint8_t version = 3) {
  return std::string("SRS") + static_cast<char>(version) + zlib(inflated);
}

inline std::string file(const std::vector<std::string>& rules, std::uint8_t version = 3) {
  return file_of_body(body(rules), version);
}

}  // namespace brevanto::testing::srs
