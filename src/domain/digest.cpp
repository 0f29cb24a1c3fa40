#include "domain/digest.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <span>

#include "base/hex_text.hpp"

namespace brevanto {

namespace {

std::array<unsigned char, 32> sha256_of_parts(std::span<const std::string_view> parts) {
  // The digest is fetched once and each thread keeps one context: a fetch
  // and a fresh context per call cost more than hashing the short texts ids
  // are made of, thousands at a time in a large subscription.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                                      &EVP_MD_CTX_free);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // SHA-256 of the default provider fails only in a broken installation; ids
  // made without it would collide or silently merge unrelated records, so
  // stop instead.
  if (sha256 == nullptr || context == nullptr || EVP_DigestInit_ex(context.get(), sha256, nullptr) != 1) std::abort();
  for (const auto part : parts)
    if (EVP_DigestUpdate(context.get(), part.data(), part.size()) != 1) std::abort();
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length < 32) std::abort();
  std::array<unsigned char, 32> out{};
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

}  // namespace

std::array<unsigned char, 32> sha256(std::string_view text) { return sha256_of_parts(std::span(&text, 1)); }

std::string sha256_hex_prefix(std::string_view text, std::size_t bytes) {
  return sha256_hex_prefix_of_parts(std::span(&text, 1), bytes);
}

std::string sha256_hex_prefix_of_parts(std::span<const std::string_view> parts, std::size_t bytes) {
  const auto digest = sha256_of_parts(parts);
  return lower_hex(std::span(digest.data(), std::min(bytes, digest.size())));
}

}  // namespace brevanto
