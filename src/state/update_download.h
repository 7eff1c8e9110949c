#pragma once
// Fetching a new build of the program into a private temporary file.
#include <string>

#include "frontend/error.h"
#include "state/update_install.h"

namespace state {

// Streams `url` into `file` and accepts it only when the answer is a 200, as long as it
// announced, and an executable for this platform. The reason otherwise.
Error FetchExecutable(const std::string& url, TempDownload& file);

}  // namespace state
