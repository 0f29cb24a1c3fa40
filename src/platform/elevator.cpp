#include "platform/elevator.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <system_error>

#include "platform/core_host.hpp"

namespace brevanto::platform {
namespace {

using Clock = std::chrono::steady_clock;

// What a pipe holds right now, up to a few KiB, without waiting long.
std::string drain(const UniqueFd& fd) {
  std::string out;
  if (!fd) return out;
  char buf[4096];
  while (out.size() < 8192) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) break;
    const auto n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Reads the handshake one byte at a time so nothing of the core's output
// after it is taken from the pipe. Nothing when the pipe closed or the
// limit passed (`timed_out` then set).
std::optional<std::string> read_line(int fd, Clock::time_point deadline, bool& timed_out) {
  std::string line;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      return std::nullopt;
    }
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (rc < 0 && errno != EINTR) return std::nullopt;
    if (rc <= 0) continue;
    char c;
    const auto n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
    if (line.size() > 256) return line;  // no handshake is that long
  }
}

// Writes `text` into a pipe whose reader may be gone, without dying of the
// SIGPIPE that then comes (this thread's alone, taken before it is let go).
void tell(int fd, std::string_view text) {
  sigset_t pipe_signal, before;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
  while (!text.empty()) {
    const auto n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  const timespec now{};
  while (::sigtimedwait(&pipe_signal, nullptr, &now) == SIGPIPE) {
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

class CommandElevator final : public Elevator {
 public:
  CommandElevator(ProcessLauncher& launcher, std::vector<std::string> prefix)
      : launcher_(launcher), prefix_(std::move(prefix)) {}

  std::expected<std::unique_ptr<ElevatedCore>, std::string> start(const ElevatedLaunch& launch,
                                                                  std::chrono::milliseconds limit) override {
    SpawnRequest req;
    std::vector<std::string> argv = prefix_;
    argv.push_back(launch.program.string());
    argv.emplace_back(k_core_helper_switch);
    argv.push_back(launch.core_exe.string());
    argv.push_back(launch.config.string());
    argv.push_back(launch.log_dir.string());
    req.exe = argv.front();
    req.args.assign(argv.begin() + 1, argv.end());
    req.pipe_stdin = true;
    auto spawned = launcher_.spawn(req);
    if (!spawned) {
      // The launcher's words for a program missing from PATH.
      if (!prefix_.empty() && spawned.error() == prefix_.front() + ": " + std::generic_category().message(ENOENT))
        return std::unexpected(std::string(k_elevation_failed_prefix) + std::string(k_pkexec_missing));
      return std::unexpected(std::string(k_elevation_failed_prefix) + spawned.error());
    }
    auto helper = std::move(*spawned);
    auto control = helper->take_stdin();
    auto out = helper->take_stdout();
    // Read once the helper runs; the pipe holds it meanwhile, also while the
    // password dialog is open. A helper (or pkexec) gone already shows in
    // its status below.
    tell(control.get(), std::string(k_data_dir_line) + launch.data_dir.string() + "\n");

    bool timed_out = false;
    const auto line = read_line(out.get(), Clock::now() + limit, timed_out);
    if (line && line->starts_with("started ")) {
      pid_t core = 0;
      try {
        core = static_cast<pid_t>(std::stol(line->substr(8)));
      } catch (...) {
      }
      // Hand the rest of the stream back for the output threads.
      return std::make_unique<ElevatedCore>(std::make_unique<Returned>(std::move(helper), std::move(out)), core,
                                            std::move(control));
    }
    if (timed_out) {
      control.reset();
      (void)helper->stop(std::chrono::milliseconds(200), std::chrono::seconds(2));
      return std::unexpected(std::string("no answer from the core helper"));
    }
    // The helper (or pkexec) ended before the handshake.
    control.reset();
    auto ended = helper->wait_for(std::chrono::seconds(5));
    const auto errors = drain(helper->take_stderr());
    if (!ended || !*ended) {
      (void)helper->stop(std::chrono::milliseconds(200), std::chrono::seconds(2));
      return std::unexpected("core helper exited before the core started: " + errors);
    }
    const auto status = **ended;
    if (!prefix_.empty() && !status.signaled && status.code == 126) return std::unexpected(std::string(k_elevation_cancelled));
    if (!prefix_.empty() && !status.signaled && status.code == 127) {
      // Without an agent pkexec falls back to a terminal and says so in its
      // own words, which name no step the user can take.
      if (errors.find("authentication agent") != std::string::npos)
        return std::unexpected(std::string(k_elevation_failed_prefix) + std::string(k_no_authentication_agent));
      return std::unexpected(std::string(k_elevation_failed_prefix) + (errors.empty() ? status.text() : errors));
    }
    std::string text = "core helper exited before the core started (" + status.text() + ")";
    if (!errors.empty()) text += ": " + errors;
    return std::unexpected(text);
  }

 private:
  // The helper with its output pipe given back after the handshake.
  class Returned final : public ChildProcess {
   public:
    Returned(std::unique_ptr<ChildProcess> inner, UniqueFd out) : inner_(std::move(inner)), out_(std::move(out)) {}
    pid_t pid() const override { return inner_->pid(); }
    UniqueFd take_stdout() override { return std::move(out_); }
    UniqueFd take_stderr() override { return inner_->take_stderr(); }
    UniqueFd take_stdin() override { return inner_->take_stdin(); }
    std::optional<std::string> tie_warning() const override { return inner_->tie_warning(); }
    std::expected<std::optional<ExitStatus>, std::string> try_wait() override { return inner_->try_wait(); }
    std::expected<std::optional<ExitStatus>, std::string> wait_for(std::chrono::milliseconds limit) override {
      return inner_->wait_for(limit);
    }
    UniqueFd exit_notice() override { return inner_->exit_notice(); }
    bool signal_group(int sig) override { return inner_->signal_group(sig); }
    std::expected<ExitStatus, std::string> stop(std::chrono::milliseconds grace, std::chrono::milliseconds limit) override {
      return inner_->stop(grace, limit);
    }

   private:
    std::unique_ptr<ChildProcess> inner_;
    UniqueFd out_;
  };

  ProcessLauncher& launcher_;
  std::vector<std::string> prefix_;
};

}  // namespace

bool has_network_admin() {
  if (::geteuid() == 0) return true;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("CapEff:")) continue;
    std::uint64_t caps = 0;
    const auto text = std::string_view(line).substr(7);
    const auto start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos ||
        std::from_chars(text.data() + start, text.data() + text.size(), caps, 16).ec != std::errc())
      return false;
    constexpr unsigned cap_net_admin = 12;
    return (caps >> cap_net_admin) & 1;
  }
  return false;
}

ElevatedCore::~ElevatedCore() {
  // Closing the control pipe is the stop; the helper's own child handling
  // ends the core.
  control_.reset();
}

std::expected<ExitStatus, std::string> ElevatedCore::stop(std::chrono::milliseconds limit) {
  control_.reset();
  auto ended = helper_->wait_for(limit);
  if (!ended) return std::unexpected(ended.error());
  if (*ended) return **ended;
  // A helper of another user cannot be signalled; one of ours can.
  auto forced = helper_->stop(std::chrono::milliseconds(0), std::chrono::seconds(1));
  if (forced) return *forced;
  return std::unexpected(std::string("core did not exit"));
}

std::unique_ptr<Elevator> make_pkexec_elevator(ProcessLauncher& launcher) {
  return std::make_unique<CommandElevator>(launcher, std::vector<std::string>{"pkexec"});
}

std::unique_ptr<Elevator> make_command_elevator(ProcessLauncher& launcher, std::vector<std::string> prefix) {
  return std::make_unique<CommandElevator>(launcher, std::move(prefix));
}

}  // namespace brevanto::platform
