/*
 * Downloads a build into a temporary file the caller has already created, and returns an empty
 * text only when the result may be installed. The body goes to disk chunk by chunk while the
 * request runs; afterwards the outcome is judged in a fixed order, from write errors through
 * transport, status and length to the ELF checks. The file stays the caller's on failure as well.
 */
#include "state/update_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "frontend/error.h"
#include "frontend/settings.h"
#include "net/http.h"
#include "state/update_install.h"
#include "state/update_net.h"

namespace state {

Error FetchExecutable(const std::string& url, TempDownload& file) {
  std::uint64_t written = 0;
  Error write_error;
  net::Request request;
  request.url = url;
  request.limits = kDownloadLimits;
  request.body_sink = [&](std::string_view chunk) {
    while (!chunk.empty()) {
      const ssize_t n = ::write(file.fd(), chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        write_error = std::string("cannot write the download: ") + ErrnoText(errno);
        return false;
      }
      written += static_cast<std::uint64_t>(n);
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  const net::Response response = net::Perform(request);
  // Comes before the transport's result, so that a full disk is reported as such and not as a
  // failed download.
  if (!write_error.empty()) return write_error;
  if (!response.answered()) return "download failed: " + state::FailureText(response);
  if (response.status != 200) {
    return "the server answered " +
           (response.status_line.empty() ? std::to_string(response.status) : response.status_line);
  }
  const std::string announced = response.header("Content-Length");
  if (!announced.empty()) {
    std::uint64_t expected = 0;
    const auto [end, ec] = std::from_chars(announced.data(), announced.data() + announced.size(), expected);
    if (ec != std::errc() || end != announced.data() + announced.size())
      return "the server announced an unreadable length: " + announced;
    // Only bytes the file accepted are counted: 900 written of 1000 announced is refused. An
    // answer without the header skips this test.
    if (expected != written)
      return "incomplete download (" + std::to_string(written) + " of " + std::to_string(expected) + " bytes)";
  }
  if (::fsync(file.fd()) != 0) return std::string("cannot write the download: ") + ErrnoText(errno);
  return CheckExecutableFile(file.path());
}

}  // namespace state
