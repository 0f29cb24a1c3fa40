#include "commands/blocking.hpp"

#include <exception>
#include <future>
#include <memory>
#include <utility>

#include "app/app_handle.hpp"
#include "app/task_runtime.hpp"

namespace brevanto::commands {
namespace {

CommandResult run_guarded(std::string_view prefix, const std::function<CommandResult()>& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(prefix) + e.what());
  } catch (...) {
    return std::unexpected(std::string(prefix) + "unknown failure");
  }
}

// Set while a thread's work is its own to wait for (BlockingInPlace).
thread_local bool t_in_place = false;

}  // namespace

BlockingInPlace::BlockingInPlace() : was_(std::exchange(t_in_place, true)) {}
BlockingInPlace::~BlockingInPlace() { t_in_place = was_; }

bool run_on_own_thread(AppHandle& app, std::function<void()> task) {
  return app.tasks().spawn_thread([task = std::move(task)] {
    // Undone on the way out: without a thread to spare the task runs on an
    // async thread, which must go on handing work to the pool.
    BlockingInPlace in_place;
    task();
  });
}

CommandResult run_blocking(std::string_view task_prefix, std::function<CommandResult()> work) {
  AppHandle* app = global_app_handle();
  if (!app || t_in_place) return run_guarded(task_prefix, work);
  const std::string prefix(task_prefix);
  std::future<CommandResult> result;
  {
    // Only the pool task holds the promise: if the runtime drops the task at
    // shutdown, the future reports a broken promise instead of waiting forever.
    auto promise = std::make_shared<std::promise<CommandResult>>();
    result = promise->get_future();
    if (!app->tasks().spawn_blocking([promise = std::move(promise), prefix, work = std::move(work)] {
          promise->set_value(run_guarded(prefix, work));
        })) {
      return std::unexpected(prefix + "the program is shutting down");
    }
  }
  try {
    return result.get();
  } catch (const std::future_error&) {
    return std::unexpected(prefix + "the program is shutting down");
  }
}

}  // namespace brevanto::commands
