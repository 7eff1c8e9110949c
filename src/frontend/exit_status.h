#pragma once
// Whether the command of this run failed, so that scripts can tell from the exit status.
namespace frontend {

void NoteFailure();
bool FailureNoted();
void ClearFailure();  // the shell runs many commands; each starts afresh

}  // namespace frontend
