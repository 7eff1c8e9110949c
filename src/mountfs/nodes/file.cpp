#include <algorithm>
#include <utility>

#include "frontend/log.h"
#include "frontend/mutex.h"
#include "mountfs/base/interrupt.h"
#include "mountfs/nodes/fs.h"
#include "mountfs/queue/journal.h"

namespace mountfs {

File::File(FS* owner, std::shared_ptr<Dir> parent_dir, std::string file_name)
    : Node(owner), dir(std::move(parent_dir)), name(std::move(file_name)) {}

File::File(FS* owner, std::shared_ptr<Dir> parent_dir, std::string file_name, std::string listed_mime,
           std::uint64_t listed_size)
    : Node(owner),
      dir(std::move(parent_dir)),
      name(std::move(file_name)),
      mime(std::move(listed_mime)),
      size(listed_size) {}

NodeAttr File::Attr() {
  NodeAttr attr;
  attr.uid = mount_uid();
  attr.gid = mount_gid();
  attr.times = Times();
  frontend::MutexLock guard(mu);
  attr.size = size;
  attr.nlink = detached ? 0 : 1;  // an unlinked file still open
  return attr;
}

std::string File::Path() {
  TreeLock guard(fs_->lock);
  const std::string above = dir->PathLocked();
  return above.empty() ? name : above + "/" + name;
}

std::unique_ptr<FileHandle> File::Open(bool truncate) {
  logging::Debug("Open " + Path());
  auto handle = std::make_unique<FileHandle>(std::static_pointer_cast<File>(shared_from_this()));
  if (truncate) Setattr(0, handle.get());
  return handle;
}

std::pair<NodeError, std::unique_ptr<FileHandle>> File::OpenForReading() {
  const bool offline_state = fs_->IsOfflineState();
  bool changing = false;
  {
    frontend::MutexLock guard(mu);
    changing = offline_state || scratch || new_ || writers > 0 || detached || unconfirmed > 0;
  }
  if (changing) return {NodeError::kOk, Open(false)};
  logging::Debug("Open for reading " + Path());
  auto self = std::static_pointer_cast<File>(shared_from_this());
  // The files a walker opens next go out beside this one's fetch, not a round trip after it.
  fs_->ReadAheadAfter(self);
  const NodeError fetched = fetchUnlessFresh();
  if (fetched != NodeError::kOk) return {fetched, nullptr};
  auto handle = std::make_unique<FileHandle>(self);
  handle->fetched_ = true;
  return {NodeError::kOk, std::move(handle)};
}

void File::NoteSizeReported(std::uint64_t reported) {
  frontend::MutexLock guard(mu);
  reported_size = reported;
}

bool File::KernelSizeStale() {
  frontend::MutexLock guard(mu);
  return reported_size != size;
}

bool File::contentFreshLocked() {
  return held && fetched_at && writers == 0 && !new_ && fs_->Now() - *fetched_at < kContentFreshFor;
}

bool File::idleLargeLocked() const {
  return opens == 0 && writers == 0 && unconfirmed == 0 && !scratch && !new_ && !detached && data.spilled();
}

void File::dropLargeContentLocked() {
  if (base_is_data) {
    base.clear();
    base_is_data = false;
  }
  data.Clear();
  held = false;
  created_here = false;  // the service holds it now: a later write fetches it first
  fetched_at.reset();
}

void File::noteLocalChangeLocked() {
  baseLocked();  // before the service's copy is changed here
  ++changes;
  fetched_at.reset();
}

std::string File::baseLocked() {
  if (base_is_data) {
    base = data.Digest();
    base_is_data = false;
  }
  return base;
}

NodeError File::fetchUnlessFresh() {
  {
    frontend::MutexLock guard(mu);
    // Queued read-ahead work may wait behind other files: this open fetches now instead.
    ahead_queued = false;
    // One request for a file, not two.
    if (!WaitUnlessInterrupted(guard, fetch_done, [&]() REQUIRES(mu) { return fetches == 0; }))
      return NodeError::kInterrupted;
    if (contentFreshLocked()) return NodeError::kOk;
  }
  return fetch();
}

bool File::claimForReadAhead() {
  frontend::MutexLock guard(mu);
  if (scratch || new_ || detached || writers > 0 || unconfirmed > 0 || fetches > 0 || ahead_queued ||
      size > kReadAheadMaxSize ||
      contentFreshLocked())
    return false;
  ahead_queued = true;
  return true;
}

void File::fetchAhead() {
  {
    frontend::MutexLock guard(mu);
    if (!ahead_queued) return;  // an open fetched it itself
    ahead_queued = false;
    ++fetches;
  }
  fetch(/*claimed=*/true);  // a failure is the reader's to see
}

void File::dropAhead() {
  frontend::MutexLock guard(mu);
  ahead_queued = false;
}

void File::fetchEnded() {
  {
    frontend::MutexLock guard(mu);
    --fetches;
  }
  fetch_done.NotifyAll();
}

NodeError File::fetch(bool claimed) {
  std::uint64_t changes_before = 0;
  bool gone = false;
  {
    frontend::MutexLock guard(mu);
    // Saved here and not yet on the service, the content held is the newest, and
    // waiting for its upload could take as long as the service is away; detached, it
    // has no content on the service at all.
    gone = detached || (unconfirmed > 0 && held);
    if (!gone && !claimed) ++fetches;
    changes_before = changes;
  }
  if (gone) {
    if (claimed) fetchEnded();
    return NodeError::kOk;
  }
  // However it ends, the fetch is no longer on its way.
  struct Done {
    File* file;
    ~Done() { file->fetchEnded(); }
  } done{this};
  const std::string path = Path();
  // A read must see what was saved before it.
  if (!fs_->queue().WaitForPath(path)) return NodeError::kInterrupted;
  Remote& remote = fs_->remote();
  Content content;
  RemoteResult got;
  for (int attempt = 0;; ++attempt) {
    // Moved here, and the move not on the service yet: it is still at its old path.
    const std::string at = fs_->ServicePathOf(path);
    content = Content();
    got = fs_->WithToken([&](const std::string& token) { return remote.ReadFileInto(token, at, content); });
    // The move went through while this read looked at the old path: read again where it is now.
    const bool moved_meanwhile = got.failure == RemoteFailure::kStatus && got.status == 404 && at != path;
    if (!moved_meanwhile || attempt == 2) break;
  }
  if (!got.ok()) {
    switch (got.failure) {
      case RemoteFailure::kStatus:
        return got.status == 404 ? NodeError::kNotFound : NodeError::kIo;
      case RemoteFailure::kHostNotFound:
        return NodeError::kInterrupted;
      case RemoteFailure::kTooBig:
        return NodeError::kTooBig;
      case RemoteFailure::kInterrupted:
        return NodeError::kInterrupted;
      default:
        return NodeError::kIo;
    }
  }
  frontend::MutexLock guard(mu);
  // Unsent writes of another handle, or a change made while this fetch was on its way,
  // are newer than the service's copy.
  if (writers == 0 && !new_ && unconfirmed == 0 && changes == changes_before) {
    // Another content than the one held or listed: it was changed in the console.
    if (held ? !data.SameBytes(content) : size != content.size()) Changed();
    data = std::move(content);
    size = data.size();
    fetched_at = fs_->Now();
    base.clear();
    base_is_data = true;
  }
  held = true;
  return NodeError::kOk;
}

bool File::keptBackWhileDetached() {
  frontend::MutexLock guard(mu);
  const bool kept = detached || moving > 0;
  if (kept) unsent = true;
  return kept;
}

void File::detachForRemoval() {
  bool fetch_first = false;
  {
    frontend::MutexLock guard(mu);
    fetch_first = opens > 0 && !held && !scratch && !new_ && size > 0;
  }
  if (fetch_first) fetch();  // what cannot be fetched stays unknown (EIO) to its readers
  frontend::MutexLock guard(mu);
  detached = true;
}

void File::undoDetach() {
  {
    frontend::MutexLock guard(mu);
    detached = false;
  }
  resumeSends();
}

void File::holdSends() {
  frontend::MutexLock guard(mu);
  ++moving;
}

void File::releaseSends() {
  {
    frontend::MutexLock guard(mu);
    --moving;
  }
  resumeSends();
}

void File::resumeSends() {
  {
    frontend::MutexLock guard(mu);
    if (detached || moving > 0 || !std::exchange(unsent, false)) return;
  }
  queueUpload();
}

void File::queueUpload() {
  if (keptBackWhileDetached()) return;
  Operation op;
  op.node = shared_from_this();
  op.name = "upload";
  op.source = Name();
  // The bytes are taken in the same step that hands them over, so a later save of this
  // file never goes ahead of this one.
  auto ticket = fs_->Submit(std::move(op), [this](Operation& upload) {
    frontend::MutexLock guard(mu);
    // Removed or moving since the look above: a removal or move sent now goes first.
    if (detached || moving > 0) {
      unsent = true;
      return false;
    }
    upload.content = data.Snapshot();
    upload.base = baseLocked();
    base = upload.content->Digest();
    new_ = false;
    return true;
  });
  if (!ticket) return;
  frontend::MutexLock guard(mu);
  // Only a failure is still to be answered by a later fsync.
  std::erase_if(uploads, [](const std::shared_ptr<Ticket>& t) { return t->done() && t->fate() != Fate::kFailed; });
  uploads.push_back(std::move(ticket));
}

void File::queueTouch() {
  if (keptBackWhileDetached()) return;
  Operation op;
  op.node = shared_from_this();
  op.name = "touch";
  op.source = Name();
  auto ticket = fs_->Submit(std::move(op), [this](Operation&) {
    frontend::MutexLock guard(mu);
    if (detached || moving > 0) {
      unsent = true;
      return false;
    }
    new_ = false;
    return true;
  });
  if (!ticket) return;
  frontend::MutexLock guard(mu);
  uploads.push_back(std::move(ticket));
}

NodeError File::Setattr(std::optional<std::uint64_t> new_size, FileHandle* handle) {
  logging::Debug("Setattr " + Path());
  if (!new_size) return NodeError::kOk;  // mode, owner and times are accepted and ignored
  if (*new_size > kMaxFileSize) return NodeError::kTooBig;
  // Keeping some of the content needs the content first.
  if (*new_size > 0 && !(handle && (handle->fetched_ || handle->written_)) && !fs_->IsOfflineState()) {
    bool need = false;
    {
      frontend::MutexLock guard(mu);
      need = !scratch && !new_ && !detached && writers == 0 && unconfirmed == 0;
    }
    if (need) {
      const NodeError fetched = fetch();
      if (fetched != NodeError::kOk && fetched != NodeError::kNotFound) return fetched;
      if (handle) handle->fetched_ = true;
    }
  }
  bool send_now = false;
  const bool offline_state = fs_->IsOfflineState();
  {
    frontend::MutexLock guard(mu);
    // Keeping part of a content never fetched would save zeros over the real bytes.
    if (*new_size > 0 && !held && !scratch && size > 0 && writers == 0 && (offline_state || detached))
      return NodeError::kIo;
    held = true;
    noteLocalChangeLocked();
    Changed();
    if (Error err = data.Resize(*new_size); !err.empty()) {
      logging::Error(err);
      return NodeError::kIo;
    }
    size = *new_size;
    // Sent now when nobody's flush would carry it: a change by path, or through a writer
    // that already flushed what it wrote (it may never flush again).
    send_now = !scratch && (!handle || (handle->written_ && !handle->dirty_));
    if (send_now) ++handing_over;
  }
  if (handle) {
    handle->markWritten();
    if (send_now) handle->dirty_ = false;
  }
  if (send_now) {
    queueUpload();
    frontend::MutexLock guard(mu);
    --handing_over;
  }
  return NodeError::kOk;
}

FileHandle::FileHandle(std::shared_ptr<File> file) : file_(std::move(file)) {
  frontend::MutexLock guard(file_->mu);
  ++file_->opens;
}

FileHandle::~FileHandle() { Release(); }

void FileHandle::markWritten() {
  frontend::MutexLock guard(file_->mu);
  if (!written_) ++file_->writers;
  written_ = true;
  dirty_ = true;
}

NodeError FileHandle::Read(std::uint64_t offset, std::uint64_t size, std::string& out) {
  out.clear();
  bool from_buffer = written_ || file_->fs().IsOfflineState();
  bool dropped = false;
  {
    frontend::MutexLock guard(file_->mu);
    from_buffer = from_buffer || file_->scratch || file_->new_ || file_->detached || file_->writers > 0 ||
                  file_->unconfirmed > 0;
    dropped = !file_->held;  // a large content let go between the open's fetch and now
  }
  // One whole-file fetch per handle: the kernel caches what it read for this open.
  if (!from_buffer && (!fetched_ || dropped)) {
    const NodeError fetched = file_->fetch();
    if (fetched != NodeError::kOk) return fetched;
    fetched_ = true;
  }
  frontend::MutexLock guard(file_->mu);
  // While "offline", a content never fetched is unknown, not empty.
  if (!file_->held && !file_->scratch && file_->size > 0 && file_->writers == 0) return NodeError::kIo;
  if (Error err = file_->data.Read(offset, size, out); !err.empty()) {
    logging::Error(err);
    return NodeError::kIo;
  }
  return NodeError::kOk;
}

NodeError FileHandle::Write(std::uint64_t offset, std::string_view bytes, bool from_cache) {
  if (offset > kMaxFileSize || bytes.size() > kMaxFileSize - offset) return NodeError::kTooBig;
  if (bytes.empty()) return NodeError::kOk;  // changes nothing, not even the size
  // Bytes around the write must be the file's own: fetch them before the first write.
  if (!written_ && !file_->fs().IsOfflineState()) {
    bool need = false;
    {
      frontend::MutexLock guard(file_->mu);
      need = (!fetched_ || !file_->held) && !file_->scratch && !file_->new_ && !file_->created_here &&
             !file_->detached && file_->writers == 0 && file_->unconfirmed == 0;
    }
    if (need) {
      const NodeError fetched = file_->fetch();
      if (fetched == NodeError::kNotFound) {
        frontend::MutexLock guard(file_->mu);  // gone from the service: this write starts it afresh
        if (file_->writers == 0) file_->data.Clear();
        file_->held = true;
      } else if (fetched != NodeError::kOk) {
        return fetched;
      }
      fetched_ = true;
    }
  }
  frontend::MutexLock guard(file_->mu);
  // Writing into a content never fetched would save zeros or a cut file over the real one.
  if (!file_->held && !file_->scratch && file_->size > 0 && file_->writers == 0) return NodeError::kIo;
  if (!written_) ++file_->writers;
  written_ = true;
  dirty_ = true;
  if (from_cache) file_->written_back = true;
  file_->held = true;
  file_->noteLocalChangeLocked();
  file_->Changed();
  if (Error err = file_->data.Write(offset, bytes); !err.empty()) {
    logging::Error(err);
    return NodeError::kIo;
  }
  file_->size = std::max<std::uint64_t>(file_->size, file_->data.size());
  return NodeError::kOk;
}

NodeError FileHandle::Flush() {
  logging::Debug("Flush " + file_->Path());
  bool written_back = false;
  {
    frontend::MutexLock guard(file_->mu);
    if (file_->scratch) return NodeError::kOk;  // scratch files stay here
    written_back = std::exchange(file_->written_back, false);
  }
  // A new file that nothing was written to yet is created when its handle is released
  // (or synced): a shell's `>` flushes once before it writes, and the write's upload
  // creates the file anyway. Pages of a map written back through another handle go
  // with the first flush after them, as a write of this handle would.
  if (dirty_.exchange(false) || written_back) file_->queueUpload();
  return NodeError::kOk;
}

void FileHandle::createIfNew() {
  {
    frontend::MutexLock guard(file_->mu);
    if (file_->scratch || !file_->new_) return;
  }
  file_->queueTouch();
}

NodeError FileHandle::Fsync() {
  logging::Debug("FSync " + file_->Path());
  NodeError flushed = Flush();
  if (flushed != NodeError::kOk) return flushed;
  createIfNew();
  std::vector<std::shared_ptr<Ticket>> tickets;
  {
    frontend::MutexLock guard(file_->mu);
    tickets = file_->uploads;
  }
  // On the service, or kept synced in the journal for when the link is back; only a
  // change refused for good (or with nowhere to keep it) fails.
  bool failed = false;
  for (const auto& ticket : tickets) {
    if (!ticket->WaitUnlessInterrupted()) return NodeError::kInterrupted;  // the uploads stay awaited
    failed = failed || ticket->fate() == Fate::kFailed;
  }
  frontend::MutexLock guard(file_->mu);
  // Each failure is answered once; what was awaited leaves the list.
  std::erase_if(file_->uploads, [&](const std::shared_ptr<Ticket>& t) {
    return std::find(tickets.begin(), tickets.end(), t) != tickets.end();
  });
  return failed ? NodeError::kIo : NodeError::kOk;
}

void FileHandle::Release() {
  if (released_.exchange(true)) return;
  // A handle released without its flush still sends what it changed: the pages of a map
  // are written back when it is unmapped, after the descriptor's flush.
  bool written_back = false;
  {
    frontend::MutexLock guard(file_->mu);
    written_back = file_->written_back;
  }
  if (dirty_ || written_back) Flush();
  createIfNew();
  bool idle_large = false;
  {
    frontend::MutexLock guard(file_->mu);
    if (written_ && file_->writers > 0) --file_->writers;
    if (file_->opens > 0) --file_->opens;
    idle_large = file_->idleLargeLocked();
  }
  if (idle_large) file_->fs().KeepLargeContent(file_);
}

}  // namespace mountfs
