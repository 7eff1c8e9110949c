#pragma once
// Whether the command of this run failed, so that scripts can tell from the exit status.
#include <string_view>

namespace frontend {

void NoteFailure();
bool FailureNoted();
void ClearFailure();  // the shell runs many commands; each starts afresh

// The command line itself was wrong (an unknown command or flag, the wrong number of
// arguments): `why` goes to standard error as one line, and the run ends with status 2.
void NoteUsageError(std::string_view why);

// 0, 1 when an operation failed, 2 for a usage error.
int ExitStatus();

}  // namespace frontend
