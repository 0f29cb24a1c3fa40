#include "screen_reader.hpp"

#include <atspi/atspi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "support/spawned.hpp"

// What the reader's library copies in its message handlers it keeps until
// the process ends. Its stacks name it only when unwound without frame
// pointers, which the system libraries lack.
extern "C" const char* __lsan_default_suppressions() { return "leak:libatspi.so\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace brevanto::testing {
namespace {

using namespace std::chrono_literals;

std::string take(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

std::string role_of(AtspiAccessible* a) { return take(atspi_accessible_get_role_name(a, nullptr)); }
std::string name_of(AtspiAccessible* a) { return take(atspi_accessible_get_name(a, nullptr)); }

struct Unref {
  void operator()(AtspiAccessible* a) const { g_object_unref(a); }
};
using Held = std::unique_ptr<AtspiAccessible, Unref>;

Held child(AtspiAccessible* parent, int i) { return Held(atspi_accessible_get_child_at_index(parent, i, nullptr)); }
int child_count(AtspiAccessible* a) { return std::max(0, atspi_accessible_get_child_count(a, nullptr)); }

// The application, its tree to be read afresh: the reader's copy follows a
// page that changes only as fast as events come in.
Held application(std::string_view name) {
  Held desktop(atspi_get_desktop(0));
  for (int i = 0; i < child_count(desktop.get()); ++i) {
    Held app = child(desktop.get(), i);
    if (!app || name_of(app.get()) != name) continue;
    atspi_accessible_clear_cache(app.get());
    return app;
  }
  return nullptr;
}

constexpr int k_deepest = 80;

void walk(AtspiAccessible* a, int depth, std::vector<AccessibleNode>& out) {
  out.push_back({role_of(a), name_of(a), depth});
  if (depth >= k_deepest) return;
  for (int i = 0; i < child_count(a); ++i) {
    if (Held c = child(a, i)) walk(c.get(), depth + 1, out);
  }
}

// The first accessible of this role whose name is `name`, or with `prefix`
// only begins with it.
Held find(AtspiAccessible* a, std::string_view role, std::string_view name, bool prefix = false, int depth = 0) {
  if (role_of(a) == role) {
    const std::string own = name_of(a);
    if (prefix ? own.starts_with(name) : own == name) return Held(static_cast<AtspiAccessible*>(g_object_ref(a)));
  }
  if (depth >= k_deepest) return nullptr;
  for (int i = 0; i < child_count(a); ++i) {
    Held c = child(a, i);
    if (!c) continue;
    if (Held found = find(c.get(), role, name, prefix, depth + 1)) return found;
  }
  return nullptr;
}

// Starts `dbus-daemon --session` in a process group of its own, so that the
// accessibility bus it starts on demand ends with it; its pid and address.
// Its own home and runtime folder, and no display: the accessibility bus it
// starts writes its address into the root window of the display it is given,
// where a developer's desktop would find it.
std::optional<std::pair<pid_t, std::string>> start_session_bus(const std::string& home) {
  return spawn_ready({.argv = {"dbus-daemon", "--session", "--nofork", "--print-address={fd}"},
                      .env = {{"DISPLAY", std::nullopt},
                              {"WAYLAND_DISPLAY", std::nullopt},
                              {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                              {"AT_SPI_BUS_ADDRESS", std::nullopt},
                              {"HOME", home},
                              {"XDG_RUNTIME_DIR", home + "/run"}},
                      .own_group = true},
                     std::chrono::seconds(10));
}

}  // namespace

ScreenReader* ScreenReader::shared() {
  static const std::unique_ptr<ScreenReader> reader = []() -> std::unique_ptr<ScreenReader> {
    std::string home = (std::filesystem::temp_directory_path() / "brevanto-reader-XXXXXX").string();
    if (!::mkdtemp(home.data())) return nullptr;
    std::filesystem::create_directories(home + "/run");
    ::chmod((home + "/run").c_str(), 0700);
    auto bus = start_session_bus(home);
    if (!bus) {
      std::filesystem::remove_all(home);
      return nullptr;
    }
    // The reader finds the accessibility bus through the session bus, as a
    // reader of a desktop without X does; never through a display's root
    // window, which may be a developer's own desktop.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->second.c_str(), 1);
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
    if (atspi_init() > 1) {
      end_group(bus->first);
      std::filesystem::remove_all(home);
      return nullptr;
    }
    // The library gives up on an answer after 0.8 s; a window under the
    // sanitizer on a busy machine may take longer, and a question given up
    // reads as a part with no children or no name.
    atspi_set_timeout(10000, 30000);
    return std::unique_ptr<ScreenReader>(new ScreenReader(bus->first, bus->second, home));
  }();
  return reader.get();
}

ScreenReader::ScreenReader(int bus_group, std::string session_bus, std::string home)
    : bus_group_(bus_group), session_bus_(std::move(session_bus)), home_(std::move(home)) {}

ScreenReader::~ScreenReader() {
  if (listener_) {
    auto* listener = static_cast<AtspiEventListener*>(listener_);
    for (const auto& type : types_) atspi_event_listener_deregister(listener, type.c_str(), nullptr);
    g_object_unref(listener);
  }
  for (auto& h : heard_) {
    if (h.source) g_object_unref(h.source);
  }
  atspi_exit();
  end_group(bus_group_);
  std::error_code ec;
  std::filesystem::remove_all(home_, ec);
}

std::vector<AccessibleNode> ScreenReader::tree(std::string_view app) {
  std::vector<AccessibleNode> out;
  if (Held a = application(app)) walk(a.get(), 0, out);
  return out;
}

bool ScreenReader::press(std::string_view app, std::string_view role, std::string_view name) {
  Held a = application(app);
  if (!a) return false;
  Held target = find(a.get(), role, name);
  if (!target) return false;
  AtspiAction* action = atspi_accessible_get_action_iface(target.get());
  if (!action) return false;
  const bool done = atspi_action_do_action(action, 0, nullptr);
  g_object_unref(action);
  return done;
}

std::optional<std::string> ScreenReader::text(std::string_view app, std::string_view role, std::string_view label) {
  Held a = application(app);
  if (!a) return std::nullopt;
  Held target = find(a.get(), role, label, true);
  if (!target) return std::nullopt;
  AtspiText* text = atspi_accessible_get_text_iface(target.get());
  if (!text) return std::nullopt;
  std::string out = take(atspi_text_get_text(text, 0, -1, nullptr));
  g_object_unref(text);
  return out;
}

// Called while the bus is being read, also in the middle of another call:
// it only keeps the event. Asking the bus anything here would wait for the
// very reading it runs in.
void ScreenReader::keep(void* event_pointer, void* self) {
  auto* event = static_cast<AtspiEvent*>(event_pointer);
  Heard heard;
  heard.event.type = event->type ? event->type : "";
  heard.event.detail1 = event->detail1;
  if (G_VALUE_HOLDS_STRING(&event->any_data)) {
    const char* text = g_value_get_string(&event->any_data);
    heard.event.text = text ? text : "";
  }
  if (event->source) heard.source = g_object_ref(event->source);
  static_cast<ScreenReader*>(self)->heard_.push_back(std::move(heard));
  g_boxed_free(ATSPI_TYPE_EVENT, event);
}

void ScreenReader::name_sources() {
  // By index: each question may keep more events on the way.
  for (std::size_t i = 0; i < heard_.size(); ++i) {
    if (!heard_[i].source) continue;
    Held source(static_cast<AtspiAccessible*>(heard_[i].source));
    heard_[i].source = nullptr;
    std::string role = role_of(source.get());
    std::string name = name_of(source.get());
    heard_[i].event.source_role = std::move(role);
    heard_[i].event.source_name = std::move(name);
  }
}

void ScreenReader::listen(std::initializer_list<std::string_view> types) {
  if (!listener_) {
    listener_ = atspi_event_listener_new([](AtspiEvent* event, void* self) { keep(event, self); }, this, nullptr);
  }
  for (auto type : types) {
    if (std::find(types_.begin(), types_.end(), type) != types_.end()) continue;
    types_.emplace_back(type);
    atspi_event_listener_register(static_cast<AtspiEventListener*>(listener_), types_.back().c_str(), nullptr);
  }
}

bool ScreenReader::wait_for_event(const std::function<bool(const AccessibleEvent&)>& wanted,
                                  std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t seen = 0;
  while (true) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    name_sources();
    for (; seen < heard_.size(); ++seen) {
      if (wanted(heard_[seen].event)) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::string ScreenReader::events_text() const {
  std::string out;
  for (const auto& h : heard_) {
    const auto& e = h.event;
    out += e.type + " \"" + e.text + "\" from " + e.source_role + " \"" + e.source_name + "\" (" +
           std::to_string(e.detail1) + ")\n";
  }
  return out;
}

}  // namespace brevanto::testing
