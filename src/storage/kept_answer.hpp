// An answer text kept for the revision of the data it was made from (see the
// revisions of NamedLock): asked again while the data is at that revision, a
// listing answers the kept text instead of building it again. Any holder
// that could have changed the data moves the revision on, so a kept text is
// never older than the data it stands for.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/piece_text.hpp"

namespace brevanto::storage {

class KeptAnswer {
 public:
  // The text kept for `revision`; none when another revision's text (or
  // nothing) is kept.
  std::shared_ptr<const PieceText> find(std::uint64_t revision) const;
  // Keeps `text` for `revision`, unless the text of a later revision is kept
  // already (a slow builder must not replace a newer answer with its older one).
  void keep(std::uint64_t revision, std::shared_ptr<const PieceText> text);
  // Whether a text of any revision was ever kept: someone reads this answer.
  bool asked() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::uint64_t> revision_;
  std::shared_ptr<const PieceText> text_;
};

}  // namespace brevanto::storage
