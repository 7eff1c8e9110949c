#include <algorithm>
#include <set>

#include "frontend/log.h"
#include "frontend/mutex.h"
#include "mountfs/base/interrupt.h"
#include "mountfs/nodes/fs.h"
#include "mountfs/nodes/scratch_names.h"
#include "mountfs/queue/journal.h"

namespace mountfs {

Dir::Dir(FS* owner, std::string dir_name, std::shared_ptr<Dir> parent_dir)
    : Node(owner), name(std::move(dir_name)), parent(std::move(parent_dir)) {}

NodeAttr Dir::Attr() {
  NodeAttr attr;
  attr.is_dir = true;
  attr.uid = mount_uid();
  attr.gid = mount_gid();
  attr.nlink = 2;
  attr.times = Times();
  return attr;
}

std::string Dir::PathLocked() const {
  if (!parent) return "";
  const std::string above = parent->PathLocked();
  return above.empty() ? name : above + "/" + name;
}

std::string Dir::GetFullDirPath() {
  TreeLock guard(fs_->lock);
  return PathLocked();
}

std::string Dir::GetFullFilePath(const std::string& child) {
  TreeLock guard(fs_->lock);
  const std::string path = PathLocked();
  return path.empty() ? child : path + "/" + child;
}

void Dir::AddNode(const std::string& child, std::shared_ptr<Node> node) {
  TreeLock guard(fs_->lock);
  nodes[child] = std::move(node);
  NameChangedLocked(child);
  listing_current = false;
}

void Dir::RemoveNode(const std::string& child) {
  TreeLock guard(fs_->lock);
  nodes.erase(child);
  NameChangedLocked(child);
  listing_current = false;
}

std::shared_ptr<Node> Dir::GetNode(const std::string& child) {
  TreeLock guard(fs_->lock);
  const auto it = nodes.find(child);
  return it == nodes.end() ? nullptr : it->second;
}

std::vector<std::pair<std::string, std::shared_ptr<Node>>> Dir::Children() {
  TreeLock guard(fs_->lock);
  return {nodes.begin(), nodes.end()};
}

std::pair<NodeError, std::shared_ptr<Node>> Dir::Lookup(const std::string& child) {
  logging::Debug("Lookup " + GetFullDirPath() + " / " + child);
  if (NameTooLong(child)) return {NodeError::kNameTooLong, nullptr};
  if (auto node = GetNode(child)) {
    // A walker going by names steps into a folder: what lies below it is listed ahead.
    if (auto sub = std::dynamic_pointer_cast<Dir>(node)) fs_->ListAhead(sub, "");
    return {NodeError::kOk, node};
  }
  // A name the service has but nobody listed yet: list once, unless that just happened.
  bool recent = false;
  std::shared_ptr<Node> found;
  {
    TreeLock guard(fs_->lock);
    // A listing ahead on its way answers this lookup too: wait for it, not ask again.
    if (!WaitUnlessInterrupted(guard, fs_->listing_done, [&]() REQUIRES(kTree) { return !listing_ahead; }))
      return {NodeError::kInterrupted, nullptr};
    if (const auto it = nodes.find(child); it != nodes.end()) found = it->second;
    recent = ListedRecentlyLocked();
    // A folder whose creation is still queued holds nothing but what was made here.
    recent = recent || (created && !created->done());
  }
  if (found) {
    if (auto sub = std::dynamic_pointer_cast<Dir>(found)) fs_->ListAhead(sub, "");
    return {NodeError::kOk, found};
  }
  if (!recent && !fs_->IsOfflineState()) {
    const RemoteResult listing = refresh();
    if (listing.failure == RemoteFailure::kInterrupted) return {NodeError::kInterrupted, nullptr};
    if (auto node = GetNode(child)) {
      // A walker going by names (git status, a build) goes down into a folder it found, and
      // may look into the folders beside it next: those are listed themselves, not below
      // (a lookup on its way to one name, `rm -rf` of one folder say, would otherwise list
      // every tree beside it). A name that is not here (a new one about to be made) leads
      // nowhere.
      if (listing.ok()) {
        if (auto sub = std::dynamic_pointer_cast<Dir>(node)) fs_->ListAheadFolder(sub);
        fs_->ListAhead(std::static_pointer_cast<Dir>(shared_from_this()), "", 1);
      }
      return {NodeError::kOk, node};
    }
  }
  logging::Debug("Lookup NOENT " + child);
  return {NodeError::kNotFound, nullptr};
}

namespace {
bool pendingLocally(const std::shared_ptr<Node>& node) {
  if (auto file = std::dynamic_pointer_cast<File>(node)) {
    frontend::MutexLock guard(file->mu);
    if (file->scratch || file->new_ || file->writers > 0 || file->unconfirmed > 0 || file->handing_over > 0)
      return true;
    for (const auto& ticket : file->uploads) {
      if (!ticket->done()) return true;
    }
    return false;
  }
  return false;
}
// Entries made or moved here that the service does not show yet (or never will: scratch
// files); `coming`: the names that changes on their way to the service bring.
void appendPending(FS* fs, const std::map<std::string, std::shared_ptr<Node>>& known,
                   const std::set<std::string>& coming, std::vector<DirEntry>& entries) {
  for (const auto& [child, node] : known) {
    bool pending = coming.count(child) > 0;
    if (pending) {
    } else if (auto dir = std::dynamic_pointer_cast<Dir>(node)) {
      TreeLock guard(fs->lock);
      pending = dir->created && !dir->created->done();
    } else {
      pending = pendingLocally(node);
    }
    if (pending) entries.push_back({child, node->is_dir(), node});
  }
}
}  // namespace

RemoteResult Dir::refresh(std::vector<std::string>* listed) {
  std::string path;
  std::uint64_t changes_before = 0;
  FS::PendingNames pending_before;
  // Each known file's count of changes made here: one changed while the listing was on its
  // way, even if that change is through by now, is newer than the listing's figures.
  std::map<std::shared_ptr<File>, std::uint64_t> file_changes_before;
  {
    TreeLock guard(fs_->lock);
    path = PathLocked();
    changes_before = name_changes;
    pending_before = fs_->PendingNamesInLocked(path);
    for (const auto& [child, node] : nodes) {
      if (auto file = std::dynamic_pointer_cast<File>(node)) {
        frontend::MutexLock file_guard(file->mu);
        file_changes_before.emplace(file, file->changes);
      }
    }
  }
  ListResult listing =
      fs_->WithToken([&](const std::string& token) { return fs_->remote().ListFiles(token, path); });
  if (!listing.ok()) {
    if (listing.failure == RemoteFailure::kStatus && listing.status == 404) {
      TreeLock guard(fs_->lock);
      listed_at = fs_->Now();  // known to be absent: the next lookup miss need not ask again
    }
    return listing;
  }
  std::vector<std::pair<std::shared_ptr<File>, ListedEntry>> listed_files;
  {
    TreeLock guard(fs_->lock);
    auto self = std::static_pointer_cast<Dir>(shared_from_this());
    // A name changed here since the listing was asked, or by a change not yet through, is
    // as the node map says: the service's answer is older. A removal (or a move away)
    // still on its way must not bring the name back, nor the service's folder replace
    // the file made here in its place. (A name only a change from an earlier mount brings
    // is taken from the service until that change is replayed.)
    const FS::PendingNames pending = fs_->PendingNamesInLocked(path);
    const auto changedSince = [&](const std::string& child) REQUIRES(kTree) {
      const auto it = changed_names.find(child);
      return it != changed_names.end() && it->second > changes_before;
    };
    const auto going = [&](const std::string& child) REQUIRES(kTree) {
      return changedSince(child) || pending.going.count(child) || pending_before.going.count(child);
    };
    const auto coming = [&](const std::string& child) {
      return pending.coming.count(child) || pending_before.coming.count(child);
    };
    std::erase_if(changed_names, [&](const auto& named) { return named.second <= changes_before; });
    // What a listing after the first shows anew was made or removed in the console.
    const bool relisting = listed_at.has_value();
    bool changed = false;
    std::set<std::string> now_listed;
    for (const auto& entry : listing.entries) now_listed.insert(entry.name);
    for (const auto& was : last_listed) changed = changed || (!now_listed.count(was) && nodes.count(was));
    last_listed.clear();
    for (auto& entry : listing.entries) {
      const bool known_here = nodes.count(entry.name) > 0;
      if (!known_here && going(entry.name)) continue;
      if (listed) listed->push_back(entry.name);
      last_listed.push_back(entry.name);
      if (known_here && (going(entry.name) || coming(entry.name))) continue;
      auto& slot = nodes[entry.name];
      std::shared_ptr<Node> made;
      if (entry.is_dir()) {
        // An existing folder node stays, with its children and its identity.
        if (!std::dynamic_pointer_cast<Dir>(slot)) made = slot = std::make_shared<Dir>(fs_, entry.name, self);
      } else if (auto file = std::dynamic_pointer_cast<File>(slot)) {
        listed_files.emplace_back(file, std::move(entry));
      } else {
        made = slot = std::make_shared<File>(fs_, self, entry.name, entry.mime, entry.size);
      }
      if (made && relisting) {
        made->Changed();
        changed = true;
      }
    }
    // Made or moved here before the service had it when it answered, though maybe no longer
    // pending by now: the listing is older than the name.
    for (const auto& [child, node] : nodes) {
      if (now_listed.count(child) || !(changedSince(child) || coming(child))) continue;
      if (listed) listed->push_back(child);
      last_listed.push_back(child);
    }
    if (changed) Changed();
    listed_at = fs_->Now();
    listing_current = true;
  }
  // Known files take the service's figures unless local changes are still on their way.
  for (auto& [file, entry] : listed_files) {
    if (pendingLocally(file)) continue;
    frontend::MutexLock guard(file->mu);
    const auto before = file_changes_before.find(file);
    if (before != file_changes_before.end() && before->second != file->changes) continue;
    if (file->size != entry.size) file->Changed();  // changed in the console
    file->mime = entry.mime;
    file->size = entry.size;
    if (file->data.size() != entry.size) file->fetched_at.reset();  // changed in the console
  }
  return listing;
}

namespace {
// Collects files in the order a tree walk (find, grep -r) meets them: a folder's entries
// in listing order, descending into each listed subfolder where it stands.
struct WalkAhead {
  explicit WalkAhead(std::size_t wanted) : count(wanted) {}
  std::size_t count;
  std::size_t budget = 4 * kReadAheadFiles;  // entries looked at, at most
  std::vector<std::shared_ptr<File>> files;

  bool full() const { return files.size() >= count || budget == 0; }
  void from(const Dir& dir, std::size_t index) REQUIRES(kTree) {
    for (; index < dir.last_listed.size() && !full(); ++index) {
      --budget;
      auto it = dir.nodes.find(dir.last_listed[index]);
      if (it == dir.nodes.end()) continue;
      if (auto sub = std::dynamic_pointer_cast<Dir>(it->second)) {
        from(*sub, 0);
      } else {
        files.push_back(std::static_pointer_cast<File>(it->second));
      }
    }
  }
};

std::size_t indexOf(const std::vector<std::string>& names, const std::string& name, std::size_t hint) {
  if (hint < names.size() && names[hint] == name) return hint;
  return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}
}  // namespace

std::vector<std::shared_ptr<File>> Dir::FilesListedAfterLocked(const std::string& child, std::size_t count) {
  // A reader usually goes in listing order: look first just after the last one.
  const std::size_t at = indexOf(last_listed, child, reader_at_);
  if (at == last_listed.size()) return {};
  reader_at_ = at + 1;
  WalkAhead walk(count);
  walk.from(*this, at + 1);
  // At the end of this folder the walk goes on after it in the folders above.
  const Dir* done = this;
  for (const Dir* up = parent.get(); up && !walk.full(); done = up, up = up->parent.get()) {
    const std::size_t next = indexOf(up->last_listed, done->name, up->reader_at_);
    if (next == up->last_listed.size()) break;
    walk.from(*up, next + 1);
  }
  return std::move(walk.files);
}

std::vector<std::shared_ptr<Dir>> Dir::FoldersListedAfterLocked(const std::string& child, std::size_t count) {
  std::vector<std::shared_ptr<Dir>> out;
  std::size_t at = child.empty() ? 0 : indexOf(last_listed, child, last_listed.size()) + 1;
  for (; at < last_listed.size() && out.size() < count; ++at) {
    auto it = nodes.find(last_listed[at]);
    if (it == nodes.end()) continue;
    if (auto sub = std::dynamic_pointer_cast<Dir>(it->second)) out.push_back(std::move(sub));
  }
  return out;
}

bool Dir::ListingFresh() {
  TreeLock guard(fs_->lock);
  // A listing the read-ahead is making now is the one to use.
  if (!WaitUnlessInterrupted(guard, fs_->listing_done, [&]() REQUIRES(kTree) { return !listing_ahead; }))
    return false;
  return FreshLocked();
}

bool Dir::KernelListingCurrent() {
  TreeLock guard(fs_->lock);
  return FreshLocked() && kernel_listing == listed_at;
}

bool Dir::ListedRecentlyLocked() const {
  return listed_at && fs_->Now() - *listed_at < kListingFreshFor;
}

bool Dir::FreshLocked() const { return listing_current && fs_->Now() - *listed_at < kListingFreshFor; }

std::vector<DirEntry> Dir::ReadDirAll(bool to_kernel, NodeError* error) {
  logging::Debug("ReadDirAll " + GetFullDirPath());
  std::vector<DirEntry> entries;
  if (fs_->IsOfflineState()) {
    logging::Debug("ReadDirAll Offline");
    for (auto& [child, node] : Children()) entries.push_back({child, node->is_dir(), node});
    return entries;
  }
  const bool fresh = ListingFresh();
  std::vector<std::string> listed;
  if (fresh) {
    TreeLock guard(fs_->lock);
    listed = last_listed;
    if (to_kernel) kernel_listing = listed_at;
  } else {
    const RemoteResult listing = refresh(&listed);
    if (listing.failure == RemoteFailure::kInterrupted && error) {
      *error = NodeError::kInterrupted;
      return entries;
    }
    if (!listing.ok()) {
      // A token that stays refused shows an empty directory; anything else the placeholder.
      if (listing.failure != RemoteFailure::kNotAuthorized)
        entries.push_back({kConnectionErrorEntry, false, nullptr});
      return entries;
    }
    TreeLock guard(fs_->lock);
    if (to_kernel) kernel_listing = listing_current ? listed_at : std::nullopt;
  }
  bool first_root_listing = false;
  std::shared_ptr<Dir> above;
  std::string own_name;
  {
    TreeLock guard(fs_->lock);
    first_root_listing = !parent && !read;
    if (first_root_listing) read = true;
    above = parent;
    own_name = name;
  }
  // The root's first listing online, fresh from the service or from a moment ago, starts
  // the pre-fetch.
  if (first_root_listing) fs_->StartPrefetch();
  // A walker lists the folders in here next, and then the ones beside this.
  fs_->ListAhead(std::static_pointer_cast<Dir>(shared_from_this()), "");
  if (above) fs_->ListAhead(above, own_name);
  std::map<std::string, std::shared_ptr<Node>> known;
  std::set<std::string> coming;
  {
    TreeLock guard(fs_->lock);
    known = nodes;
    coming = fs_->PendingNamesInLocked(PathLocked()).coming;
  }
  for (const auto& child : listed) {
    const auto it = known.find(child);
    if (it == known.end()) continue;  // removed meanwhile
    entries.push_back({child, it->second->is_dir(), it->second});
    known.erase(it);
  }
  appendPending(fs_, known, coming, entries);
  return entries;
}

std::pair<NodeError, std::shared_ptr<Dir>> Dir::Mkdir(const std::string& child) {
  logging::Debug("Mkdir " + GetFullDirPath() + " / " + child);
  if (NameTooLong(child)) return {NodeError::kNameTooLong, nullptr};
  auto self = std::static_pointer_cast<Dir>(shared_from_this());
  auto made = std::make_shared<Dir>(fs_, child, self);
  auto ticket = fs_->Submit({.node = self, .name = "mkdir", .source = child});
  {
    TreeLock guard(fs_->lock);
    made->created = std::move(ticket);
    // Made empty here: as good as a listing taken now, so the names created in it next
    // are not each looked for on the service.
    made->listed_at = fs_->Now();
    made->listing_current = true;
  }
  made->Changed();
  AddNode(child, made);
  Changed();
  return {NodeError::kOk, made};
}

NodeError Dir::Link(const std::string& child) {
  logging::Debug("Link " + GetFullDirPath() + " / " + child);
  return NameTooLong(child) ? NodeError::kNameTooLong : NodeError::kNotPermitted;
}

Dir::Created Dir::Create(const std::string& child) {
  logging::Debug("Create " + GetFullDirPath() + " / " + child);
  if (NameTooLong(child)) return {NodeError::kNameTooLong, nullptr, nullptr};
  auto file = std::make_shared<File>(fs_, std::static_pointer_cast<Dir>(shared_from_this()), child);
  {
    frontend::MutexLock guard(file->mu);
    file->new_ = true;
    file->created_here = true;
    file->held = true;
    file->scratch = IsScratchName(child);
  }
  file->Changed();
  AddNode(child, file);
  Changed();
  Created result;
  result.file = file;
  result.handle = std::make_unique<FileHandle>(file);
  return result;
}

NodeError Dir::folderEmpty(const std::shared_ptr<Dir>& sub) {
  const auto known_empty = [&] {
    TreeLock guard(fs_->lock);
    return sub->nodes.empty() ? NodeError::kOk : NodeError::kNotEmpty;
  };
  // While changes below it wait in the record, the service does not show them yet.
  const std::string path = sub->GetFullDirPath();
  if (fs_->RecordsChangesOf(path)) return known_empty();
  // Made here and not on the service yet (what had the name there, a file say, may still be
  // on its way out): what is in it was made here too.
  if (fs_->FolderCreationOnItsWay(path)) return known_empty();
  // A move that brings it (or a folder above it) here is queued: until it is through, the
  // service shows it at its old path, and nothing (or another folder) here.
  if (fs_->ServicePathOf(path) != path) {
    if (!fs_->queue().WaitForPath(path)) return NodeError::kInterrupted;
    if (fs_->RecordsChangesOf(path)) return known_empty();  // back in the record meanwhile
  }
  // Not waiting for what is queued below it (`rm -rf` hands over its files' removals just
  // before): the listing leaves out the names those take away and shows the names they
  // bring, and the folder's own removal goes behind them.
  std::vector<std::string> listed;
  const RemoteResult listing = sub->refresh(&listed);
  const bool gone = listing.failure == RemoteFailure::kStatus && listing.status == 404;
  if (!listing.ok() && !gone) return IoUnlessInterrupted(listing);  // unknown content is never removed
  if (!listed.empty()) return NodeError::kNotEmpty;
  std::map<std::string, std::shared_ptr<Node>> children;
  std::set<std::string> coming;
  {
    TreeLock guard(fs_->lock);
    children = sub->nodes;
    coming = fs_->PendingNamesInLocked(sub->PathLocked()).coming;
  }
  std::vector<DirEntry> pending;
  appendPending(fs_, children, coming, pending);
  return pending.empty() ? NodeError::kOk : NodeError::kNotEmpty;
}

namespace {
NodeError failureOf(const RemoteResult& result) {
  return result.failure == RemoteFailure::kRefused ? result.refused : IoUnlessInterrupted(result);
}
// Nothing of it is on the service yet, or ever: it goes and moves here alone.
bool onlyHere(const std::shared_ptr<File>& file) {
  frontend::MutexLock guard(file->mu);
  return file->scratch || file->new_;
}
}  // namespace

NodeError Dir::Remove(const std::string& child, bool is_dir) {
  logging::Debug("Remove " + GetFullDirPath() + " / " + child);
  if (NameTooLong(child)) return NodeError::kNameTooLong;
  auto node = GetNode(child);
  if (!node && !fs_->IsOfflineState()) {
    // Not known here: the service's listing decides, unless one was just taken.
    bool recent = false;
    {
      TreeLock guard(fs_->lock);
      recent = ListedRecentlyLocked();
    }
    if (!recent) {
      const RemoteResult listing = refresh();
      const bool gone = listing.failure == RemoteFailure::kStatus && listing.status == 404;
      if (!listing.ok() && !gone) return IoUnlessInterrupted(listing);
      node = GetNode(child);
    }
  }
  // What POSIX decides, from what the mount knows; the service is not asked.
  if (!node) return NodeError::kNotFound;
  if (node->is_dir() != is_dir) return is_dir ? NodeError::kNotDir : NodeError::kIsDir;
  // Removing a folder removes it whole on the service, so only an empty one may go.
  if (auto sub = std::dynamic_pointer_cast<Dir>(node)) {
    const NodeError empty = folderEmpty(sub);
    if (empty != NodeError::kOk) return empty;
  }
  auto file = std::dynamic_pointer_cast<File>(node);
  // A file made here loses its name in the same step as the look, so its creation is
  // either handed over before (and this goes behind it) or never.
  bool only_here = false;
  if (file) {
    frontend::MutexLock guard(file->mu);
    only_here = file->scratch || file->new_;
    if (only_here) file->detached = true;
  }
  // Before anything goes out, so that no later flush of an open handle brings it back.
  if (file && !only_here) file->detachForRemoval();
  // Queued behind what was handed over before it (a save of the file, the removals of a
  // folder's files before the folder), or recorded while the link is down; the caller
  // does not wait for the service.
  std::shared_ptr<Ticket> ticket;
  if (!only_here)
    ticket = fs_->Submit({.node = std::static_pointer_cast<Dir>(shared_from_this()),
                          .name = is_dir ? "rmdir" : "rm",
                          .source = child});
  TreeLock guard(fs_->lock);
  const auto it = nodes.find(child);
  if (it != nodes.end() && it->second == node) nodes.erase(it);
  NameChangedLocked(child);
  listing_current = false;
  if (auto sub = std::dynamic_pointer_cast<Dir>(node))
    sub->nodes.clear();  // gone with it; also cuts the ring
  if (ticket) {
    // Only a failure is still to be answered by a later fsync of the folder.
    std::erase_if(removals, [](const std::shared_ptr<Ticket>& t) { return t->done() && t->fate() != Fate::kFailed; });
    removals.push_back(std::move(ticket));
  }
  Changed();
  return NodeError::kOk;
}

NodeError Dir::Fsync() {
  logging::Debug("FSyncDir " + GetFullDirPath());
  std::vector<std::shared_ptr<Ticket>> tickets;
  std::string path;
  {
    TreeLock guard(fs_->lock);
    tickets = removals;
    path = PathLocked();
  }
  fs_->queue().Hurry(path);  // removals gathering for one command go now
  // As for a file's saves: on the service, or kept synced in the journal for the replay.
  bool failed = false;
  for (const auto& ticket : tickets) {
    if (!ticket->WaitUnlessInterrupted()) return NodeError::kInterrupted;
    failed = failed || ticket->fate() == Fate::kFailed;
  }
  TreeLock guard(fs_->lock);
  std::erase_if(removals, [&](const std::shared_ptr<Ticket>& t) {
    return std::find(tickets.begin(), tickets.end(), t) != tickets.end();
  });
  return failed ? NodeError::kIo : NodeError::kOk;
}

NodeError Dir::Rename(const std::string& old_name, const std::shared_ptr<Dir>& new_dir,
                      const std::string& new_name) {
  const std::string src = GetFullFilePath(old_name);
  const std::string dst = new_dir->GetFullFilePath(new_name);
  logging::Debug("Rename " + src + " -> " + dst);
  if (NameTooLong(old_name) || NameTooLong(new_name)) return NodeError::kNameTooLong;
  auto node = GetNode(old_name);
  auto target = new_dir->GetNode(new_name);
  if (src == dst || (node && node == target)) return NodeError::kOk;  // already there
  // What POSIX decides without the service.
  if (node && target) {
    if (!node->is_dir() && target->is_dir()) return NodeError::kIsDir;
    if (node->is_dir() && !target->is_dir()) return NodeError::kNotDir;
    if (node->is_dir()) {
      const NodeError empty = folderEmpty(std::static_pointer_cast<Dir>(target));
      if (empty != NodeError::kOk) return empty;
    }
  }
  if (!node && fs_->RecordsChangesOf(src, dst)) return NodeError::kNotFound;
  auto file = std::dynamic_pointer_cast<File>(node);
  // A flush while the move is on its way would send to the old path after the move: the
  // moved file's, or any file's below a moved folder. They send to the new paths after it.
  struct HeldSends {
    std::vector<std::shared_ptr<File>> files;
    ~HeldSends() {
      for (const auto& f : files) f->releaseSends();
    }
  } held;
  // Held before the look: a creation is either handed over before it (and the move goes
  // behind it) or kept back and sent to the new path.
  if (file) {
    file->holdSends();
    held.files.push_back(file);
  }
  const bool only_here = file && onlyHere(file);
  if (auto moved = std::dynamic_pointer_cast<Dir>(node)) {
    std::vector<std::shared_ptr<File>> below;
    {
      TreeLock guard(fs_->lock);
      std::vector<Dir*> folders{moved.get()};
      while (!folders.empty()) {
        Dir* at = folders.back();
        folders.pop_back();
        for (const auto& [child_name, child] : at->nodes) {
          if (auto sub = std::dynamic_pointer_cast<Dir>(child)) {
            folders.push_back(sub.get());
          } else {
            below.push_back(std::static_pointer_cast<File>(child));
          }
        }
      }
    }
    for (auto& f : below) {
      f->holdSends();
      held.files.push_back(std::move(f));
    }
  }
  // The file renamed over loses its name before anything goes out.
  auto replaced = std::dynamic_pointer_cast<File>(target);
  if (replaced) replaced->detachForRemoval();
  bool record = !only_here && fs_->RecordsChangesOf(src, dst);
  if (!only_here && !record) {
    // The move must not overtake what is queued for either path.
    if (!fs_->queue().WaitForPath(src) || !fs_->queue().WaitForPath(dst)) {
      if (replaced) replaced->undoDetach();
      return NodeError::kInterrupted;
    }
    // The link may have been found down while it waited: then the move is recorded too.
    record = fs_->RecordsChangesOf(src, dst);
    if (record && !node) {
      if (replaced) replaced->undoDetach();
      return NodeError::kNotFound;
    }
    if (!record) {
      Remote& remote = fs_->remote();
      const RemoteResult result =
          fs_->WithToken([&](const std::string& token) { return remote.Move(token, src, dst); });
      if (!result.ok()) {
        if (replaced) replaced->undoDetach();
        return failureOf(result);
      }
    }
  }
  if (record) {
    // Recorded with the rest, in order; the move itself is replayed once the link is back.
    Operation move{.node = node, .name = file ? "mv" : "mvdir", .source = old_name, .destination = new_name};
    move.path = src;
    move.target = dst;
    if (file) {
      frontend::MutexLock guard(file->mu);
      // Its bytes, to create it at `dst` should the service no longer have it at `src`.
      if (file->held) {
        move.content = file->data.Snapshot();
        move.base = move.content->Digest();
      }
    }
    fs_->Submit(std::move(move));
  }
  Changed();
  if (new_dir.get() != this) new_dir->Changed();
  if (!node) {
    TreeLock guard(fs_->lock);
    NameChangedLocked(old_name);
    new_dir->NameChangedLocked(new_name);
    return NodeError::kOk;
  }
  // The moved node keeps its own modification time (rsync sets it before the rename).
  node->SetTimes(std::nullopt, std::nullopt);
  {
    TreeLock guard(fs_->lock);
    if (auto dir = std::dynamic_pointer_cast<Dir>(node)) {
      dir->name = new_name;
      dir->parent = new_dir;
    } else {
      file->name = new_name;
      file->dir = new_dir;
    }
    const auto it = nodes.find(old_name);
    if (it != nodes.end() && it->second == node) nodes.erase(it);
    NameChangedLocked(old_name);
    new_dir->nodes[new_name] = node;
    new_dir->NameChangedLocked(new_name);
    if (auto gone = std::dynamic_pointer_cast<Dir>(target)) gone->nodes.clear();  // the empty folder replaced
    listing_current = new_dir->listing_current = false;
  }
  // A file only here so far (a scratch file saved under a real name, an editor's "write
  // temp, rename over", or a new file not yet closed) is sent now: what it replaced on
  // the service must not stay there.
  if (only_here && !IsScratchName(new_name)) {
    frontend::MutexLock guard(file->mu);
    file->scratch = false;
    file->unsent = true;
  }
  for (const auto& f : held.files) f->releaseSends();
  held.files.clear();
  return NodeError::kOk;
}

}  // namespace mountfs
