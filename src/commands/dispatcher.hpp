// The command dispatcher: every call from the page names one command of the
// table in dispatcher.cpp. The synchronous ones run one at a time, in the
// order called, on the runtime's serial thread (never on the thread that
// delivered the call, which may be serving other callers); the ones that
// wait on remote servers (fetches, downloads, probes, lookups) each run on a
// thread of their own, so a slow server never delays another command; the
// edits of the store queue on the runtime's edit lane, one at a time in the
// order called, so that none holds an async thread while it waits for its
// turn or for its save, and a read is answered from the current version at
// once; every other one runs as a task on the async runtime. Each reads
// its arguments by camelCase key and replies exactly once with JSON text or
// an error text. Edits queued together while an earlier one ran share one
// save: the lane runs them one after another in one EditBatch, which each
// reaches the store through, and answers each once the save that carries
// it is done (and its work beyond the store with it).
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "app/memory_return.hpp"
#include "commands/channel.hpp"
#include "commands/command.hpp"
#include "json/value.hpp"

namespace brevanto {
class AppHandle;
class AppState;
}  // namespace brevanto

namespace brevanto::storage {
class EditBatch;
}

namespace brevanto::commands {

// Edit: an edit of the store, on the edit lane, reaching the store through
// the batch it is handed.
enum class RunMode { Sync, Async, Network, Edit };

// Most commands work on the managed state and fail before their body runs
// while there is none. A few need only the application handle; the
// streaming ones also get the result channel passed under `onResult`; the
// ones with a large kept answer hand it out shared.
using StateCommand = CommandResult (*)(AppState& state, const json::Value& args);
using AppCommand = CommandResult (*)(AppHandle& app, const json::Value& args);
using ChannelCommand = CommandResult (*)(AppState& state, const json::Value& args, ResultChannel& on_result);
using SharedTextCommand = SharedTextResult (*)(AppState& state, const json::Value& args);
// An edit's changes of the store go through `batch` (none: each saves on
// its own), and what it does beyond the store follows the batch's save.
using EditCommand = CommandResult (*)(AppState& state, const json::Value& args, storage::EditBatch* batch);
using AppEditCommand = CommandResult (*)(AppHandle& app, const json::Value& args, storage::EditBatch* batch);

struct CommandEntry {
  std::string_view name;
  RunMode mode = RunMode::Async;
  std::variant<StateCommand, AppCommand, ChannelCommand, SharedTextCommand, EditCommand, AppEditCommand> run;
};

// Opens the result channel that an argument value refers to; the bridge
// decides what such a reference looks like.
using ChannelOpener =
    std::function<std::expected<std::shared_ptr<ResultChannel>, std::string>(const json::Value& reference)>;

struct Call {
  std::string name;
  // The argument object as JSON text; empty means {}. Any other JSON value
  // is refused before the command runs.
  std::string args_json;
  ChannelOpener open_channel;
  std::function<void(CommandResult)> reply;  // called exactly once
  // When set, a shared answer goes here, in place of `reply`, as it is;
  // without it `reply` gets a copy.
  std::function<void(SharedText)> reply_shared;
};

// The program's commands, one line each (dispatcher.cpp).
std::span<const CommandEntry> command_table();
// Commands for end-to-end tests only, offered when BREVANTO_TEST_COMMANDS=1.
std::span<const CommandEntry> test_command_table();

// The error for a name no command has.
std::string command_not_found(std::string_view name);
// The error for a state command called while no state is managed.
std::string state_not_managed(std::string_view name);

class Dispatcher {
 public:
  Dispatcher(AppHandle& app, std::span<const CommandEntry> table, std::span<const CommandEntry> extra = {});

  // Starts the call and answers true; the reply comes from the thread the
  // command runs on. Answers false, without replying, when no command has
  // the name: the caller answers with command_not_found.
  bool dispatch(Call call);

  // Whether a command has the name, so a caller can refuse an unknown one
  // before it reads the call's arguments.
  bool knows(std::string_view name) const;

 private:
  const CommandEntry* find(std::string_view name) const;
  void run(const CommandEntry& entry, Call& call);
  // The answer of a call, and whether it was large (or long); an edit's
  // changes go into `batch`.
  std::pair<std::expected<std::variant<std::string, SharedText>, std::string>, bool> answer(
      const CommandEntry& entry, Call& call, storage::EditBatch* batch = nullptr);
  void deliver(Call& call, std::expected<std::variant<std::string, SharedText>, std::string> result, bool large);
  struct QueuedEdit {
    const CommandEntry* entry;
    Call call;
  };
  // Edits not yet taken. Shared with the lane's turns, one queued for
  // each call: a turn that finds the edits taken by an earlier one may run
  // when every call has its answer and the dispatcher is gone.
  struct EditQueue {
    std::mutex mutex;
    std::vector<QueuedEdit> edits;
    // Every edit queued so far, leaving none.
    std::vector<QueuedEdit> take() {
      std::lock_guard hold(mutex);
      return std::exchange(edits, {});
    }
  };
  // Runs `taken`, the edits queued so far, in one batch, on the edit lane.
  void run_batched_edits(std::vector<QueuedEdit> taken);

  AppHandle& app_;
  MemoryReturn memory_return_;
  std::shared_ptr<EditQueue> edit_queue_ = std::make_shared<EditQueue>();
  std::unordered_map<std::string_view, const CommandEntry*> by_name_;
};

}  // namespace brevanto::commands
