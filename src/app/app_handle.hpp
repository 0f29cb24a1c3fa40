// The handle of the running application: its desktop shell, its task
// runtime, its managed state once start-up has built it, and the way to send
// events to the page. Background code without a handle of its own reaches it
// through global_app_handle().
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace brevanto {

class AppState;
class ProxyControl;
class TaskRuntime;
namespace platform {
class DesktopShell;
class TrayIcon;
}  // namespace platform

// Where program events go: the page's sockets.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // `payload_json` is JSON text.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
};

class AppHandle {
 public:
  AppHandle(platform::DesktopShell& shell, TaskRuntime& tasks);
  AppHandle(const AppHandle&) = delete;
  AppHandle& operator=(const AppHandle&) = delete;

  platform::DesktopShell& shell() const { return shell_; }
  TaskRuntime& tasks() const { return tasks_; }

  // The managed state: none until start-up hands it over, then the same
  // instance for the life of the process. From then on each store version
  // that changes what the node list shows is announced to the page.
  AppState* state() const { return state_.load(std::memory_order_acquire); }
  // Hands the state over; a second attempt is refused (answers false).
  bool manage(std::unique_ptr<AppState> state);

  void set_event_sink(EventSink* sink) { sink_.store(sink, std::memory_order_release); }
  // Sends an event to the page; dropped when no page can hear it.
  void emit(std::string_view event, std::string payload_json) const;

  // The proxy runtime's clean-up at exit (stop the cores, restore the system
  // proxy). It may run several times for one exit and must find nothing to
  // do after the first.
  void set_shutdown_cleanup(std::function<void(AppState&)> cleanup);
  void run_shutdown_cleanup();

  // The proxy runtime as the shell drives it; absent_proxy_control() until
  // the runtime sets its own, which must outlive the handle.
  ProxyControl& proxy_control() const;
  void set_proxy_control(ProxyControl* control) { proxy_control_.store(control, std::memory_order_release); }

  // The tray icon, once start-up has built one. Main thread only.
  platform::TrayIcon* tray() const { return tray_.get(); }
  void set_tray(std::unique_ptr<platform::TrayIcon> tray);

  ~AppHandle();

 private:
  platform::DesktopShell& shell_;
  TaskRuntime& tasks_;
  std::atomic<AppState*> state_{nullptr};
  std::unique_ptr<AppState> owned_state_;
  std::atomic<EventSink*> sink_{nullptr};
  std::mutex cleanup_mutex_;
  std::function<void(AppState&)> shutdown_cleanup_;
  std::atomic<ProxyControl*> proxy_control_{nullptr};
  std::unique_ptr<platform::TrayIcon> tray_;
};

// The process-wide handle, set once; a second attempt is ignored.
void set_global_app_handle(AppHandle* handle);
AppHandle* global_app_handle();

}  // namespace brevanto
