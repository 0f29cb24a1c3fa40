// Named locks: a mutex that carries the name the program logs for it and a
// poisoned mark. A holder that leaves by an exception marks the lock
// poisoned; every later taker logs that at error level (target "lock") and
// goes on with the data as the failed holder left it.
#pragma once
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace brevanto::storage {

// How a try-taker reports a poisoned lock: some background readers log a
// shorter line, some none at all.
enum class PoisonReport { Full, Short, Silent };

// "{name} lock was poisoned — recovering (previous panic left the mutex tainted)"
std::string poisoned_lock_message(std::string_view name);
// "{name} lock was poisoned — recovering"
std::string poisoned_lock_short_message(std::string_view name);

// The mutex and its mark, without data.
class NamedMutex {
 public:
  explicit NamedMutex(std::string name) : name_(std::move(name)) {}
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  const std::string& name() const { return name_; }
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

  void lock(PoisonReport report = PoisonReport::Full);
  bool try_lock(PoisonReport report);
  // `unwinding` is true when the holder leaves by an exception.
  void unlock(bool unwinding);

 private:
  void report_if_poisoned(PoisonReport report) const;

  std::string name_;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

// A named lock around a value of type T (std::monostate for a lock that
// guards only an order of work, such as `store_persistence`).
//
// The lock counts its revisions: every release of a holder that could change
// the value (lock, try_lock) adds one, whether or not it did; a holder that
// only reads (read) adds none. Two holds that see the same revision therefore
// see the same value, which lets a reader keep an answer made from it.
template <class T = std::monostate>
class NamedLock {
  template <bool Writes>
  class Holder {
   public:
    using Value = std::conditional_t<Writes, T, const T>;

    Holder(Holder&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), exceptions_at_entry_(other.exceptions_at_entry_) {}
    Holder& operator=(Holder&&) = delete;
    ~Holder() {
      if (!lock_) return;
      if constexpr (Writes) ++lock_->revision_;
      // An exception in flight that was not there when the guard was made
      // means the holder is leaving abnormally: poison the lock.
      lock_->mutex_.unlock(std::uncaught_exceptions() > exceptions_at_entry_);
    }
    Value& operator*() const { return lock_->value_; }
    Value* operator->() const { return &lock_->value_; }
    // The revision of the value as this holder found it.
    std::uint64_t revision() const { return lock_->revision_; }

   private:
    friend class NamedLock;
    explicit Holder(NamedLock* lock) : lock_(lock), exceptions_at_entry_(std::uncaught_exceptions()) {}
    NamedLock* lock_;
    int exceptions_at_entry_;
  };

 public:
  using Guard = Holder<true>;
  using ReadGuard = Holder<false>;

  explicit NamedLock(std::string name, T value = T{}) : mutex_(std::move(name)), value_(std::move(value)) {}

  const std::string& name() const { return mutex_.name(); }
  bool poisoned() const { return mutex_.poisoned(); }

  // Waits for the lock; never fails.
  Guard lock() {
    mutex_.lock(PoisonReport::Full);
    return Guard(this);
  }
  // Takes the lock only when it is free.
  std::optional<Guard> try_lock(PoisonReport report = PoisonReport::Full) {
    if (!mutex_.try_lock(report)) return std::nullopt;
    return Guard(this);
  }
  // Waits for the lock to read the value; the revision stays as it is.
  ReadGuard read() {
    mutex_.lock(PoisonReport::Full);
    return ReadGuard(this);
  }
  // Takes the lock to read only when it is free.
  std::optional<ReadGuard> try_read(PoisonReport report = PoisonReport::Full) {
    if (!mutex_.try_lock(report)) return std::nullopt;
    return ReadGuard(this);
  }

 private:
  NamedMutex mutex_;
  T value_;
  std::uint64_t revision_ = 0;  // changed and read under mutex_
};

}  // namespace brevanto::storage

namespace brevanto {
struct StoreData;
}

namespace brevanto::storage {
// The store's lock holds versions rather than one value (store_versions.hpp).
template <>
class NamedLock<StoreData>;
}  // namespace brevanto::storage
