// Named locks: a mutex that carries the name the program logs for it and a
// poisoned mark. A holder that leaves by an exception marks the lock
// poisoned; every later taker logs that at error level (target "lock") and
// goes on with the data as the failed holder left it.
#pragma once
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
template <class T = std::monostate>
class NamedLock {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), exceptions_at_entry_(other.exceptions_at_entry_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      // An exception in flight that was not there when the guard was made
      // means the holder is leaving abnormally: poison the lock.
      if (lock_) lock_->mutex_.unlock(std::uncaught_exceptions() > exceptions_at_entry_);
    }
    T& operator*() const { return lock_->value_; }
    T* operator->() const { return &lock_->value_; }

   private:
    friend class NamedLock;
    explicit Guard(NamedLock* lock) : lock_(lock), exceptions_at_entry_(std::uncaught_exceptions()) {}
    NamedLock* lock_;
    int exceptions_at_entry_;
  };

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

 private:
  NamedMutex mutex_;
  T value_;
};

}  // namespace brevanto::storage
