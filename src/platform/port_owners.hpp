// Who listens on a local TCP port, and freeing a port from a stray copy of
// one of our own cores. Read from /proc/net/tcp{,6} (listening sockets and
// their inodes) and /proc/<pid>/fd (which process holds which socket).
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevanto::platform {

struct ListeningSocket {
  std::uint16_t port = 0;
  std::uint64_t inode = 0;
  uid_t uid = 0;
};

// The listening sockets (state 0A) of one /proc/net/tcp or tcp6 text.
// Lines that do not read are skipped.
std::vector<ListeningSocket> parse_proc_net_tcp(std::string_view text);

struct PortOwner {
  pid_t pid = 0;
  std::string name;            // the process name (/proc/<pid>/comm)
  std::filesystem::path exe;   // empty when it cannot be read (another user's process)
  uid_t uid = 0;
};

// The processes holding a listening socket on the port, on any address, in
// ascending pid order. Processes of other users whose descriptors cannot be
// read are not found.
std::vector<PortOwner> port_owners(std::uint16_t port);

// True when a listener could be bound on 127.0.0.1 and the port.
bool loopback_port_free(std::uint16_t port);

// One free port the system hands out on 127.0.0.1; none when no listener
// can be bound.
std::optional<std::uint16_t> loopback_free_port();

// True when a connection to 127.0.0.1 and the port is accepted within `limit`
// (a core that has opened its port).
bool loopback_port_accepting(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::milliseconds(350));

// Whether a holder is one of our own cores: same user as this program and
// its executable inside one of `bin_dirs`.
bool is_own_core(const PortOwner& owner, const std::vector<std::filesystem::path>& bin_dirs);

struct PortRelease {
  bool free = false;                 // the port could be bound at the end
  std::vector<pid_t> ended;          // our own cores that were killed
  std::vector<PortOwner> foreign;    // holders left alone
};

// Frees a loopback port for a core's start: kills only our own cores
// holding it (never this process), warns (target "core") about any other
// holder with port, pid and name, then waits up to `wait` for the port.
PortRelease free_port_from_own_cores(std::uint16_t port, const std::vector<std::filesystem::path>& bin_dirs,
                                     std::chrono::milliseconds wait = std::chrono::seconds(2));

// Who keeps a port from being bound on loopback, as far as this process may
// see: the listener's uid (from the socket table, which every user may
// read) with that account's name, and its process when this process may see
// which one it is (its own user's, or any as root).
struct PortHolder {
  uid_t uid = 0;
  std::string user;  // the account's name; empty when the uid has none
  std::optional<PortOwner> process;
};
// None when the port can be bound, or no listener on it is found.
std::optional<PortHolder> port_holder(std::uint16_t port);

// The holder as it is, for a start's diagnosis: "port 7890 is held by nginx
// (pid 812)", "… by another copy of Brevanto (pid 812)", "… by a sing-box
// core (pid 812)", "… by this program", and for another user's listener
// " of user bob (uid 1001)" after it ("a program" when its process cannot
// be seen; "another user" for a uid without an account).
std::string port_holder_text(std::uint16_t port, const PortHolder& holder);

}  // namespace brevanto::platform
