// One running copy per data directory. The first copy holds a lock file and
// listens on a Unix socket in a private (0700) folder; a later launch hands
// its arguments and working folder to it over that socket and ends.
#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/unique_fd.hpp"

namespace brevanto::platform {

struct SecondLaunch {
  std::vector<std::string> args;  // the launch's arguments after the program path
  std::string cwd;                // its working folder
};

// Largest message a second launch may send; a longer one is dropped unread.
inline constexpr std::size_t k_max_launch_message = 256 * 1024;

// The wire form: "BRV1" and then the working folder and each argument, each
// followed by a NUL byte.
std::string encode_launch_message(const SecondLaunch& launch);
std::optional<SecondLaunch> decode_launch_message(std::string_view message);

// Makes `dir` (its parent must exist) a folder only we can enter: created
// 0700, and refused when it is a symlink or belongs to another user.
std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir);

// The first copy's listener. Dropping it stops listening and removes the
// socket; the lock is released with it.
class InstanceListener {
 public:
  struct Impl;
  explicit InstanceListener(std::unique_ptr<Impl> impl);
  ~InstanceListener();
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

 private:
  std::unique_ptr<Impl> impl_;
};

// Largest answer the running copy gives a later launch.
inline constexpr std::size_t k_max_launch_reply = 4096;

// This launch was handed over to the running copy.
struct HandedOver {
  std::string reply;  // what the running copy answered besides its confirmation; often empty
};

using InstanceClaim = std::variant<std::unique_ptr<InstanceListener>, HandedOver>;

// Claims the instance `key` in the private folder `dir`. As the first copy,
// answers a listener that calls `on_launch` (on the listener's own thread)
// for every later launch, after checking that the peer runs as our user and
// answering it `reply(launch)` (at most k_max_launch_reply bytes; nothing
// without `reply`). Otherwise sends `self` to the running copy and answers
// HandedOver with its reply.
std::expected<InstanceClaim, std::string> claim_single_instance(
    const std::filesystem::path& dir, std::string_view key, const SecondLaunch& self,
    std::function<void(SecondLaunch)> on_launch, std::function<std::string(const SecondLaunch&)> reply = {});

// A lock on the data directory itself, held for as long as the copy that
// took it lives: while it is held no other copy of that directory runs, so
// the leftovers of a killed run are safe to remove. It needs no runtime
// folder, and no core inherits it (a leftover core never makes the next
// start believe another copy runs).
class DataDirLock {
 private:
  friend std::expected<std::optional<DataDirLock>, std::string> try_lock_data_dir(const std::filesystem::path&);
  explicit DataDirLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// "running.lock" in `data_dir` (which must exist), locked without waiting:
// the lock, none when another copy holds it, or the error that kept it from
// being taken.
std::expected<std::optional<DataDirLock>, std::string> try_lock_data_dir(const std::filesystem::path& data_dir);

}  // namespace brevanto::platform
