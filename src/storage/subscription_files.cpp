#include "storage/subscription_files.hpp"

#include "base/file_io.hpp"
#include "base/unicode_space.hpp"
#include "base/utf8.hpp"

namespace brevanto::storage {
namespace {

// Subscription texts are fetched documents; one past this size is not ours.
constexpr std::uintmax_t k_max_subscription_bytes = 256u << 20;

bool is_stem_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

std::string sanitize_file_stem(std::string_view id) {
  if (id.empty()) return "profile";
  std::string stem;
  stem.reserve(id.size());
  std::size_t i = 0;
  while (i < id.size()) {
    const std::size_t len = utf8_sequence_length(id, i);
    stem += len == 1 && is_stem_char(id[i]) ? id[i] : '_';
    i += len == 0 ? 1 : len;
  }
  return stem;
}

std::filesystem::path subscription_file_path(const std::filesystem::path& data_dir, std::string_view id) {
  return data_dir / "subscriptions" / (sanitize_file_stem(id) + ".txt");
}

std::optional<std::string> read_subscription_file(const std::filesystem::path& data_dir, std::string_view id) {
  auto text = read_file_limited(subscription_file_path(data_dir, id), k_max_subscription_bytes);
  if (!text || !is_valid_utf8(*text) || trim_unicode_space(*text).empty()) return std::nullopt;
  return std::move(*text);
}

}  // namespace brevanto::storage
