#pragma once
// Where the container engine listens, and how its request URLs are written.
#include <string>

#include "frontend/error.h"

namespace terminal {

inline constexpr const char* kEngineApiVersion = "v1.22";

struct EngineEndpoint {
  std::string setting;  // as configured, e.g. "tcp://127.0.0.1:4430"; named in errors
  std::string host;     // without brackets for IPv6
  std::string port;
  std::string Authority() const;  // host:port as a URL and a Host header carry it
};

// Accepts "tcp://host:port" (IPv6 hosts in brackets).
Result<EngineEndpoint> ParseEngineHost(const std::string& setting);

// One path segment, everything but unreserved characters percent-encoded.
std::string EscapePathSegment(const std::string& segment);

}  // namespace terminal
