#pragma once
// Names of editor and desktop scratch files: such files stay on this machine.
#include <string_view>

namespace mountfs {

bool IsOffline(std::string_view name);

}  // namespace mountfs
