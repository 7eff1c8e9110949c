#pragma once
// The requests one port received, in arrival order, for tests to read back.
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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
  // Kept as received and turned into JSON only when a test asks: every request of a
  // benchmark passes through here.
  struct Part {
    std::string name, filename, content_type;
  };
  struct Entry {
    std::string method;
    std::uint64_t connection = 0;
    std::string path, query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::size_t body_length = 0;
    std::string body;  // at most kMaxBodyKept bytes
    std::vector<Part> multipart;
  };
  mutable std::mutex mu_;
  std::deque<Entry> entries_;
  std::size_t body_bytes_ = 0;
};

}  // namespace emulator
