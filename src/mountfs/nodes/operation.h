#pragma once
// A change of the mount on its way to the service: queued, or recorded while the
// link is down and replayed later.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "mountfs/base/content.h"
#include "mountfs/queue/work_queue.h"

namespace mountfs {

class Node;

// Built with designated initializers (each field has its default), so that no reordering
// of the fields goes unseen.
struct Operation {
  std::shared_ptr<Node> node{};
  std::string name{};  // "mkdir", "rm", "rmdir", "touch", "upload", "mv" (a file) or "mvdir" (a folder)
  std::string source{};
  std::string destination{};
  // An upload's bytes as they were at that save; a file's move: its bytes then, if known,
  // to create it at the destination should the service no longer have the source.
  std::optional<ContentSnapshot> content{};
  std::string path{};            // relative to /app when recorded
  std::uint64_t journal_id = 0;  // its entry in the recovery journal, if any
  std::string target{};          // a move's destination, relative to /app
  std::string base{};            // an upload's: ContentDigest of the content it was made over, if known
  std::uint64_t seq = 0;         // its place among all changes of the mount, in the order made
  std::shared_ptr<Ticket> ticket{};
};

}  // namespace mountfs
