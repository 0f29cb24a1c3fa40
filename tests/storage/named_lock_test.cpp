#include "storage/named_lock.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>

#include "storage/kept_answer.hpp"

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
  auto held = lock.read();
  std::thread other([&] {
    EXPECT_FALSE(lock.try_lock(PoisonReport::Silent).has_value());
    EXPECT_FALSE(lock.try_read(PoisonReport::Silent).has_value());
  });
  other.join();
}

// Every release of a holder that could change the value moves the revision
// on, changed or not; readers leave it.
TEST(NamedLock, CountsTheHoldersThatMayChangeTheValue) {
  NamedLock<int> lock("store", 1);
  const auto start = lock.read().revision();
  EXPECT_EQ(*lock.try_read().value(), 1);
  EXPECT_EQ(lock.read().revision(), start);
  {
    auto guard = lock.lock();
    EXPECT_EQ(guard.revision(), start);
  }
  EXPECT_EQ(lock.read().revision(), start + 1);
  *lock.try_lock().value() = 2;
  EXPECT_EQ(lock.read().revision(), start + 2);
  EXPECT_EQ(*lock.read(), 2);
}

TEST(KeptAnswer, AnswersOnlyForItsRevisionAndNeverGoesBack) {
  KeptAnswer kept;
  EXPECT_EQ(kept.find(0), nullptr);
  kept.keep(3, std::make_shared<const PieceText>("three"));
  EXPECT_EQ(kept.find(3)->joined(), "three");
  EXPECT_EQ(kept.find(4), nullptr);
  kept.keep(2, std::make_shared<const PieceText>("two"));  // a slow builder of an older revision
  EXPECT_EQ(kept.find(3)->joined(), "three");
  EXPECT_EQ(kept.find(2), nullptr);
  kept.keep(5, std::make_shared<const PieceText>("five"));
  EXPECT_EQ(kept.find(3), nullptr);
  EXPECT_EQ(kept.find(5)->joined(), "five");
}

TEST(PoisonedLockMessage, NamesTheLock) {
  EXPECT_EQ(poisoned_lock_message("store"),
            "store lock was poisoned — recovering (previous panic left the mutex tainted)");
  EXPECT_EQ(poisoned_lock_short_message("runtime"), "runtime lock was poisoned — recovering");
}

}  // namespace
}  // namespace brevanto::storage
