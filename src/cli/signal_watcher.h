#pragma once
#include <functional>

namespace cli {

// From now on the first interrupt or terminate signal runs `on_signal` on a task
// of its own and then ends the process at once with status 0. `hang_up`: a hang-up
// signal too, unless the process was started to ignore it (nohup).
void StartSignalWatcher(std::function<void()> on_signal, bool hang_up = false);

// A signal has come and the watcher is ending the process: whoever would return
// from main now waits for it instead, so that its clean-up is not cut short.
bool SignalWatcherEnding();

}  // namespace cli
