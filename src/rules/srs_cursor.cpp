/*
 * Decodes the primitive values of an SRS body by moving one position forward over a borrowed byte
 * view. Raw bytes, strings and number lists pass through run_end, which proves that the whole run
 * lies inside the body before the position moves, so the position stays at or below the body's
 * size. List readers first take a uvarint count and bound it by the bytes left. A failed read can
 * leave the position after its length prefix, so a caller gives up on the body instead of
 * retrying.
 */
#include "rules/srs_cursor.hpp"

#include "base/utf8.hpp"

namespace brevanto::rules {
namespace {

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

std::expected<std::uint64_t, std::string> SrsCursor::read_uvarint() {
  if (at_end()) return fail(k_srs_truncated);
  std::uint64_t value = 0;
  // Nine bytes of 7 bits fill bits 0 to 62, low group first: AC 02 gives 0x2C + (2 << 7) = 300.
  for (int i = 0; i < 9; ++i) {
    if (at_end()) return fail(k_srs_truncated);
    const auto b = static_cast<std::uint8_t>(body_[pos_++]);
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
  if (at_end()) return fail(k_srs_truncated);
  const auto last = static_cast<std::uint8_t>(body_[pos_++]);
  if (last & 0x7E) return fail("SRS 数据损坏: uvarint 溢出");
  if (last & 0x80) return fail(at_end() ? k_srs_truncated : std::string_view("SRS 数据损坏: uvarint 溢出"));
  return value | (static_cast<std::uint64_t>(last & 1) << 63);
}

std::expected<std::uint8_t, std::string> SrsCursor::read_byte() {
  if (at_end()) return fail(k_srs_truncated);
  return static_cast<std::uint8_t>(body_[pos_++]);
}

std::expected<std::uint64_t, std::string> SrsCursor::run_end(std::uint64_t count, std::uint64_t width) const {
  // Dividing instead of multiplying keeps the test itself from wrapping; width must not be zero.
  if (count > (UINT64_MAX - pos_) / width) return fail(k_srs_length_overflow);
  const std::uint64_t end = pos_ + count * width;
  if (end > body_.size()) return fail(k_srs_truncated);
  return end;
}

std::expected<std::string_view, std::string> SrsCursor::read_raw(std::uint64_t n) {
  auto end = run_end(n, 1);
  if (!end) return std::unexpected(end.error());
  // The view points into the body, so it lasts only as long as the buffer behind the cursor.
  auto bytes = body_.substr(pos_, n);
  pos_ = *end;
  return bytes;
}

std::expected<std::string_view, std::string> SrsCursor::read_bytes() {
  auto n = read_uvarint();
  if (!n) return std::unexpected(n.error());
  // With 5 bytes left, a length of 6 passes here and is reported by read_raw as truncated; 7 is
  // reported as too long.
  if (*n > left() + 1) return fail(k_srs_list_too_long);
  return read_raw(*n);
}

std::expected<std::uint64_t, std::string> SrsCursor::read_be64() {
  auto bytes = read_raw(8);
  if (!bytes) return std::unexpected(bytes.error());
  std::uint64_t v = 0;
  for (char c : *bytes) v = (v << 8) | static_cast<std::uint8_t>(c);
  return v;
}

std::expected<std::vector<std::uint16_t>, std::string> SrsCursor::read_u16_list() {
  auto n = read_uvarint();
  if (!n) return std::unexpected(n.error());
  if (*n > left() / 2 + 1) return fail(k_srs_list_too_long);
  auto end = run_end(*n, 2);
  if (!end) return std::unexpected(end.error());
  std::vector<std::uint16_t> out;
  out.reserve(*n);
  // The run was checked above, so both bytes of each pair exist. High byte first: 01 BB is 443.
  for (std::uint64_t i = 0; i < *n; ++i, pos_ += 2) {
    out.push_back(static_cast<std::uint16_t>((static_cast<std::uint8_t>(body_[pos_]) << 8) |
                                             static_cast<std::uint8_t>(body_[pos_ + 1])));
  }
  return out;
}

std::expected<std::vector<std::uint64_t>, std::string> SrsCursor::read_u64_list() {
  auto n = read_uvarint();
  if (!n) return std::unexpected(n.error());
  if (*n > left() / 8 + 1) return fail(k_srs_list_too_long);
  if (auto end = run_end(*n, 8); !end) return std::unexpected(end.error());
  std::vector<std::uint64_t> out;
  out.reserve(*n);
  // Dereferenced without a test because run_end already covered all n words.
  for (std::uint64_t i = 0; i < *n; ++i) out.push_back(*read_be64());
  return out;
}

std::expected<std::vector<std::string>, std::string> SrsCursor::read_string_list() {
  auto n = read_uvarint();
  if (!n) return std::unexpected(n.error());
  // Even an empty string costs its length byte, so a real count cannot exceed the bytes left.
  if (*n > left() + 1) return fail(k_srs_list_too_long);
  std::vector<std::string> out;
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto len = read_uvarint();
    if (!len) return std::unexpected(len.error());
    auto bytes = read_raw(*len);
    if (!bytes) return std::unexpected(bytes.error());
    out.push_back(to_valid_utf8(*bytes));
  }
  return out;
}

}  // namespace brevanto::rules
