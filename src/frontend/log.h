#pragma once
// Levelled logger writing to config_dir/varnook.log. Registered secrets are
// masked inside the logger, so no caller can leak a token or a client secret.
#include <string>
#include <string_view>

namespace logging {

enum class Level { Panic, Fatal, Error, Warning, Info, Debug };

void Setup(const std::string& path);  // discards everything when the file cannot be opened
void AddSecret(std::string secret);   // masked as "[REDACTED]" in every later entry

void Debug(std::string_view msg);
void Info(std::string_view msg);
void Warning(std::string_view msg);
void Error(std::string_view msg);

// One entry as written: the coloured form when standard error is a terminal
// (`seconds` since start), else key=value pairs (`time` in RFC 3339 form).
std::string FormatEntry(Level level, std::string_view msg, bool terminal_form, long long seconds,
                        const std::string& time);
std::string Rfc3339Now();

}  // namespace logging
