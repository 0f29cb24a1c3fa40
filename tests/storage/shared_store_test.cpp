#include "storage/shared_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "storage/pool_chain_edits.hpp"
#include "storage/rule_set_edits.hpp"
#include "storage/store_file.hpp"
#include "base/file_io.hpp"
#include "support/log_capture.hpp"
#include "support/sample_store.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::storage {
namespace {

// The store as the running program holds it, kept in a temporary folder.
struct Shared {
  ::brevanto::testing::TempDir dir;
  NamedLock<StoreData> data{"store"};
  NamedLock<> persistence{"store_persistence"};
  SharedStore shared() { return {data, persistence, dir / "data" / "store.json"}; }
  std::string file() const { return ::brevanto::testing::read_file(dir / "data" / "store.json"); }
  std::string expected_file() {
    auto text = store_file_text(*data.read());
    return text ? *text : text.error().message();
  }
};

std::expected<NodePool, AppError> add_pool(StoreData& store, std::string_view name) {
  return store_create_pool(store, name, pool_mode::Keyword{});
}

TEST(MutateStore, SavesACopyOfTheEditedStore) {
  Shared s;
  auto pool = mutate_store(s.shared(), [](StoreData& d) { return add_pool(d, " Office "); });
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  EXPECT_EQ(pool->name, "Office");
  EXPECT_EQ(s.data.read()->pools.size(), 1u);
  EXPECT_EQ(s.file(), s.expected_file());
}

TEST(MutateStore, ARefusedEditChangesAndWritesNothing) {
  Shared s;
  auto refused = mutate_store(s.shared(), [](StoreData& d) { return add_pool(d, "   "); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "config error: 节点池名称不能为空");
  EXPECT_EQ(*s.data.read(), StoreData{});
  EXPECT_FALSE(std::filesystem::exists(s.dir / "data"));
}

TEST(MutateStore, AFailedSaveIsReportedLoggedAndChangesNothing) {
  Shared s;
  s.dir.write("data", "a file where the folder belongs");
  ::brevanto::testing::clear_app_log();
  const auto revision = s.data.read().revision();
  auto saved = mutate_store(s.shared(), [](StoreData& d) { return add_pool(d, "Office"); });
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind, AppErrorKind::Io);
  EXPECT_EQ(*s.data.read(), StoreData{});
  EXPECT_EQ(s.data.read().revision(), revision);
  const auto errors = ::brevanto::testing::app_log_messages("storage", LogLevel::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("store save failed, change not kept: io error: ")) << errors[0];

  // Once the disk takes it, the same edit is a first try.
  std::filesystem::remove(s.dir / "data");
  ASSERT_TRUE(mutate_store(s.shared(), [](StoreData& d) { return add_pool(d, "Office"); }).has_value());
  EXPECT_EQ(s.data.read()->pools.size(), 1u);
  EXPECT_EQ(s.file(), s.expected_file());
}

// What is made from a version while it is saved (a reader's answer) is kept
// the moment that version becomes current, with its revision, and never for
// a version that did not come to be as saved: a failed save, a holder that
// changed its copy after saving it. A making that fails leaves the save as
// it is; while no one reads what it makes, nothing is made.
TEST(MutateStore, WhatIsMadeBesideTheSaveIsKeptForTheVersionItWasMadeFrom) {
  Shared s;
  std::vector<std::pair<std::uint64_t, std::size_t>> kept;  // revision, pools of the copy it was made from
  bool fail_making = false;
  bool wanted = true;
  s.data.set_prepare([&] { return wanted; }, [&](const StoreVersion& copy) -> NamedLock<StoreData>::OnPublish {
    if (fail_making) throw std::runtime_error("no room");
    return [&kept, pools = copy->pools.size()](std::uint64_t revision) { kept.emplace_back(revision, pools); };
  });

  ASSERT_TRUE(mutate_store(s.shared(), [](StoreData& d) { return add_pool(d, "One"); }));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].first, s.data.read().revision());
  EXPECT_EQ(kept[0].second, 1u);

  file_faults::fail_nth(file_faults::Op::Rename, 1, ENOSPC);
  EXPECT_FALSE(mutate_store(s.shared(), [](StoreData& d) { return add_pool(d, "Two"); }));
  file_faults::reset();
  EXPECT_EQ(kept.size(), 1u);

  {
    auto edit = s.data.lock();
    ASSERT_TRUE(add_pool(*edit, "Two"));
    ASSERT_TRUE(save_edited_version(edit, s.dir / "data" / "store.json"));
    ASSERT_TRUE(add_pool(*edit, "Three"));  // after the save: committed without what was made
    edit.commit();
  }
  EXPECT_EQ(s.data.read()->pools.size(), 3u);
  EXPECT_EQ(kept.size(), 1u);

  fail_making = true;
  ::brevanto::testing::clear_app_log();
  ASSERT_TRUE(mutate_store(s.shared(), [](StoreData& d) { return add_pool(d, "Four"); }));
  EXPECT_EQ(s.data.read()->pools.size(), 4u);
  EXPECT_EQ(s.file(), s.expected_file());
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_EQ(::brevanto::testing::app_log_messages("storage", LogLevel::Warn).size(), 1u);

  // While no one reads what it makes, nothing is made.
  fail_making = false;
  wanted = false;
  ASSERT_TRUE(mutate_store(s.shared(), [](StoreData& d) { return add_pool(d, "Five"); }));
  EXPECT_EQ(kept.size(), 1u);
  wanted = true;
  ASSERT_TRUE(mutate_store(s.shared(), [](StoreData& d) { return add_pool(d, "Six"); }));
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1], std::pair(s.data.read().revision(), std::size_t{6}));
}

// An edit that leaves the store as it found it publishes no version and
// saves nothing: the revision (and every answer kept for it) and the file
// stay as they were, and a later real edit is saved as usual.
TEST(MutateStore, AnEditThatChangesNothingKeepsTheRevisionAndTheFile) {
  Shared s;
  ASSERT_TRUE(mutate_store(s.shared(), [](StoreData& d) -> std::expected<void, AppError> {
    d.subscriptions.push_back(::brevanto::testing::url_subscription("s1"));
    d.nodes.push_back(::brevanto::testing::stored_node("s1", "first", "192.0.2.1", 443));
    d.nodes.push_back(::brevanto::testing::stored_node("s1", "second", "192.0.2.2", 443));
    d.settings.mixed_port = 7890;
    return {};
  }));
  const auto path = s.dir / "data" / "store.json";
  const auto revision = s.data.read().revision();
  const auto version = s.data.read().version();
  const auto bytes = s.file();
  const auto identity = file_identity(path);
  ASSERT_TRUE(identity);

  struct Case {
    std::string_view name;
    std::function<void(StoreData&)> edit;
  };
  const Case cases[] = {
      {"looks only", [](StoreData&) {}},
      {"sets a setting to the value it has", [](StoreData& d) { d.settings.mixed_port = 7890; }},
      {"reaches a node for change and leaves it as it was", [](StoreData& d) { d.nodes[1].node.name = "second"; }},
      {"takes a node out and puts an equal one back",
       [](StoreData& d) {
         auto node = d.nodes.take(0);
         d.nodes.erase(d.nodes.begin());
         d.nodes.insert(d.nodes.begin(), std::move(node));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = mutate_store(s.shared(), [&](StoreData& d) -> std::expected<void, AppError> {
      c.edit(d);
      return {};
    });
    ASSERT_TRUE(done.has_value()) << done.error().message();
    EXPECT_EQ(s.data.read().revision(), revision);
    EXPECT_EQ(s.data.read().version(), version);
    EXPECT_EQ(file_identity(path), identity);
    EXPECT_EQ(s.file(), bytes);
    EXPECT_FALSE(std::filesystem::exists(store_backup_path(path)));
  }
  // A holder of the lock that only looks publishes nothing either.
  { EXPECT_EQ(s.data.lock()->nodes.size(), 2u); }
  EXPECT_EQ(s.data.read().revision(), revision);

  ASSERT_TRUE(mutate_store(s.shared(), [](StoreData& d) -> std::expected<void, AppError> {
    d.nodes[1].node.name = "renamed";
    return {};
  }));
  EXPECT_EQ(s.data.read().revision(), revision + 1);
  EXPECT_EQ(s.data.read()->nodes[1].node.name, "renamed");
  EXPECT_EQ(s.file(), s.expected_file());
  EXPECT_EQ(::brevanto::testing::read_file(store_backup_path(path)), bytes);
}

// A reader holds its version for as long as it likes: an edit neither waits
// for it nor changes what it sees, and a reader never waits for an edit's save.
TEST(MutateStore, AReaderKeepsItsVersionAndNeverWaitsForAnEdit) {
  Shared s;
  const auto held = s.data.read();
  std::atomic<bool> in_edit{false};
  std::atomic<bool> release{false};
  std::thread editor([&] {
    (void)mutate_store(s.shared(), [&](StoreData& d) {
      in_edit = true;
      while (!release) std::this_thread::yield();
      return add_pool(d, "Office");
    });
  });
  while (!in_edit) std::this_thread::yield();
  // The edit holds both locks; a read answers at once, from the current version.
  EXPECT_TRUE(s.data.read()->pools.empty());
  release = true;
  editor.join();
  EXPECT_TRUE(held->pools.empty());
  EXPECT_EQ(s.data.read()->pools.size(), 1u);
  EXPECT_GT(s.data.read().revision(), held.revision());
}

TEST(MutateStore, AnEditThatThrowsLeavesBothLocksPoisonedForEveryLaterTaker) {
  Shared s;
  try {
    (void)mutate_store(s.shared(), [](StoreData& d) -> std::expected<void, AppError> {
      d.settings.mix_mode = true;
      throw std::runtime_error("edit failed");
    });
  } catch (const std::runtime_error&) {
  }
  ::brevanto::testing::clear_app_log();
  for (int round = 0; round < 2; ++round) {
    auto pool = mutate_store(s.shared(), [&](StoreData& d) { return add_pool(d, "p" + std::to_string(round)); });
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
  }
  const std::vector<std::string> line_pair = {
      "store_persistence lock was poisoned — recovering (previous panic left the mutex tainted)",
      "store lock was poisoned — recovering (previous panic left the mutex tainted)"};
  std::vector<std::string> expected = line_pair;
  expected.insert(expected.end(), line_pair.begin(), line_pair.end());
  EXPECT_EQ(::brevanto::testing::app_log_messages("lock", LogLevel::Error), expected);
  // What the failed edit changed was never published.
  EXPECT_FALSE(s.data.read()->settings.mix_mode);
}

TEST(MutateStore, ConcurrentEditsLoseNoChangeAndTheFileHoldsTheFinalState) {
  Shared s;
  constexpr int k_threads = 4;
  constexpr int k_edits = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < k_threads; ++t) {
    threads.emplace_back([&s, t] {
      for (int i = 0; i < k_edits; ++i) {
        const auto name = "t" + std::to_string(t) + "-" + std::to_string(i);
        auto pool = mutate_store(s.shared(), [&](StoreData& d) { return add_pool(d, name); });
        ASSERT_TRUE(pool.has_value()) << pool.error().message();
        auto set = mutate_store(s.shared(), [&](StoreData& d) {
          return store_create_rule_set_with_id(d, name, RuleTargetInput{.target = RuleTarget::Direct});
        });
        ASSERT_TRUE(set.has_value()) << set.error().message();
        // A reader in between takes `store` alone.
        EXPECT_GE(s.data.read()->pools.size(), static_cast<std::size_t>(i + 1));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  const auto data = *s.data.read();
  ASSERT_EQ(data.pools.size(), static_cast<std::size_t>(k_threads * k_edits));
  ASSERT_EQ(data.rule_sets.size(), static_cast<std::size_t>(k_threads * k_edits));
  std::set<std::string> names;
  for (const auto& pool : data.pools) names.insert(pool.name);
  EXPECT_EQ(names.size(), static_cast<std::size_t>(k_threads * k_edits));
  EXPECT_EQ(s.file(), s.expected_file());
}

// An edit is kept only by its commit, as a transaction: a holder that
// leaves without committing (a forgotten path, an exception) changes
// nothing, a commit publishes what the copy holds then, and what the holder
// changes after it is dropped unless committed again.
TEST(StoreGuard, KeepsOnlyWhatWasCommitted) {
  Shared s;
  const auto revision = s.data.read().revision();
  { ASSERT_TRUE(add_pool(*s.data.lock(), "Never committed")); }
  EXPECT_TRUE(s.data.read()->pools.empty());
  EXPECT_EQ(s.data.read().revision(), revision);
  try {
    auto edit = s.data.lock();
    ASSERT_TRUE(add_pool(*edit, "Thrown"));
    throw std::runtime_error("edit failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(s.data.read()->pools.empty());
  {
    auto edit = s.data.lock();
    ASSERT_TRUE(add_pool(*edit, "One"));
    edit.commit();
    EXPECT_EQ(s.data.read()->pools.size(), 1u) << "current at the commit, before the guard goes";
    EXPECT_EQ(edit.revision(), s.data.read().revision());
    EXPECT_TRUE(edit.unchanged());
    edit.commit();  // nothing more to publish
    EXPECT_EQ(edit.revision(), s.data.read().revision());
    ASSERT_TRUE(add_pool(*edit, "Two"));
  }
  ASSERT_EQ(s.data.read()->pools.size(), 1u);
  EXPECT_EQ(s.data.read()->pools[0].name, "One");
}

// Edits in one batch are carried by one save and kept only with it: a
// refused edit among them leaves the others, a reader sees none of them
// before the save, and a failed save keeps none.
TEST(EditBatch, OneSaveCarriesItsEditsAndAFailedSaveKeepsNone) {
  Shared s;
  const auto revision = s.data.read().revision();
  {
    EditBatch batch(s.shared());
    EXPECT_TRUE(mutate_store(batch.store(), [](StoreData& d) { return add_pool(d, "One"); }));
    EXPECT_FALSE(mutate_store(batch.store(), [](StoreData& d) -> std::expected<NodePool, AppError> {
      (void)add_pool(d, "Half");
      return add_pool(d, "   ");  // refused after changing the copy
    }));
    EXPECT_TRUE(mutate_store(batch.store(), [](StoreData& d) { return add_pool(d, "Two"); }));
    EXPECT_TRUE(s.data.read()->pools.empty());
    EXPECT_FALSE(std::filesystem::exists(s.dir / "data" / "store.json"));
    ASSERT_TRUE(batch.close().saved);
  }
  EXPECT_EQ(s.data.read().revision(), revision + 1);
  ASSERT_EQ(s.data.read()->pools.size(), 2u);
  EXPECT_EQ(s.data.read()->pools[1].name, "Two");
  EXPECT_EQ(s.file(), s.expected_file());

  const auto saved = s.file();
  {
    EditBatch batch(s.shared());
    EXPECT_TRUE(mutate_store(batch.store(), [](StoreData& d) { return add_pool(d, "Three"); }));
    file_faults::fail_nth(file_faults::Op::Rename, 1, ENOSPC);
    EXPECT_FALSE(batch.close().saved);
    file_faults::reset();
  }
  EXPECT_EQ(s.data.read()->pools.size(), 2u);
  EXPECT_EQ(s.file(), saved);
  // The batch is closed: an edit through the store itself saves by itself.
  EXPECT_TRUE(mutate_store(s.shared(), [](StoreData& d) { return add_pool(d, "Three"); }));
  EXPECT_EQ(s.data.read()->pools.size(), 3u);
  EXPECT_EQ(s.file(), s.expected_file());
}

// What a change does beyond the store follows the batch's save: its steps
// run in order once the save is done, with the locks free, and a step's
// failure is that change's answer alone; when the save fails no step runs,
// every undo does, last first, and each change that edited gets the save's
// failure. Alone, a step runs at once.
TEST(EditBatch, StepsFollowTheSaveAndUndosMeetItsFailure) {
  Shared s;
  std::vector<std::string> ran;
  const auto step = [&](std::string name, bool ok = true) -> EditBatch::Step {
    return [&, name, ok]() -> std::expected<void, std::string> {
      // Run with no lock held: an edit of its own saves at once.
      EXPECT_TRUE(mutate_store(s.shared(), [&](StoreData& d) { return add_pool(d, "after " + name); }));
      ran.push_back(name);
      if (!ok) return std::unexpected(name + " failed");
      return {};
    };
  };
  {
    EditBatch batch(s.shared());
    batch.begin_change();
    ASSERT_TRUE(mutate_store(batch.store(), [](StoreData& d) { return add_pool(d, "a"); }));
    EXPECT_TRUE(after_save_checked(batch.store(), step("a1")));
    EXPECT_TRUE(after_save_checked(batch.store(), step("a2", false)));
    EXPECT_TRUE(after_save_checked(batch.store(), step("a3")));
    batch.begin_change();
    EXPECT_TRUE(after_save_checked(batch.store(), step("b1")));
    EXPECT_TRUE(ran.empty()) << "nothing before the save";
    const auto closed = batch.close();
    ASSERT_TRUE(closed.saved);
    EXPECT_EQ(closed.failures, (std::vector<std::optional<std::string>>{"a2 failed", std::nullopt}));
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"a1", "a2", "b1"}));
  EXPECT_EQ(s.data.read()->pools.size(), 4u);
  EXPECT_EQ(s.file(), s.expected_file());

  ran.clear();
  std::vector<std::string> undone;
  {
    EditBatch batch(s.shared());
    batch.begin_change();
    ASSERT_TRUE(mutate_store(batch.store(), [](StoreData& d) { return add_pool(d, "c"); }));
    (void)after_save_checked(batch.store(), step("c1"));
    if_not_saved(batch.store(), [&] { undone.push_back("c first"); });
    if_not_saved(batch.store(), [&] { undone.push_back("c second"); });
    batch.begin_change();
    if_not_saved(batch.store(), [&] { undone.push_back("d"); });
    file_faults::fail_nth(file_faults::Op::Rename, 1, ENOSPC);
    const auto closed = batch.close();
    file_faults::reset();
    EXPECT_FALSE(closed.saved);
    // The save's failure is the answer of the change it was to carry, not of one that edited nothing.
    ASSERT_EQ(closed.failures.size(), 2u);
    ASSERT_TRUE(closed.failures[0]);
    EXPECT_NE(closed.failures[0]->find("No space left on device"), std::string::npos) << *closed.failures[0];
    EXPECT_FALSE(closed.failures[1]);
  }
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(undone, (std::vector<std::string>{"d", "c second", "c first"}));
  EXPECT_EQ(s.data.read()->pools.size(), 4u);

  // Alone: the step runs at once and answers for itself; an undo has nothing to meet.
  if_not_saved(s.shared(), [&] { undone.push_back("alone"); });
  EXPECT_EQ(after_save_checked(s.shared(), step("alone", false)), std::unexpected(std::string("alone failed")));
  EXPECT_EQ(ran, std::vector<std::string>{"alone"});
  EXPECT_EQ(undone.size(), 3u);
}

}  // namespace
}  // namespace brevanto::storage
