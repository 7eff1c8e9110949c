#pragma once
// Names of editor and desktop scratch files: such files stay on this machine, never
// sent to the service.
#include <string_view>

namespace mountfs {

bool IsScratchName(std::string_view name);

}  // namespace mountfs
