// One running copy per data directory. The copy that holds the data
// directory's lock owns it and listens on a Unix socket in a private (0700)
// folder; a later launch on the same directory hands its arguments and
// working folder to it over that socket and ends, and never serves beside it.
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

// The owning copy's listener. Dropping it stops listening and removes the
// socket.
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

// A lock on the data directory itself ("running.lock", flock), held for as
// long as the copy that took it lives: while it is held no other copy serves
// that directory, so the store is written by one copy only and the leftovers
// of a killed run are safe to remove. No core inherits it (a leftover core
// never makes the next start believe another copy runs).
class DataDirLock {
 public:
  // `fd`: the lock file, locked.
  explicit DataDirLock(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;
};

// This copy owns the data directory.
struct DataDirOwner {
  DataDirLock lock;
  // Where later launches reach this copy; none when no socket could be set
  // up (`listen_error` says why), and later launches then end naming it.
  // Declared after the lock: it goes first, so its socket is removed while
  // the lock still makes it ours.
  std::unique_ptr<InstanceListener> listener;
  std::string listen_error;
};

// This launch was handed over to the copy that owns the data directory.
struct HandedOver {
  std::string reply;  // what the running copy answered besides its confirmation; often empty
};

// Another copy owns the data directory and this launch could not reach it.
struct OwnedElsewhere {
  long pid = 0;     // the owner's, as it recorded it; 0 when it has not yet
  std::string why;  // why the launch could not be handed over
};

using DataDirClaim = std::variant<DataDirOwner, HandedOver, OwnedElsewhere>;

struct DataDirClaimRequest {
  std::filesystem::path data_dir;  // must exist
  // Folders the owner may listen in, the first usable one taken (each made
  // private): the runtime folder's, then one in the data directory.
  std::vector<std::filesystem::path> socket_dirs;
  std::string key;        // the socket's name without ".sock"
  SecondLaunch self;      // what this launch hands over when another copy owns the data
  // As the owner: called on the listener's thread for every later launch,
  // after the peer was checked to run as our user, and `reply(launch)` (at
  // most k_max_launch_reply bytes; nothing without `reply`) answered to it.
  std::function<void(SecondLaunch)> on_launch;
  std::function<std::string(const SecondLaunch&)> reply;
};

// Takes the data directory's lock without waiting. Taken: this copy owns the
// directory; it listens in the first usable socket folder and records its
// pid and socket in the lock file. Held by another copy: this launch is sent
// to the socket that copy recorded (checked to run as our user), or, when it
// cannot be reached, answered OwnedElsewhere. The error is the system's
// reason the lock could not be taken at all.
std::expected<DataDirClaim, std::string> claim_data_dir(const DataDirClaimRequest& request);

}  // namespace brevanto::platform
