#pragma once
// Text forms shared by the log, the help printer and the configuration file.
#include <ctime>
#include <string>
#include <string_view>

namespace frontend {

// A double-quoted text with backslash escapes (control characters as \xNN).
std::string QuotedText(const std::string& text);

// Text that came from the service, made safe to print: control characters (C0 except
// tab and line feed, DEL, and C1 whether UTF-8 encoded or raw) become \xNN, so that no
// answer can clear the screen, move the cursor or set the window title.
std::string EscapeControls(std::string_view text);

// RFC 3339 local time with whole seconds and its zone offset ("Z" when zero).
std::string Rfc3339Local(std::time_t when);

}  // namespace frontend
