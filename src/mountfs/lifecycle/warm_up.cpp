#include <thread>
#include <utility>
#include <vector>

#include "mountfs/lifecycle/lifecycle.h"
#include "net/pool.h"

namespace mountfs {

void WarmConnections(std::function<void()> call, unsigned count) {
  // Never joined, like the link monitor's probe at the end of serving: a call stuck on a
  // hanging service must not hold up an unmount.
  std::thread([call = std::move(call), count] {
    std::vector<std::thread> calls;
    calls.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
      calls.emplace_back([&call] {
        // Not the idle ones: a request of the mount meanwhile takes those.
        net::FreshConnections fresh;
        call();
      });
    }
    for (auto& t : calls) t.join();
  }).detach();
}

}  // namespace mountfs
