#pragma once
// The requests one port received, in arrival order, for tests to read back.
#include <deque>
#include <mutex>

#include <nlohmann/json.hpp>

#include "http_types.h"

namespace emulator {

class RequestLog {
 public:
  void Add(const HttpRequest& request);
  nlohmann::json All() const;
  void Clear();

 private:
  // Oldest entries are dropped beyond these, so long benchmarks stay within memory.
  static constexpr std::size_t kMaxEntries = 20000;
  static constexpr std::size_t kMaxBodyBytes = std::size_t(128) << 20;
  static constexpr std::size_t kMaxBodyKept = 1 << 20;  // per entry; body_length still tells the whole size
  mutable std::mutex mu_;
  std::deque<std::pair<nlohmann::json, std::size_t>> entries_;  // entry, bytes of body kept
  std::size_t body_bytes_ = 0;
};

}  // namespace emulator
