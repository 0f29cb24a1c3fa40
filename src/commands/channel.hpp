// A result channel: the ordered messages one command call sends to the page
// while it runs (the latency commands' progress under `onResult`). The
// page's bridge delivers them in the order of send(); the dispatcher closes
// the channel when the command has ended, before its reply.
#pragma once
#include <string>

namespace brevanto::commands {

class ResultChannel {
 public:
  virtual ~ResultChannel() = default;
  // `message_json` is the JSON text of one message.
  virtual void send(std::string message_json) = 0;
  // Ends the stream; later sends are dropped.
  virtual void close() = 0;
};

}  // namespace brevanto::commands
