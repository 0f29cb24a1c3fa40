// Whether a path is an account's own ground: what a process running as root
// may act on for that account (run a file as it, hand it rights) without
// another user being able to change what the path leads to.
//
// The judgement is made on descriptors, not names: every component is
// opened once, from "/" down, without following links, and judged by what
// fstat says of that descriptor. What the caller then uses is the very
// descriptor that was judged, so a rename between the check and the use
// changes nothing.
#pragma once
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/unique_fd.hpp"

namespace brevanto::platform {

// A file or folder reached by a checked walk.
struct CheckedPath {
  UniqueFd fd;      // O_PATH, close-on-exec: what was judged
  UniqueFd folder;  // the same for the folder it lies in ("/" for "/")
  std::filesystem::path path;  // where the walk ended, every link resolved
  bool is_directory = false;
  bool is_regular = false;
};

// Opens the absolute `path` for `uid`: each folder from "/" down and the end
// must be owned by root or `uid` and writable by no one else — counting the
// mode bits, the POSIX ACL's named users and groups, and a group only when
// it is the account's own (named after it, no other member, no other
// account's primary group). Root's sticky folders writable by all (/tmp)
// count as private: no one else may rename what lies in them. A link is
// followed (at most 40) and where it leads judged the same way; the look-ups
// are made with the calling thread's file-system rights. The error says
// which component failed and why, naming accounts and groups by name.
std::expected<CheckedPath, std::string> open_private(const std::filesystem::path& path, uid_t uid);

// Why `path` is not private to `uid` (open_private's reason), or none when it
// is.
std::optional<std::string> not_private_to(const std::filesystem::path& path, uid_t uid);

// Why a process running as root must not run `program`, or none when it may
// (or does not run as root): a file another account owns or may change, or
// one in such a folder, would run with all of root's rights. A program that
// does not exist is left to its caller to report.
std::optional<std::string> refused_as_root(const std::filesystem::path& program);

// The login name of `uid`; empty when the password database has none.
std::string login_name(uid_t uid);
// "u2 (uid 1004)", or "uid 1004" for an id the password database lacks.
std::string account_text(uid_t uid);
// "staff (gid 50)", or "gid 50".
std::string group_text(gid_t gid);

}  // namespace brevanto::platform
