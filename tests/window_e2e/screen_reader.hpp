// A screen reader's view of the programs a test starts: a session bus of the
// test's own with the accessibility bus behind it, as a desktop session has
// them, and this process reading that bus as Orca does: the accessible tree
// of an application, its actions, and the events it sends.
#pragma once
#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevanto::testing {

// One accessible of a tree, in the order a reader walks it.
struct AccessibleNode {
  std::string role;  // as AT-SPI names it: "push button", "heading", "combo box"
  std::string name;
  int depth = 0;  // 0: the application
};

struct AccessibleEvent {
  std::string type;         // "object:announcement", "object:state-changed:showing"
  std::string text;         // the text the event carries, when it carries one
  std::string source_role;  // of the accessible that sent it
  std::string source_name;
  int detail1 = 0;  // for a state change: 1 when the state was set
};

class ScreenReader {
 public:
  // The buses and the reader, started once for the test process (the reader
  // cannot move to another bus); nothing when they cannot be started (Debian
  // packages dbus-daemon and at-spi2-core). Ended when the process ends.
  static ScreenReader* shared();

  // DBUS_SESSION_BUS_ADDRESS for a program to be read.
  const std::string& session_bus() const { return session_bus_; }

  // The tree of the application named `app`, read afresh; empty while it is
  // not on the bus.
  std::vector<AccessibleNode> tree(std::string_view app);
  // Performs the first action (a press, a click) of the first accessible of
  // `app` with this role and name. False when there is none.
  bool press(std::string_view app, std::string_view role, std::string_view name);

  // The text (an entry's value) of the first accessible of `app` with this
  // role whose name begins with `label` (an entry inside its <label> is
  // named by the label and then its value). Nothing when there is none.
  std::optional<std::string> text(std::string_view app, std::string_view role, std::string_view label);

  // Keeps the events of these types from now on, of every application.
  void listen(std::initializer_list<std::string_view> types);
  // Handles the bus until an event kept so far meets `wanted` or `timeout`
  // passes; answers whether one did.
  bool wait_for_event(const std::function<bool(const AccessibleEvent&)>& wanted, std::chrono::milliseconds timeout);
  // The events kept so far, each on one line, for a failure's message.
  std::string events_text() const;

  ~ScreenReader();
  ScreenReader(const ScreenReader&) = delete;
  ScreenReader& operator=(const ScreenReader&) = delete;

 private:
  ScreenReader(int bus_group, std::string session_bus, std::string home);
  static void keep(void* event, void* self);
  // Reads the role and name of the sources of the events kept so far.
  void name_sources();

  int bus_group_;  // the process group of the session bus and what it started
  std::string session_bus_;
  std::string home_;          // the buses' home folder, removed at the end
  void* listener_ = nullptr;  // AtspiEventListener*
  std::vector<std::string> types_;
  struct Heard {
    AccessibleEvent event;
    void* source = nullptr;  // AtspiAccessible*, held until it is named
  };
  std::vector<Heard> heard_;
};

}  // namespace brevanto::testing
