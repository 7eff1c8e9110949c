/*
 * Keeps two process-wide flags for failed operations and usage errors, and turns them into the
 * exit status.
 */
#include "frontend/exit_status.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace frontend {
namespace {
std::atomic<bool> failed{false};
std::atomic<bool> usage{false};
}  // namespace

void NoteFailure() { failed = true; }
bool FailureNoted() { return failed || usage; }
void ClearFailure() {
  failed = false;
  usage = false;
}

void NoteUsageError(std::string_view why) {
  usage = true;
  const std::string line = "varnook: " + std::string(why) + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// With both flags set, the usage error wins and the status is 2.
int ExitStatus() { return usage ? 2 : failed ? 1 : 0; }

}  // namespace frontend
