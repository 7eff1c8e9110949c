#pragma once
// The stacks (container types) a console can run.
#include <nlohmann/json.hpp>

namespace emulator {

nlohmann::ordered_json Stacks();              // {"container_types": [...]}
bool IsStack(const std::string& identifier);

}  // namespace emulator
