#include "shell/background.hpp"

namespace brevanto::shell {

void start_background_work(AppHandle&, const StartupFlags&) {}

}  // namespace brevanto::shell
