#include "api/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "api/service_request.h"
#include "frontend/temp_cleanup.h"

namespace api {
namespace {

std::string systemError(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::strerror(err);
}

// Writing through a symbolic link keeps the link: the file it names is replaced.
std::string resolveTarget(const std::string& dst) {
  std::error_code ec;
  if (std::filesystem::is_symlink(dst, ec)) {
    auto resolved = std::filesystem::weakly_canonical(dst, ec);
    if (!ec) return resolved.string();
  }
  return dst;
}

mode_t newFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0644 & ~mask;
}

class TempFile {
 public:
  explicit TempFile(const std::string& target) {
    const std::filesystem::path t(target);
    std::string dir = t.parent_path().string();
    if (dir.empty()) dir = ".";
    path_ = dir + "/." + t.filename().string() + ".vk-XXXXXX";
    fd_ = ::mkstemp(path_.data());
    if (fd_ < 0) {
      error_ = systemError("create", target, errno);
    } else {
      pending_.emplace(path_);  // an interrupted download leaves nothing behind
    }
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const Error& error() const { return error_; }
  bool Write(std::string_view chunk) {
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = systemError("write", path_, errno);
        return false;
      }
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Gives the file its final mode and moves it over the target.
  Error Commit(const std::string& target) {
    struct stat existing {};
    const mode_t mode = ::stat(target.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : newFileMode();
    if (::fchmod(fd_, mode) != 0) return systemError("chmod", path_, errno);
    if (::fsync(fd_) != 0) return systemError("write", target, errno);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return systemError("write", target, errno);
    if (::rename(path_.c_str(), target.c_str()) != 0) return systemError("write", target, errno);
    kept_ = true;
    pending_.reset();
    return "";
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool kept_ = false;
  Error error_;
  std::optional<frontend::PendingTempPath> pending_;
};

}  // namespace

Error DownloadFileFromConsole(const std::string& token, const std::string& console_id, const std::string& src,
                              std::string dst, const TransferProgress& progress) {
  if (dst.empty()) dst = src;
  const std::string target = resolveTarget(dst);
  TempFile temp(target);
  if (!temp.error().empty()) return temp.error();

  using H = HeaderName;
  net::Request request =
      ServiceRequest("GET", ConsolePath(console_id) + "/read_file?path=" + net::EscapeQueryValue(src), token,
                     {H::ContentTypeJson, H::Authorization, H::UserAgent});
  bool write_failed = false;
  request.body_sink = [&](std::string_view chunk) {
    if (temp.Write(chunk)) return true;
    write_failed = true;
    return false;
  };
  if (progress) request.progress = progress;
  const net::Response response = net::Perform(request);

  if (write_failed) return temp.error();
  if (!Answered(response)) return "Disconnected";
  if (response.status != 200) return BadStatus(response);
  // A body cut short would leave a partial file; the target stays as it was.
  if (!response.answered()) return "the download was cut short: " + TransportFailureText(response);
  return temp.Commit(target);
}

Error UploadFileToConsole(const std::string& token, const std::string& console_id, std::string dst,
                          const std::string& src, const TransferProgress& progress) {
  if (dst.empty()) dst = src;
  using H = HeaderName;
  net::Request request =
      ServiceRequest("POST", ConsolePath(console_id) + "/upload_file", token, {H::Authorization, H::UserAgent});
  // The upload announces its form between the token and the User-Agent.
  request.headers.insert(request.headers.begin() + 1, net::Header{"Content-Type", "multipart/form-data"});
  // The file goes out as it is read: an unreadable file fails before anything is sent.
  request.form = net::MultipartForm{"file", src, "application/octet-stream", "", "path", "/app/" + dst, src};
  if (progress) request.progress = progress;
  const net::Response response = net::Perform(request);
  if (!Answered(response)) return TransportFailureText(response);
  if (response.status != 200) return BadStatus(response);
  return "";
}

}  // namespace api
