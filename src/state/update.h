#pragma once
// The daily version check and the self-update against the update server.
#include <optional>
#include <string>

#include "frontend/error.h"

namespace state {

// The latest version text, trailing line ends removed. A transport failure is
// printed as it is (uncoloured, no line break) and returned; an answer that is not a
// 200 with a version number is returned as a failure without printing.
Result<std::string> GetLastVersion();
struct VersionAnswer {
  std::string value;
  Error err;
  bool transport_failure = false;  // no answer at all, as opposed to an unusable one
};
VersionAnswer AskLastVersion();  // the same without printing
// The version in the update server's answer: digits and dots, at most one line end
// after them; nothing for any other text.
std::optional<std::string> VersionFromAnswer(const std::string& body);
// True when the running version is the latest, and when the server cannot be asked.
bool IsLastVersion();
// The latest version's text when it is newer than the running one, else empty; one request.
std::string NewerVersion();
// True when more than a day has passed since the recorded check; records the time then.
Result<bool> IsFirstCheck();

Error CmdCheck();   // start-up check: configuration directory and file, daily version notice
// Replaces the running program's file with the server's newest build; prints its own
// outcome (progress line, or the reason it stopped in the error kind). Callers may ignore the result.
Error CmdUpdate();

}  // namespace state
