#pragma once
// The narrow seam between the nodes and the service: one call per remote file
// operation, each answering a failure kind instead of a text, so no caller ever
// compares error texts. HttpRemote is the real one; tests use an in-memory fake.
#include <cstdint>
#include <string>
#include <vector>

#include "mountfs/base/content.h"
#include "mountfs/base/node_error.h"

namespace mountfs {

enum class RemoteFailure {
  kNone,
  kNotAuthorized,  // status 401: renew the token and send once more
  kHostNotFound,   // the service's name did not resolve
  kTransport,      // no answer (refused, timed out, reset...)
  kStatus,         // an answer with an error status; see RemoteResult::status
  kTooBig,         // the content exceeds the file-size limit
  kRefused,        // a console command ran and said why it did not do it; see RemoteResult::refused
  kInterrupted,    // the kernel request it was made for was interrupted by its caller
};

struct RemoteResult {
  RemoteFailure failure = RemoteFailure::kNone;
  long status = 0;     // the HTTP status when an answer came
  std::string detail;  // for logs only, never compared
  NodeError refused = NodeError::kIo;  // for kRefused: what the command's words amount to
  bool ok() const { return failure == RemoteFailure::kNone; }
};

struct ReadResult : RemoteResult {
  std::string content;  // only meaningful when ok()
};

struct ListedEntry {
  std::string name;
  std::string mime;  // "inode/directory" for a folder
  std::uint64_t size = 0;
  bool is_dir() const { return mime == "inode/directory"; }
};

struct ListResult : RemoteResult {
  std::vector<ListedEntry> entries;
};

inline constexpr const char* kFolderMime = "inode/directory";

// Paths are relative to the console's /app: "" is the root, "a/b.txt" a file below it.
// Every call carries the token it is made with, so the caller knows which token a
// 401 refers to when it renews.
class Remote {
 public:
  virtual ~Remote() = default;
  virtual ReadResult ReadFile(const std::string& token, const std::string& path) = 0;
  virtual ListResult ListFiles(const std::string& token, const std::string& path) = 0;
  virtual RemoteResult Touch(const std::string& token, const std::string& path) = 0;
  virtual RemoteResult RemoveFile(const std::string& token, const std::string& path) = 0;
  virtual RemoteResult RemoveDir(const std::string& token, const std::string& path) = 0;
  // Removes the files of `paths` in one go; one already gone counts as removed. This
  // default removes them one by one; a remote that can do it in one request overrides it.
  virtual RemoteResult RemoveFiles(const std::string& token, const std::vector<std::string>& paths) {
    for (const auto& path : paths) {
      RemoteResult result = RemoveFile(token, path);
      const bool gone = (result.failure == RemoteFailure::kStatus && result.status == 404) ||
                        (result.failure == RemoteFailure::kRefused && result.refused == NodeError::kNotFound);
      if (!result.ok() && !gone) return result;
    }
    return {};
  }
  virtual RemoteResult Move(const std::string& token, const std::string& src, const std::string& dst) = 0;
  virtual RemoteResult CreateFolder(const std::string& token, const std::string& path) = 0;
  virtual RemoteResult UploadFile(const std::string& token, const std::string& path,
                                  const std::string& bytes) = 0;
  // The same two for contents of any size: `into` (emptied first) holds a large one in a
  // private file, and an upload reads a large snapshot from its file as it goes out.
  // These defaults go through memory; a remote that streams overrides them.
  virtual RemoteResult ReadFileInto(const std::string& token, const std::string& path, Content& into) {
    ReadResult read = ReadFile(token, path);
    into = read.ok() ? Content(std::move(read.content)) : Content();
    return read;
  }
  virtual RemoteResult UploadContent(const std::string& token, const std::string& path,
                                     const ContentSnapshot& bytes) {
    if (bytes.memory()) return UploadFile(token, path, *bytes.memory());
    Result<std::string> whole = bytes.ToString();
    if (!whole.ok()) return {RemoteFailure::kTransport, 0, whole.err};
    return UploadFile(token, path, whole.value);
  }
};

// The largest file the mount holds in memory (1 GiB); larger ones answer EFBIG.
inline constexpr std::uint64_t kMaxFileSize = std::uint64_t{1} << 30;

}  // namespace mountfs
