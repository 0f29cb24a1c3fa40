/*
 * Checks how measured latencies reach the stored nodes: first the rule for one node, then a batch
 * applied to a plain StoreData, then a batch that goes through the store's locks and out to a
 * file. That last path needs two locks, which SharedFixture owns along with a temporary folder.
 * Its answer has two kinds of nothing: no value means a lock was busy and the batch was dropped,
 * while an empty list means the locks were taken but no change was kept.
 */
#include "storage/latency_writeback.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/log_capture.hpp"
#include "support/sample_store.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::storage {
namespace {

StoreData store_with_node(std::optional<std::string> method) {
  StoreData store;
  store.nodes = {::brevanto::testing::stored_node("sub", "HK", "hk.example.com")};
  store.nodes[0].node.id = "n1";
  // A write in the tests below uses time 200 and a latency other than 50, so a stored result
  // differs from this start in both fields.
  store.nodes[0].node.latency_ms = 50;
  store.nodes[0].node.latency_at = 100;
  store.nodes[0].latency_method = std::move(method);
  return store;
}

TEST(WriteNodeLatency, AControllerResultIsNeverReplacedByATcpOne) {
  struct Case {
    std::string_view name;
    std::optional<std::string> stored_method;
    std::string_view id, method;
    std::optional<std::uint32_t> latency;
    bool written;
  };
  const Case cases[] = {
      {"tcp over clash_api", "clash_api", "n1", "tcp", 10, false},
      {"clash_api over tcp", "tcp", "n1", "clash_api", 10, true},
      {"tcp over tcp", "tcp", "n1", "tcp", 10, true},
      {"tcp over none", std::nullopt, "n1", "tcp", 10, true},
      {"failed clash_api test clears the latency", "clash_api", "n1", "clash_api", std::nullopt, true},
      {"method in other letter case", std::nullopt, "n1", "TCP", 10, false},
      {"unknown method", std::nullopt, "n1", "icmp", 10, false},
      {"unknown id", std::nullopt, "n2", "tcp", 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = store_with_node(c.stored_method);
    const auto before = store;
    EXPECT_EQ(write_node_latency(store, c.id, c.latency, 200, c.method), c.written);
    if (!c.written) {
      // Comparing whole stores also catches a refused write that moved only the time or the
      // method.
      EXPECT_EQ(store, before);
      continue;
    }
    EXPECT_EQ(store.nodes[0].node.latency_ms, c.latency);
    EXPECT_EQ(store.nodes[0].node.latency_at, 200);
    EXPECT_EQ(store.nodes[0].latency_method, std::string(c.method));
  }
}

TEST(ApplyLatencyResults, ListsTheWrittenResultsInOrder) {
  auto store = store_with_node("clash_api");
  store.nodes.push_back(store.nodes[0]);
  store.nodes[1].node.id = "n2";
  store.nodes[1].latency_method.reset();
  // With clash_api stored for n1 and no method for n2, the first result is written, the tcp one
  // for n1 is refused, "gone" matches no node, and the last one is written because clash_api may
  // replace clash_api.
  const std::vector<LatencyResult> results = {{"n2", "US", 30, 5, "tcp"},
                                              {"n1", "HK", 40, 5, "tcp"},
                                              {"gone", "x", 1, 5, "tcp"},
                                              {"n1", "HK", 20, 6, "clash_api"}};
  EXPECT_EQ(apply_latency_results(store, results), (std::vector<LatencyResult>{results[0], results[3]}));
}

struct SharedFixture {
  ::brevanto::testing::TempDir dir;
  NamedLock<StoreData> data{"store", store_with_node(std::nullopt)};
  NamedLock<> persistence{"store_persistence"};
  SharedStore shared() { return {data, persistence, dir / "data" / "store.json"}; }
};

const std::vector<LatencyResult> k_probe = {{"n1", "HK", 12, 300, "clash_api"}};

TEST(PersistSmartProbeLatencies, DropsTheBatchWhileEitherLockIsHeld) {
  SharedFixture s;
  const auto before = *s.data.read();
  {
    auto command = s.persistence.lock();
    // Starts as an engaged empty list, so the check after the call passes only if the call itself
    // answered with no value.
    std::optional<std::vector<LatencyResult>> answer = std::vector<LatencyResult>{};
    // The call runs on another thread because this one holds the lock, and a thread must not try a
    // standard mutex it already owns. The join makes the answer ready to read.
    std::thread([&] { answer = persist_smart_probe_latencies(s.shared(), k_probe); }).join();
    EXPECT_FALSE(answer.has_value());
  }
  {
    auto reader = s.data.lock();
    std::optional<std::vector<LatencyResult>> answer = std::vector<LatencyResult>{};
    std::thread([&] { answer = persist_smart_probe_latencies(s.shared(), k_probe); }).join();
    EXPECT_FALSE(answer.has_value());
    // Read through the guard already held, since asking the lock again from this thread could not
    // succeed.
    EXPECT_EQ(*reader, before);
  }
  EXPECT_FALSE(std::filesystem::exists(s.dir / "data" / "store.json"));
}

TEST(PersistSmartProbeLatencies, WritesAndSavesWhenTheLocksAreFree) {
  SharedFixture s;
  EXPECT_EQ(persist_smart_probe_latencies(s.shared(), k_probe), k_probe);
  EXPECT_EQ(s.data.read()->nodes[0].node.latency_ms, 12u);
  EXPECT_TRUE(std::filesystem::exists(s.dir / "data" / "store.json"));
}

TEST(PersistSmartProbeLatencies, AFailedSaveAnswersNoChangesAndKeepsNone) {
  SharedFixture s;
  const auto before = *s.data.read();
  // A plain file named "data" makes it impossible to create data/store.json, so the save fails
  // after the locks were taken.
  s.dir.write("data", "a file where the folder belongs");
  EXPECT_EQ(persist_smart_probe_latencies(s.shared(), k_probe), std::vector<LatencyResult>{});
  EXPECT_EQ(*s.data.read(), before);
}

TEST(PersistSmartProbeLatencies, ReportsAPoisonedStoreWithTheShortLine) {
  SharedFixture s;
  try {
    // The guard is destroyed while the exception leaves the block, and that is what poisons the
    // lock.
    auto guard = s.data.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ::brevanto::testing::clear_app_log();
  // A poisoned lock still counts as free: the batch is handled and the poisoning is only logged.
  EXPECT_TRUE(persist_smart_probe_latencies(s.shared(), k_probe).has_value());
  EXPECT_EQ(::brevanto::testing::app_log_messages("lock", LogLevel::Error),
            std::vector<std::string>{"store lock was poisoned — recovering"});
}

}  // namespace
}  // namespace brevanto::storage
