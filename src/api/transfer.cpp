#include "api/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "api/service_request.h"
#include "frontend/error.h"
#include "frontend/temp_cleanup.h"

namespace api {
namespace {

std::string systemError(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + ErrnoText(err);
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

// Writes all of `chunk` to `fd`; on failure `error` names `name`.
bool writeAll(int fd, std::string_view chunk, const std::string& name, Error& error) {
  while (!chunk.empty()) {
    const ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = systemError("write", name, errno);
      return false;
    }
    chunk.remove_prefix(static_cast<size_t>(n));
  }
  return true;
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
  bool Write(std::string_view chunk) { return writeAll(fd_, chunk, path_, error_); }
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

// An existing target that is not a regular file (a device, a FIFO) is written into
// as it is, the way any program writing a file would; renaming a file over it would
// replace the device itself.
class DirectTarget {
 public:
  explicit DirectTarget(const std::string& target) : target_(target) {
    fd_ = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) error_ = systemError("open", target, errno);
  }
  ~DirectTarget() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirectTarget(const DirectTarget&) = delete;
  DirectTarget& operator=(const DirectTarget&) = delete;

  const Error& error() const { return error_; }
  bool Write(std::string_view chunk) { return writeAll(fd_, chunk, target_, error_); }
  Error Close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return systemError("write", target_, errno);
    return "";
  }

 private:
  std::string target_;
  int fd_ = -1;
  Error error_;
};

// A source that is not a regular file (a pipe, a terminal, a device) has no length
// to announce: it is read to its end into a private file first, removed afterwards.
class Spool {
 public:
  explicit Spool(const std::string& source) {
    const char* base = std::getenv("TMPDIR");
    path_ = std::string(base && *base ? base : "/tmp") + "/varnook-upload-XXXXXX";
    const int out = ::mkostemp(path_.data(), O_CLOEXEC);  // 0600, never an existing file
    if (out < 0) {
      error_ = systemError("create a temporary file for", source, errno);
      path_.clear();
      return;
    }
    pending_.emplace(path_);
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (in < 0) error_ = systemError("open", source, errno);
    char buffer[1 << 16];
    while (error_.empty()) {
      const ssize_t n = ::read(in, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error_ = systemError("read", source, errno);
      if (n <= 0) break;
      writeAll(out, std::string_view(buffer, static_cast<size_t>(n)), path_, error_);
    }
    if (in >= 0) ::close(in);
    if (::close(out) != 0 && error_.empty()) error_ = systemError("write", path_, errno);
  }
  ~Spool() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  const Error& error() const { return error_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  Error error_;
  std::optional<frontend::PendingTempPath> pending_;
};

}  // namespace

Error DownloadFileFromConsole(const std::string& token, const std::string& console_id, const std::string& src,
                              std::string dst, const TransferProgress& progress) {
  if (dst.empty()) dst = src;
  const std::string target = resolveTarget(dst);
  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) return systemError("write", dst, EISDIR);
  const bool direct = exists && !S_ISREG(existing.st_mode);
  std::optional<TempFile> temp;
  std::optional<DirectTarget> into;
  if (direct) {
    into.emplace(target);
    if (!into->error().empty()) return into->error();
  } else {
    temp.emplace(target);
    if (!temp->error().empty()) return temp->error();
  }

  using H = HeaderName;
  net::Request request =
      ServiceRequest("GET", ConsolePath(console_id) + "/read_file?path=" + net::EscapeQueryValue(src), token,
                     {H::ContentTypeJson, H::Authorization, H::UserAgent});
  bool write_failed = false;
  // Only a 200's body is the file; an error page never reaches a device or FIFO.
  bool is_file = false;
  request.on_status = [&](long status) { is_file = status == 200; };
  request.body_sink = [&](std::string_view chunk) {
    if (!is_file) return true;
    if (direct ? into->Write(chunk) : temp->Write(chunk)) return true;
    write_failed = true;
    return false;
  };
  request.limits = net::TransferLimits();
  if (progress) request.progress = progress;
  const net::Response response = net::Perform(request);

  if (write_failed) return direct ? into->error() : temp->error();
  if (!Answered(response)) return "Disconnected";
  if (response.status != 200) return BadStatus(response);
  // A body cut short would leave a partial file; the target stays as it was.
  if (!response.answered()) return "the download was cut short: " + net::FailureText(response);
  return direct ? into->Close() : temp->Commit(target);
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
  std::optional<Spool> spool;
  struct stat st {};
  if (::stat(src.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    spool.emplace(src);
    if (!spool->error().empty()) return spool->error();
  }
  request.form = net::MultipartForm{"file", src, "application/octet-stream", "", "path", "/app/" + dst,
                                    spool ? spool->path() : src};
  request.limits = net::TransferLimits();
  if (progress) request.progress = progress;
  const net::Response response = net::Perform(request);
  if (!Answered(response)) return net::FailureText(response);
  if (response.status != 200) return BadStatus(response);
  return "";
}

}  // namespace api
