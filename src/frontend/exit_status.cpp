#include "frontend/exit_status.h"

#include <atomic>

namespace frontend {
namespace {
std::atomic<bool> failed{false};
}  // namespace

void NoteFailure() { failed = true; }
bool FailureNoted() { return failed; }
void ClearFailure() { failed = false; }

}  // namespace frontend
