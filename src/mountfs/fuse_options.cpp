/*
 * Puts a backslash before each comma or backslash: a,b becomes a\,b, one value.
 */
#include "mountfs/fuse_adapter.h"

namespace mountfs {

std::string EscapeFuseOption(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == ',' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace mountfs
