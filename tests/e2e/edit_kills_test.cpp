// Edits acknowledged before a kill are kept: 32 clients rename nodes as fast
// as the program answers, the program is killed with SIGKILL at a random
// moment, and after a start every node bears the name its client was last
// told was saved, or the one it was asking for when the kill came.
#include <signal.h>

#include <atomic>
#include <random>
#include <thread>

#include "program_fixture.hpp"

namespace brevanto::e2e {
namespace {

constexpr int k_writers = 32;
constexpr int k_rounds = 4;

TEST_F(ProgramTest, RenamesAcknowledgedBeforeAKillAreKept) {
  std::vector<HomeNode> nodes;
  for (int i = 0; i < k_writers; ++i) nodes.push_back({.id = "n" + std::to_string(i), .name = "N" + std::to_string(i), .port = static_cast<std::uint16_t>(2000 + i)});
  write_home_store(nodes, nlohmann::json::object());
  std::mt19937 draw{std::random_device{}()};
  // Per writer: the name last acknowledged, and the one asked for after it.
  std::vector<std::string> acknowledged(k_writers), asked(k_writers);
  std::vector<std::string> ids;
  int acknowledged_in_all = 0;
  for (int round = 0; round <= k_rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto p = start();
    ASSERT_TRUE(p && attached.port) << logs();
    const auto listed = nlohmann::json::parse(call("list_all_nodes").body);
    ASSERT_EQ(listed.size(), static_cast<std::size_t>(k_writers)) << listed.dump();
    if (ids.empty()) {
      for (const auto& row : listed) ids.push_back(row["id"].get<std::string>());
    }
    for (const auto& row : listed) {
      const auto at = std::find(ids.begin(), ids.end(), row["id"].get<std::string>());
      ASSERT_NE(at, ids.end()) << row.dump();
      const auto w = static_cast<std::size_t>(at - ids.begin());
      const auto name = row["name"].get<std::string>();
      if (!acknowledged[w].empty()) {
        EXPECT_TRUE(name == acknowledged[w] || name == asked[w])
            << "writer " << w << " has " << name << ", acknowledged " << acknowledged[w] << ", asked " << asked[w];
      }
      // What the store holds is from now on the known name: a rename saved
      // but not acknowledged before the kill is kept, and the next round's
      // first rename may in turn be cut off before its answer.
      acknowledged[w] = asked[w] = name;
    }
    if (round == k_rounds) {
      EXPECT_EQ(quit(*p), 0);
      break;
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < k_writers; ++w) {
      writers.emplace_back([&, w] {
        for (int k = 0; !stop; ++k) {
          const auto name = "w" + std::to_string(w) + "-r" + std::to_string(round) + "-" + std::to_string(k);
          asked[w] = name;
          const auto reply = call("rename_node", nlohmann::json{{"id", ids[w]}, {"name", name}}.dump());
          if (reply.status != 200) break;
          acknowledged[w] = name;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(150, 600)(draw)));
    p->signal(SIGKILL);
    (void)p->wait();
    stop = true;
    for (auto& t : writers) t.join();
    for (const auto& name : acknowledged) acknowledged_in_all += name.find("-r" + std::to_string(round) + "-") != std::string::npos;
  }
  // The kills fell among acknowledged renames, not before the first.
  EXPECT_GT(acknowledged_in_all, 0);
}

}  // namespace
}  // namespace brevanto::e2e
