// Debian's own screen reader, Orca, run against the programs a test starts:
// on the test's display and accessibility bus, with a home, settings and
// speech server of its own. What it says goes through speech-dispatcher's
// generic module, which writes each utterance to a file and hands it to
// espeak-ng, so no sound card is needed.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace brevanto::testing {

class Orca {
 public:
  // Starts the speech server and Orca on `display` and `session_bus`, and
  // waits until Orca has said that it runs. Nothing when either cannot be
  // started (Debian packages orca, speech-dispatcher, espeak-ng).
  static std::unique_ptr<Orca> start(const std::string& display, const std::string& session_bus);
  ~Orca();
  Orca(const Orca&) = delete;
  Orca& operator=(const Orca&) = delete;

  // Everything Orca has said so far, one utterance a line.
  std::string spoken() const;
  // Whether Orca says `words` (within an utterance) within `timeout`.
  bool says(std::string_view words, std::chrono::milliseconds timeout) const;
  bool running() const;

 private:
  Orca(std::filesystem::path home) : home_(std::move(home)) {}
  std::filesystem::path home_;
  pid_t speech_ = -1;  // each leads a process group of its own
  pid_t orca_ = -1;
};

}  // namespace brevanto::testing
