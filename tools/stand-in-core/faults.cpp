/*
 * Locates the control file, parses its JSON into a Faults and, for real runs, limits the faults to
 * the first "faulty_runs" runs. That count lives in a second file beside the control file, because
 * each run is a new process.
 */
#include "faults.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

namespace stand_in {

namespace {

// A non-empty variable wins. Otherwise /proc/self/exe gives the real executable, so a core started
// through a symlink looks beside the link's target.
std::string control_path() {
  if (const char* named = std::getenv("STAND_IN_CORE_CONTROL"); named && *named) return named;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return (exe.parent_path() / "stand-in-control.json").string();
}

}  // namespace

Faults read_run_faults() {
  const auto path = control_path();
  std::ifstream in(path);
  if (path.empty() || !in) return {};
  int faulty_runs = -1;
  try {
    faulty_runs = nlohmann::json::parse(in).value("faulty_runs", -1);
  } catch (const std::exception&) {
  }
  // Also the way out for broken JSON: the value is still -1, and read_faults parses the file again
  // and reports the error.
  if (faulty_runs < 0) return read_faults();
  int runs = 0;
  // A missing file leaves 0. With "faulty_runs" 1 the first run reads 0, writes 1 and has faults;
  // the second reads 1 and has none.
  std::ifstream(path + ".runs") >> runs;
  std::ofstream(path + ".runs", std::ios::trunc) << runs + 1;
  return runs < faulty_runs ? read_faults() : Faults{};
}

Faults read_faults() {
  Faults f;
  const std::string path = control_path();
  if (path.empty()) return f;
  std::ifstream in(path);
  if (!in) return f;
  try {
    const auto j = nlohmann::json::parse(in);
    if (j.contains("exit_after_ms")) f.exit_after_ms = j["exit_after_ms"].get<int>();
    f.exit_code = j.value("exit_code", 1);
    f.exit_line = j.value("exit_line", "");
    f.no_listen = j.value("no_listen", false);
    f.controller_delay_ms = j.value("controller_delay_ms", 0);
    f.controller_silent = j.value("controller_silent", false);
    f.stdout_lines = j.value("stdout_lines", std::vector<std::string>{});
    f.stderr_lines = j.value("stderr_lines", std::vector<std::string>{});
    f.ignore_sigterm = j.value("ignore_sigterm", false);
    if (j.contains("grandchild_port")) f.grandchild_port = j["grandchild_port"].get<std::uint16_t>();
    if (j.contains("fail_check")) f.fail_check = j["fail_check"].get<std::string>();
    if (j.contains("fail_check_when")) f.fail_check_when = j["fail_check_when"].get<std::string>();
    if (j.contains("fail_check_unless")) f.fail_check_unless = j["fail_check_unless"].get<std::string>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stand-in core: control file %s: %s\n", path.c_str(), e.what());
  }
  return f;
}

}  // namespace stand_in
