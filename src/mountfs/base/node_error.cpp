/*
 * Turns a node outcome into the errno for the kernel's reply or into short text, through two
 * independent switches that keep no state.
 */
#include "mountfs/base/node_error.h"

#include <cerrno>

namespace mountfs {

int ToErrno(NodeError error) {
  switch (error) {
    case NodeError::kOk:
      // Zero means success to fuse_reply_err, so callbacks can pass kOk through without a branch.
      return 0;
    case NodeError::kNotFound:
      return ENOENT;
    case NodeError::kIo:
      return EIO;
    case NodeError::kInterrupted:
      return EINTR;
    case NodeError::kNotEmpty:
      return ENOTEMPTY;
    case NodeError::kTooBig:
      return EFBIG;
    case NodeError::kInvalid:
      return EINVAL;
    case NodeError::kIsDir:
      return EISDIR;
    case NodeError::kNotDir:
      return ENOTDIR;
    case NodeError::kNameTooLong:
      return ENAMETOOLONG;
    case NodeError::kNotPermitted:
      return EPERM;
  }
  // Reached only by a value outside the cases; with no default label, compilers can warn when a
  // new enumerator lacks one.
  return EIO;
}

// The views point at string literals, so they stay valid for the whole program.
std::string_view NodeErrorName(NodeError error) {
  switch (error) {
    case NodeError::kOk:
      return "ok";
    case NodeError::kNotFound:
      return "not found";
    case NodeError::kIo:
      return "I/O error";
    case NodeError::kInterrupted:
      return "interrupted";
    case NodeError::kNotEmpty:
      return "not empty";
    case NodeError::kTooBig:
      return "too big";
    case NodeError::kInvalid:
      return "invalid";
    case NodeError::kIsDir:
      return "is a directory";
    case NodeError::kNotDir:
      return "not a directory";
    case NodeError::kNameTooLong:
      return "name too long";
    case NodeError::kNotPermitted:
      return "not permitted";
  }
  return "unknown";
}

}  // namespace mountfs
