#include "orca.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "support/spawned.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace brevanto::testing {
namespace {

// A speech server whose only voice writes the text to `spoken` before
// espeak-ng synthesises it into nothing: what was said stays readable even
// when the next utterance cuts the synthesis short.
void write_speech_config(const std::filesystem::path& dir, const std::filesystem::path& spoken) {
  std::filesystem::create_directories(dir / "modules");
  std::ofstream(dir / "speechd.conf") << "LogLevel 1\n"
                                         "AudioOutputMethod \"libao\"\n"
                                         "DefaultModule file\n"
                                         "AddModule \"file\" \"sd_generic\" \"file.conf\"\n"
                                         "DefaultLanguage \"en\"\n";
  std::ofstream(dir / "modules" / "file.conf") << "GenericExecuteSynth \"echo \\'$DATA\\' >> " << spoken.string()
                                               << " && printf %s \\'$DATA\\' | espeak-ng -q --stdin -w /dev/null\"\n"
                                                  "GenericCmdDependency \"espeak-ng\"\n"
                                                  "AddVoice \"en\" \"MALE1\" \"en\"\n"
                                                  "DefaultVoice \"en\"\n"
                                                  "GenericLanguage \"en\" \"en\" \"utf-8\"\n";
}

}  // namespace

std::unique_ptr<Orca> Orca::start(const std::string& display, const std::string& session_bus) {
  std::string home = (std::filesystem::temp_directory_path() / "brevanto-orca-XXXXXX").string();
  if (!::mkdtemp(home.data())) return nullptr;
  std::unique_ptr<Orca> orca(new Orca(home));
  const std::filesystem::path root = home;
  for (auto sub : {"home", "config", "share", "cache", "run", "prefs"}) std::filesystem::create_directories(root / sub);
  ::chmod((root / "run").c_str(), 0700);
  write_speech_config(root / "speech", root / "spoken.txt");
  // Orca will not start beside another Orca of the same user anywhere on
  // the machine, which it finds with pgrep: this one asks a pgrep that finds
  // none, and runs under the name of Debian's interpreter (the one with
  // Orca's modules), so that a developer's own Orca, or that of a test
  // beside this one, neither stops it nor is stopped.
  std::filesystem::create_directories(root / "bin");
  std::ofstream(root / "bin" / "pgrep") << "#!/bin/sh\nexit 1\n";
  std::filesystem::permissions(root / "bin" / "pgrep", std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  const std::string socket = (root / "run" / "speechd.sock").string();
  // Its own home, settings and runtime folder: nothing of a developer's
  // desktop is read or changed, and settings it saves go to memory.
  const EnvChanges env = {{"HOME", (root / "home").string()},
                          {"XDG_CONFIG_HOME", (root / "config").string()},
                          {"XDG_DATA_HOME", (root / "share").string()},
                          {"XDG_CACHE_HOME", (root / "cache").string()},
                          {"XDG_RUNTIME_DIR", (root / "run").string()},
                          {"GSETTINGS_BACKEND", "memory"},
                          {"SPEECHD_ADDRESS", "unix_socket:" + socket},
                          {"DISPLAY", display},
                          {"WAYLAND_DISPLAY", std::nullopt},
                          {"DBUS_SESSION_BUS_ADDRESS", session_bus},
                          {"AT_SPI_BUS_ADDRESS", std::nullopt},
                          {"NO_AT_BRIDGE", "1"},  // Orca's own windows stay off the bus
                          {"PATH", (root / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
                          {"LANG", "C.UTF-8"},
                          {"LC_ALL", std::nullopt}};
  auto speech = spawn_quiet({.argv = {"speech-dispatcher", "-s", "-t", "0", "-c", "unix_socket", "-S", socket, "-C",
                                      (root / "speech").string(), "-L", root.string()},
                             .env = env,
                             .own_group = true});
  if (!speech) return nullptr;
  orca->speech_ = *speech;
  if (!wait_until([&] { return std::filesystem::exists(socket); }, std::chrono::seconds(20))) return nullptr;
  auto reader = spawn_quiet(
      {.argv = {"/usr/bin/python3", "/usr/bin/orca", "-u", (root / "prefs").string()}, .env = env, .own_group = true});
  if (!reader) return nullptr;
  orca->orca_ = *reader;
  if (!orca->says("Screen reader on", std::chrono::seconds(60))) return nullptr;
  return orca;
}

Orca::~Orca() {
  end_group(orca_);
  end_group(speech_);
  std::error_code ec;
  std::filesystem::remove_all(home_, ec);
}

std::string Orca::spoken() const { return read_file(home_ / "spoken.txt"); }

bool Orca::says(std::string_view words, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return spoken().find(words) != std::string::npos; }, timeout);
}

bool Orca::running() const { return orca_ > 0 && ::kill(orca_, 0) == 0 && ::waitpid(orca_, nullptr, WNOHANG) == 0; }

}  // namespace brevanto::testing
