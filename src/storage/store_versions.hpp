// The store as a sequence of immutable versions.
//
// A reader takes the current version (a shared pointer, copied under a mutex
// held for nothing longer than that copy) and works on it without any lock:
// it never waits for an edit or for the disk, and the version it holds stays
// as it was however long it keeps it.
//
// An edit takes the `store` lock, which lets one edit run at a time, works on
// its own copy of the current version, and publishes that copy as the next
// version only when it is done: mutate_store publishes only after the save
// succeeded, so a failed save leaves the current version as it was. An edit
// whose copy ends as it began (a holder that only looked, a setting set to
// the value it had) publishes nothing: the revision stays, and what was kept
// for it stays good. An edit that throws publishes nothing and leaves the
// lock poisoned; the next taker logs that and goes on with the current
// version.
//
// This is the store's NamedLock: the names callers use (read, try_read, lock,
// revision) keep their meaning, except that a read no longer waits.
#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "storage/named_lock.hpp"
#include "storage/store_data.hpp"

namespace brevanto::storage {

// One version of the store, never changed once published.
using StoreVersion = std::shared_ptr<const StoreData>;

template <>
class NamedLock<StoreData> {
 public:
  // What to do the moment an edit's version becomes current, given its
  // revision: keep what was made from the version while it was saved. Run
  // just after readers can take the version, outside the mutex they take
  // (what it replaces is freed there); one that comes in between finds
  // nothing kept yet, as before any edit.
  using OnPublish = std::function<void(std::uint64_t revision)>;
  // Makes, from a copy of a version about to be saved, what readers will
  // ask of it; answers the step that keeps it (or none).
  using Prepare = std::function<OnPublish(const StoreVersion&)>;

  // A held version: what a reader answers from.
  class ReadGuard {
   public:
    const StoreData& operator*() const { return *version_; }
    const StoreData* operator->() const { return version_.get(); }
    // The revision of the version held: two reads with the same revision see
    // the same data.
    std::uint64_t revision() const { return revision_; }
    // The version itself, for work that outlives this guard.
    const StoreVersion& version() const { return version_; }

   private:
    friend class NamedLock;
    ReadGuard(StoreVersion version, std::uint64_t revision) : version_(std::move(version)), revision_(revision) {}
    StoreVersion version_;
    std::uint64_t revision_;
  };

  // An edit in progress: holds the `store` lock and a copy of the current
  // version to change. On release the copy becomes the next version, unless
  // the holder leaves by an exception, discarded it, or left it as it began.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)),
          base_revision_(other.base_revision_),
          base_(std::move(other.base_)),
          working_(std::move(other.working_)),
          exceptions_at_entry_(other.exceptions_at_entry_),
          on_publish_(std::move(other.on_publish_)),
          prepared_from_(std::move(other.prepared_from_)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!lock_) return;
      const bool unwinding = std::uncaught_exceptions() > exceptions_at_entry_;
      if (!unwinding && !unchanged()) {
        // What was made from the saved copy is kept only for that data: a
        // holder that changed its copy after the save publishes without it.
        if (on_publish_ && !same_data(*working_, *prepared_from_)) on_publish_ = nullptr;
        lock_->publish(std::move(*working_), on_publish_);
      }
      lock_->edit_mutex_.unlock(unwinding);
    }
    StoreData& operator*() { return *working_; }
    StoreData* operator->() { return &*working_; }
    const StoreData& operator*() const { return *working_; }
    const StoreData* operator->() const { return &*working_; }
    // The revision of the version this edit started from.
    std::uint64_t revision() const { return base_revision_; }
    // Drops the edit: the current version stays, and the lock is kept until
    // the guard goes.
    void discard() { working_.reset(); }
    bool discarded() const { return !working_; }
    // Whether the copy (if still kept) holds what the version it was made
    // from holds. The copy shares the nodes it did not reach for change, and
    // those compare by address; only the nodes it copied to change (and the
    // smaller lists) are compared field by field.
    bool unchanged() const { return !working_ || same_data(*working_, *base_); }

    // The lock's Prepare when someone reads what it makes, else none.
    const Prepare* prepare() const {
      return lock_->prepare_ && lock_->prepare_wanted_() ? &lock_->prepare_ : nullptr;
    }
    // Runs `step` when this edit's copy is published, provided it then holds
    // what `made_from` holds (a copy of it taken for the save).
    void on_publish(OnPublish step, StoreVersion made_from) {
      on_publish_ = std::move(step);
      prepared_from_ = std::move(made_from);
    }

   private:
    friend class NamedLock;
    explicit Guard(NamedLock* lock) : lock_(lock), exceptions_at_entry_(std::uncaught_exceptions()) {
      auto [version, revision] = lock_->current_with_revision();
      base_revision_ = revision;
      base_ = std::move(version);
      working_.emplace(*base_);
    }
    // What edits change most is looked at first, so a changed copy is told
    // apart early; the whole comparison decides.
    static bool same_data(const StoreData& a, const StoreData& b) {
      return a.settings == b.settings && a.nodes == b.nodes && a == b;
    }

    NamedLock* lock_;
    std::uint64_t base_revision_ = 0;
    StoreVersion base_;  // the version this edit started from
    std::optional<StoreData> working_;
    int exceptions_at_entry_;
    OnPublish on_publish_;
    StoreVersion prepared_from_;
  };

  explicit NamedLock(std::string name, StoreData value = StoreData{})
      : edit_mutex_(std::move(name)), current_(std::make_shared<const StoreData>(std::move(value))) {}
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  const std::string& name() const { return edit_mutex_.name(); }

  // Set once, before the first edit. `wanted` tells whether anyone reads
  // what `prepare` makes: while no one does, a save takes no copy for it.
  void set_prepare(std::function<bool()> wanted, Prepare prepare) {
    prepare_wanted_ = std::move(wanted);
    prepare_ = std::move(prepare);
  }
  bool poisoned() const { return edit_mutex_.poisoned(); }

  // The current version; never waits for an edit.
  ReadGuard read() const {
    auto [version, revision] = current_with_revision();
    return ReadGuard(std::move(version), revision);
  }
  // As read: a version is always there to take.
  std::optional<ReadGuard> try_read(PoisonReport = PoisonReport::Full) const { return read(); }
  // The current version alone.
  StoreVersion current() const { return read().version(); }

  // Waits for the edits before this one, then starts an edit of the current
  // version.
  Guard lock() {
    edit_mutex_.lock(PoisonReport::Full);
    return Guard(this);
  }
  // Starts an edit only when no other runs.
  std::optional<Guard> try_lock(PoisonReport report = PoisonReport::Full) {
    if (!edit_mutex_.try_lock(report)) return std::nullopt;
    return Guard(this);
  }

 private:
  std::pair<StoreVersion, std::uint64_t> current_with_revision() const {
    std::lock_guard hold(version_mutex_);
    return {current_, revision_};
  }
  void publish(StoreData next, const OnPublish& step) {
    auto version = std::make_shared<const StoreData>(std::move(next));
    StoreVersion replaced;
    std::uint64_t revision = 0;
    {
      std::lock_guard hold(version_mutex_);
      replaced = std::exchange(current_, std::move(version));
      revision = ++revision_;
    }
    if (step) step(revision);
    // The replaced version, when no reader holds it any more, is freed here,
    // outside the mutex readers take.
  }

  NamedMutex edit_mutex_;
  std::function<bool()> prepare_wanted_;
  Prepare prepare_;
  mutable std::mutex version_mutex_;
  StoreVersion current_;
  std::uint64_t revision_ = 0;
};

}  // namespace brevanto::storage
