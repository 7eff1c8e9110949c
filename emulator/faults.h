#pragma once
// Injected misbehaviour of one listening port, set through the admin interface.
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "http_types.h"

namespace emulator {

class Faults {
 public:
  enum class Mode { kNormal, kHang, kHangHandshake };

  Mode mode() const;
  void set_mode(Mode m);
  // Answers `status` (with `body`, or a short JSON error) on paths the ECMAScript regex finds a match in.
  // Returns an error text for a pattern that does not compile.
  std::string AddStatusRule(const std::string& pattern, int status, const std::optional<std::string>& body);
  std::optional<HttpResponse> StatusFor(const std::string& path) const;
  void Clear();

 private:
  struct Rule {
    std::regex pattern;
    int status;
    std::optional<std::string> body;
  };
  mutable std::mutex mu_;
  Mode mode_ = Mode::kNormal;
  std::vector<Rule> rules_;
};

}  // namespace emulator
