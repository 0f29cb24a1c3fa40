// Handing a child process a user's identity with a few capabilities, from a
// process that runs as root: what the elevated core helper does so that the
// core it starts gets the network rights TUN needs and nothing of root.
#pragma once
#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace brevanto::platform {

// The capabilities an elevated core keeps (numbers as the kernel counts
// them): CAP_NET_ADMIN, CAP_NET_RAW, CAP_NET_BIND_SERVICE.
std::vector<int> network_capabilities();

// Who a child runs as, and the only capabilities it holds.
struct RunAs {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups; empty: none
  std::vector<int> capabilities;
  std::string home;  // the account's home folder; empty: unknown
  std::string name;  // the account's login name; empty: unknown
};

// The account `uid` from the password database: its primary group, every
// group it belongs to, its home and name, with `capabilities`. The error
// names the uid when the database has no such account.
std::expected<RunAs, std::string> account_run_as(uid_t uid, std::vector<int> capabilities);

// Becomes `who` for good. Called between fork and exec, so it allocates
// nothing and calls only the kernel; answers 0 or the errno of the step that
// failed. Once done: all four uids and gids are the account's, its groups
// are the supplementary ones, the permitted, effective, inheritable and
// ambient sets and the bounding set hold exactly `who.capabilities`, the
// securebits keep root from meaning anything again (locked), and
// no_new_privs is set, so an exec of a set-user-ID file gains nothing. The
// parent-death signal is cleared by the change of identity: set it after.
int become_run_as(const RunAs& who);

// This process, which must have a single thread, becomes `who` for good
// with no capability at all (become_run_as with none), and then checks that
// nothing of root can be had back: setting uid 0 fails (unless `who` is
// root), and so does raising any capability. The error names the step.
std::expected<void, std::string> drop_to_for_good(const RunAs& who);

// While it lives, the calling thread looks files up as `who` would: the
// file-system uid and gid are the account's, and its groups this process's.
// No capability overrides a permission meanwhile, so what a root process
// finds for the account tells nothing the account could not see itself.
// Does nothing for root or in a process that is not root.
class FileLookupsAs {
 public:
  explicit FileLookupsAs(const RunAs& who);
  ~FileLookupsAs();
  FileLookupsAs(const FileLookupsAs&) = delete;
  FileLookupsAs& operator=(const FileLookupsAs&) = delete;
  // False when the identity could not be taken (the lookups then must not
  // run).
  bool active() const { return active_; }

 private:
  bool changed_ = false;
  bool active_ = true;
  std::vector<gid_t> saved_groups_;
};

}  // namespace brevanto::platform
