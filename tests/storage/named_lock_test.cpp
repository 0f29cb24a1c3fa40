#include "storage/named_lock.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace brevanto::storage {
namespace {

TEST(NamedLock, AHolderThatThrowsPoisonsTheLockAndTheDataStaysUsable) {
  NamedLock<int> store("store", 1);
  try {
    auto guard = store.lock();
    *guard = 2;
    throw std::runtime_error("edit failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(store.poisoned());
  // The next taker gets the data exactly as the failed holder left it, and
  // the mark stays for every later one.
  EXPECT_EQ(*store.lock(), 2);
  EXPECT_TRUE(store.poisoned());
  EXPECT_EQ(*store.lock(), 2);
}

TEST(NamedLock, AGuardMadeWhileUnwindingOnlyPoisonsForItsOwnException) {
  NamedLock<int> lock("runtime");
  struct Cleanup {
    NamedLock<int>& lock;
    ~Cleanup() { *lock.lock() += 1; }  // takes and releases the lock during unwinding
  };
  try {
    Cleanup c{lock};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(lock.poisoned());
  EXPECT_EQ(*lock.lock(), 1);
}

TEST(NamedLock, TryLockGivesUpWhileHeldElsewhere) {
  NamedLock<> lock("store_persistence");
  auto held = lock.lock();
  std::thread other([&] { EXPECT_FALSE(lock.try_lock(PoisonReport::Silent).has_value()); });
  other.join();
}

TEST(PoisonedLockMessage, NamesTheLock) {
  EXPECT_EQ(poisoned_lock_message("store"),
            "store lock was poisoned — recovering (previous panic left the mutex tainted)");
  EXPECT_EQ(poisoned_lock_short_message("runtime"), "runtime lock was poisoned — recovering");
}

}  // namespace
}  // namespace brevanto::storage
