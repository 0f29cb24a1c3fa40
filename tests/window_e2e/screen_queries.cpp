#include "screen_queries.hpp"

#include <atspi/atspi.h>
#include <dbus/dbus.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <type_traits>

#include "support/spawned.hpp"
#include "support/wait.hpp"

namespace brevanto::testing {
namespace {

using namespace std::chrono_literals;

// The questions are given up after this long: the page asked may be the
// one that stopped answering.
constexpr int k_answer_ms = 2000;

struct Connection {
  DBusConnection* c = nullptr;
  ~Connection() {
    if (!c) return;
    dbus_connection_close(c);
    dbus_connection_unref(c);
  }
};

struct Message {
  DBusMessage* m = nullptr;
  ~Message() {
    if (m) dbus_message_unref(m);
  }
};

struct Error {
  DBusError e;
  Error() { dbus_error_init(&e); }
  ~Error() { dbus_error_free(&e); }
};

// A connection of its own to the bus at `address`, apart from the one the
// reader's library reads on the test's main thread.
bool open(Connection& out, const std::string& address) {
  Error error;
  out.c = dbus_connection_open_private(address.c_str(), &error.e);
  return out.c && dbus_bus_register(out.c, &error.e);
}

// The first value the reply to `call` carries, directly or in a variant, when
// it is of `type` (a string or a number).
template <class T>
std::optional<T> reply_of(Connection& bus, DBusMessage* call, int type) {
  Message owned{call};
  Error error;
  Message reply{dbus_connection_send_with_reply_and_block(bus.c, call, k_answer_ms, &error.e)};
  if (!reply.m) return std::nullopt;
  DBusMessageIter it;
  if (!dbus_message_iter_init(reply.m, &it)) return std::nullopt;
  DBusMessageIter inner;
  if (dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
    dbus_message_iter_recurse(&it, &inner);
    it = inner;
  }
  if (dbus_message_iter_get_arg_type(&it) != type) return std::nullopt;
  if constexpr (std::is_same_v<T, std::string>) {
    const char* text = nullptr;
    dbus_message_iter_get_basic(&it, &text);
    return std::string(text ? text : "");
  } else {
    T value{};
    dbus_message_iter_get_basic(&it, &value);
    return value;
  }
}

std::optional<std::string> string_reply(Connection& bus, DBusMessage* call) {
  return reply_of<std::string>(bus, call, DBUS_TYPE_STRING);
}

std::string take_role_name(AtspiRole role) {
  gchar* text = atspi_role_get_name(role);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

std::optional<std::string> accessibility_bus(const std::string& session_bus) {
  Connection session;
  if (!open(session, session_bus)) return std::nullopt;
  return string_reply(session,
                      dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress"));
}

// "key=value" out of dbus-monitor's header line of a message, up to the
// next space or ';'.
std::string field(const std::string& line, std::string_view key) {
  const auto at = line.find(std::string(" ") + std::string(key) + "=");
  if (at == std::string::npos) return "";
  const auto from = at + key.size() + 2;
  const auto to = line.find_first_of(" ;", from);
  return line.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

}  // namespace

std::unique_ptr<ScreenQueries> ScreenQueries::start(const std::string& session_bus) {
  auto bus = accessibility_bus(session_bus);
  if (!bus) return nullptr;
  std::unique_ptr<ScreenQueries> watch(new ScreenQueries(*bus));
  // Through a shell only to send its output to the file: dbus-monitor
  // writes each message out whole as it comes.
  auto monitor =
      spawn_quiet({.argv = {"sh", "-c", "exec dbus-monitor --address \"$1\" \"$2\" >\"$0\"", watch->log_.string(), *bus,
                            "type='method_call',interface='org.a11y.atspi.Component'"},
                   .own_group = true});
  if (!monitor) return nullptr;
  watch->monitor_ = *monitor;
  // It says first that it took its name and became a monitor.
  std::error_code ec;
  if (!wait_until([&] { return std::filesystem::file_size(watch->log_, ec) > 0; }, 10s)) return nullptr;
  return watch;
}

ScreenQueries::~ScreenQueries() { end_group(monitor_); }

std::vector<ScreenQuery> ScreenQueries::take() {
  std::ifstream in(log_);
  in.seekg(static_cast<std::streamoff>(read_));
  std::vector<ScreenQuery> found;
  std::optional<ScreenQuery> open_call;  // a call whose arguments follow
  std::string line;
  // Only whole lines: the last one may still be being written.
  while (std::getline(in, line) && !in.eof()) {
    read_ += line.size() + 1;
    if (line.starts_with("method call ")) {
      open_call.reset();
      const std::string member = field(line, "member");
      if (member == "GetExtents" || member == "GetPosition") {
        open_call =
            ScreenQuery{.member = member, .destination = field(line, "destination"), .path = field(line, "path")};
      }
      continue;
    }
    // The coordinate type is the call's first argument: 0 for the screen's.
    if (open_call && line.find("uint32 ") != std::string::npos) {
      if (line.substr(line.find("uint32 ") + 7) == "0") found.push_back(*open_call);
      open_call.reset();
    }
  }
  Connection bus;
  if (!found.empty() && open(bus, bus_)) {
    for (auto& query : found) {
      auto call = [&](const char* interface, const char* member) {
        return dbus_message_new_method_call(query.destination.c_str(), query.path.c_str(), interface, member);
      };
      // By number, in the names the reader's library gives: WebKitGTK
      // answers GetRoleName with nothing.
      auto role = reply_of<dbus_uint32_t>(bus, call("org.a11y.atspi.Accessible", "GetRole"), DBUS_TYPE_UINT32);
      DBusMessage* get = call("org.freedesktop.DBus.Properties", "Get");
      const char* interface = "org.a11y.atspi.Accessible";
      const char* property = "Name";
      dbus_message_append_args(get, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID);
      auto name = string_reply(bus, get);
      query.role = role ? take_role_name(static_cast<AtspiRole>(*role)) : "gone";
      query.name = name ? *name : "";
    }
  }
  return found;
}

std::string describe(const std::vector<ScreenQuery>& queries) {
  std::ostringstream out;
  for (const auto& q : queries) out << q.role << " \"" << q.name << "\" (" << q.member << " at " << q.path << ")\n";
  return out.str();
}

}  // namespace brevanto::testing
