#pragma once
// Versions are compared as plain decimal numbers, not part by part: 1.3 is newer than 1.22.
#include <string_view>

namespace state {

// The text as a decimal number ("1.23", "-2", ".5"); anything else, "1.22.1" included, is 0.
double VersionNumber(std::string_view text);
bool IsNewerVersion(std::string_view latest, std::string_view running);

}  // namespace state
