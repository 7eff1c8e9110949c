#pragma once
// How console handlers tell the user that a call to the service did not work.
#include <string>

namespace commands {

// "You have exceeded your monthly usage. Upgrade your account at <site>/dashboard/funds.\n"
std::string UsageExceededMessage();
void PrintUsageExceeded();  // in the error kind

// One sentence, without line end, saying why a call failed: the service could not
// be reached, refused the token, has no such console, or answered an error status.
std::string FailureSentence(const std::string& err, const std::string& console_id);
// The sentence in the error kind, with its line end.
void PrintFailure(const std::string& err, const std::string& console_id);

bool Contains(const std::string& text, const char* part);

}  // namespace commands
