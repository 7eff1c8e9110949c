// Handing changes over to the service, in the order they were made. Each change goes
// through the queue, so it keeps the queue's per-path order and retry rules, and
// counts as done only once the service has accepted it. What cannot go now (the link
// is down, or an older recorded change of a related path still waits) is recorded and
// replayed later through the same queue.
#include <algorithm>
#include <ctime>
#include <map>
#include <vector>

#include "frontend/log.h"
#include "frontend/mutex.h"
#include "mountfs/nodes/fs.h"
#include "mountfs/queue/journal.h"

namespace mountfs {
namespace {

// A removal of what the service no longer has has reached its goal.
RemoteResult goneIsDone(RemoteResult result) {
  if (result.failure == RemoteFailure::kStatus && result.status == 404) return {};
  if (result.failure == RemoteFailure::kRefused && result.refused == NodeError::kNotFound) return {};
  return result;
}

bool isNotFound(const RemoteResult& result) { return result.failure == RemoteFailure::kStatus && result.status == 404; }

// A change of a file's content or presence, made pointless by a newer save or removal of
// the same file that the service confirmed.
bool supersededByASave(const Operation& op) { return op.name == "upload" || op.name == "touch" || op.name == "rm"; }

std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Where the offline version of `path` goes when the console changed it meanwhile.
std::string conflictCopyName(const std::string& path) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return path + ".offline-" + stamp;
}

std::string describe(const std::vector<Operation>& ops) {
  std::string out = "[";
  for (const auto& op : ops) out += (out.size() > 1 ? " " : "") + std::string("{") + op.name + " " + op.source + "}";
  return out + "]";
}

bool known(const std::string& kind) {
  return kind == "mkdir" || kind == "rm" || kind == "rmdir" || kind == "touch" || kind == "upload" || kind == "mv" ||
         kind == "mvdir";
}

bool countsAsUnsent(const Operation& op) {
  return (op.name == "upload" || op.name == "touch") && std::dynamic_pointer_cast<File>(op.node);
}

// Every change not through yet, the recorded ones and those handed to the queue, oldest first.
std::vector<const Operation*> PendingOldestFirst(const std::vector<Operation>& recorded,
                                                 const std::map<std::uint64_t, Operation>& queued) {
  std::vector<const Operation*> ops;
  for (const auto& op : recorded) ops.push_back(&op);
  for (const auto& [seq, op] : queued) ops.push_back(&op);
  std::sort(ops.begin(), ops.end(), [](const Operation* a, const Operation* b) { return a->seq < b->seq; });
  return ops;
}

}  // namespace

void FS::forgetReplayedToLocked(std::vector<std::uint64_t>& confirm) {
  for (auto it = replayed_to_.begin(); it != replayed_to_.end();) {
    const std::string& saved = it->first;
    const auto needs = [&](const Operation& op) {
      return op.seq < it->second.before &&
             (WorkQueue::Related(op.path, saved) || (!op.target.empty() && WorkQueue::Related(op.target, saved)));
    };
    bool needed = std::any_of(WaitList.begin(), WaitList.end(), needs);
    for (const auto& [seq, op] : queued_) needed = needed || needs(op);
    if (needed) {
      ++it;
      continue;
    }
    if (it->second.journal_id != 0) confirm.push_back(it->second.journal_id);
    it = replayed_to_.erase(it);
  }
}

void FS::confirmAll(const std::vector<std::uint64_t>& ids) {
  if (!journal_) return;
  for (const auto id : ids) journal_->Confirm(id);
}

void FS::forgetReplayedTo() {
  std::vector<std::uint64_t> confirmed;
  {
    TreeLock guard(lock);
    forgetReplayedToLocked(confirmed);
  }
  confirmAll(confirmed);
}

std::string FS::replayedToLocked(const std::string& path, std::uint64_t seq) const {
  const auto it = replayed_to_.find(path);
  return it != replayed_to_.end() && seq < it->second.before ? it->second.to : std::string();
}

std::string FS::newConflictCopyLocked(const std::string& path) {
  const std::string stamped = conflictCopyName(path);
  std::string name = stamped;
  for (int n = 2; !conflict_copies_.insert(name).second; ++n) name = stamped + "-" + std::to_string(n);
  return name;
}

bool FS::recordsLocked(const std::string& path, const std::string& other) const {
  if (state == kStateOffline) return true;
  auto related = [&](const std::string& p) {
    return !p.empty() && (WorkQueue::Related(p, path) || (!other.empty() && WorkQueue::Related(p, other)));
  };
  for (const auto& op : WaitList) {
    if (related(op.path) || related(op.target)) return true;
  }
  // Taken from the record by a replay and not in the queue yet: a change sent directly now
  // would go ahead of it.
  for (const auto& [seq, op] : queued_) {
    if (!op.ticket && (related(op.path) || related(op.target))) return true;
  }
  return false;
}

FS::PendingNames FS::PendingNamesInLocked(const std::string& dir) const {
  const std::vector<const Operation*> ops = PendingOldestFirst(WaitList, queued_);
  PendingNames names;
  const auto note = [&](const std::string& path, bool going) {
    if (path.empty() || parentOf(path) != dir) return;
    const std::string name = baseName(path);
    (going ? names.coming : names.going).erase(name);
    (going ? names.going : names.coming).insert(name);
  };
  for (const Operation* op : ops) {
    const bool takes = op->name == "rm" || op->name == "rmdir" || op->name == "mv" || op->name == "mvdir";
    note(op->path, takes);
    if (op->name == "mv" || op->name == "mvdir") note(op->target, false);
  }
  return names;
}

std::string FS::ServicePathOf(const std::string& path) {
  TreeLock guard(lock);
  const std::vector<const Operation*> ops = PendingOldestFirst(WaitList, queued_);
  std::string at = path;
  // Newest move first: each takes the path one move further back.
  for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
    const Operation* move = *it;
    if (move->name != "mv" && move->name != "mvdir") continue;
    if (at == move->target) {
      at = move->path;
    } else if (move->name == "mvdir" && at.rfind(move->target + "/", 0) == 0) {
      at = move->path + at.substr(move->target.size());
    }
  }
  return at;
}

bool FS::FolderCreationOnItsWay(const std::string& path) {
  TreeLock guard(lock);
  const std::vector<const Operation*> ops = PendingOldestFirst(WaitList, queued_);
  const auto newest = std::find_if(ops.rbegin(), ops.rend(),
                                   [&](const Operation* op) { return op->path == path || op->target == path; });
  return newest != ops.rend() && (*newest)->name == "mkdir" && (*newest)->path == path;
}

bool FS::RecordsChangesOf(const std::string& path, const std::string& other) {
  TreeLock guard(lock);
  return recordsLocked(path, other);
}

void FS::insertRecordedLocked(Operation op) {
  held_back_.erase(op.seq);  // recorded: held back no longer, it waits for the next replay
  const auto at = std::upper_bound(WaitList.begin(), WaitList.end(), op.seq,
                                   [](std::uint64_t seq, const Operation& o) { return seq < o.seq; });
  WaitList.insert(at, std::move(op));
}

std::shared_ptr<Ticket> FS::Submit(Operation op, const std::function<bool(Operation&)>& fill) {
  frontend::MutexLock ordering(order_mu_);
  if (op.path.empty()) {
    if (auto dir = std::dynamic_pointer_cast<Dir>(op.node)) {
      op.path = dir->GetFullFilePath(op.source);
    } else if (auto file = std::dynamic_pointer_cast<File>(op.node)) {
      op.path = file->Path();
    }
  }
  bool record = false;
  {
    TreeLock guard(lock);
    op.seq = ++next_seq_;
    record = recordsLocked(op.path, op.target);
    // From here a direct change of these paths (a removal, a move) goes behind this one: so
    // what `fill` finds (a file not yet removed or moved) still holds when this is sent.
    queued_[op.seq] = op;
  }
  if (fill && !fill(op)) {
    TreeLock guard(lock);
    queued_.erase(op.seq);
    return nullptr;
  }
  if (countsAsUnsent(op)) {
    auto file = std::static_pointer_cast<File>(op.node);
    frontend::MutexLock guard(file->mu);
    ++file->unconfirmed;
  }
  if (journal_) {
    // A recorded change is on disk before the kernel hears back, so no end of the mount
    // loses it. A queued one goes out within moments: written (a crash of the process
    // keeps it), and synced only when fsync asks or it has to wait for the link.
    const auto id = journal_->Append({.kind = op.name, .path = op.path, .target = op.target, .base = op.base},
                                     op.content ? *op.content : ContentSnapshot(), /*durable=*/record);
    if (id.ok()) op.journal_id = id.value;
  }
  if (!record) return queueLocked(op, /*replay=*/false);
  auto ticket = std::make_shared<Ticket>();
  const bool kept = !journal_ || op.journal_id != 0;
  {
    TreeLock guard(lock);
    logging::Info("WaitList " + op.name + " " + op.path + " (" + std::to_string(WaitList.size() + 1) + " recorded)");
    queued_.erase(op.seq);
    op.ticket = ticket;
    insertRecordedLocked(std::move(op));
  }
  ticket->Finish(kept ? Fate::kKept : Fate::kFailed);
  return ticket;
}

std::shared_ptr<Ticket> FS::queueLocked(Operation& op, bool replay) {
  Remote& remote = remote_;
  const std::string path = op.path;
  WorkRequest request;
  request.path = path;
  request.also = op.target;  // a move changes its destination too: nothing of it may go first
  request.what = op.name;
  request.tokens = this;
  request.kept_on_failure = true;
  const std::uint64_t seq = op.seq;
  request.on_sent = [this, seq] { settle(seq, Fate::kSent); };
  // Found offline while it fails: it moves to the record in the same step that looks at
  // the link, so a replay starting meanwhile finds it either recorded, or still queued
  // ahead of what is saved after it.
  auto diverted = std::make_shared<std::optional<Fate>>();
  request.divert = [this, seq, diverted] {
    *diverted = recordIfOffline(seq);
    return diverted->has_value();
  };
  request.on_kept = [this, seq, diverted] { return *diverted ? **diverted : settle(seq, Fate::kKept); };
  request.on_refused = [this, seq](const RemoteResult& result) { settle(seq, Fate::kFailed, result.detail); };
  // A removal or a move the console refuses (a folder that is not empty there, a folder made
  // there at a moved file's name, say) will not do later either.
  request.refusal_is_final = op.name == "rm" || op.name == "rmdir" || op.name == "mv" || op.name == "mvdir";
  const ContentSnapshot bytes = op.content ? *op.content : ContentSnapshot();
  if (op.name == "mkdir") {
    request.send = [&remote, path](const std::string& bearer) { return remote.CreateFolder(bearer, path); };
  } else if (op.name == "rm" && replay) {
    // After a save of the path went beside a change made in the console, the console's
    // version stays: what this removes is the version saved here, at its conflict copy.
    request.send = [this, &remote, path, seq](const std::string& bearer) {
      std::string to;
      {
        TreeLock guard(lock);
        to = replayedToLocked(path, seq);
      }
      return goneIsDone(remote.RemoveFile(bearer, to.empty() ? path : to));
    };
  } else if (op.name == "rm") {
    request.send = [&remote, path](const std::string& bearer) { return goneIsDone(remote.RemoveFile(bearer, path)); };
    // `rm -rf` of a folder hands over its files one by one: they go out together.
    request.batch = "rm " + parentOf(path);
    request.send_batch = [&remote](const std::string& bearer, const std::vector<std::string>& paths) {
      return remote.RemoveFiles(bearer, paths);
    };
  } else if (op.name == "rmdir") {
    request.send = [&remote, path](const std::string& bearer) { return goneIsDone(remote.RemoveDir(bearer, path)); };
  } else if (op.name == "touch") {
    request.send = [&remote, path](const std::string& bearer) { return remote.Touch(bearer, path); };
  } else if (op.name == "upload" && replay) {
    // Made over a content the console may have changed meanwhile: if so, the console's
    // version stays and this one goes beside it. Only the first save of a path a replay
    // sends asks; the later ones made before it asked follow it.
    request.send = [this, &remote, path, bytes, base = op.base, seq](const std::string& bearer) -> RemoteResult {
      std::string to;
      {
        TreeLock guard(lock);
        to = replayedToLocked(path, seq);
      }
      if (to.empty()) {
        bool unchanged = true;
        if (!base.empty()) {
          Content now;
          const RemoteResult read = remote.ReadFileInto(bearer, path, now);
          if (!read.ok() && !isNotFound(read)) return read;
          // These very bytes there are this save itself: sent before, its answer lost.
          unchanged = read.ok() && (now.Digest() == base || now.Snapshot() == bytes);
        }
        bool first = false;
        std::uint64_t replaced = 0;
        {
          TreeLock guard(lock);
          // Asked by another save of the path meanwhile (a retry after a lost answer, say).
          to = replayedToLocked(path, seq);
          if (to.empty()) {
            to = unchanged ? path : newConflictCopyLocked(path);
            ReplayedTo& decided = replayed_to_[path];
            replaced = decided.journal_id;
            decided = {to, next_seq_ + 1};
            first = true;
          }
        }
        if (replaced != 0) confirmAll({replaced});
        if (first && to != path) {
          // On disk before the copy is made: a later mount sends the changes recorded before
          // this one to the copy too.
          if (journal_) {
            const auto id = journal_->Append({.kind = kConflictRecord, .path = path, .target = to});
            bool kept = false;
            if (id.ok()) {
              TreeLock guard(lock);
              const auto it = replayed_to_.find(path);
              kept = it != replayed_to_.end() && it->second.to == to && it->second.journal_id == 0;
              if (kept) it->second.journal_id = id.value;
            }
            if (id.ok() && !kept) confirmAll({id.value});
          }
          report("/app/" + path + " was changed in the console while this mount was offline: it keeps the "
                 "console's version, and the version saved here goes to /app/" + to);
        }
      }
      return remote.UploadContent(bearer, to, bytes);
    };
  } else if (op.name == "upload") {
    request.send = [&remote, path, bytes](const std::string& bearer) { return remote.UploadContent(bearer, path, bytes); };
  } else {
    // A move recorded while the link was down: if the service no longer has the source
    // by now, what was moved is created at the destination.
    const bool folder = op.name == "mvdir";
    const std::string target = op.target;
    const auto moved = op.content;
    auto folder_moved = std::make_shared<bool>(false);
    request.send = [this, &remote, path, target, folder, moved, replay, seq,
                    folder_moved](const std::string& bearer) -> RemoteResult {
      // Putting a console's version back makes its old folder again: a retry after that
      // must not take it for the folder still to move.
      if (*folder_moved) return leaveConsoleVersionsBehind(bearer, seq, path, target);
      // A save of the file that went beside a change made in the console: what this mount
      // moves is that version, at its conflict copy; the console's stays where it is.
      std::string from = path;
      if (replay && !folder) {
        TreeLock guard(lock);
        if (std::string to = replayedToLocked(path, seq); !to.empty()) from = to;
      }
      ListResult listing = remote.ListFiles(bearer, parentOf(from));
      if (!listing.ok() && !isNotFound(listing)) return listing;
      bool present = false;
      for (const auto& entry : listing.entries) present = present || entry.name == baseName(from);
      if (from != path) {
        RemoteResult result;
        if (present) {
          result = remote.Move(bearer, from, target);
        } else if (moved) {
          result = remote.UploadContent(bearer, target, *moved);
        } else {
          logging::Warning("Not moved: /app/" + from + " is gone from the service and its content was never known here");
          return {};
        }
        if (result.ok()) {
          report("The version of /app/" + path + " saved here while offline was moved here to /app/" + target +
                 ", and is there now; /app/" + path + " keeps the console's version");
        }
        return result;
      }
      if (folder) {
        RemoteResult result = present ? remote.Move(bearer, path, target) : remote.CreateFolder(bearer, target);
        if (!result.ok() || !replay) return result;
        *folder_moved = true;
        return leaveConsoleVersionsBehind(bearer, seq, path, target);
      }
      if (present) return remote.Move(bearer, path, target);
      if (moved) return remote.UploadContent(bearer, target, *moved);
      logging::Warning("Not moved: /app/" + path + " is gone from the service and its content was never known here");
      return {};
    };
  }
  if (supersededByASave(op)) {
    request.send = [this, seq, send = std::move(request.send)](const std::string& bearer) -> RemoteResult {
      {
        TreeLock guard(lock);
        if (superseded_.erase(seq)) return {};  // a newer save of its path is on the service
      }
      return send(bearer);
    };
  }
  request.hold = [this, seq, diverted] {
    {
      TreeLock guard(lock);
      if (!held_back_.count(seq)) return false;
    }
    *diverted = recordIfOffline(seq);
    return true;
  };
  {
    TreeLock guard(lock);
    if (superseded_.erase(seq)) {
      auto done = std::make_shared<Ticket>();
      done->Finish(Fate::kSent);  // a newer save of its path is on the service
      return done;
    }
    // An older change of a related path went back to the record meanwhile (the link went
    // down again): this one stays behind it.
    const bool behind_recorded = replay && std::any_of(WaitList.begin(), WaitList.end(), [&](const Operation& older) {
      const auto related = [&](const std::string& p) {
        return !p.empty() && (WorkQueue::Related(p, op.path) || (!op.target.empty() && WorkQueue::Related(p, op.target)));
      };
      return older.seq < seq && (related(older.path) || related(older.target));
    });
    if (behind_recorded) {
      queued_.erase(seq);
      auto kept = std::make_shared<Ticket>();
      logging::Info("WaitList " + op.name + " " + op.path + " (kept behind an older change)");
      insertRecordedLocked(op);
      kept->Finish(Fate::kKept);  // its journal entry is on disk since it was recorded
      return kept;
    }
    queued_[seq] = op;
  }
  auto ticket = queue_.Collector(std::move(request));
  TreeLock guard(lock);
  if (auto it = queued_.find(seq); it != queued_.end()) it->second.ticket = ticket;
  return ticket;
}

RemoteResult FS::leaveConsoleVersionsBehind(const std::string& bearer, std::uint64_t seq, const std::string& from,
                                            const std::string& to) {
  std::vector<std::pair<std::string, std::string>> conflicts;
  {
    TreeLock guard(lock);
    for (const auto& decided : replayed_to_) {
      const std::string& saved = decided.first;
      if (saved.rfind(from + "/", 0) != 0) continue;
      const std::string copy = replayedToLocked(saved, seq);
      if (!copy.empty() && copy != saved) conflicts.emplace_back(saved, copy);
    }
  }
  const auto contains = [](const ListResult& listing, const std::string& name) {
    return std::any_of(listing.entries.begin(), listing.entries.end(),
                       [&](const ListedEntry& entry) { return entry.name == name && !entry.is_dir(); });
  };
  // Each step looks first, so a retry after a lost answer takes up where the last attempt ended.
  for (const auto& [saved, copy] : conflicts) {
    const std::string moved = to + saved.substr(from.size()), moved_copy = to + copy.substr(from.size());
    const ListResult there = remote_.ListFiles(bearer, parentOf(moved));
    if (!there.ok() && !isNotFound(there)) return there;
    const bool has_copy = contains(there, baseName(moved_copy));
    bool theirs_moved = contains(there, baseName(moved));
    if (theirs_moved && !has_copy) {
      // The version saved here went elsewhere before (a move of the file itself): what is
      // at the new name is the console's unless it is back at its old path already.
      const ListResult left = remote_.ListFiles(bearer, parentOf(saved));
      if (!left.ok() && !isNotFound(left)) return left;
      theirs_moved = !contains(left, baseName(saved));
    }
    if (theirs_moved) {
      for (auto slash = saved.find('/', from.size()); slash != std::string::npos; slash = saved.find('/', slash + 1)) {
        if (RemoteResult made = remote_.CreateFolder(bearer, saved.substr(0, slash)); !made.ok()) return made;
      }
      if (RemoteResult back = remote_.Move(bearer, moved, saved); !back.ok()) return back;
    }
    if (!has_copy) continue;
    if (RemoteResult mine = remote_.Move(bearer, moved_copy, moved); !mine.ok()) return mine;
    report("The version of /app/" + saved + " saved here while offline was moved here to /app/" + moved +
           ", and is there now; /app/" + saved + " keeps the console's version");
  }
  return {};
}

Fate FS::settle(std::uint64_t seq, Fate fate, const std::string& why) {
  if (fate == Fate::kKept) {
    std::uint64_t journal_id = 0;
    {
      TreeLock guard(lock);
      held_back_.erase(seq);
      // Kept by the queue itself (a token refused once more after its renewal, say): what is
      // queued behind it on related paths waits for it in the record, as when the link goes
      // down, but a newer save or removal of its own file, which supersedes it once through.
      if (!keepRecordedLocked(seq, /*newer_saves_go=*/true, journal_id)) return fate;
    }
    return keptFate(journal_id);
  }
  Operation op;
  {
    TreeLock guard(lock);
    held_back_.erase(seq);
    const auto it = queued_.find(seq);
    if (it == queued_.end()) return fate;
    op = std::move(it->second);
    queued_.erase(it);
  }
  if (journal_ && op.journal_id != 0) journal_->Confirm(op.journal_id);
  dropped(op);
  if (fate == Fate::kFailed) {
    report("The service refused " + op.name + " /app/" + op.path + (op.target.empty() ? "" : " to /app/" + op.target) +
           " (" + why + "); that change was dropped");
    return fate;
  }
  if (op.name == "upload" || op.name == "rm") {
    // The service now holds this save (or no longer holds the file): older recorded changes
    // of the same file are behind it, and replaying them later would put an older state back.
    std::vector<Operation> superseded;
    {
      TreeLock guard(lock);
      const auto behind = [&](const Operation& older) {
        return older.seq < op.seq && older.path == op.path && supersededByASave(older);
      };
      std::erase_if(WaitList, [&](Operation& older) {
        const bool gone = behind(older);
        if (gone) superseded.push_back(std::move(older));
        return gone;
      });
      // So are those a replay has taken from the record meanwhile: queued behind this save
      // (or about to be), never on the wire yet. They are not sent at all.
      for (auto it = queued_.begin(); it != queued_.end() && it->first < op.seq;) {
        if (!behind(it->second)) {
          ++it;
          continue;
        }
        superseded_.insert(it->first);
        superseded.push_back(std::move(it->second));
        it = queued_.erase(it);
      }
    }
    for (const auto& older : superseded) {
      if (journal_ && older.journal_id != 0) journal_->Confirm(older.journal_id);
      dropped(older);
    }
  }
  return fate;
}

void FS::recordQueuedBehindLocked(std::uint64_t seq, std::vector<std::string> paths, std::string saves_go) {
  std::erase(paths, std::string());
  for (auto it = queued_.upper_bound(seq); it != queued_.end(); ++it) {
    const Operation& op = it->second;
    const bool related = std::any_of(paths.begin(), paths.end(), [&](const std::string& p) {
      return WorkQueue::Related(p, op.path) || (!op.target.empty() && WorkQueue::Related(p, op.target));
    });
    if (!related) continue;
    if (!saves_go.empty() && (op.name == "upload" || op.name == "rm") && op.path == saves_go) continue;
    saves_go.clear();  // one held back: what follows it waits too, saves included
    // What waits behind it in the queue, directly or through another, is recorded behind it
    // at its turn instead of being sent (it cannot be on the wire before that turn).
    paths.push_back(op.path);
    if (!op.target.empty()) paths.push_back(op.target);
    held_back_.insert(it->first);
  }
}

std::optional<Fate> FS::recordIfOffline(std::uint64_t seq) {
  std::uint64_t journal_id = 0;
  {
    TreeLock guard(lock);
    if (state != kStateOffline && !held_back_.count(seq)) return std::nullopt;
    held_back_.erase(seq);
    if (!keepRecordedLocked(seq, /*newer_saves_go=*/false, journal_id)) return Fate::kKept;
  }
  return keptFate(journal_id);
}

bool FS::keepRecordedLocked(std::uint64_t seq, bool newer_saves_go, std::uint64_t& journal_id) {
  const auto it = queued_.find(seq);
  if (it == queued_.end()) return false;
  Operation op = std::move(it->second);
  queued_.erase(it);
  journal_id = op.journal_id;
  std::vector<std::string> paths = {op.path, op.target};
  std::string saves_go = newer_saves_go && supersededByASave(op) ? op.path : "";
  logging::Info("WaitList " + op.name + " " + op.path + " (kept for the replay)");
  insertRecordedLocked(std::move(op));
  recordQueuedBehindLocked(seq, std::move(paths), std::move(saves_go));
  return true;
}

Fate FS::keptFate(std::uint64_t journal_id) {
  if (!journal_) return Fate::kKept;
  return journal_id != 0 && journal_->Sync().empty() ? Fate::kKept : Fate::kFailed;
}

void FS::dropped(const Operation& op) {
  if (!countsAsUnsent(op)) return;
  auto file = std::static_pointer_cast<File>(op.node);
  bool idle_large = false;
  {
    frontend::MutexLock guard(file->mu);
    if (file->unconfirmed > 0) --file->unconfirmed;
    idle_large = file->idleLargeLocked();
  }
  if (idle_large) KeepLargeContent(file);
}

void FS::report(const std::string& line) {
  logging::Error(line);
  if (journal_) AddToReport(journal_->folder(), line);
  notify_(line);
}

void FS::divertQueued() {
  frontend::MutexLock ordering(order_mu_);
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Ticket>>> waiting;
  {
    TreeLock guard(lock);
    for (const auto& [seq, op] : queued_)
      if (op.ticket) waiting.emplace_back(seq, op.ticket);
  }
  // What is on the wire now ends on its own: the queue keeps it at its next failure, and
  // one waiting out a back-off is kept now.
  std::vector<std::shared_ptr<Ticket>> tickets;
  for (const auto& [seq, ticket] : waiting) tickets.push_back(ticket);
  const auto taken = queue_.Withdraw(tickets);
  for (const auto& [seq, ticket] : waiting) {
    if (std::find(taken.begin(), taken.end(), ticket) != taken.end()) ticket->Finish(settle(seq, Fate::kKept));
  }
  queue_.WakeRetries();
}

void FS::OnlineSync() {
  frontend::MutexLock replaying(replay_mu_);
  std::vector<std::shared_ptr<Ticket>> tickets;
  {
    // Nothing is handed over meanwhile, so whatever is saved now goes behind these.
    frontend::MutexLock ordering(order_mu_);
    std::vector<Operation> ops;
    std::vector<std::uint64_t> confirmed;
    {
      TreeLock guard(lock);
      ops.swap(WaitList);
      // Until each is in the queue, it still holds back direct changes of its paths.
      for (auto& op : ops) {
        op.ticket.reset();  // a recorded change's ticket ended when it was recorded
        if (known(op.name)) queued_[op.seq] = op;
      }
      // Where an earlier replay sent a path's saves matters while a change made before it
      // found out is still on its way (the link went down again before it was sent).
      forgetReplayedToLocked(confirmed);
    }
    confirmAll(confirmed);
    logging::Debug("Reading WaitList " + describe(ops));
    for (auto& op : ops) {
      logging::Debug(op.name + " " + op.path);
      if (!known(op.name)) {
        logging::Debug("Operation " + op.name);
        if (journal_ && op.journal_id != 0) journal_->Confirm(op.journal_id);
        dropped(op);
        continue;
      }
      tickets.push_back(queueLocked(op, /*replay=*/true));
    }
  }
  bool all_sent = true;
  for (const auto& ticket : tickets) {
    ticket->Wait();
    all_sent = all_sent && ticket->fate() == Fate::kSent;
  }
  forgetReplayedTo();
  if (all_sent) notify_(kSyncedMessage);
}

DrainReport FS::EndOfMount(const std::function<bool()>& answers, std::chrono::milliseconds limit) {
  if (!WaitListSnapshot().empty() && answers()) OnlineSync();
  const auto drain_by = std::chrono::steady_clock::now() + limit;
  DrainReport report = Drain(limit);
  if (report.drained && !WaitListSnapshot().empty() && answers()) {
    OnlineSync();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(drain_by - std::chrono::steady_clock::now());
    report = Drain(std::max(left, std::chrono::milliseconds(0)));
  }
  // What no change left needs does not outlast the mount in the journal.
  forgetReplayedTo();
  return report;
}

}  // namespace mountfs
