/*
 * Tracks, per thread, the interruption flag that waits poll; nested scopes restore the outer one.
 */
#include "mountfs/base/interrupt.h"

namespace mountfs {
namespace {
thread_local const Interruption* current = nullptr;
}  // namespace

InterruptScope::InterruptScope(const Interruption& interruption) : previous_(current) { current = &interruption; }

InterruptScope::~InterruptScope() { current = previous_; }

bool Interrupted() { return current && current->raised(); }

std::function<bool()> InterruptCheck() {
  if (!current) return nullptr;
  // Captured by address: usable from another thread, but only while the Interruption lives.
  const Interruption* watched = current;
  return [watched] { return watched->raised(); };
}

}  // namespace mountfs
