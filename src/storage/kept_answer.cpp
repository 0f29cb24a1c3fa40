/*
 * Holds one text together with the revision it was made for, both changed under one mutex so that
 * a reader never sees a mismatched pair.
 */
#include "storage/kept_answer.hpp"

namespace brevanto::storage {

std::shared_ptr<const PieceText> KeptAnswer::find(std::uint64_t revision) const {
  std::lock_guard lock(mutex_);
  // With nothing kept, the empty revision_ differs from every number.
  if (revision_ != revision) return nullptr;
  return text_;
}

void KeptAnswer::keep(std::uint64_t revision, std::shared_ptr<const PieceText> text) {
  std::lock_guard lock(mutex_);
  if (revision_ && *revision_ > revision) return;
  revision_ = revision;
  text_ = std::move(text);
}

bool KeptAnswer::asked() const {
  std::lock_guard lock(mutex_);
  return revision_.has_value();
}

}  // namespace brevanto::storage
