/*
 * Runs the built program as a child process in surroundings of the test's own and talks to it
 * through its stdout. A launch describes program, arguments and environment; start() spawns it
 * with stdout on a pipe, fill() moves bytes from the pipe to pending_, and the line and rest
 * readers take them from there. The exit status is kept once the child is reaped, and from then on
 * its pid is neither signalled nor waited for.
 */
#include "support/program_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>

#include "base/file_io.hpp"
#include "support/spawned.hpp"

namespace brevanto::testing {

// BREVANTO_PROGRAM replaces the built path; an empty value counts as unset.
std::filesystem::path program_under_test(const char* built) {
  const char* chosen = std::getenv("BREVANTO_PROGRAM");
  return chosen && *chosen ? std::filesystem::path(chosen) : std::filesystem::path(built);
}

// Builds one mirror folder for each shared data folder, with links to all its entries but
// "applications", and answers the mirrors as a colon-separated list. The order stays, since
// earlier folders take precedence in XDG_DATA_DIRS.
std::string shared_data_without_desktop_entries(const std::filesystem::path& root) {
  std::vector<std::string> machine{"/usr/local/share", "/usr/share"};
  if (const char* dirs = std::getenv("XDG_DATA_DIRS"); dirs && *dirs) {
    machine.clear();
    for (std::string_view rest = dirs; !rest.empty();) {
      const auto colon = rest.find(':');
      // Empty and relative entries are dropped: "/a::b:/c" leaves "/a" and "/c".
      if (const auto dir = rest.substr(0, colon); dir.starts_with('/')) machine.emplace_back(dir);
      rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    }
  }
  std::string list;
  for (std::size_t i = 0; i < machine.size(); ++i) {
    const auto mirror = root / "shared-data" / std::to_string(i);
    std::filesystem::create_directories(mirror);
    // A data folder that can't be opened leaves its mirror empty, and a link that can't be made,
    // such as one from an earlier call with the same root, is passed over.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(machine[i], ec)) {
      if (entry.path().filename() == "applications") continue;
      std::filesystem::create_symlink(entry.path(), mirror / entry.path().filename(), ec);
    }
    list += (list.empty() ? "" : ":") + mirror.string();
  }
  return list;
}

ProgramLaunch isolated_launch(const std::filesystem::path& program, const std::filesystem::path& root,
                              std::optional<std::filesystem::path> data_dir) {
  for (auto sub : {"home", "config", "share", "data", "shared-config"}) std::filesystem::create_directories(root / sub);
  // The mode is set on its own because the umask shapes what create_directories makes, and a
  // runtime folder is meant for its owner alone.
  std::filesystem::create_directories(root / "run");
  ::chmod((root / "run").c_str(), 0700);
  ProgramLaunch l;
  l.program = program;
  l.stderr_file = root / "stderr.txt";
  l.env = {
      {"HOME", (root / "home").string()},
      {"XDG_CONFIG_HOME", (root / "config").string()},
      {"XDG_DATA_HOME", (root / "share").string()},
      {"XDG_DATA_DIRS", shared_data_without_desktop_entries(root)},
      {"XDG_CONFIG_DIRS", (root / "shared-config").string()},
      {"XDG_RUNTIME_DIR", (root / "run").string()},
      {"BREVANTO_DATA_DIR", (data_dir ? *data_dir : root / "data").string()},
      // The desktop proxy the program sees is a file of the test's, never
      // the developer's own desktop setting.
      {"BREVANTO_SYSTEM_PROXY_FILE", (root / "desktop-proxy.txt").string()},
      // A first start takes its page language from the locale: every test
      // starts from the same one, whatever the developer's desktop speaks.
      {"LANG", "C.UTF-8"},
      {"LC_ALL", std::nullopt},
      {"LC_MESSAGES", std::nullopt},
  };
  return l;
}

// Answers null when the pipe or the spawn fails. The pointer arrays point into the two string
// vectors, so those must stay unchanged until posix_spawn returns.
std::unique_ptr<ProgramProcess> ProgramProcess::start(const ProgramLaunch& launch) {
  std::vector<std::string> env_strings = environment_with(launch.env);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings{launch.program.string()};
  argv_strings.insert(argv_strings.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out[2];
  // Close-on-exec keeps both ends out of the program, while the copy made by dup2 stays open as
  // its stdout. The parent closes its own write end after the spawn; if it stayed open, reads
  // would never see end of file.
  if (::pipe2(out, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const std::string err_path = launch.stderr_file.empty() ? "/dev/null" : launch.stderr_file.string();
  // Appends, so a second start with the same file keeps the first one's text.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return nullptr;
  }
  return std::unique_ptr<ProgramProcess>(new ProgramProcess(pid, out[0]));
}

// A child not yet reaped is killed and waited for, so none outlives the test as a process or a
// zombie. After a reap the pid may belong to another process and is left alone.
ProgramProcess::~ProgramProcess() {
  if (!exit_status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ::close(out_fd_);
}

// Waits for output once and takes at most 4096 bytes. False means a timeout or a failed poll as
// well as the end of the output; only the end or a read error sets out_closed_.
bool ProgramProcess::fill(std::chrono::milliseconds timeout) {
  if (out_closed_) return false;
  pollfd p{out_fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buf[4096];
  const ssize_t n = ::read(out_fd_, buf, sizeof buf);
  if (n <= 0) {
    out_closed_ = true;
    return false;
  }
  pending_.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Looks in pending_ first, so a line already received comes back even with a timeout of 0. The
// newline is dropped. After "a\nb" and the end of output, the first call gives "a", the second
// nothing, and "b" stays for read_rest().
std::optional<std::string> ProgramProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !fill(left)) return std::nullopt;
  }
}

// Reads until the output ends or time runs out, and either way hands over what has come, leaving
// pending_ empty.
std::string ProgramProcess::read_rest(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!out_closed_) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    fill(left);
  }
  return std::exchange(pending_, {});
}

bool ProgramProcess::signal(int sig) const { return !exit_status_ && ::kill(pid_, sig) == 0; }

// Checks every 10 ms, and at least once even with a timeout of 0. The status is kept because a
// child can be reaped only once; later calls answer from it.
std::optional<int> ProgramProcess::wait(std::chrono::milliseconds timeout) {
  if (exit_status_) return exit_status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // As shells report it: exit code 3 gives 3, death by SIGKILL (9) gives 137.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Reads before it waits, since a program that fills the pipe would block and never exit. Each step
// has the full timeout, so a call can take twice as long. No status means a failed start or a
// program still running, which is killed when `p` goes.
std::pair<std::optional<int>, std::string> run_program(const ProgramLaunch& launch, std::chrono::milliseconds timeout) {
  auto p = ProgramProcess::start(launch);
  if (!p) return {std::nullopt, {}};
  auto out = p->read_rest(timeout);
  return {p->wait(timeout), out};
}

bool process_alive(pid_t pid) {
  // A process that ends while its stat is read fails the read (ESRCH),
  // which a stream turns into an exception: a read that never throws.
  const auto stat = read_whole_text("/proc/" + std::to_string(pid) + "/stat");
  // The name stands in parentheses and may itself hold spaces or ")", so the last one counts: in
  // "42 (a) b) S 1" the state two places on is "S". A zombie, "Z", has ended and counts as not
  // alive.
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

}  // namespace brevanto::testing
