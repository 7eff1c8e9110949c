#pragma once
// What the update server's two requests share.
#include <chrono>
#include <string>

#include "net/http.h"

namespace state {

using namespace std::chrono_literals;

// The version check runs at start-up: a silent server must not hold the program up for long.
inline const net::Limits kVersionLimits{3s, 3s, 5s};
// A whole build of the program over a slow line, as long as it keeps moving.
inline const net::Limits kDownloadLimits{15s, 15s, 15min, 60s, 1024, 60s};

#ifdef __APPLE__
inline constexpr const char* kBinaryResource = "/binaries/darwin/varnook";
#else
inline constexpr const char* kBinaryResource = "/binaries/linux/varnook";
#endif

// The transport's own description of a failure, or a short one of its kind.
std::string FailureText(const net::Response& response);

}  // namespace state
