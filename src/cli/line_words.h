#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// The blank-separated words of a shell line, as the shell and its completion both see them.
std::vector<std::string> SplitWords(std::string_view line);

}  // namespace cli
