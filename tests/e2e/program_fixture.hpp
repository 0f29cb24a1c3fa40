// One run of the real program for end-to-end tests: a fresh home, data
// directory and runtime folder, no display, and the bridge's address read
// from the program's first line of output.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>

#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/bridge_client.hpp"
#include "support/program_process.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::e2e {

struct Attached {
  std::uint16_t port = 0;
  std::string secret;
};

class ProgramTest : public ::testing::Test {
 protected:
  testing::ProgramLaunch launch(std::vector<std::string> args = {"--headless"},
                                std::optional<std::filesystem::path> data_dir = std::nullopt) const {
    testing::ProgramLaunch l = testing::isolated_launch(testing::program_under_test(BREVANTO_BUILT_PROGRAM), root, std::move(data_dir));
    l.args = std::move(args);
    l.env.insert(l.env.end(), {
                                  {"BREVANTO_TEST_COMMANDS", "1"},
                                  {"DISPLAY", std::nullopt},
                                  {"WAYLAND_DISPLAY", std::nullopt},
                              });
    l.env.insert(l.env.end(), extra_env.begin(), extra_env.end());
    return l;
  }

  // Starts the program and reads its address line. With `descriptor_limit`
  // the program runs with that soft and hard limit on open files.
  std::unique_ptr<testing::ProgramProcess> start(std::vector<std::string> args = {"--headless"},
                                                 std::optional<unsigned> descriptor_limit = std::nullopt) {
    auto l = launch(std::move(args));
    if (descriptor_limit) {
      l.args.insert(l.args.begin(), {"-c", "ulimit -n " + std::to_string(*descriptor_limit) + R"( && exec "$0" "$@")",
                                     l.program.string()});
      l.program = "/bin/sh";
    }
    auto p = testing::ProgramProcess::start(l);
    EXPECT_TRUE(p) << "could not start " << testing::program_under_test(BREVANTO_BUILT_PROGRAM);
    if (!p) return nullptr;
    auto line = p->read_line();
    EXPECT_TRUE(line.has_value()) << "no address line; stderr:\n" << logs();
    if (!line) return p;
    // http://127.0.0.1:<port>/#secret=<64 hex>
    constexpr std::string_view k_prefix = "http://127.0.0.1:";
    constexpr std::string_view k_marker = "/#secret=";
    const auto marker = line->find(k_marker);
    EXPECT_TRUE(line->starts_with(k_prefix) && marker != std::string::npos) << *line;
    if (!line->starts_with(k_prefix) || marker == std::string::npos) return p;
    unsigned port = 0;
    std::from_chars(line->data() + k_prefix.size(), line->data() + marker, port);
    const std::string secret = line->substr(marker + k_marker.size());
    EXPECT_EQ(secret.size(), 64u);
    EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos) << secret;
    attached = {static_cast<std::uint16_t>(port), secret};
    return p;
  }

  // Quits the program with SIGTERM and answers its exit status.
  std::optional<int> quit(testing::ProgramProcess& p) {
    p.signal(SIGTERM);
    return p.wait();
  }

  // What the program logged: standard error and its log files.
  std::string logs() const {
    std::string text = testing::read_file(root / "stderr.txt");
    std::error_code ec;
    for (const auto& f : std::filesystem::recursive_directory_iterator(root / "data" / "logs", ec)) {
      if (f.is_regular_file()) text += testing::read_file(f.path());
    }
    return text;
  }

  static std::size_t count(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
  }

  // One trojan node of the "home" subscription the store fixtures share.
  struct HomeNode {
    std::string id;
    std::string name;
    std::uint16_t port;
    std::string password = "pw";
  };

  // Writes the data folder's store: the enabled "home" subscription with
  // `nodes` on 127.0.0.1, and `settings`.
  void write_home_store(const std::vector<HomeNode>& nodes, nlohmann::json settings) const {
    using Json = nlohmann::json;
    Json rows = Json::array();
    for (const auto& n : nodes)
      rows.push_back({{"subscription_id", "sub-home"}, {"id", n.id}, {"name", n.name}, {"protocol", "trojan"},
                      {"server", "127.0.0.1"}, {"port", n.port},
                      {"config", {{"protocol", "trojan"}, {"password", n.password}}}});
    std::filesystem::create_directories(root / "data" / "data");
    std::ofstream(root / "data" / "data" / "store.json")
        << Json{{"subscriptions",
                 {{{"id", "sub-home"}, {"name", "home"}, {"source", {{"kind", "url"}, {"url", "https://sub.example.com/home"}}},
                   {"last_update", 1650000000}, {"node_count", nodes.size()}, {"enabled", true}, {"auto_update", false}}}},
                {"nodes", std::move(rows)},
                {"settings", std::move(settings)}};
  }

  testing::HttpReply call(std::string_view name, std::string args = "{}") const {
    return testing::invoke(attached.port, attached.secret, name, std::move(args));
  }
  // A call that must succeed: its answer as JSON, or null (and a failure
  // naming the call and the log) when it did not.
  nlohmann::json call_json(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) const {
    auto reply = call(name, args.dump());
    EXPECT_EQ(reply.status, 200u) << name << " " << args << ": " << reply.body << "\n" << logs();
    return reply.status == 200u ? nlohmann::json::parse(reply.body, nullptr, false) : nlohmann::json();
  }

  testing::TempDir tmp;
  std::filesystem::path root = tmp.path();
  Attached attached;
  // Set on top of the fixture's environment at each start.
  std::vector<std::pair<std::string, std::optional<std::string>>> extra_env;
};

}  // namespace brevanto::e2e
