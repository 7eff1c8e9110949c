#include "mountfs/nodes/fs.h"

#include <unistd.h>

#include <deque>

#include "frontend/log.h"
#include "frontend/mutex.h"
#include "frontend/platform.h"
#include "mountfs/queue/journal.h"

namespace mountfs {

std::uint32_t mount_uid() { return static_cast<std::uint32_t>(getuid()); }
std::uint32_t mount_gid() { return static_cast<std::uint32_t>(getgid()); }

std::string Node::Name() {
  TreeLock guard(fs_->lock);
  if (auto* dir = dynamic_cast<Dir*>(this)) return dir->name;
  return static_cast<File*>(this)->name;
}

Node::Node(FS* fs) : fs_(fs) {
  const WallTime at = fs->MountedAt();
  times_ = {at, at, at};
}

NodeTimes Node::Times() {
  frontend::MutexLock guard(times_mu_);
  return times_;
}

void Node::Changed() {
  const WallTime now = fs_->WallNow();
  frontend::MutexLock guard(times_mu_);
  times_ = {now, now, now};
}

void Node::SetTimes(std::optional<WallTime> atime, std::optional<WallTime> mtime) {
  const WallTime now = fs_->WallNow();
  frontend::MutexLock guard(times_mu_);
  if (atime) times_.atime = *atime;
  if (mtime) times_.mtime = *mtime;
  times_.ctime = now;
}

FS::FS(Remote& remote, TokenRenewer renew, WorkQueue& queue, std::string container_name,
       std::string access_token, std::string mount_dir)
    : container(std::move(container_name)),
      mountpoint(std::move(mount_dir)),
      token(std::move(access_token)),
      remote_(remote),
      renew_(std::move(renew)),
      queue_(queue),
      now_([] { return std::chrono::steady_clock::now(); }),
      wall_base_(std::chrono::system_clock::now()),
      mounted_at_(wall_base_),
      steady_base_(now_()),
      notify_([](const std::string& message) { frontend::NotifyDesktop(message); }) {
  logging::AddSecret(token);
  root_ = std::make_shared<Dir>(this, "", nullptr);
}

namespace {
// Children point at their parents, so a tree is a ring of shared pointers; cut it.
void clearTree(const std::shared_ptr<Dir>& dir) REQUIRES(kTree) {
  for (auto& [name, node] : dir->nodes) {
    if (auto sub = std::dynamic_pointer_cast<Dir>(node)) clearTree(sub);
  }
  dir->nodes.clear();
}
}  // namespace

FS::~FS() {
  stopping_ = true;
  read_ahead_.Stop();
  if (prefetch_.joinable()) prefetch_.join();
  TreeLock guard(lock);
  clearTree(root_);
}

std::shared_ptr<Dir> FS::Root() { return root_; }

void FS::ReadAheadAfter(const std::shared_ptr<File>& file) {
  if (!read_ahead_enabled_ || IsOfflineState()) return;
  std::vector<std::shared_ptr<File>> next;
  {
    TreeLock guard(lock);
    next = file->dir->FilesListedAfterLocked(file->name, kReadAheadFiles);
  }
  for (auto& candidate : next) {
    if (!candidate->claimForReadAhead()) continue;
    read_ahead_.Add({[candidate] { candidate->fetchAhead(); }, [candidate] { candidate->dropAhead(); }});
  }
}

void FS::ListAhead(const std::shared_ptr<Dir>& dir, const std::string& after, unsigned levels) {
  if (!read_ahead_enabled_ || levels == 0 || IsOfflineState()) return;
  std::vector<std::pair<std::shared_ptr<Dir>, unsigned>> first;
  {
    TreeLock guard(lock);
    for (auto& sub : dir->FoldersListedAfterLocked(after, kReadAheadFiles)) first.emplace_back(std::move(sub), levels);
  }
  listAheadFrom(std::move(first));
}

void FS::ListAheadFolder(const std::shared_ptr<Dir>& dir, unsigned levels) {
  if (!read_ahead_enabled_ || levels == 0 || IsOfflineState()) return;
  listAheadFrom({{dir, levels}});
}

void FS::listAheadFrom(std::vector<std::pair<std::shared_ptr<Dir>, unsigned>> first) {
  std::vector<std::pair<std::shared_ptr<Dir>, unsigned>> claimed;  // with the levels left below it
  {
    TreeLock guard(lock);
    // Level by level: a folder listed a moment ago is looked into here, without a request,
    // so the walk ahead reaches past what the walker has not listed yet.
    std::deque<std::pair<std::shared_ptr<Dir>, unsigned>> next(std::make_move_iterator(first.begin()),
                                                               std::make_move_iterator(first.end()));
    for (std::size_t looked = 0; !next.empty() && looked < ReadAhead::kMaxQueued; ++looked) {
      auto [sub, left] = std::move(next.front());
      next.pop_front();
      if (sub->listing_ahead || (sub->created && !sub->created->done())) continue;
      if (!sub->FreshLocked()) {
        sub->listing_ahead = true;
        claimed.emplace_back(std::move(sub), left);
      } else if (left > 1) {
        for (auto& below : sub->FoldersListedAfterLocked("", ReadAhead::kMaxQueued)) next.emplace_back(std::move(below), left - 1);
      }
    }
  }
  for (auto& claim : claimed) {
    // Named copies: clang before 16 cannot capture a structured binding.
    auto sub = claim.first;
    const auto left = claim.second;
    auto done = [this, sub] {
      {
        TreeLock guard(lock);
        sub->listing_ahead = false;
      }
      listing_done.NotifyAll();
    };
    read_ahead_.Add({[this, sub, done, left] {
                       const bool listed = sub->refresh().ok();
                       done();
                       // Its folders are the next level down: listed before a walker gets there.
                       if (listed) ListAhead(sub, "", left - 1);
                     },
                     done});
  }
}

void FS::KeepLargeContent(const std::shared_ptr<File>& file) {
  std::uint64_t bytes = 0;
  {
    frontend::MutexLock guard(file->mu);
    bytes = file->data.size();
  }
  std::vector<std::shared_ptr<File>> let_go;
  {
    frontend::MutexLock guard(kept_mu_);
    for (auto it = kept_.begin(); it != kept_.end();) {
      const auto held = it->first.lock();
      if (held && held != file) {
        ++it;
        continue;
      }
      kept_bytes_ -= it->second;  // gone with its node, or counted again below
      it = kept_.erase(it);
    }
    kept_.emplace_front(file, bytes);
    kept_bytes_ += bytes;
    while (!kept_.empty() && (kept_bytes_ > kept_limit_bytes_ || kept_.size() > kept_limit_files_)) {
      if (auto oldest = kept_.back().first.lock()) let_go.push_back(std::move(oldest));
      kept_bytes_ -= kept_.back().second;
      kept_.pop_back();
    }
  }
  // One opened again meanwhile is in use, not kept: its next close puts it back.
  for (const auto& oldest : let_go) {
    frontend::MutexLock guard(oldest->mu);
    if (oldest->idleLargeLocked()) oldest->dropLargeContentLocked();
  }
}

DrainReport FS::Drain(std::chrono::milliseconds timeout) { return queue_.Drain(timeout); }

std::string FS::State() {
  TreeLock guard(lock);
  return state;
}

bool FS::IsOfflineState() { return State() == kStateOffline; }

void FS::StateUp() {
  TreeLock guard(lock);
  state = (state == kStateOnlineSoft || state == kStateOnline) ? kStateOnline : kStateOnlineSoft;
  logging::Debug("Ping OK " + state);
}

void FS::StateDown() {
  bool found_offline = false;
  {
    TreeLock guard(lock);
    found_offline = state == kStateOfflineSoft;
    state = (state == kStateOfflineSoft || state == kStateOffline) ? kStateOffline : kStateOfflineSoft;
    logging::Debug("Ping FAIL " + state);
  }
  if (found_offline) divertQueued();
}

std::size_t FS::RestoreFromJournal() {
  if (!journal_) return 0;
  std::size_t restored = 0;
  std::vector<std::uint64_t> confirmed;
  TreeLock guard(lock);
  for (const auto& entry : journal_->Left()) {
    if (entry.kind == kConflictRecord) {
      // The changes of the path restored before it follow the saves that went to the copy.
      ReplayedTo& decided = replayed_to_[entry.path];
      if (decided.journal_id != 0) confirmed.push_back(decided.journal_id);  // an older one's
      decided = {entry.target, ++next_seq_, entry.id};
      continue;
    }
    Operation op;
    op.name = entry.kind;
    op.source = entry.path;
    op.path = entry.path;
    op.target = entry.target;
    op.base = entry.base;
    op.journal_id = entry.id;
    // A move carries its file's bytes only when they were known (its base says so).
    if (entry.kind == "upload" || (entry.kind == "mv" && !entry.base.empty()))
      op.content = ContentSnapshot(entry.content);
    op.seq = ++next_seq_;
    insertRecordedLocked(std::move(op));
    ++restored;
  }
  forgetReplayedToLocked(confirmed);
  confirmAll(confirmed);
  return restored;
}

std::vector<Operation> FS::WaitListSnapshot() {
  TreeLock guard(lock);
  return WaitList;
}

std::string FS::CurrentToken() {
  TreeLock guard(lock);
  return token;
}

std::string FS::RenewToken(const std::string& stale) {
  std::uint64_t failed_before;
  {
    TreeLock guard(lock);
    failed_before = failed_renewals_;
  }
  frontend::MutexLock renewing(renew_mu_);
  {
    TreeLock guard(lock);
    if (token != stale) return token;  // renewed by another caller meanwhile
    // A renewal that failed while this caller waited for its turn answers it too: an exchange
    // may take its whole time limit, and the callers refused together would wait one by one.
    if (failed_renewals_ != failed_before) return token;
  }
  const Result<std::string> renewed = renew_ ? renew_() : Result<std::string>{"", "no token renewer"};
  TreeLock guard(lock);
  if (renewed.ok()) {
    logging::AddSecret(renewed.value);
    token = renewed.value;
  } else {
    ++failed_renewals_;
    logging::Error("Renewing the mount's access token failed: " + renewed.err);
  }
  return token;
}

}  // namespace mountfs
