// Faults a test asks of the stand-in core through the JSON file named by
// STAND_IN_CORE_CONTROL, or without it "stand-in-control.json" beside the
// executable (for a core run with a fixed environment, as a root core
// helper gives it), read once at each start:
//   {"exit_after_ms": 300, "exit_code": 1, "exit_line": "FATAL[0000] …",
//    "no_listen": true,             never open the proxy ports
//    "controller_delay_ms": 3000,   answer the controller late
//    "controller_silent": true,     accept controller connections, answer nothing
//    "stdout_lines": ["…"], "stderr_lines": ["…"],   printed at start
//    "ignore_sigterm": true,
//    "grandchild_port": 0,          fork a grandchild listening there (0: any port)
//    "fail_check": "text",          check mode fails with this text
//    "fail_check_when": "text",     …only for a configuration containing this text
//    "fail_check_unless": "text",   …only for one not containing this text
//    "faulty_runs": 1}              the run faults hold for this many runs only
//                                   (counted in "<control file>.runs")
// Missing file or keys: no fault.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace stand_in {

struct Faults {
  std::optional<int> exit_after_ms;
  int exit_code = 1;
  std::string exit_line;
  bool no_listen = false;
  int controller_delay_ms = 0;
  bool controller_silent = false;
  std::vector<std::string> stdout_lines, stderr_lines;
  bool ignore_sigterm = false;
  std::optional<std::uint16_t> grandchild_port;
  std::optional<std::string> fail_check;
  std::optional<std::string> fail_check_when;
  std::optional<std::string> fail_check_unless;
};

// The faults of the control file; an unreadable file is reported on stderr
// and means no fault.
Faults read_faults();
// The faults a run in run mode obeys: those of the file while its
// "faulty_runs" last (this run counted), else none.
Faults read_run_faults();

}  // namespace stand_in
