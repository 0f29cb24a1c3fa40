#include "log/panic.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log/app_log.hpp"

namespace brevanto {
namespace {

constexpr std::string_view k_non_string_payload = "non-string panic payload";
// Neither std::terminate nor a signal tells where the failure began; the
// backtrace that follows the record's first line shows it.
constexpr std::string_view k_unknown_location = "unknown";

constexpr int k_fatal_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

std::atomic<bool> g_installed{false};
std::terminate_handler g_previous_terminate = nullptr;
struct sigaction g_previous_actions[std::size(k_fatal_signals)];
// Set once a terminate record is written: the abort that follows it must not
// add a second record for the same failure.
std::atomic<bool> g_terminating{false};

// An alternate stack for the installing thread, so that a stack overflow there
// can still be recorded.
alignas(16) char g_alt_stack[64 * 1024];

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Decimal digits of `n` at the end of `buf`; returns the view of them.
std::string_view format_u64(std::uint64_t n, char (&buf)[24]) {
  char* end = buf + sizeof(buf);
  char* p = end;
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  return {p, static_cast<std::size_t>(end - p)};
}

std::string_view signal_message(int sig) {
  switch (sig) {
    case SIGSEGV: return "fatal signal SIGSEGV (invalid memory access)";
    case SIGBUS: return "fatal signal SIGBUS (bus error)";
    case SIGFPE: return "fatal signal SIGFPE (arithmetic error)";
    case SIGILL: return "fatal signal SIGILL (illegal instruction)";
    case SIGABRT: return "fatal signal SIGABRT (abort)";
  }
  return "fatal signal";
}

const struct sigaction* previous_action(int sig) {
  for (std::size_t i = 0; i < std::size(k_fatal_signals); ++i) {
    if (k_fatal_signals[i] == sig) return &g_previous_actions[i];
  }
  return nullptr;
}

[[noreturn]] void on_terminate() {
  const std::exception_ptr failure = std::current_exception();
  write_panic_record(k_unknown_location,
                     failure ? panic_message(failure) : "terminate called without an active exception");
  g_terminating.store(true);
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

// Runs on the failing thread in signal context: only async-signal-safe calls.
void on_fatal_signal(int sig, siginfo_t* info, void* context) {
  if (!(sig == SIGABRT && g_terminating.load())) write_panic_record(k_unknown_location, signal_message(sig));
  // SA_RESETHAND has put the default action back; a previous handler runs
  // now, and if it returns, the fault repeats and the default action ends
  // the process.
  const struct sigaction* previous = previous_action(sig);
  if (previous && (previous->sa_flags & SA_SIGINFO) && previous->sa_sigaction) {
    previous->sa_sigaction(sig, info, context);
    return;
  }
  if (previous && !(previous->sa_flags & SA_SIGINFO) && previous->sa_handler != SIG_DFL &&
      previous->sa_handler != SIG_IGN) {
    previous->sa_handler(sig);
    return;
  }
  ::raise(sig);
}

void install_alt_stack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
  stack_t ours{};
  ours.ss_sp = g_alt_stack;
  ours.ss_size = sizeof(g_alt_stack);
  ::sigaltstack(&ours, nullptr);
}

}  // namespace

std::string_view panic_message(const std::exception_ptr& failure) {
  if (!failure) return k_non_string_payload;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? std::string_view(s) : k_non_string_payload;
  } catch (...) {
    return k_non_string_payload;
  }
}

void write_panic_record(std::string_view location, std::string_view message) {
  const std::filesystem::path* dir = app_log_dir();
  if (!dir) return;
  static constexpr std::string_view k_name = "/panic.log";
  char path[4096];
  const std::string& native = dir->native();
  if (native.size() + k_name.size() + 1 > sizeof(path)) return;
  std::memcpy(path, native.data(), native.size());
  std::memcpy(path + native.size(), k_name.data(), k_name.size());
  path[native.size() + k_name.size()] = '\0';

  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::uint64_t ms =
      now.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
  char digits[24];
  write_all(fd, format_u64(ms, digits));
  write_all(fd, " [panic] [");
  write_all(fd, location);
  write_all(fd, "] ");
  write_all(fd, message);
  write_all(fd, "\n");
  void* frames[64];
  const int depth = ::backtrace(frames, static_cast<int>(std::size(frames)));
  ::backtrace_symbols_fd(frames, depth, fd);
  write_all(fd, "\n");
  ::close(fd);
}

void report_task_panic(const std::exception_ptr& failure, const std::source_location& where) {
  std::string location = where.file_name();
  location.append(":").append(std::to_string(where.line())).append(":").append(std::to_string(where.column()));
  const std::string_view message = panic_message(failure);
  write_panic_record(location, message);
  std::fprintf(stderr, "task panicked at %s:\n%.*s\n", location.c_str(), static_cast<int>(message.size()),
               message.data());
}

void install_panic_hook() {
  if (g_installed.exchange(true)) return;
  // The first backtrace loads the unwinder, which allocates; do that now and
  // not in a signal handler.
  void* warm[1];
  ::backtrace(warm, 1);
  install_alt_stack();
  g_previous_terminate = std::set_terminate(on_terminate);
  for (std::size_t i = 0; i < std::size(k_fatal_signals); ++i) {
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(k_fatal_signals[i], &action, &g_previous_actions[i]);
  }
}

}  // namespace brevanto
