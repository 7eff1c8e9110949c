#pragma once
// The time of the last daily check as stored in the configuration file.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace state {

using Clock = std::chrono::system_clock;

// "2016-11-03T10:11:12+01:00", "...Z", optionally with fractional seconds; nullopt otherwise.
std::optional<Clock::time_point> ParseRfc3339(std::string_view text);
// Local time with its zone offset, whole seconds, "Z" when the offset is zero.
std::string FormatRfc3339Local(Clock::time_point when);
// Whether more than a day has passed since `last_update`. A text that is not a time
// counts as the earliest time; a time in the future waits until a day after it.
bool IsCheckDue(std::string_view last_update, Clock::time_point now);

}  // namespace state
