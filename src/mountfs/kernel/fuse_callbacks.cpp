// Every callback: find the node, make one call on it, send exactly one reply.
// No lock of the node layer is held here; the inode table locks only inside itself.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <cstring>
#include <string_view>
#include <tuple>
#include <vector>

#include "frontend/log.h"
#include "mountfs/base/interrupt.h"
#include "mountfs/base/node_error.h"
#include "mountfs/kernel/session_state.h"

namespace mountfs {
namespace {

FuseMount::Impl& self(fuse_req_t req) { return *static_cast<FuseMount::Impl*>(fuse_req_userdata(req)); }

timespec toTimespec(WallTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000;
    --ts.tv_sec;
  }
  return ts;
}

WallTime toWallTime(const timespec& ts) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                 std::chrono::nanoseconds(ts.tv_nsec)));
}

struct stat toStat(const NodeAttr& attr, fuse_ino_t ino) {
  struct stat st {};
  st.st_ino = ino;
  st.st_mode = (attr.is_dir ? S_IFDIR : S_IFREG) | (attr.perm & 07777);
  st.st_nlink = attr.nlink;
  st.st_uid = attr.uid;
  st.st_gid = attr.gid;
  st.st_size = static_cast<off_t>(attr.size);
  st.st_blksize = 32768;
  st.st_blocks = static_cast<blkcnt_t>((attr.size + 511) / 512);
  st.st_atim = toTimespec(attr.times.atime);
  st.st_mtim = toTimespec(attr.times.mtime);
  st.st_ctim = toTimespec(attr.times.ctime);
  return st;
}

// Attributes as the kernel will keep them: a file remembers the size it was told.
NodeAttr attrForKernel(const std::shared_ptr<Node>& node) {
  const NodeAttr attr = node->Attr();
  if (!attr.is_dir) std::static_pointer_cast<File>(node)->NoteSizeReported(attr.size);
  return attr;
}

void replyErrno(fuse_req_t req, int errnum) { fuse_reply_err(req, errnum); }
void replyError(fuse_req_t req, NodeError error) { fuse_reply_err(req, ToErrno(error)); }

// A positive entry, counted in the inode table.
void replyEntry(fuse_req_t req, const std::shared_ptr<Node>& node) {
  const NodeAttr attr = attrForKernel(node);
  fuse_entry_param e{};
  e.ino = self(req).inodes.Remember(node);
  e.attr = toStat(attr, e.ino);
  e.attr_timeout = attr.valid_seconds;
  e.entry_timeout = attr.valid_seconds;
  if (fuse_reply_entry(req, &e) != 0) self(req).inodes.Forget(e.ino, 1);  // the kernel never saw it
}

std::shared_ptr<Dir> dirOf(fuse_req_t req, fuse_ino_t ino) {
  auto node = self(req).inodes.Find(ino);
  return node && node->is_dir() ? std::static_pointer_cast<Dir>(node) : nullptr;
}
std::shared_ptr<File> fileOf(fuse_req_t req, fuse_ino_t ino) {
  auto node = self(req).inodes.Find(ino);
  return node && !node->is_dir() ? std::static_pointer_cast<File>(node) : nullptr;
}
FileHandle* handleOf(const fuse_file_info* fi) { return reinterpret_cast<FileHandle*>(fi->fh); }

void onInterrupt(fuse_req_t, void* data) { static_cast<Interruption*>(data)->Raise(); }

// Runs a node call that may wait on the service; the caller's signal ends that wait.
template <class Call>
auto interruptible(fuse_req_t req, Call&& call) {
  Interruption interruption;
  fuse_req_interrupt_func(req, onInterrupt, &interruption);
  // Unregistered before `interruption` goes: libfuse holds the request's lock while it calls.
  struct Unwatch {
    fuse_req_t req;
    ~Unwatch() { fuse_req_interrupt_func(req, nullptr, nullptr); }
  } unwatch{req};
  InterruptScope scope(interruption);
  return call();
}

// The kernel asked about a node it should not know, or a directory operation on a file.
void replyUnknown(fuse_req_t req, fuse_ino_t ino, bool want_dir) {
  auto node = self(req).inodes.Find(ino);
  fuse_reply_err(req, !node ? ESTALE : want_dir ? ENOTDIR : EISDIR);
}

void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  auto dir = dirOf(req, parent);
  if (!dir) return replyUnknown(req, parent, true);
  auto [err, node] = interruptible(req, [&] { return dir->Lookup(name); });
  if (err == NodeError::kNotFound) {
    // A negative entry the kernel keeps for a short while.
    fuse_entry_param e{};
    e.entry_timeout = kNegativeLookupSeconds;
    fuse_reply_entry(req, &e);
    return;
  }
  if (err != NodeError::kOk || !node) return replyError(req, err == NodeError::kOk ? NodeError::kIo : err);
  replyEntry(req, node);
}

void opForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  self(req).inodes.Forget(ino, nlookup);
  fuse_reply_none(req);
}

void opForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  for (size_t i = 0; i < count; ++i) self(req).inodes.Forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  auto node = self(req).inodes.Find(ino);
  if (!node) return replyUnknown(req, ino, false);
  const NodeAttr attr = attrForKernel(node);
  const struct stat st = toStat(attr, ino);
  fuse_reply_attr(req, &st, attr.valid_seconds);
}

void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* wanted, int to_set, fuse_file_info* fi) {
  auto node = self(req).inodes.Find(ino);
  if (!node) return replyUnknown(req, ino, false);
  if (to_set & FUSE_SET_ATTR_SIZE) {
    if (node->is_dir()) return replyErrno(req, EISDIR);
    auto file = std::static_pointer_cast<File>(node);
    const NodeError err = interruptible(
        req, [&] { return file->Setattr(static_cast<uint64_t>(wanted->st_size), fi ? handleOf(fi) : nullptr); });
    if (err != NodeError::kOk) return replyError(req, err);
  }
  // Times are kept here for the mount's life; modes and owners are accepted and not kept:
  // the service has no place for them.
  std::optional<WallTime> atime, mtime;
  if (to_set & FUSE_SET_ATTR_ATIME_NOW) {
    atime = self(req).fs.WallNow();
  } else if (to_set & FUSE_SET_ATTR_ATIME) {
    atime = toWallTime(wanted->st_atim);
  }
  if (to_set & FUSE_SET_ATTR_MTIME_NOW) {
    mtime = self(req).fs.WallNow();
  } else if (to_set & FUSE_SET_ATTR_MTIME) {
    mtime = toWallTime(wanted->st_mtim);
  }
  if (atime || mtime) node->SetTimes(atime, mtime);
  const NodeAttr attr = attrForKernel(node);
  const struct stat st = toStat(attr, ino);
  fuse_reply_attr(req, &st, attr.valid_seconds);
}

// A listing taken at the first read of an open directory, served by offset from then on.
struct DirListing {
  bool taken = false;
  std::vector<DirEntry> entries;
};

void opOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto dir = dirOf(req, ino);
  if (!dir) return replyUnknown(req, ino, true);
  // The kernel keeps what a listing returned and answers from it while that listing is
  // ours and fresh, so a tree walk costs no round trip per folder; otherwise it drops it
  // at this open.
  fi->cache_readdir = 1;
  fi->keep_cache = dir->KernelListingCurrent() ? 1 : 0;
  fi->fh = reinterpret_cast<uint64_t>(new DirListing);
  if (fuse_reply_open(req, fi) != 0) delete reinterpret_cast<DirListing*>(fi->fh);
}

void opReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  delete reinterpret_cast<DirListing*>(fi->fh);
  fuse_reply_err(req, 0);
}

void readDirectory(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi, bool plus) {
  auto dir = dirOf(req, ino);
  if (!dir) return replyUnknown(req, ino, true);
  auto& listing = *reinterpret_cast<DirListing*>(fi->fh);
  if (offset == 0 || !listing.taken) {
    NodeError err = NodeError::kOk;
    listing.entries = interruptible(req, [&] { return dir->ReadDirAll(/*to_kernel=*/true, &err); });
    if (err != NodeError::kOk) return replyError(req, err);
    listing.taken = true;
  }
  auto& inodes = self(req).inodes;
  std::vector<char> buf(size);
  size_t used = 0;
  std::vector<fuse_ino_t> counted;  // lookups this reply hands to the kernel
  // Index 0 is ".", 1 is "..", then the listing; an entry's offset is the index after it.
  const size_t total = listing.entries.size() + 2;
  for (size_t i = static_cast<size_t>(offset); i < total; ++i) {
    const bool dot = i < 2;
    const DirEntry* entry = dot ? nullptr : &listing.entries[i - 2];
    const char* name = dot ? (i == 0 ? "." : "..") : entry->name.c_str();
    fuse_entry_param e{};
    e.attr.st_mode = dot || entry->is_dir ? S_IFDIR : S_IFREG;
    e.attr.st_ino = ino;
    if (!dot && entry->node) {
      // Only a listing "plus" hands the attributes to the kernel.
      const NodeAttr attr = plus ? attrForKernel(entry->node) : entry->node->Attr();
      e.attr = toStat(attr, 0);
      e.attr_timeout = e.entry_timeout = attr.valid_seconds;
    }
    char* at = buf.data() + used;
    const size_t room = size - used;
    size_t need;
    if (plus) {
      need = fuse_add_direntry_plus(req, nullptr, 0, name, nullptr, 0);
      if (need > room) break;
      // "." and "..", and the placeholder without a node, are listed without an entry for the kernel.
      if (!dot && entry->node) {
        e.ino = inodes.Remember(entry->node);
        e.attr.st_ino = e.ino;
        counted.push_back(e.ino);
      } else if (!dot) {
        e.attr.st_ino = ~fuse_ino_t{0};
      }
      fuse_add_direntry_plus(req, at, room, name, &e, static_cast<off_t>(i + 1));
    } else {
      need = fuse_add_direntry(req, nullptr, 0, name, nullptr, 0);
      if (need > room) break;
      // A plain listing counts no lookup: a node the kernel knows shows its number, others a
      // number no node ever gets.
      if (!dot) {
        const uint64_t known = entry->node ? inodes.NumberOf(entry->node) : 0;
        e.attr.st_ino = known != 0 ? known : ~fuse_ino_t{0} - i;
      }
      fuse_add_direntry(req, at, room, name, &e.attr, static_cast<off_t>(i + 1));
    }
    used += need;
  }
  if (fuse_reply_buf(req, buf.data(), used) != 0) {
    for (auto n : counted) inodes.Forget(n, 1);
  }
}

void opReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  readDirectory(req, ino, size, off, fi, false);
}
void opReaddirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  readDirectory(req, ino, size, off, fi, true);
}

void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
  auto dir = dirOf(req, parent);
  if (!dir) return replyUnknown(req, parent, true);
  auto [err, made] = dir->Mkdir(name);
  if (err != NodeError::kOk || !made) return replyError(req, err == NodeError::kOk ? NodeError::kIo : err);
  replyEntry(req, made);
}

void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* fi) {
  auto dir = dirOf(req, parent);
  if (!dir) return replyUnknown(req, parent, true);
  auto created = dir->Create(name);
  if (created.error != NodeError::kOk || !created.file || !created.handle) {
    return replyError(req, created.error == NodeError::kOk ? NodeError::kIo : created.error);
  }
  auto& inodes = self(req).inodes;
  const NodeAttr attr = attrForKernel(created.file);
  fuse_entry_param e{};
  e.ino = inodes.Remember(created.file);
  e.attr = toStat(attr, e.ino);
  e.attr_timeout = e.entry_timeout = attr.valid_seconds;
  FileHandle* handle = created.handle.release();
  fi->fh = reinterpret_cast<uint64_t>(handle);
  if (fuse_reply_create(req, &e, fi) != 0) {
    inodes.Forget(e.ino, 1);
    handle->Release();
    delete handle;
  }
}

void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto file = fileOf(req, ino);
  if (!file) return replyUnknown(req, ino, false);
  std::unique_ptr<FileHandle> handle;
  if ((fi->flags & O_ACCMODE) == O_RDONLY && !(fi->flags & O_TRUNC)) {
    NodeError err;
    std::tie(err, handle) = interruptible(req, [&] { return file->OpenForReading(); });
    if (err != NodeError::kOk) return replyError(req, err);
  } else {
    handle = interruptible(req, [&] { return file->Open((fi->flags & O_TRUNC) != 0); });
  }
  if (!handle) return replyErrno(req, EIO);
  // Every open goes through the page cache, so that any file can be mapped shared; the
  // kernel drops what it cached at each open. It reads only up to the size it knows:
  // correct that first.
  if (file->KernelSizeStale())
    fuse_lowlevel_notify_inval_inode(self(req).session, ino, -1, 0);
  FileHandle* raw = handle.release();
  fi->fh = reinterpret_cast<uint64_t>(raw);
  if (fuse_reply_open(req, fi) != 0) {
    raw->Release();
    delete raw;
  }
}

void opRead(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  std::string out;
  const NodeError err = interruptible(req, [&] { return handleOf(fi)->Read(static_cast<uint64_t>(off), size, out); });
  if (err != NodeError::kOk) return replyError(req, err);
  fuse_reply_buf(req, out.data(), out.size());
}

void opWrite(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  const NodeError err =
      interruptible(req, [&] {
        return handleOf(fi)->Write(static_cast<uint64_t>(off), std::string_view(buf, size), fi->writepage != 0);
      });
  if (err != NodeError::kOk) return replyError(req, err);
  fuse_reply_write(req, size);
}

void opFlush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) { replyError(req, handleOf(fi)->Flush()); }

void opRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  FileHandle* handle = handleOf(fi);
  handle->Release();
  delete handle;
  fuse_reply_err(req, 0);
}

void opFsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) {
  replyError(req, interruptible(req, [&] { return handleOf(fi)->Fsync(); }));
}

void opFsyncdir(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) {
  auto dir = dirOf(req, ino);
  if (!dir) return replyUnknown(req, ino, true);
  replyError(req, interruptible(req, [&] { return dir->Fsync(); }));
}

void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  auto dir = dirOf(req, parent);
  if (!dir) return replyUnknown(req, parent, true);
  replyError(req, interruptible(req, [&] { return dir->Remove(name, false); }));
}

void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  auto dir = dirOf(req, parent);
  if (!dir) return replyUnknown(req, parent, true);
  replyError(req, interruptible(req, [&] { return dir->Remove(name, true); }));
}

void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
              unsigned int flags) {
  auto from = dirOf(req, parent);
  auto to = dirOf(req, newparent);
  if (!from) return replyUnknown(req, parent, true);
  if (!to) return replyUnknown(req, newparent, true);
  if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) return replyErrno(req, EINVAL);
  if (flags & RENAME_NOREPLACE) {
    auto [err, existing] = interruptible(req, [&] { return to->Lookup(newname); });
    if (err == NodeError::kOk && existing) return replyErrno(req, EEXIST);
    if (err != NodeError::kOk && err != NodeError::kNotFound) return replyError(req, err);
  }
  replyError(req, interruptible(req, [&] { return from->Rename(name, to, newname); }));
}

// Links have no place on the service: both kinds are refused, as a file system without them does.
void opSymlink(fuse_req_t req, const char*, fuse_ino_t parent, const char* name) {
  auto dir = dirOf(req, parent);
  if (!dir) return replyUnknown(req, parent, true);
  replyError(req, dir->Link(name));
}

void opLink(fuse_req_t req, fuse_ino_t, fuse_ino_t newparent, const char* newname) {
  auto dir = dirOf(req, newparent);
  if (!dir) return replyUnknown(req, newparent, true);
  replyError(req, dir->Link(newname));
}

void opStatfs(fuse_req_t req, fuse_ino_t) {
  const StatfsFigures f = self(req).fs.Statfs();
  struct statvfs st {};
  st.f_bsize = f.block_size;
  st.f_frsize = f.fragment_size;
  st.f_blocks = f.blocks;
  st.f_bfree = f.blocks_free;
  st.f_bavail = f.blocks_available;
  st.f_files = f.files;
  st.f_ffree = f.files_free;
  st.f_favail = f.files_free;
  st.f_namemax = f.name_max;
  fuse_reply_statfs(req, &st);
}

// Extended attributes have no place on the service; setting one succeeds and keeps nothing.
void opSetxattr(fuse_req_t req, fuse_ino_t, const char*, const char*, size_t, int) { fuse_reply_err(req, 0); }

fuse_lowlevel_ops makeOperations() {
  fuse_lowlevel_ops ops{};
  ops.lookup = opLookup;
  ops.forget = opForget;
  ops.forget_multi = opForgetMulti;
  ops.getattr = opGetattr;
  ops.setattr = opSetattr;
  ops.opendir = opOpendir;
  ops.readdir = opReaddir;
  ops.readdirplus = opReaddirplus;
  ops.releasedir = opReleasedir;
  ops.mkdir = opMkdir;
  ops.create = opCreate;
  ops.open = opOpen;
  ops.read = opRead;
  ops.write = opWrite;
  ops.flush = opFlush;
  ops.release = opRelease;
  ops.fsync = opFsync;
  ops.fsyncdir = opFsyncdir;
  ops.unlink = opUnlink;
  ops.rmdir = opRmdir;
  ops.rename = opRename;
  ops.symlink = opSymlink;
  ops.link = opLink;
  ops.statfs = opStatfs;
  ops.setxattr = opSetxattr;
  return ops;
}

}  // namespace

const fuse_lowlevel_ops& FuseOperations() {
  static const fuse_lowlevel_ops ops = makeOperations();
  return ops;
}

}  // namespace mountfs
