#pragma once
// What the update server hands out: the latest version text and the program file.
#include <mutex>
#include <optional>
#include <string>

#include "http_types.h"

namespace emulator {

class UpdateStore {
 public:
  // Fields absent from the admin request keep their values.
  void Set(const std::optional<std::string>& version, const std::optional<std::string>& binary,
           std::optional<int> binary_status, std::optional<bool> truncate);
  // Answers GET /version and GET /binaries/<os>/varnook; nullopt for other paths.
  std::optional<HttpResponse> Answer(const HttpRequest& request) const;

 private:
  mutable std::mutex mu_;
  std::string version_ = "1.22\n";
  std::optional<std::string> binary_;  // none: 404
  int binary_status_ = 200;
  bool truncate_ = false;
};

}  // namespace emulator
