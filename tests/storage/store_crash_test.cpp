// A save killed at any moment must leave a complete store: the one before the
// save or the one it was writing, never a mix or a truncated file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "storage/store_file.hpp"
#include "storage/store_load.hpp"
#include "storage/store_persist.hpp"
#include "support/log_capture.hpp"
#include "support/sample_store.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::storage {
namespace {

namespace fs = std::filesystem;

// Big enough that a save takes a while, and mostly spent writing: a large
// pasted subscription costs little to decode but much to write.
StoreData sized_store(std::string subscription_id, std::size_t text_bytes) {
  StoreData data;
  data.schema_version = k_store_schema_version;
  auto subscription = testing::url_subscription(subscription_id);
  subscription.source = subscription_source::Text{std::string(text_bytes, 'x')};
  data.subscriptions = {subscription};
  for (int i = 0; i < 20; ++i)
    data.nodes.push_back(
        testing::stored_node(subscription_id, "node " + std::to_string(i), "n" + std::to_string(i) + ".example.com"));
  return data;
}

TEST(PersistStore, LeavesACompleteStoreWhenKilledMidSave) {
  testing::TempDir dir;
  const auto path = store_path_for(dir.path());
  const StoreData first = sized_store("first", 256u << 10);
  const StoreData second = sized_store("second", 384u << 10);
  const std::string first_text = *store_file_text(first);
  const std::string second_text = *store_file_text(second);
  ASSERT_TRUE(persist_store(first, path).has_value());

  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(persist_store(second, path).has_value());
  ASSERT_TRUE(persist_store(first, path).has_value());
  const auto save_time = (std::chrono::steady_clock::now() - started) / 2;

  const auto seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::int64_t> delay(
      0, std::chrono::duration_cast<std::chrono::microseconds>(save_time * 3).count());

  const auto temporary_file_present = [&] {
    return testing::temporary_file_beside(path) || testing::temporary_file_beside(store_backup_path(path));
  };
  int killed_mid_write = 0;  // a temporary file was left behind
  for (int round = 0; round < 30; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Saves alternately until killed; nothing here logs or takes a lock
      // that the parent might have held at the fork.
      for (bool flip = false;; flip = !flip) (void)persist_store(flip ? first : second, path);
    }
    if (round % 2 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    } else {
      // Aim at the narrow moment between writing a temporary file and
      // renaming it into place.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!temporary_file_present() && std::chrono::steady_clock::now() < deadline) {
      }
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    if (temporary_file_present()) ++killed_mid_write;

    const auto current = testing::read_file(path);
    EXPECT_TRUE(current == first_text || current == second_text) << "round " << round << ": " << current.size();
    const auto backup = testing::read_file(store_backup_path(path));
    EXPECT_TRUE(backup == first_text || backup == second_text) << "round " << round;
  }
  EXPECT_GT(killed_mid_write, 0);

  // The next start-up loads it without recovering anything.
  testing::clear_app_log();
  auto loaded = load_app_store(dir.path());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(testing::app_log_messages("storage", LogLevel::Warn).empty());
  EXPECT_EQ(loaded->nodes.size(), 20u);
  // and clears away what the killed saves left behind.
  EXPECT_FALSE(temporary_file_present());
}

}  // namespace
}  // namespace brevanto::storage
