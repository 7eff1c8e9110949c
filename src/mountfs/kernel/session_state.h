#pragma once
// What the FUSE callbacks share: the nodes, the inode table and the session.
#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <memory>

#include "mountfs/kernel/fuse_adapter.h"
#include "mountfs/kernel/inode_table.h"
#include "mountfs/nodes/fs.h"

namespace mountfs {

struct FuseMount::Impl {
  explicit Impl(FS& filesystem) : fs(filesystem), inodes(filesystem.Root()) {}
  FS& fs;
  InodeTable<Node> inodes;
  fuse_session* session = nullptr;
  bool mounted = false;
};

// The callbacks, each one node call and one reply.
const fuse_lowlevel_ops& FuseOperations();

}  // namespace mountfs
