// Runs the built program as a child process for end-to-end tests: standard
// output through a pipe read line by line, standard error to a file, a
// chosen environment, signals, and a wait with a deadline.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brevanto::testing {

struct ProgramLaunch {
  std::filesystem::path program;
  std::vector<std::string> args;
  // Variables to set (value) or remove (nothing) on top of this process's environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::filesystem::path stderr_file;
};

// The program the end-to-end tests run: the one that the environment
// variable BREVANTO_PROGRAM names when set (so one test binary can check
// another build, such as the optimized one), else `built`.
std::filesystem::path program_under_test(const char* built);

// The machine's shared data folders (XDG_DATA_DIRS) mirrored below `root`
// without their desktop entries (applications/): what a program finds there
// (schemas, icons, the MIME database) stays, while an installed copy's entry
// or another program's claim on a link scheme never decides a test's result.
// Answers the mirrors as an XDG_DATA_DIRS list.
std::string shared_data_without_desktop_entries(const std::filesystem::path& root);

// A launch of `program` whose home, XDG folders and data folder all lie below
// `root` (the data folder at `data_dir` when given), with standard error in
// root/stderr.txt, so that a test touches nothing of the user running it and
// the machine's desktop entries and MIME defaults (the shared config folders
// are an empty one) are out of its sight. Creates those folders below `root`
// (the runtime folder private, as a login session makes it).
ProgramLaunch isolated_launch(const std::filesystem::path& program, const std::filesystem::path& root,
                              std::optional<std::filesystem::path> data_dir = std::nullopt);

class ProgramProcess {
 public:
  // Nothing when the program could not be started.
  static std::unique_ptr<ProgramProcess> start(const ProgramLaunch& launch);
  ~ProgramProcess();  // kills a program still running

  pid_t pid() const { return pid_; }
  // The next line of standard output, without its line end.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Everything still to come on standard output until it closes.
  std::string read_rest(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool signal(int sig) const;
  // The exit status (128 + signal when killed); nothing when it did not end in time.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool running() const { return !exit_status_; }

 private:
  ProgramProcess(pid_t pid, int out_fd) : pid_(pid), out_fd_(out_fd) {}
  bool fill(std::chrono::milliseconds timeout);

  pid_t pid_;
  int out_fd_;
  std::string pending_;
  bool out_closed_ = false;
  std::optional<int> exit_status_;
};

// Runs the program to its end and answers its exit status and standard output.
std::pair<std::optional<int>, std::string> run_program(const ProgramLaunch& launch,
                                                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The process exists and has not ended (a zombie counts as ended).
bool process_alive(pid_t pid);

}  // namespace brevanto::testing
