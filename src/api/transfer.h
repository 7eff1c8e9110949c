#pragma once
// Single-file transfers between the local disk and a console's /app directory.
#include <cstdint>
#include <functional>
#include <string>

#include "frontend/error.h"

namespace api {

// Called now and then with the bytes moved so far and the expected total (0: unknown).
using TransferProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Console path `src` to the local file `dst` (`src` when empty). The file is
// written beside the target and renamed over it once the whole answer arrived, so
// the target is either untouched or complete. Errors: "Disconnected", "bad status: ...",
// an answer cut short, or the local file system's error.
Error DownloadFileFromConsole(const std::string& token, const std::string& console_id, const std::string& src,
                              std::string dst, const TransferProgress& progress = {});

// Local file `src` to "/app/" + `dst` (`src` when empty) in the console. Errors: the
// local file system's error (nothing is sent), a transport failure, "bad status: ...".
Error UploadFileToConsole(const std::string& token, const std::string& console_id, std::string dst,
                          const std::string& src, const TransferProgress& progress = {});

}  // namespace api
