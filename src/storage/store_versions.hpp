// The store as a sequence of immutable versions.
//
// A reader takes the current version (a shared pointer, copied under a mutex
// held for nothing longer than that copy) and works on it without any lock:
// it never waits for an edit or for the disk, and the version it holds stays
// as it was however long it keeps it.
//
// An edit takes the `store` lock, which lets one edit run at a time, works on
// its own copy of the current version, and publishes that copy as the next
// version only when it commits, which it does once the copy is saved. An
// edit that ends without committing, or leaves by an exception, drops its
// copy, as a transaction that is not committed rolls back: the current
// version stays, and nothing the edit changed is seen. A commit of a copy
// that ends as it began (a holder that only looked, a setting set to the
// value it had) publishes nothing: the revision stays, and what was kept for
// it stays good. An edit that throws leaves the lock poisoned; the next
// taker logs that and goes on with the current version.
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
  // Told of each version as it becomes current, with the one it replaced:
  // run after OnPublish, while the edit still holds the lock, so versions
  // are told in their order. It must not take the lock, and should be short.
  using OnVersion = std::function<void(const StoreData& replaced, const StoreData& current)>;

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
  // version to change. commit() makes the copy the next version; whatever
  // the copy holds that was not committed is dropped when the guard goes.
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
      working_.reset();
      lock_->edit_mutex_.unlock(std::uncaught_exceptions() > exceptions_at_entry_);
    }
    StoreData& operator*() { return *working_; }
    StoreData* operator->() { return &*working_; }
    const StoreData& operator*() const { return *working_; }
    const StoreData* operator->() const { return &*working_; }
    // The revision of the version this edit started from, or last committed.
    std::uint64_t revision() const { return base_revision_; }
    // Drops the edit: the current version stays, and the lock is kept until
    // the guard goes.
    void discard() {
      working_.reset();
      on_publish_ = nullptr;
      prepared_from_.reset();
    }
    bool discarded() const { return !working_; }
    // Whether the copy (if still kept) holds what the version it was made
    // from (or last committed) holds. The copy shares the nodes it did not
    // reach for change, and those compare by address; only the nodes it
    // copied to change (and the smaller lists) are compared field by field.
    bool unchanged() const { return !working_ || same_data(*working_, *base_); }

    // Makes what the copy holds now the current version; called once the
    // copy is saved. A copy that holds what the current version holds
    // publishes nothing. The guard keeps its copy and the lock: the holder
    // may go on reading it, and what it changes from here is kept only by
    // another commit.
    void commit() {
      if (unchanged()) {
        on_publish_ = nullptr;
        prepared_from_.reset();
        return;
      }
      // What was made from the saved copy is kept only for that data: a
      // holder that changed its copy after the save publishes without it.
      // The copy taken for it is the version, when it holds the same.
      StoreVersion version;
      if (prepared_from_ && same_data(*working_, *prepared_from_)) {
        version = std::move(prepared_from_);
      } else {
        on_publish_ = nullptr;
        version = std::make_shared<const StoreData>(*working_);
      }
      base_revision_ = lock_->publish(version, on_publish_);
      base_ = std::move(version);
      on_publish_ = nullptr;
      prepared_from_.reset();
    }

    // The lock's Prepare when someone reads what it makes, else none.
    const Prepare* prepare() const {
      return lock_->prepare_ && lock_->prepare_wanted_() ? &lock_->prepare_ : nullptr;
    }
    // Runs `step` when this edit's copy is committed, provided it then holds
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
    StoreVersion base_;  // the version this edit started from, or last committed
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
  // Set while no edit runs (it waits for the one under way).
  void set_on_version(OnVersion watch) {
    edit_mutex_.lock(PoisonReport::Silent);
    on_version_ = std::move(watch);
    edit_mutex_.unlock(false);
  }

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
  // Makes `version` current and answers its revision.
  std::uint64_t publish(StoreVersion version, const OnPublish& step) {
    StoreVersion replaced;
    std::uint64_t revision = 0;
    {
      std::lock_guard hold(version_mutex_);
      replaced = std::exchange(current_, version);
      revision = ++revision_;
    }
    if (step) step(revision);
    if (on_version_) on_version_(*replaced, *version);
    // The replaced version, when no reader holds it any more, is freed here,
    // outside the mutex readers take.
    return revision;
  }

  NamedMutex edit_mutex_;
  std::function<bool()> prepare_wanted_;
  Prepare prepare_;
  OnVersion on_version_;
  mutable std::mutex version_mutex_;
  StoreVersion current_;
  std::uint64_t revision_ = 0;
};

}  // namespace brevanto::storage
