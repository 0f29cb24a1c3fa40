// A test stand-in for the proxy cores the program runs (sing-box, Xray,
// mihomo): the same command lines, chosen by the name it is started under,
// real loopback proxies and a Clash-style controller, and faults on request.
// It relays to this machine only and is never installed with the program.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "controller.hpp"
#include "faults.hpp"
#include "net.hpp"

namespace {

using stand_in::Kind;

constexpr const char* k_fatal = "\x1b[31mFATAL\x1b[0m[0000] ";

int fatal(const std::string& text) {
  std::fprintf(stderr, "%s%s\n", k_fatal, text.c_str());
  return 1;
}

int usage(const std::string& name) {
  std::fprintf(stderr, "%s: unknown command line\n", name.c_str());
  return 2;
}

// The mode starts as bad, so a command line that matches nothing ends in the usage message.
struct Invocation {
  enum Mode { version, check, run, bad } mode = bad;
  std::string config;
};

// Returns the argument after the flag's first occurrence. A flag in last place has no value and
// gives an empty string, which read_invocation treats like a missing flag.
std::string option(const std::vector<std::string>& a, const std::string& flag) {
  for (std::size_t i = 0; i + 1 < a.size(); ++i)
    if (a[i] == flag) return a[i + 1];
  return {};
}

bool has(const std::vector<std::string>& a, const std::string& flag) {
  return std::find(a.begin(), a.end(), flag) != a.end();
}

Invocation read_invocation(Kind kind, const std::vector<std::string>& a) {
  Invocation inv;
  if (kind == Kind::singbox) {
    if (a.size() == 1 && a[0] == "version") inv.mode = Invocation::version;
    else if (!a.empty() && a[0] == "check" && !option(a, "-c").empty()) inv.mode = Invocation::check;
    else if (!a.empty() && a[0] == "run" && !option(a, "-c").empty()) inv.mode = Invocation::run;
    inv.config = option(a, "-c");
  } else if (kind == Kind::xray) {
    if (a.size() == 1 && (a[0] == "-version" || a[0] == "version")) inv.mode = Invocation::version;
    else if (!a.empty() && a[0] == "run" && has(a, "-test") && !option(a, "-c").empty()) inv.mode = Invocation::check;
    else if (!a.empty() && a[0] == "run" && !option(a, "-c").empty()) inv.mode = Invocation::run;
    inv.config = option(a, "-c");
  } else {
    if (a.size() == 1 && a[0] == "-v") inv.mode = Invocation::version;
    else if (has(a, "-t") && !option(a, "-f").empty()) inv.mode = Invocation::check;
    else if (!option(a, "-f").empty()) inv.mode = Invocation::run;
    inv.config = option(a, "-f");
  }
  return inv;
}

const char* version_line(Kind kind) {
  switch (kind) {
    case Kind::singbox: return "sing-box version 1.11.0\n\nEnvironment: go1.23.4 linux/amd64\nTags: with_clash_api\n";
    case Kind::xray: return "Xray 25.1.1 (Xray, Penetrates Everything.) Custom (go1.23.4 linux/amd64)\nA unified platform for anti-censorship.\n";
    case Kind::mihomo: return "Mihomo Meta v1.19.0 linux amd64 with go1.23.4 Mon Dec 16 00:00:00 UTC 2024\nUse tags: with_gvisor\n";
  }
  return "";
}

// A grandchild in the core's group that holds a listening port, as a core's
// helper process might; it prints its pid and port and waits to be killed.
void fork_grandchild(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    std::fprintf(stderr, "grandchild: cannot listen on %u\n", port);
    return;
  }
  // With port 0 the system picks a port, and getsockname fetches it for the line printed below.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The parent closes its copy of the socket, so the child alone holds the port until it is
  // killed. The child never returns from here and never flushes the stdio buffers it inherited.
  const pid_t pid = ::fork();
  if (pid == 0) {
    while (true) ::pause();
  }
  ::close(fd);
  std::printf("grandchild %d listening on %u\n", pid, ntohs(addr.sin_port));
  std::fflush(stdout);
}

// Prints its command line, directory and environment before the configuration is checked, so they
// appear even if the start then fails. After that come the log file, the process faults and the
// listeners, and io.run serves until a stop signal or the exit timer ends the process.
int run(Kind kind, const std::string& name, const std::vector<std::string>& args, const Invocation& inv) {
  const auto faults = stand_in::read_run_faults();
  std::string argv_line = name;
  for (const auto& a : args) argv_line += " " + a;
  std::printf("stand-in core: argv: %s\n", argv_line.c_str());
  std::error_code ec;
  std::printf("stand-in core: cwd: %s\n", std::filesystem::current_path(ec).c_str());
  for (const char* var : {"XRAY_LOCATION_ASSET", "XRAY_LOCATION_CONFDIR", "SAGER_TEST", "STAND_IN_CORE_CONTROL"})
    if (const char* v = std::getenv(var)) std::printf("stand-in core: env %s=%s\n", var, v);
  for (const auto& line : faults.stdout_lines) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  for (const auto& line : faults.stderr_lines) std::fprintf(stderr, "%s\n", line.c_str());

  if (auto problem = stand_in::check_config(kind, inv.config)) return fatal(*problem);
  auto config = stand_in::load_config(kind, inv.config);
  if (!config) return fatal(config.error());
  // Like sing-box, a log file that cannot be created stops the start.
  if (!config->log_output.empty()) {
    // Opened to prove it can be created, given one line and closed again; the hub's own log lines
    // go to stdout.
    const int log_fd = ::open(config->log_output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd < 0) return fatal("create log output: open " + config->log_output + ": " + std::strerror(errno));
    const std::string line = "stand-in core: log output opened\n";
    [[maybe_unused]] auto n = ::write(log_fd, line.data(), line.size());
    ::close(log_fd);
  }

  if (faults.grandchild_port) fork_grandchild(*faults.grandchild_port);
  // Set after the fork, so the grandchild does not inherit the ignored signal.
  if (faults.ignore_sigterm) ::signal(SIGTERM, SIG_IGN);

  stand_in::asio::io_context io;
  stand_in::Hub hub(std::move(*config));
  stand_in::asio::signal_set stop(io);
  stop.add(SIGINT);
  // Adding SIGTERM would install a handler in place of SIG_IGN and undo the fault. SIGINT still
  // stops such a run.
  if (!faults.ignore_sigterm) stop.add(SIGTERM);
  stop.async_wait([&](boost::system::error_code e, int) {
    if (e) return;
    hub.log("info", "received stop signal, exiting");
    // Leaves without running destructors or flushing stdio; hub.log has already flushed its line.
    std::_Exit(0);
  });
  stand_in::asio::steady_timer exit_timer(io);
  if (faults.exit_after_ms) {
    // Time runs from here, before the listeners open, but the handler can only fire inside io.run.
    exit_timer.expires_after(std::chrono::milliseconds(*faults.exit_after_ms));
    exit_timer.async_wait([&](boost::system::error_code e) {
      if (e) return;
      if (!faults.exit_line.empty()) std::fprintf(stderr, "%s\n", faults.exit_line.c_str());
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(faults.exit_code);
    });
  }
  // Leaves out the proxy ports only; the controller and metrics listeners still start.
  if (!faults.no_listen)
    if (auto failed = stand_in::start_inbounds(io, hub)) return fatal("start service: " + *failed);
  if (auto failed = stand_in::start_controller(io, hub, faults)) return fatal("start service: " + *failed);
  if (kind == Kind::xray)
    if (auto failed = stand_in::start_metrics(io, hub)) return fatal(*failed);
  // Logged only after every start call above has returned without an error.
  hub.log("info", (kind == Kind::singbox ? std::string("sing-box") : kind == Kind::xray ? "Xray" : "Mihomo") +
                      " started");
  io.run();
  return 0;
}

}  // namespace

// A file that cannot be read counts as empty, so it contains no non-empty text.
static bool file_contains(const std::string& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  const std::string content{std::istreambuf_iterator<char>(in), {}};
  return content.find(text) != std::string::npos;
}

int main(int argc, char** argv) {
  // A piped stdout is fully buffered by default; line buffering lets a reading parent see each
  // line as it ends. It has to be set before the first output.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string name = std::filesystem::path(argv[0]).filename().string();
  // Only the start of the file name counts, so a link named "xray-test" runs as Xray. Any name
  // without a known prefix is taken as sing-box.
  const Kind kind = name.starts_with("xray") ? Kind::xray : name.starts_with("mihomo") ? Kind::mihomo : Kind::singbox;
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto inv = read_invocation(kind, args);
  switch (inv.mode) {
    case Invocation::version:
      std::fputs(version_line(kind), stdout);
      return 0;
    case Invocation::check: {
      // Reads the faults without counting a run, so checks do not use up "faulty_runs".
      const auto faults = stand_in::read_faults();
      // Both conditions must hold, and an absent one always does: with only "fail_check_when" set
      // to "tun", just the configurations containing "tun" fail. The fault comes before the real
      // check and hides its result.
      if (faults.fail_check && (!faults.fail_check_when || file_contains(inv.config, *faults.fail_check_when)) &&
          (!faults.fail_check_unless || !file_contains(inv.config, *faults.fail_check_unless)))
        return fatal(*faults.fail_check);
      if (auto problem = stand_in::check_config(kind, inv.config)) return fatal(*problem);
      if (kind == Kind::mihomo) std::printf("configuration file %s test is successful\n", inv.config.c_str());
      if (kind == Kind::xray) std::printf("Configuration OK.\n");
      return 0;
    }
    case Invocation::run:
      // Turns an exception from the start or from a handler inside io.run into a fatal line and
      // exit code 1.
      try {
        return run(kind, name, args, inv);
      } catch (const std::exception& e) {
        return fatal(e.what());
      }
    case Invocation::bad:
      break;
  }
  return usage(name);
}
