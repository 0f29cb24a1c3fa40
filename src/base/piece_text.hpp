// A long text held in pieces that the texts made one after another share.
//
// The node list's text is remade after every edit; held whole, each version
// is a new copy of megabytes for a change of one row. Held in pieces, a new
// version shares every piece the edit left alone and makes only the pieces
// that changed. Each piece's hash is taken once, when it is made, so the
// whole text's hash (an answer's tag) costs a hash of the pieces' hashes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace brevanto {

struct Hash128 {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  friend bool operator==(const Hash128&, const Hash128&) = default;
};

// XXH3-128 of `bytes`: fast, and only for telling texts apart, not for secrets.
Hash128 hash_text(std::string_view bytes);

class TextPiece {
 public:
  explicit TextPiece(std::string text);
  const std::string& text() const { return text_; }
  const Hash128& hash() const { return hash_; }

 private:
  std::string text_;
  Hash128 hash_;
};

class PieceText {
 public:
  PieceText() = default;
  // A text of one piece.
  explicit PieceText(std::string whole);

  void append(std::shared_ptr<const TextPiece> piece);
  std::span<const std::shared_ptr<const TextPiece>> pieces() const { return pieces_; }
  std::size_t size() const { return size_; }
  std::string joined() const;
  // Made from the pieces' hashes: texts of the same pieces in the same order
  // have the same hash, texts that differ in any byte (almost surely) not.
  Hash128 hash() const;

 private:
  std::vector<std::shared_ptr<const TextPiece>> pieces_;
  std::size_t size_ = 0;
};

}  // namespace brevanto
