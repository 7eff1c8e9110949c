#pragma once
// The shell's command history on disk: one line per entered command, newest last,
// shared by every shell of the user. Writers append under an exclusive lock, so two
// shells at once never interleave or lose each other's lines.
#include <string>
#include <string_view>
#include <vector>

#include "frontend/error.h"

namespace frontend {

inline constexpr size_t kHistoryLines = 1000;

// Only typed command lines are kept; a line beginning with a blank is the user's
// way to keep it out (for example a command that carries a secret).
bool IsRecordable(std::string_view line);

// The newest `limit` lines; empty when the file is missing or unreadable.
std::vector<std::string> LoadHistory(const std::string& path, size_t limit = kHistoryLines);

// Appends one line (created 0600, loosened permissions tightened again) and trims the
// file to its newest `limit` lines.
Error AppendHistory(const std::string& path, std::string_view line, size_t limit = kHistoryLines);

}  // namespace frontend
