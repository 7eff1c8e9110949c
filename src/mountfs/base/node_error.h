#pragma once
// The outcome of a node callback. The adapter turns it into an errno with ToErrno,
// the one place where that mapping lives.
#include <cstddef>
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
  kNameTooLong,  // ENAMETOOLONG
  kNotPermitted, // EPERM
};

// The longest name of an entry, in bytes; the statistics report it.
inline constexpr std::size_t kNameMax = 255;
inline bool NameTooLong(std::string_view name) { return name.size() > kNameMax; }

// 0 for kOk; EIO for any value this build does not know.
int ToErrno(NodeError error);
std::string_view NodeErrorName(NodeError error);

}  // namespace mountfs
