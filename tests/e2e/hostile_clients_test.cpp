// The program's bridge against a local process without the secret: each
// probe runs while the page keeps asking for its settings, which must keep
// answering at once.
#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "program_fixture.hpp"
#include "support/raw_tcp.hpp"
#include "support/wait.hpp"

namespace brevanto::e2e {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;

std::string proc_file(pid_t pid, std::string_view name) {
  return testing::read_file("/proc/" + std::to_string(pid) + "/" + std::string(name));
}

// Resident memory in MiB.
std::size_t rss_mib(pid_t pid) {
  const auto status = proc_file(pid, "status");
  const auto at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6)) / 1024;
}

// Processor time used, user and system, in clock ticks.
long cpu_ticks(pid_t pid) {
  const auto stat = proc_file(pid, "stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state … cmajflt
  long user = 0, system = 0;
  fields >> user >> system;
  return user + system;
}

// Waits, for at most `limit`, until the program has used at most a tick of
// processor time in 200 ms: work that ends (accepting a flood, the start's
// own after-work) has ended by then, on a loaded machine too; a spin has not.
void wait_until_quiet(pid_t pid, std::chrono::milliseconds limit) {
  testing::wait_until(
      [&] {
        const long before = cpu_ticks(pid);
        std::this_thread::sleep_for(200ms);
        return cpu_ticks(pid) - before <= 1;
      },
      limit);
}

// The sanitizer build answers several times slower; the bound is for the
// optimized program the user runs. g++ maps the AddressSanitizer runtime as
// a library, clang links it in: both map its shadow memory, whose upper part
// ends at a fixed address on x86-64.
bool sanitized(pid_t pid) {
  const auto maps = proc_file(pid, "maps");
  return maps.find("libasan") != std::string::npos || maps.find("-10007fff8000 ") != std::string::npos;
}

// Calls get_settings over and over on a thread of its own, keeping the
// slowest answer and the largest resident size seen.
class PageProbe {
 public:
  PageProbe(std::uint16_t port, std::string secret, pid_t pid)
      : thread_([this, port, secret = std::move(secret), pid] {
          while (!stop_) {
            std::unique_lock calling(calling_);
            if (held_) {
              calling.unlock();
              std::this_thread::sleep_for(10ms);
              continue;
            }
            const auto begin = std::chrono::steady_clock::now();
            const auto reply = testing::invoke(port, secret, "get_settings");
            const auto took = std::chrono::steady_clock::now() - begin;
            if (reply.status != 200 && failed_++ == 0) {
              std::lock_guard keep(first_failure_mutex_);
              first_failure_ = std::to_string(reply.status) + " " + reply.body;
            }
            slowest_ = std::max(slowest_.load(), std::chrono::duration_cast<std::chrono::milliseconds>(took));
            ++calls_;
            max_rss_ = std::max(max_rss_.load(), rss_mib(pid));
            calling.unlock();
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  ~PageProbe() { finish(); }

  // Stops calling (once the call under way has its answer) until let go, so
  // that what the program does meanwhile is its own.
  void hold() {
    held_ = true;
    std::lock_guard wait_out(calling_);
  }
  // Calls again, keeping the slowest answer from now on.
  void let_go() {
    slowest_ = 0ms;
    held_ = false;
  }

  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::chrono::milliseconds slowest() const { return slowest_; }
  int calls() const { return calls_; }
  int failed() const { return failed_; }
  // The status and body of the first call that failed (0: no answer).
  std::string first_failure() const {
    std::lock_guard keep(first_failure_mutex_);
    return first_failure_;
  }
  std::size_t max_rss() const { return max_rss_; }

 private:
  std::atomic<bool> stop_{false}, held_{false};
  std::mutex calling_;
  std::atomic<std::chrono::milliseconds> slowest_{0ms};
  std::atomic<int> calls_{0}, failed_{0};
  std::atomic<std::size_t> max_rss_{0};
  mutable std::mutex first_failure_mutex_;
  std::string first_failure_;
  std::thread thread_;
};

class HostileProgram : public ProgramTest {
 protected:
  // The faults these probes guard against stall the page for the probe's
  // whole length (seconds, several of them in the sanitizer build); a quiet
  // machine answers within a few milliseconds, a loaded two-core machine
  // running other tests beside these has taken more than a second.
  std::chrono::milliseconds bound() const { return sanitized(pid) ? 3000ms : 1500ms; }

  void expect_page_kept_answering(PageProbe& probe) {
    probe.finish();
    EXPECT_GT(probe.calls(), 0);
    EXPECT_EQ(probe.failed(), 0) << "first: " << probe.first_failure();
    EXPECT_LT(probe.slowest(), bound()) << "get_settings waited behind the probe";
    ::testing::Test::RecordProperty("slowest_get_settings_ms", static_cast<int>(probe.slowest().count()));
  }

  pid_t pid = 0;
};

TEST_F(HostileProgram, IdleConnectionsNeitherSpinTheBridgeNorCrowdOutThePage) {
  // The usual descriptor limit, which the program cannot raise; this test
  // needs more than that for its own side.
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  const rlimit saved = own;
  own.rlim_cur = own.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &own);
  ASSERT_GE(own.rlim_cur, 1200u);
  auto p = start({"--headless"}, 1024);
  ASSERT_TRUE(p && attached.port);
  pid = p->pid();

  PageProbe probe(attached.port, attached.secret, pid);
  std::vector<RawConnection> idle;
  for (int i = 0; i < 1100; ++i) {
    auto c = RawConnection::open(attached.port);
    ASSERT_TRUE(c) << "connection " << i;
    idle.push_back(std::move(*c));
  }
  // While the flood waits to be accepted the page's calls wait in the same
  // queue; they must all be answered. Then only a bridge that keeps busy is
  // counted: the page's own calls are held, as a hundred answers a second
  // cost the sanitizer build about as much as the bound.
  probe.hold();
  wait_until_quiet(pid, 10s);
  const long ticks = cpu_ticks(pid);
  std::this_thread::sleep_for(1s);
  EXPECT_LT(cpu_ticks(pid) - ticks, ::sysconf(_SC_CLK_TCK) / 5) << "the bridge spins";
  // Every connection the bridge allows is now held by an idle caller: the
  // page's calls still answer at once.
  const int before = probe.calls();
  probe.let_go();
  EXPECT_TRUE(testing::wait_until([&] { return probe.calls() >= before + 10; }, 10s));
  expect_page_kept_answering(probe);

  idle.clear();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(quit(*p), 0);
}

TEST_F(HostileProgram, OutOfDescriptorsTheBridgePausesInsteadOfSpinning) {
  // The program starts holding many descriptors (inherited from here), so
  // its connections run out of descriptors before they reach the cap.
  std::vector<int> held;
  for (int i = 0; i < 90; ++i) held.push_back(::open("/dev/null", O_RDONLY));
  auto p = start({"--headless"}, 128);
  for (int fd : held) ::close(fd);
  ASSERT_TRUE(p && attached.port);
  pid = p->pid();
  if (sanitized(pid)) {
    // The sanitizer runtime checks types through a pipe of its own, which
    // cannot open while the process has no descriptor left.
    EXPECT_EQ(quit(*p), 0);
    GTEST_SKIP() << "probed on the optimized program only";
  }

  std::vector<RawConnection> flood;
  for (int i = 0; i < 200; ++i) {
    auto c = RawConnection::open(attached.port);
    ASSERT_TRUE(c) << "connection " << i;
    flood.push_back(std::move(*c));
  }
  wait_until_quiet(pid, 10s);
  const long ticks = cpu_ticks(pid);
  std::this_thread::sleep_for(1s);
  EXPECT_LT(cpu_ticks(pid) - ticks, ::sysconf(_SC_CLK_TCK) / 5) << "the bridge spins";

  flood.clear();
  EXPECT_TRUE(testing::wait_until([&] { return call("get_settings").status == 200; }, 5s));
  EXPECT_EQ(quit(*p), 0);
}

TEST_F(HostileProgram, BodiesOfCallersWithoutTheSecretAreNeverRead) {
  auto p = start();
  ASSERT_TRUE(p && attached.port);
  pid = p->pid();
  // The program raised its own descriptor limit to the hard one.
  const auto limits = proc_file(pid, "limits");
  const auto line = limits.substr(limits.find("Max open files"));
  std::istringstream fields(line.substr(std::string_view("Max open files").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, hard);

  PageProbe probe(attached.port, attached.secret, pid);
  const std::string header = "POST /invoke/parse_subscription_text HTTP/1.1\r\nHost: 127.0.0.1:" +
                             std::to_string(attached.port) + "\r\nContent-Length: 33554432\r\n\r\n";
  const std::string body(31 << 20, 'x');
  std::vector<std::future<unsigned>> callers;
  for (int i = 0; i < 30; ++i) {
    callers.push_back(std::async(std::launch::async, [&] {
      auto c = RawConnection::open(attached.port);
      if (!c) return 0u;
      c->send(header);
      c->send(body, 3s);  // as much as the bridge takes before it hangs up
      return c->read_status(5s);
    }));
  }
  for (auto& c : callers) EXPECT_EQ(c.get(), 401u);
  expect_page_kept_answering(probe);
  // The sanitizer's shadow memory adds its own share; reading the 30 bodies
  // would take some 930 MiB either way.
  EXPECT_LT(probe.max_rss(), sanitized(pid) ? 400u : 200u) << "MiB resident";
  EXPECT_EQ(quit(*p), 0);
}

// A holder of the secret sends 600 bodies a byte every two seconds: they
// hold at most the bridge's share for bodies, each until its deadline or
// until the page needs its slot, and the page's calls keep answering.
TEST_F(HostileProgram, SlowBodiesOfASecretHolderLeaveThePageItsCalls) {
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  const rlimit saved = own;
  own.rlim_cur = own.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &own);
  ASSERT_GE(own.rlim_cur, 1200u);
  auto p = start({"--headless"}, 1024);  // 512 connections at most
  ASSERT_TRUE(p && attached.port);
  pid = p->pid();

  PageProbe probe(attached.port, attached.secret, pid);
  const std::string header = "POST /invoke/update_settings HTTP/1.1\r\nHost: 127.0.0.1:" +
                             std::to_string(attached.port) + "\r\nAuthorization: Bearer " + attached.secret +
                             "\r\nContent-Length: 1000\r\n\r\n{";
  std::vector<RawConnection> slow;
  for (int i = 0; i < 600; ++i) {
    auto c = RawConnection::open(attached.port);
    ASSERT_TRUE(c) << "connection " << i;
    c->send(header, 100ms);
    slow.push_back(std::move(*c));
  }
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(2s);
    for (auto& c : slow) c.send(" ", 10ms);
  }
  EXPECT_GT(probe.calls(), 20);
  expect_page_kept_answering(probe);
  slow.clear();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(quit(*p), 0);
}

TEST_F(HostileProgram, AFloodOfMissesAndRefusalsLeavesTheLogToRealLines) {
  auto p = start();
  ASSERT_TRUE(p && attached.port);
  pid = p->pid();
  PageProbe probe(attached.port, attached.secret, pid);
  const std::string long_path = "/" + std::string(15 * 1024, 'x');
  std::vector<std::future<int>> floods;
  for (int t = 0; t < 8; ++t) {
    floods.push_back(std::async(std::launch::async, [&] {
      int ok = 0;
      for (int i = 0; i < 200; ++i) {
        // A miss is answered with the page; a command without the secret is refused.
        ok += testing::http_request(attached.port, "GET", long_path).status == 200;
        ok += testing::http_request(attached.port, "POST", "/invoke/get_settings?" + long_path.substr(0, 8000)).status == 401;
      }
      return ok;
    }));
  }
  for (auto& f : floods) EXPECT_EQ(f.get(), 400);

  // A header past 16 KiB is answered, not reset.
  auto big = RawConnection::open(attached.port);
  ASSERT_TRUE(big);
  big->send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(attached.port) + "\r\nX-Filler: " +
            std::string(17 * 1024, 'a') + "\r\n\r\n");
  EXPECT_EQ(big->read_status(), 431u);
  EXPECT_TRUE(big->closed_within(2s));
  expect_page_kept_answering(probe);

  EXPECT_EQ(call("log_frontend_event", R"({"level":"info","message":"a real line"})").status, 200u);
  EXPECT_EQ(quit(*p), 0);
  const auto text = logs();
  EXPECT_NE(text.find("a real line"), std::string::npos);
  EXPECT_LT(text.size(), 64u << 10) << "the flood reached the log";
  EXPECT_EQ(text.find(std::string(400, 'x')), std::string::npos) << "a long outside text reached the log";
}

TEST_F(HostileProgram, ALongSynchronousCommandLeavesTheBridgeFlowing) {
  auto p = start();
  ASSERT_TRUE(p && attached.port);
  pid = p->pid();
  // 31 MiB of lines that are no share links: the parse walks them all.
  std::string content;
  content.reserve(31 << 20);
  while (content.size() < (31u << 20) - 64) content += "not a link but a line of text that is long\\n";
  // Its answer may take long on a loaded machine: only the page's calls
  // beside it are judged by their time.
  auto parse = std::async(std::launch::async, [&] {
    return testing::http_request(attached.port, "POST", "/invoke/parse_subscription_text",
                                 R"({"content":")" + content + R"("})",
                                 {{"Authorization", "Bearer " + attached.secret}}, 120s);
  });
  std::this_thread::sleep_for(300ms);  // the body is on its way or parsing
  PageProbe probe(attached.port, attached.secret, pid);
  std::this_thread::sleep_for(500ms);
  expect_page_kept_answering(probe);
  EXPECT_EQ(call("update_settings", R"({"theme":"aerospace"})").status, 200u);
  EXPECT_GE(parse.get().status, 200u);
  EXPECT_EQ(quit(*p), 0);
}

}  // namespace
}  // namespace brevanto::e2e
