/*
 * Runs a browser as a child process, writes it JSON commands on one pipe and reads answers and
 * events from another, each message ended by a NUL byte. Every command goes through `call`, which
 * matches answers by id and keeps unread bytes, the id counter and the session between calls, so
 * two calls must not overlap. `open` has to succeed before `evaluate` or `tree`, since it sets the
 * session that directs their commands to the tab.
 */
#include "headless_chromium.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/spawned.hpp"
#include "support/wait.hpp"

namespace brevanto::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A pipe end moved above the descriptors the browser takes its pipe on (3
// and 4), so that placing them there cannot overwrite another.
int moved_up(int fd) {
  // Takes the lowest free descriptor from 10 up. Close-on-exec keeps our own ends out of the
  // browser, which would otherwise hold a writer to its own input and never see it end.
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return moved;
}

}  // namespace

std::unique_ptr<HeadlessChromium> HeadlessChromium::start(const std::filesystem::path& profile) {
  const char* chosen = std::getenv("BREVANTO_CHROMIUM");
  // A variable set to an empty string counts as unset.
  const std::string browser = chosen && *chosen ? chosen : "/usr/bin/chromium";
  std::filesystem::create_directories(profile);
  int to[2], from[2];
  if (::pipe(to) != 0) return nullptr;
  if (::pipe(from) != 0) {
    ::close(to[0]);
    ::close(to[1]);
    return nullptr;
  }
  // Of each pair, [0] is the read end and [1] the write end: `to` carries commands, `from` the
  // answers.
  const int browser_reads = moved_up(to[0]), we_write = moved_up(to[1]);
  const int we_read = moved_up(from[0]), browser_writes = moved_up(from[1]);

  // Nothing of the test's display or buses: the browser reads the page
  // alone. A group of its own: its renderers and helpers end with it.
  const auto started = spawn_quiet(
      {.argv = {browser, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--remote-debugging-pipe", "--user-data-dir=" + (profile / "profile").string(), "about:blank"},
       .env = {{"DISPLAY", std::nullopt},
               {"WAYLAND_DISPLAY", std::nullopt},
               {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
               {"AT_SPI_BUS_ADDRESS", std::nullopt},
               {"HOME", profile.string()}},
       .placed = {{browser_reads, 3}, {browser_writes, 4}},
       .own_group = true});
  ::close(browser_reads);
  ::close(browser_writes);
  if (!started) {
    ::close(we_write);
    ::close(we_read);
    return nullptr;
  }
  const pid_t pid = *started;
  auto chromium = std::unique_ptr<HeadlessChromium>(new HeadlessChromium(pid, we_write, we_read));
  // A spawned process need not be a working browser, so one answered command is the proof. From
  // the line above on the object owns process and pipes, and its destructor cleans up on this
  // early return.
  if (!chromium->call("Browser.getVersion", "{}")) return nullptr;
  return chromium;
}

HeadlessChromium::~HeadlessChromium() {
  (void)call("Browser.close", "{}", 5s);
  ::close(to_browser_);
  ::close(from_browser_);
  int status = 0;
  // WNOHANG lets the wait poll, and the child is reaped once it ends. The negative pid below
  // signals the whole group.
  if (!wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 10s)) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  ::kill(-pid_, SIGKILL);  // helpers that outlived the browser, if any
}

std::optional<std::string> HeadlessChromium::call(const std::string& method, const std::string& params_json,
                                                  std::chrono::milliseconds timeout) {
  const int id = ++next_id_;
  json message = {{"id", id}, {"method", method}, {"params", json::parse(params_json)}};
  // Target and Browser commands go to the browser itself, even once a tab is attached; others,
  // such as Page.navigate, carry the tab's session.
  if (!session_.empty() && !method.starts_with("Target.") && !method.starts_with("Browser.")) {
    message["sessionId"] = session_;
  }
  std::string text = message.dump();
  text.push_back('\0');
  // A write may take only part of the text: if 4096 of 10000 bytes go, the next starts at 4096.
  for (std::size_t sent = 0; sent < text.size();) {
    const auto n = ::write(to_browser_, text.data() + sent, text.size() - sent);
    if (n <= 0) return std::nullopt;
    sent += static_cast<std::size_t>(n);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // One read can bring several messages or a fraction of one. Whole ones are taken here, and an
    // unfinished tail stays in `pending_` for the next read. A late answer to a call that timed
    // out has another id and is dropped.
    for (auto end = pending_.find('\0'); end != std::string::npos; end = pending_.find('\0')) {
      const std::string one = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      auto answer = json::parse(one, nullptr, false);
      if (answer.is_discarded() || !answer.contains("id") || answer["id"] != id) continue;  // an event
      if (answer.contains("error")) return std::nullopt;
      return answer["result"].dump();
    }
    // Worked out anew each round, so a stream of events cannot stretch the timeout. Less than a
    // millisecond rounds to 0 and ends the wait; a negative value would make poll wait forever.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    pollfd p{from_browser_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[65536];
    const auto n = ::read(from_browser_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

bool HeadlessChromium::open(const std::string& url, int width, int height) {
  auto target = call("Target.createTarget", json{{"url", "about:blank"}}.dump());
  if (!target) return false;
  const auto target_id = json::parse(*target)["targetId"].get<std::string>();
  auto attached = call("Target.attachToTarget", json{{"targetId", target_id}, {"flatten", true}}.dump());
  if (!attached) return false;
  // Must be set before the commands below, which act on the tab. `flatten` lets them share the one
  // pipe, told apart by session id.
  session_ = json::parse(*attached)["sessionId"].get<std::string>();
  if (!call("Emulation.setDeviceMetricsOverride",
            json{{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}}.dump()))
    return false;
  if (!call("Page.navigate", json{{"url", url}}.dump())) return false;
  // `evaluate` returns JSON text, so the string is compared with its quotes.
  return wait_until([&] { return evaluate("document.readyState") == "\"complete\""; }, 30s);
}

std::optional<std::string> HeadlessChromium::evaluate(const std::string& expression) {
  auto result = call("Runtime.evaluate",
                     json{{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}.dump());
  if (!result) return std::nullopt;
  auto parsed = json::parse(*result);
  // A script that throws is still an answered command, so `call` does not report it as an error.
  if (parsed.contains("exceptionDetails")) return std::nullopt;
  const auto& value = parsed["result"];
  // An undefined result has no value field and reads as "null", distinct from the empty optional
  // of a failure.
  return value.contains("value") ? value["value"].dump() : std::string("null");
}

std::vector<AccessibleNode> HeadlessChromium::tree() {
  std::vector<AccessibleNode> out;
  auto result = call("Accessibility.getFullAXTree", "{}");
  if (!result) return out;
  const auto nodes = json::parse(*result)["nodes"];
  if (!nodes.is_array() || nodes.empty()) return out;
  // Points into `nodes`, which must stay alive and unchanged during the walk.
  std::map<std::string, const json*> by_id;
  for (const auto& n : nodes) by_id[n["nodeId"].get<std::string>()] = &n;
  const auto text = [](const json& n, const char* field) {
    return n.contains(field) && n[field].contains("value") && n[field]["value"].is_string()
               ? n[field]["value"].get<std::string>()
               : std::string();
  };
  // Ignored nodes stand for nothing of their own; their children are read in their place.
  const auto walk = [&](const auto& self, const json& n, int depth) -> void {
    const bool ignored = n.value("ignored", false);
    if (!ignored) out.push_back({text(n, "role"), text(n, "name"), depth});
    if (!n.contains("childIds")) return;
    for (const auto& id : n["childIds"]) {
      auto it = by_id.find(id.get<std::string>());
      // Children of an ignored node at depth 2 are listed at 2, those of a listed one at 3. Ids
      // without a node in the answer are skipped.
      if (it != by_id.end()) self(self, *it->second, ignored ? depth : depth + 1);
    }
  };
  walk(walk, nodes[0], 0);
  return out;
}

}  // namespace brevanto::testing
