#pragma once
// Text forms shared by the log, the help printer and the configuration file.
#include <ctime>
#include <string>

namespace frontend {

// A double-quoted text with backslash escapes (control characters as \xNN).
std::string QuotedText(const std::string& text);

// RFC 3339 local time with whole seconds and its zone offset ("Z" when zero).
std::string Rfc3339Local(std::time_t when);

}  // namespace frontend
