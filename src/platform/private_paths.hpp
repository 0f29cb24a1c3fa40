// Whether a path is an account's own ground: what a process running as root
// may act on for that account (run a file as it, hand it rights) without
// another user being able to change what the path leads to.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace brevanto::platform {

// Why `path` (absolute, with no link in it: a canonical path) is not
// private to `uid`, or none when it is: every folder from the account's
// home down to it (from "/" when it lies outside that home), and the path
// itself, is owned by root or by `uid` and writable by no one else. A folder
// writable by its group counts as private when that group is the account's
// own (named after it, with no other member); one of root's writable by all
// counts when it is sticky (as /tmp: no one else may rename what lies in
// it). Nothing is followed: a link on the way is refused.
std::optional<std::string> not_private_to(const std::filesystem::path& path, uid_t uid);

// Why a process running as root must not run `program`, or none when it may
// (or does not run as root): a file another account owns or may change, or
// one in such a folder, would run with all of root's rights. A program that
// does not exist is left to its caller to report.
std::optional<std::string> refused_as_root(const std::filesystem::path& program);

}  // namespace brevanto::platform
