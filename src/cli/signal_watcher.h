#pragma once
#include <functional>

namespace cli {

// From now on the first interrupt or terminate signal runs `on_signal` on a task
// of its own and then ends the process at once with status 0.
void StartSignalWatcher(std::function<void()> on_signal);

}  // namespace cli
