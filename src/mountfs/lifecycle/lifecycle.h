#pragma once
// Building blocks of the mount lifecycle, shared by its files and their tests.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "frontend/error.h"

namespace mountfs {

// How an unmount failure reads, as the unmount helper reports it.
enum class UnmountFailure {
  kNotMounted,     // the system's table has no such mount any more
  kBusy,           // a process uses the mount point
  kNotMountPoint,  // the path is a plain directory
  kMissing,        // the path does not exist at all
  kOther,
};
UnmountFailure ClassifyUnmountFailure(const std::string& text);

// Runs a program without a shell; the failure text is "exit status N: <its error output>".
Error RunQuiet(const std::string& program, const std::vector<std::string>& args);
Error UnmountPath(const std::string& path);  // fusermount3 -u
Error DetachPath(const std::string& path);   // fusermount3 -uz: lazily, even while busy

// How long the end of a mount waits for queued requests to reach the service.
inline constexpr std::chrono::seconds kDrainLimit{60};

// At a distance a new connection costs two round trips (TCP, then TLS) before its first
// request, and a walk of the tree wants many at once. Makes `count` cheap `call`s at once
// in the background, each on a connection of its own, which the process then keeps open
// for the requests that follow. Returns at once.
void WarmConnections(std::function<void()> call, unsigned count);

// The serving process's state, for its signal watcher.
class FS;
void MarkServingStarted(FS* fs);
void MarkServingEnded();  // serving is over and the queue drained
bool ServingInThisProcess();

}  // namespace mountfs
