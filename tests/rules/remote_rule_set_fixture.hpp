// A store with remote rule sets, a scripted downloader and a recorded event
// stream, for the refresh and updater tests.
#pragma once
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "rules/remote_rule_set.hpp"
#include "storage/builtin_rule_sets.hpp"
#include "storage/rule_set_edits.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"
#include "support/in_memory_edit.hpp"

namespace brevanto::rules::testing_support {

namespace fs = std::filesystem;

// Describes a set not downloaded yet: there is no cache path, and the fields not set here keep
// their defaults.
inline RuleSet remote_set(std::string id, std::string url = "https://rules.example/set.json") {
  RuleSet set;
  set.id = std::move(id);
  set.name = "set " + set.id;
  set.remote = RemoteRuleSetConfig{};
  set.remote->url = std::move(url);
  return set;
}

// One recorded call of the downloader; an empty proxy_port means it was told to go direct.
struct Download {
  std::string url;
  std::optional<std::uint16_t> proxy_port;
};

// Tests queue answers, run the code against `env` and then take what was recorded. The functions
// in `env` hold `this`, so the fixture must stay where it was built.
class RemoteRuleSetFixture {
 public:
  RemoteRuleSetFixture() {
    testing::in_memory_edit(store)->settings.mixed_port = 7890;
    env.data_dir = dir.path();
    env.clock = &clock;
    env.download = [this](const std::string& url, std::optional<std::uint16_t> port) {
      std::function<std::expected<std::string, std::string>()> next;
      {
        // The lock covers the queue but not the answer itself. An answer may block or call back
        // into the fixture, which would deadlock if the mutex were still held.
        std::lock_guard lock(mutex);
        downloads.push_back({url, port});
        if (!answers.empty()) {
          next = std::move(answers.front());
          answers.pop_front();
        }
      }
      // A download without a scripted answer fails with this text instead of waiting for one.
      if (!next) return std::expected<std::string, std::string>(std::unexpected(std::string("no answer")));
      return next();
    };
    env.emit = [this](std::string_view event, std::string payload) {
      std::lock_guard lock(mutex);
      events.push_back(std::string(event) + " " + payload);
    };
  }

  storage::SharedStore shared() { return {store, persistence, dir / "data" / "store.json"}; }
  fs::path cache_dir() const { return storage::remote_rule_set_cache_dir(dir.path()); }

  void add(RuleSet set) { testing::in_memory_edit(store)->rule_sets.push_back(std::move(set)); }
  // Answers a copy, made while `data` still holds the edit. The id must name a remote set, as
  // nothing is checked.
  RemoteRuleSetConfig remote(std::string_view id) {
    auto data = testing::in_memory_edit(store);
    return *storage::find_rule_set(data->rule_sets, id)->remote;
  }
  void answer(std::expected<std::string, std::string> a) {
    std::lock_guard lock(mutex);
    answers.push_back([a] { return a; });
  }
  void answer_with(std::function<std::expected<std::string, std::string>()> f) {
    std::lock_guard lock(mutex);
    answers.push_back(std::move(f));
  }
  std::vector<std::string> take_events() {
    // Empties the list as well, so the next call sees just what came after.
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
  std::vector<Download> take_downloads() {
    std::lock_guard lock(mutex);
    return std::exchange(downloads, {});
  }
  std::int64_t now() const { return clock.now_secs(); }

  testing::TempDir dir;
  testing::FakeClock clock;
  storage::NamedLock<StoreData> store{"store"};
  storage::NamedLock<> persistence{"store_persistence"};
  // Refers to dir, store and persistence, so it has to be declared after them.
  RemoteRuleSetEnv env{.store = {store, persistence, dir / "data" / "store.json"}};
  std::mutex mutex;
  std::deque<std::function<std::expected<std::string, std::string>()>> answers;
  std::vector<Download> downloads;
  std::vector<std::string> events;
};

// Builds the same text that env.emit records, so the two compare directly. An empty error is
// passed on as nullopt.
inline std::string status_event(std::string_view id, std::string_view status, std::string_view error = {}) {
  return std::string(k_remote_rule_set_status_event) + " " +
         remote_rule_set_status_json(id, status,
                                     error.empty() ? std::nullopt : std::optional<std::string>(std::string(error)));
}

}  // namespace brevanto::rules::testing_support
