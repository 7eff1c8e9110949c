/*
 * Keeps the update server's answers in memory: Set changes them and Answer builds responses from
 * them, both under one mutex.
 */
#include "update_store.h"

namespace emulator {

// An empty string is a value and replaces the old one; only nullopt keeps it.
void UpdateStore::Set(const std::optional<std::string>& version, const std::optional<std::string>& binary,
                      std::optional<int> binary_status, std::optional<bool> truncate) {
  std::lock_guard lock(mu_);
  if (version) version_ = *version;
  if (binary) binary_ = *binary;
  if (binary_status) binary_status_ = *binary_status;
  if (truncate) truncate_ = *truncate;
}

std::optional<HttpResponse> UpdateStore::Answer(const HttpRequest& request) const {
  if (request.method != "GET" && request.method != "HEAD") return std::nullopt;
  std::lock_guard lock(mu_);
  if (request.path == "/version") return HttpResponse::Text(200, version_);
  if (request.path == "/binaries/linux/varnook" || request.path == "/binaries/darwin/varnook") {
    // A status of 404 gives the same answer as having no binary at all.
    if (!binary_ || binary_status_ == 404) return HttpResponse::Text(404, "Not Found\n");
    HttpResponse r = HttpResponse::Text(binary_status_, binary_status_ == 200 ? *binary_ : StandardReason(binary_status_) + "\n",
                                        binary_status_ == 200 ? "application/octet-stream" : "text/plain; charset=utf-8");
    // Truncation applies to the program itself; with status 503, say, the short reason text goes
    // out whole.
    r.truncate = truncate_ && binary_status_ == 200;
    return r;
  }
  return std::nullopt;
}

}  // namespace emulator
