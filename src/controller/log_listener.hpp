// The core log listener: while mihomo is the main core, follows its log
// stream at level "warning" and records each failed dial through a node, so
// the smart switch can count recent errors per node. Nothing reaches the UI.
#pragma once
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/loop_thread.hpp"
#include "controller/quick_end.hpp"
#include "controller/runtime_link.hpp"

namespace brevanto::controller {

struct LogDialError {
  std::string tag;   // the outbound named in the line
  std::string host;  // the destination without its port
  bool operator==(const LogDialError&) const = default;
};

// A "[TCP] dial …" or "[UDP] dial …" line of type error or warning.
std::optional<LogDialError> parse_log_error_line(std::string_view message);

// Records a dial error of a "node-" tag, or of "proxy" as the current node.
void note_node_log_error(ControllerRuntime& runtime, const LogDialError& error);

struct LogListenerTiming {
  std::chrono::milliseconds idle_nap{1000};
  std::chrono::milliseconds failure_pause{2000};
  std::chrono::milliseconds read_timeout{500};
  QuickEndPause quick_end;
};

class CoreLogListener {
 public:
  explicit CoreLogListener(ControllerRuntime& runtime, LogListenerTiming timing = {});
  ~CoreLogListener();

  bool start();  // the thread "log-listener"
  void stop();
  void run_turn();

  std::uint64_t stream_opens() const { return stream_opens_.load(); }

 private:
  bool nap(std::chrono::milliseconds d) { return loop_.nap(d); }
  ControllerRuntime& runtime_;
  LogListenerTiming timing_;
  LoopThread loop_{"log-listener"};
  std::atomic<std::uint64_t> stream_opens_{0};
};

}  // namespace brevanto::controller
