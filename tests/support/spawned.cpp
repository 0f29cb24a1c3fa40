/*
 * Starts child processes with their standard streams on /dev/null and an environment derived from
 * this process's own. For a child that announces itself, a pipe is handed over by number and its
 * first line is awaited; a child that gives none is killed and reaped. The caller owns a pid it
 * receives, and end_group stops and reaps one that was started as leader of its own group.
 */
#include "support/spawned.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string_view>
#include <thread>

extern char** environ;

namespace brevanto::testing {

std::vector<std::string> environment_with(const EnvChanges& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    const auto eq = kv.find('=');
    // Splits at the first '=' only, so "A=b=c" gives the name "A" and the value "b=c".
    if (eq != std::string_view::npos) env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  for (const auto& [k, v] : changes) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

std::optional<pid_t> spawn_quiet(const Spawn& spawn) {
  std::vector<std::string> args = spawn.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = environment_with(spawn.env);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Actions run in the child in the order added: a descriptor in closed can no longer be a source
  // in placed, and the /dev/null opens come last, replacing anything placed on 0 to 2.
  for (int fd : spawn.closed) posix_spawn_file_actions_addclose(&actions, fd);
  for (const auto& [fd, as] : spawn.placed) posix_spawn_file_actions_adddup2(&actions, fd, as);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (spawn.own_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's pid, which is what lets kill reach it
    // through the negated pid.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::nullopt;
  return pid;
}

std::optional<std::pair<pid_t, std::string>> spawn_ready(Spawn spawn, std::chrono::milliseconds timeout) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  for (auto& arg : spawn.argv) {
    // With write end 7, "--ready={fd}" becomes "--ready=7".
    if (auto at = arg.find("{fd}"); at != std::string::npos) arg.replace(at, 4, std::to_string(fds[1]));
  }
  spawn.closed.push_back(fds[0]);
  const auto pid = spawn_quiet(spawn);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string line;
  pollfd p{fds[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, static_cast<int>(timeout.count())) > 0) {
    char buf[256];
    const auto n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // Text after the first newline is dropped; if the pipe closed before one came, what was read
  // counts as the line.
  line = line.substr(0, line.find('\n'));
  while (!line.empty() && line.back() == ' ') line.pop_back();
  if (line.empty()) {
    ::kill(spawn.own_group ? -*pid : *pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
    return std::nullopt;
  }
  return std::pair{*pid, line};
}

void end_group(pid_t& leader) {
  // Negating 0 would signal the caller's own group.
  if (leader <= 0) return;
  ::kill(-leader, SIGTERM);
  // Gives the leader about 5 s (100 waits of 50 ms) before SIGKILL.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(leader, nullptr, WNOHANG) == leader) {
      leader = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(-leader, SIGKILL);
  ::waitpid(leader, nullptr, 0);
  leader = -1;
}

}  // namespace brevanto::testing
