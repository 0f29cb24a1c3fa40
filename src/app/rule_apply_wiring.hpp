// Attaches the rule-apply queue of the managed state to the running program:
// the proxy runtime as the shell drives it, the blocking pool and the page's
// events. Until the runtime supplies a restart of its own, the shell's proxy
// control stands in for it.
#pragma once

namespace brevanto {

class AppHandle;
class AppState;

// `state` must be the state `app` manages (or is about to), and both must
// live until the task runtime has stopped.
void attach_rule_apply_queue(AppHandle& app, AppState& state);

}  // namespace brevanto
