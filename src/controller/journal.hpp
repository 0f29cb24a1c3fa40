// The connection journal: a background thread that keeps the runtime's
// traffic view fed from the running core: the controller's connection stream
// (with an HTTP fallback while the stream fails), or Xray's counters.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/loop_thread.hpp"
#include "controller/quick_end.hpp"
#include "controller/runtime_link.hpp"

namespace brevanto::controller {

// 100 ms while someone looks (window shown, a query within 4 s), else 1000;
// at least 250 above 1,500 connections, 1000 above 4,000.
std::uint32_t stream_interval(bool ui_visible, std::optional<std::chrono::steady_clock::duration> since_query,
                              std::uint64_t connection_count);

struct JournalTiming {
  std::chrono::milliseconds idle_nap{500};
  std::chrono::milliseconds read_timeout{250};
  std::chrono::milliseconds interval_recheck_after{2000};
  std::chrono::milliseconds poll_gap{350};
  int polls = 10;
  std::chrono::milliseconds after_fallback{500};
  QuickEndPause quick_end;
  std::chrono::milliseconds xray_period{1000};
  std::chrono::milliseconds xray_failure_pause{500};
};

class ConnectionJournal {
 public:
  explicit ConnectionJournal(ControllerRuntime& runtime, JournalTiming timing = {});
  ~ConnectionJournal();  // stops and joins the thread

  // Starts the thread "conn-journal"; false (and logged) when it cannot.
  bool start();
  void stop();

  // One turn of the cycle; the thread repeats it.
  void run_turn();

  // Counts, for tests and diagnostics.
  std::uint64_t stream_opens() const { return stream_opens_.load(); }

 private:
  enum class StreamEnd { Quiet, Reason };
  StreamEnd stream_connection(const ClashApiClient& client, std::string& reason);
  void http_fallback();
  void xray_loop(const XrayMetricsEndpoint& endpoint);
  std::uint32_t current_interval();
  // Sleeps unless stopped; false when stopped.
  bool nap(std::chrono::milliseconds d) { return loop_.nap(d); }
  bool stopping() const { return loop_.stopping(); }

  ControllerRuntime& runtime_;
  JournalTiming timing_;
  LoopThread loop_{"conn-journal"};
  std::atomic<std::uint64_t> stream_opens_{0};
};

}  // namespace brevanto::controller
