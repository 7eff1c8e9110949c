/*
 * Holds a fault mode and an ordered list of path rules under one mutex, so they can be changed
 * while connections consult them.
 */
#include "faults.h"

#include <nlohmann/json.hpp>

namespace emulator {

Faults::Mode Faults::mode() const {
  std::lock_guard lock(mu_);
  return mode_;
}

void Faults::set_mode(Mode m) {
  std::lock_guard lock(mu_);
  mode_ = m;
}

std::string Faults::AddStatusRule(const std::string& pattern, int status, const std::optional<std::string>& body) {
  try {
    // Compiled before the lock is taken, so a bad pattern leaves the rules as they were.
    std::regex re(pattern, std::regex::ECMAScript);
    std::lock_guard lock(mu_);
    rules_.push_back({std::move(re), status, body});
    return {};
  } catch (const std::regex_error& e) {
    return std::string("bad path pattern: ") + e.what();
  }
}

std::optional<HttpResponse> Faults::StatusFor(const std::string& path) const {
  std::lock_guard lock(mu_);
  // The first rule added that matches wins. The search is not anchored: "/c" also matches
  // "/api/c".
  for (const auto& rule : rules_) {
    if (!std::regex_search(path, rule.pattern)) continue;
    if (!rule.body) {
      nlohmann::json j = {{"error", StandardReason(rule.status)}};
      return HttpResponse::Json(rule.status, j.dump());
    }
    // The content type follows the body: {} is sent as JSON, oops as text.
    bool is_json = nlohmann::json::accept(*rule.body);
    return is_json ? HttpResponse::Json(rule.status, *rule.body) : HttpResponse::Text(rule.status, *rule.body);
  }
  return std::nullopt;
}

void Faults::Clear() {
  std::lock_guard lock(mu_);
  mode_ = Mode::kNormal;
  rules_.clear();
}

}  // namespace emulator
