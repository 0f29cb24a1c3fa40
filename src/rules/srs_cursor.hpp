// The primitive readers of the SRS body: one cursor over the inflated bytes,
// shared by the rule reader and the domain matcher reader. Every read checks
// the bytes left first, so a forged count or length fails with a text before
// anything of that size is reserved.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace brevanto::rules {

inline constexpr std::string_view k_srs_truncated = "SRS 数据已截断";
inline constexpr std::string_view k_srs_length_overflow = "SRS 数据损坏: 长度溢出";
inline constexpr std::string_view k_srs_list_too_long = "SRS 数据损坏: 列表长度超出数据范围";

// Inflates one zlib stream through a 32 KiB input window, asking for at most
// `cap` + 1 bytes of output, so a small file that inflates without end cannot
// exhaust memory. Bytes after the end of the stream are not examined.
std::expected<std::string, std::string> inflate_srs_body(std::string_view compressed, std::uint64_t cap);

class SrsCursor {
 public:
  explicit SrsCursor(std::string_view body) : body_(body) {}

  std::uint64_t position() const { return pos_; }
  std::uint64_t left() const { return body_.size() - pos_; }
  bool at_end() const { return pos_ == body_.size(); }

  // Unsigned LEB128 of at most 10 bytes; the tenth may only carry bit 63.
  std::expected<std::uint64_t, std::string> read_uvarint();
  std::expected<std::uint8_t, std::string> read_byte();
  // `n` raw bytes, with the overflow and end checks only.
  std::expected<std::string_view, std::string> read_raw(std::uint64_t n);
  // A uvarint length and that many bytes; the length may be at most left + 1.
  std::expected<std::string_view, std::string> read_bytes();
  std::expected<std::vector<std::uint16_t>, std::string> read_u16_list();
  std::expected<std::vector<std::uint64_t>, std::string> read_u64_list();
  // Each entry decoded as UTF-8, invalid sequences replaced by U+FFFD.
  std::expected<std::vector<std::string>, std::string> read_string_list();
  // Big-endian fixed-width words.
  std::expected<std::uint64_t, std::string> read_be64();

 private:
  // The end of a run of `count` elements of `width` bytes, checked.
  std::expected<std::uint64_t, std::string> run_end(std::uint64_t count, std::uint64_t width) const;

  std::string_view body_;
  std::uint64_t pos_ = 0;
};

}  // namespace brevanto::rules
