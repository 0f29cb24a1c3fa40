#include "base/piece_text.hpp"

// The hash is compiled in: no library is needed where the program runs.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace brevanto {

Hash128 hash_text(std::string_view bytes) {
  const XXH128_hash_t hash = XXH3_128bits(bytes.data(), bytes.size());
  return {hash.high64, hash.low64};
}

TextPiece::TextPiece(std::string text) : text_(std::move(text)), hash_(hash_text(text_)) {}

PieceText::PieceText(std::string whole) { append(std::make_shared<const TextPiece>(std::move(whole))); }

void PieceText::append(std::shared_ptr<const TextPiece> piece) {
  size_ += piece->text().size();
  pieces_.push_back(std::move(piece));
}

std::string PieceText::joined() const {
  std::string out;
  out.reserve(size_);
  for (const auto& piece : pieces_) out += piece->text();
  return out;
}

Hash128 PieceText::hash() const {
  std::vector<std::uint64_t> words;
  words.reserve(pieces_.size() * 2 + 1);
  // The length too: pieces are told apart by their hashes alone.
  words.push_back(size_);
  for (const auto& piece : pieces_) {
    words.push_back(piece->hash().high);
    words.push_back(piece->hash().low);
  }
  return hash_text(std::string_view(reinterpret_cast<const char*>(words.data()), words.size() * sizeof(std::uint64_t)));
}

}  // namespace brevanto
