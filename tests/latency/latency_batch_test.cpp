/*
 * Tests latency batches with scripted probes in place of network ones. A probe receives the
 * arguments for one node and returns a row, and the tests watch how many run at once, in which
 * order rows reach the sink, and which rows land in the result or the probe cache. Further tests
 * let the core behind a batch restart, vanish or appear, and check that failures caused by the
 * core are not blamed on nodes. The probe cache outlives a test, so node ids must be fresh
 * wherever an old row could interfere.
 */
#include "latency/latency_batch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "config/probe_cache.hpp"

namespace brevanto::latency {
namespace {

using namespace std::chrono_literals;

// Node ids unique across the process, so the shared probe cache never
// carries a row from one test into another.
std::string fresh_id() {
  static std::atomic<int> n{0};
  return "batch" + std::to_string(++n) + "00000000000000000000000000";
}

ProxyNode node(std::string id, Protocol protocol = Protocol::Trojan) {
  ProxyNode n;
  n.id = std::move(id);
  // Names may coincide, as ids made from 1 and 10 both give name-batch100, so the checks tell rows
  // apart by id.
  n.name = "name-" + n.id.substr(0, 8);
  n.protocol = protocol;
  n.server = "127.0.0.1";
  n.port = 443;
  return n;
}

// Counts probes in flight and hands back a row after `delay(args)`.
struct FakeProbe {
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};
  std::atomic<int> calls{0};
  std::function<std::chrono::milliseconds(const ProbeArgs&)> delay = [](const ProbeArgs&) { return 0ms; };

  // The returned function points back at this object, which therefore has to outlive the batch
  // that calls it.
  ProbeFn fn() {
    return [this](const ProbeArgs& args) {
      ++calls;
      const int now = ++in_flight;
      int seen = max_in_flight.load();
      // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends as
      // soon as another thread has stored a value at least as high: with now at 3 and seen moving
      // from 2 to 4, there is nothing left to store.
      while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(delay(args));
      // Counted down before the throw below, so a failing probe does not leave the counter too
      // high.
      --in_flight;
      if (args.node_name == "boom") throw std::runtime_error("probe task panicked");
      // The port is returned as the latency and the time is constant, so two rows for the same
      // node compare equal and the method shows whether a controller was passed.
      return LatencyProgress{.id = args.node_id, .name = args.node_name,
                             .method = args.controller ? "clash_api" : "tcp",
                             .latency_ms = static_cast<std::uint32_t>(args.port), .tested = 1'000'000};
    };
  }
};

TEST(LatencyBatch, RowsKeepInputOrderWhileTheSinkSeesFinishingOrder) {
  FakeProbe probe;
  std::vector<ProxyNode> nodes;
  for (int i = 0; i < 4; ++i) {
    nodes.push_back(node(fresh_id()));
    nodes.back().port = static_cast<std::uint16_t>(100 - i * 20);  // later nodes finish first
  }
  // Each probe ends only once the sink has seen the rows of every later node,
  // so the finishing order holds however the threads are scheduled.
  std::mutex m;
  // The scheme needs all four probes in flight together, since the first node's probe waits for
  // the other three to finish. It also needs the sink to be called as each row finishes, not at
  // the end of the batch.
  std::condition_variable row_seen;
  std::vector<std::string> finished;
  probe.delay = [&](const ProbeArgs& a) {
    // The ports are 100, 80, 60 and 40. Port 40 gives 3 - 60 / 20 = 0, so the last node ends at
    // once, while port 100 gives 3 and waits for all the others.
    const auto later_nodes = static_cast<std::size_t>(3 - (100 - a.port) / 20);
    std::unique_lock lock(m);
    // The time limit turns a wrong order into a failed comparison instead of a test that hangs.
    row_seen.wait_for(lock, 10s, [&] { return finished.size() >= later_nodes; });
    return 0ms;
  };
  auto rows = run_latency_batch(nodes, BatchOptions{.use_cache = false,
                                                    .on_row =
                                                        [&](const LatencyProgress& r) {
                                                          {
                                                            std::lock_guard lock(m);
                                                            finished.push_back(r.id);
                                                          }
                                                          row_seen.notify_all();
                                                        },
                                                    .probe = probe.fn()});
  ASSERT_EQ(rows.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(rows[i].id, nodes[i].id);
  EXPECT_EQ(finished, (std::vector<std::string>{nodes[3].id, nodes[2].id, nodes[1].id, nodes[0].id}));
  EXPECT_TRUE(run_latency_batch({}, BatchOptions{.probe = probe.fn()}).empty());
}

TEST(LatencyBatch, BoundsProbesPerBatchAndInTheWholeProcess) {
  struct Case {
    std::size_t nodes, concurrency;
    int most;
  };
  // A concurrency of 0 still runs one probe at a time, 2 is taken as given, and a request for 40
  // is held at 30 by the limit for the whole process.
  for (const auto& c : {Case{3, 0, 1}, Case{6, 2, 2}, Case{40, 40, 30}}) {
    SCOPED_TRACE(c.concurrency);
    FakeProbe probe;
    // Each probe stays in flight until the bound is reached (or 5 s pass), so
    // a loaded machine that starts tasks slowly still shows the full bound.
    probe.delay = [&probe, most = c.most](const ProbeArgs&) {
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      // The maximum never falls, so once the bound has been reached later probes pass straight
      // through. If it is never reached, the deadline lets the batch end and the equality below
      // fails.
      while (probe.max_in_flight.load() < most && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
      return 5ms;
    };
    std::vector<ProxyNode> nodes;
    for (std::size_t i = 0; i < c.nodes; ++i) nodes.push_back(node(fresh_id()));
    auto rows = run_latency_batch(nodes, BatchOptions{.concurrency = c.concurrency, .use_cache = false,
                                                      .probe = probe.fn()});
    EXPECT_EQ(rows.size(), c.nodes);
    // Compared for equality, so both too many probes at once and too few are caught.
    EXPECT_EQ(probe.max_in_flight.load(), c.most);
  }
}

TEST(LatencyBatch, ProbesOfOneKeyRunOneAfterTheOtherAndShareTheirRow) {
  FakeProbe probe;
  probe.delay = [](const ProbeArgs&) { return 40ms; };
  const auto same = node(fresh_id());
  const std::vector<ProxyNode> nodes = {same, same, same};
  // Without the cache each of the three tasks makes its own probe, but tasks that share a key wait
  // for one another: three calls, never two at once.
  auto uncached = run_latency_batch(nodes, BatchOptions{.use_cache = false, .probe = probe.fn()});
  EXPECT_EQ(probe.max_in_flight.load(), 1);
  EXPECT_EQ(probe.calls.load(), 3);

  FakeProbe second;
  second.delay = [](const ProbeArgs&) { return 40ms; };
  const auto other = node(fresh_id());
  // With the cache on, the second task waits for the first and then finds its row, so one call
  // serves both.
  auto cached = run_latency_batch(std::vector<ProxyNode>{other, other},
                                  BatchOptions{.use_cache = true, .probe = second.fn()});
  EXPECT_EQ(second.calls.load(), 1) << "the queued task takes the first one's row";
  ASSERT_EQ(cached.size(), 2u);
  EXPECT_EQ(cached[0], cached[1]);

  // A command-form batch refreshes the cache; a cached batch right after
  // answers without probing.
  FakeProbe third;
  // Turning the cache off skips reading it, not writing to it. The timeout is part of the key, so
  // both batches must use the same 700 for the second to find these rows.
  run_latency_batch(nodes, BatchOptions{.timeout_ms = 700, .use_cache = false, .probe = third.fn()});
  const int before = third.calls.load();
  run_latency_batch(nodes, BatchOptions{.timeout_ms = 700, .use_cache = true, .probe = third.fn()});
  EXPECT_EQ(third.calls.load(), before);
}

TEST(LatencyBatch, QuicOnlyWithoutControllerAndFailedTasksBecomeRows) {
  FakeProbe probe;
  auto quic = node(fresh_id(), Protocol::Hysteria2);
  auto boom = node(fresh_id());
  boom.name = "boom";
  auto fine = node(fresh_id());
  std::vector<std::string> streamed;
  // The throwing node is put first to show that failed tasks do not keep their place: the other
  // rows follow input order and the error row comes after them.
  auto rows = run_latency_batch(std::vector<ProxyNode>{boom, quic, fine},
                                BatchOptions{.use_cache = false,
                                             .on_row = [&](const LatencyProgress& r) { streamed.push_back(r.id); },
                                             .probe = probe.fn()});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, quic.id);
  EXPECT_EQ(rows[0].method, "unsupported");
  EXPECT_EQ(rows[0].error, "core not running: start the proxy to test this protocol");
  EXPECT_EQ(rows[1].id, fine.id);
  // The exception carries no node, so the row made from it has an empty id.
  EXPECT_EQ(rows[2].id, "");
  EXPECT_EQ(rows[2].method, "error");
  EXPECT_TRUE(rows[2].error.value_or("").starts_with("join error: ")) << rows[2].error.value_or("");
  // The two calls are boom and fine. The fake counts a call before it throws, so boom is included.
  EXPECT_EQ(probe.calls.load(), 2) << "the QUIC-only node is never probed";
  EXPECT_EQ(streamed.size(), 2u) << "a failed task is not streamed";
}

// The core restarts under a batch through it: the probes that met the
// restart measured the restart, not their nodes. Measured again through the
// core that runs afterwards, or left unmeasured when none comes back, but
// never answered (or cached) as failed.
TEST(LatencyBatch, FollowsTheCoreAcrossARestartAndKeepsNoFailureItCaused) {
  // Back hands over a new core after a few polls, NoFollower gives the batch no way to ask, and
  // Gone answers that no core runs and none is coming.
  enum class After { Back, NoFollower, Gone };
  for (const auto after : {After::Back, After::NoFollower, After::Gone}) {
    SCOPED_TRACE(static_cast<int>(after));
    const auto old_core = controller::clash_api_client_new("127.0.0.1", 9090, "s");
    // Address, port and secret equal those of the old client, so only same_client can tell which
    // core a probe went through.
    const auto new_core = controller::clash_api_client_new("127.0.0.1", 9090, "s");
    std::vector<ProxyNode> nodes;
    for (int i = 0; i < 12; ++i) nodes.push_back(node(fresh_id()));
    std::atomic<int> probes{0};
    // From the fifth probe on the old core is gone: its controller is
    // dropped while the probe runs, and the probe fails.
    const ProbeFn probe = [&](const ProbeArgs& args) {
      if (args.controller->same_client(new_core))
        return LatencyProgress{.id = args.node_id, .name = args.node_name, .method = "clash_api", .latency_ms = 7};
      // The first four probes through the old core succeed with 3 ms and each later one fails. Up
      // to three run at once, so some may be under way when the core goes.
      if (++probes >= 5) {
        old_core.alive->store(false);
        return LatencyProgress{.id = args.node_id, .name = args.node_name, .method = "clash_api",
                               .error = std::string("connection refused")};
      }
      return LatencyProgress{.id = args.node_id, .name = args.node_name, .method = "clash_api", .latency_ms = 3};
    };
    std::atomic<int> polls{0};
    std::function<CoreRun()> core_run;
    if (after == After::Back) {
      // Polls 1 to 3 report a change in progress and poll 4 brings the new core, so the batch has
      // to keep asking and not settle for the first answer.
      core_run = [&] { return ++polls < 4 ? CoreRun{.changing = true} : CoreRun{.controller = new_core}; };
    } else if (after == After::Gone) {
      core_run = [] { return CoreRun{}; };
    }
    std::vector<std::string> unmeasured, streamed;
    const auto rows = run_latency_batch(
        nodes, BatchOptions{.concurrency = 3,
                            .controller = old_core,
                            .on_row = [&](const LatencyProgress& r) { streamed.push_back(r.id); },
                            .probe = probe,
                            .core_run = core_run,
                            .on_unmeasured = [&](const ProxyNode& n) { unmeasured.push_back(n.id); }});
    for (const auto& row : rows) EXPECT_TRUE(row.latency_ms) << row.id << ": " << row.error.value_or("");
    // Each node ends up either as a row or as unmeasured: the two counts add up to 12, with no
    // node lost.
    EXPECT_EQ(rows.size() + unmeasured.size(), nodes.size());
    EXPECT_EQ(streamed.size(), rows.size());
    if (after == After::Back) {
      EXPECT_TRUE(unmeasured.empty());
      // The value 7 comes only from the new core, so at least one node was really measured again.
      EXPECT_TRUE(std::ranges::any_of(rows, [](const LatencyProgress& r) { return r.latency_ms == 7u; }));
    } else {
      // At most four of the twelve probes succeed on the old core, which leaves at least eight
      // nodes without a measurement.
      EXPECT_GE(unmeasured.size(), 8u);
    }
    // No failure of the restart waits in the cache for the next batch.
    for (const auto& id : unmeasured) {
      const auto& n = *std::ranges::find(nodes, id, &ProxyNode::id);
      // The key has to equal the one the batch would have stored under, or the lookup would miss
      // whatever the cache holds.
      EXPECT_FALSE(config::probe_cache_lookup(probe_key(n, old_core, "", k_default_probe_timeout_ms))) << id;
    }
  }
}

// A batch measures through a core only while one is there: one that starts
// while a restart has the core down waits for the core that comes up and
// measures through it; one that starts with no core and none coming
// measures directly at once; and probes through a core that died under the
// batch before anything noticed (its controller's flag still set) are
// neither answered nor cached as the nodes' failures.
TEST(LatencyBatch, MeasuresThroughACoreOnlyWhileOneIsThere) {
  const auto core = controller::clash_api_client_new("127.0.0.1", 9090, "s");
  // The method reveals the route: a direct probe fails as tcp, one through a controller succeeds
  // as clash_api.
  const auto probe = [](const ProbeArgs& args) {
    if (!args.controller)
      return LatencyProgress{.id = args.node_id, .name = args.node_name, .method = "tcp",
                             .error = std::string("connection refused")};
    return LatencyProgress{.id = args.node_id, .name = args.node_name, .method = "clash_api", .latency_ms = 7};
  };
  const auto nodes = [] {
    std::vector<ProxyNode> out;
    for (int i = 0; i < 6; ++i) out.push_back(node(fresh_id()));
    return out;
  };
  {
    SCOPED_TRACE("started while the core restarts");
    std::atomic<int> polls{0};
    const auto rows = run_latency_batch(
        nodes(), BatchOptions{.concurrency = 3, .probe = probe, .core_run = [&] {
                                // No controller is set in the options, so the core can only come
                                // from here. Four polls say it is changing and the fifth delivers
                                // it.
                                return ++polls < 5 ? CoreRun{.changing = true} : CoreRun{.controller = core};
                              }});
    ASSERT_EQ(rows.size(), 6u);
    for (const auto& row : rows) EXPECT_EQ(row.method, "clash_api") << row.error.value_or("");
  }
  {
    SCOPED_TRACE("started with no core");
    const auto began = std::chrono::steady_clock::now();
    const auto rows =
        run_latency_batch(nodes(), BatchOptions{.concurrency = 3, .probe = probe, .core_run = [] { return CoreRun{}; }});
    EXPECT_LT(std::chrono::steady_clock::now() - began, 400ms) << "nothing to wait for";
    ASSERT_EQ(rows.size(), 6u);
    // These rows hold an error and are answered all the same, because a failed direct probe is a
    // result of the node and no core is involved.
    for (const auto& row : rows) EXPECT_EQ(row.method, "tcp");
  }
  {
    SCOPED_TRACE("the core dies under the batch");
    const auto batch_nodes = nodes();
    std::atomic<int> probes{0};
    std::atomic<bool> dead{false};
    const ProbeFn dying = [&](const ProbeArgs& args) {
      // With one probe at a time the first two succeed, and the third marks the core dead. From
      // then on the flag short-circuits the count and every further probe fails.
      if (dead || ++probes > 2) {
        dead = true;
        return LatencyProgress{.id = args.node_id, .name = args.node_name, .method = "clash_api",
                               .error = std::string("Failure when receiving data from the peer")};
      }
      return LatencyProgress{.id = args.node_id, .name = args.node_name, .method = "clash_api", .latency_ms = 5};
    };
    std::vector<std::string> unmeasured;
    const auto rows = run_latency_batch(
        batch_nodes, BatchOptions{.concurrency = 1,
                                  .probe = dying,
                                  .core_run = [&] { return dead ? CoreRun{} : CoreRun{.controller = core}; },
                                  .core_serves = [&](const controller::ClashApiClient&) { return !dead.load(); },
                                  .on_unmeasured = [&](const ProxyNode& n) { unmeasured.push_back(n.id); }});
    // The client's own flag still says alive, so the batch must have learned of the death from
    // core_serves or core_run.
    EXPECT_TRUE(core.is_alive()) << "nothing cleared the flag";
    // Six nodes split into the two measured before the core died and the four whose failures are
    // withheld.
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) EXPECT_EQ(row.latency_ms, 5u);
    EXPECT_EQ(unmeasured.size(), 4u);
    for (const auto& id : unmeasured) {
      const auto& n = *std::ranges::find(batch_nodes, id, &ProxyNode::id);
      EXPECT_FALSE(config::probe_cache_lookup(probe_key(n, core, "", k_default_probe_timeout_ms))) << id;
    }
  }
}

TEST(ProbeNodesOrdered, MeasuresTcpNodesDirectlyAndKeepsTheRequestOrder) {
  FakeProbe probe;
  const auto controller = controller::clash_api_client_new("127.0.0.1", 9090, "s");
  auto quic = node(fresh_id(), Protocol::Tuic);
  auto tcp = node(fresh_id());
  auto unknown = node(fresh_id(), Protocol::Unknown);
  auto boom = node(fresh_id());
  boom.name = "boom";
  auto rows = probe_nodes_ordered(controller, std::vector<ProxyNode>{quic, tcp, unknown, tcp, boom}, "url", 1000, 4,
                                  probe.fn());
  ASSERT_EQ(rows.size(), 5u);
  // Only the QUIC-only node goes through the controller. The ordinary node and the one of unknown
  // protocol are measured over tcp although a controller is there.
  EXPECT_EQ(rows[0].method, "clash_api");
  EXPECT_EQ(rows[1].method, "tcp");
  EXPECT_EQ(rows[2].method, "tcp");
  // The node was asked for twice, and each position in the request gets the same row.
  EXPECT_EQ(rows[3], rows[1]);
  EXPECT_EQ(rows[4].id, boom.id);
  // Unlike in a batch, a probe that threw keeps its place and its node's id here, since the rows
  // are matched back to the request.
  EXPECT_EQ(rows[4].error, "missing probe result");
  EXPECT_EQ(rows[4].method, "error");

  auto alone = probe_nodes_ordered(std::nullopt, std::vector<ProxyNode>{node(fresh_id(), Protocol::Masque)}, "", 1000,
                                   1, probe.fn());
  // Without a controller a QUIC-only node gets an unsupported row, as it does in a batch.
  EXPECT_EQ(alone.at(0).method, "unsupported");
  EXPECT_TRUE(probe_nodes_ordered(controller, {}, "", 1000, 1, probe.fn()).empty());
}

// The smart switch measures QUIC-only nodes through the core: a failure
// through a core that no longer serves is no row, one through a core that
// still does is the node's result.
TEST(ProbeNodesOrdered, AFailureThroughACoreThatWentAwayIsNoRow) {
  const auto controller = controller::clash_api_client_new("127.0.0.1", 9090, "s");
  const ProbeFn failing = [](const ProbeArgs& args) {
    return LatencyProgress{.id = args.node_id, .name = args.node_name, .method = "clash_api",
                           .error = std::string("Failure when receiving data from the peer")};
  };
  // The probe fails in the same way in both turns, so only the answer about the core decides
  // whether a row appears.
  for (const bool serves : {false, true}) {
    SCOPED_TRACE(serves ? "the core still serves" : "the core went away");
    const auto quic = node(fresh_id(), Protocol::Tuic);
    const auto rows = probe_nodes_ordered(controller, std::vector<ProxyNode>{quic}, "url", 1000, 1, failing,
                                          [&](const controller::ClashApiClient&) { return serves; });
    if (!serves) {
      EXPECT_TRUE(rows.empty());
      continue;
    }
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, quic.id);
    EXPECT_TRUE(rows[0].error.has_value());
  }
}

TEST(LatencyRows, SummaryJsonAndKeys) {
  // The time is held in milliseconds and written as whole seconds, rounded down: 1700000000999
  // becomes 1700000000, and the 5 of the next row becomes 0.
  const LatencyProgress ok{.id = "a", .name = "A", .method = "clash_api", .latency_ms = 42, .tested = 1'700'000'000'999};
  const LatencyProgress failed{.id = "b", .name = "B\"", .method = "unsupported", .error = "why", .tested = 5};
  EXPECT_EQ(latency_progress_json(ok),
            R"({"id":"a","name":"A","latency_ms":42,"error":null,"tested_at":1700000000,"method":"clash_api"})");
  EXPECT_EQ(latency_progress_json(failed),
            R"({"id":"b","name":"B\"","latency_ms":null,"error":"why","tested_at":0,"method":"unsupported"})");
  // No rows give none, rows that agree give their common method, and differing methods give mixed.
  EXPECT_EQ(batch_method_summary({}), "none");
  EXPECT_EQ(batch_method_summary(std::vector{ok, ok}), "clash_api");
  EXPECT_EQ(batch_method_summary(std::vector{ok, failed}), "mixed");

  auto n = node("0123456789abcdef0123");
  n.server = "h";
  n.port = 8;
  auto client = controller::clash_api_client_new("127.0.0.1", 9090, "sec");
  // A direct measurement depends on the node's server and port, so they are in the key and the
  // probe URL is left out.
  EXPECT_EQ(probe_key(n, std::nullopt, "u", 5000), "tcp|0123456789abcdef0123|h|8|5000");
  // Through a core the key holds the controller's address and secret, the full id, the tag with
  // the first 16 characters of the id, and the URL, so another core or another URL cannot pick up
  // this row.
  EXPECT_EQ(probe_key(n, client, "u", 5000), "clash|http://127.0.0.1:9090|sec|0123456789abcdef0123|node-0123456789abcdef|u|5000");
}

TEST(FormatProbeDuration, UsesTheLargestWholeUnit) {
  // A fraction appears only where it is needed: 5200 ms gives 5.2s, while 3 s below stays without
  // a decimal. Under one second the next smaller unit is used.
  EXPECT_EQ(format_probe_duration(5200ms), "5.2s");
  EXPECT_EQ(format_probe_duration(850ms), "850ms");
  EXPECT_EQ(format_probe_duration(1500us), "1.5ms");
  EXPECT_EQ(format_probe_duration(12ns), "12ns");
  EXPECT_EQ(format_probe_duration(3s), "3s");
}

}  // namespace
}  // namespace brevanto::latency
