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
  static constexpr std::size_t kMaxEntries = 20000;    // oldest dropped beyond this
  static constexpr std::size_t kMaxBodyKept = 1 << 20;  // body_length still tells the whole size
  mutable std::mutex mu_;
  std::deque<nlohmann::json> entries_;
};

}  // namespace emulator
