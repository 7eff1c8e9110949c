#pragma once
// The outcome of a node callback. The adapter turns it into an errno with ToErrno,
// the one place where that mapping lives.
#include <string_view>

namespace mountfs {

enum class NodeError {
  kOk,
  kNotFound,     // ENOENT
  kIo,           // EIO
  kInterrupted,  // EINTR
  kNotEmpty,     // ENOTEMPTY
  kTooBig,       // EFBIG
  kInvalid,      // EINVAL
  kIsDir,        // EISDIR
  kNotDir,       // ENOTDIR
};

// 0 for kOk; EIO for any value this build does not know.
int ToErrno(NodeError error);
std::string_view NodeErrorName(NodeError error);

}  // namespace mountfs
