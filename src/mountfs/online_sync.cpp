// Replaying what was recorded while the link was down. Each operation goes through
// the queue, so it keeps the queue's per-path order and retry rules, and counts as
// done only once the service has accepted it.
#include "frontend/log.h"
#include "mountfs/journal.h"
#include "mountfs/records.h"

namespace mountfs {
namespace {

// A removal of what the service no longer has has reached its goal.
RemoteResult goneIsDone(RemoteResult result) {
  // The default result carries no failure, so a removal answered with a 404 or refused as not
  // found ends like one that succeeded and is not kept for another replay.
  if (result.failure == RemoteFailure::kStatus && result.status == 404) return {};
  if (result.failure == RemoteFailure::kRefused && result.refused == NodeError::kNotFound) return {};
  return result;
}

std::string describe(const std::vector<Operation>& ops) {
  std::string out = "[";
  for (const auto& op : ops) out += (out.size() > 1 ? " " : "") + std::string("{") + op.name + " " + op.source + "}";
  return out + "]";
}

}  // namespace

void FS::OnlineSync() {
  // Held to the end, through the waiting, so a second replay starts after this one has put its
  // failed operations back.
  std::lock_guard<std::mutex> replaying(replay_mu_);
  std::vector<Operation> ops;
  {
    std::lock_guard<std::mutex> guard(lock);
    // Taking the list by swap keeps the tree lock short: changes recorded during the replay go
    // into the emptied list and are not touched by this run.
    ops.swap(WaitList);
  }
  logging::Debug("Reading WaitList " + describe(ops));
  Remote& remote = remote_;
  // Runs parallel to ops by index; an empty slot marks an operation that was not queued.
  std::vector<std::shared_ptr<Ticket>> tickets(ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const Operation& op = ops[i];
    auto dir = std::dynamic_pointer_cast<Dir>(op.node);
    auto file = std::dynamic_pointer_cast<File>(op.node);
    WorkRequest request;
    request.tokens = this;
    request.kept_on_failure = true;
    request.what = op.name;
    if (op.name == "mkdir" || op.name == "rm" || op.name == "rmdir") {
      logging::Debug((op.name == "mkdir" ? "Mkdir " : op.name == "rm" ? "rm " : "Rmdir ") + op.source);
      if (!dir && (op.node || op.path.empty())) continue;  // a node of the wrong kind: dropped
      // A live folder is asked for its path now, at replay; the recorded path serves operations
      // that have no node.
      const std::string path = dir ? dir->GetFullFilePath(op.source) : op.path;
      request.path = path;
      if (op.name == "mkdir") {
        request.send = [&remote, path](const std::string& bearer) { return remote.CreateFolder(bearer, path); };
      } else if (op.name == "rm") {
        request.send = [&remote, path](const std::string& bearer) { return goneIsDone(remote.RemoveFile(bearer, path)); };
      } else {
        request.send = [&remote, path](const std::string& bearer) { return goneIsDone(remote.RemoveDir(bearer, path)); };
      }
    } else if (op.name == "touch" || op.name == "upload") {
      logging::Debug(op.name + " " + op.source);
      if (!file && (op.node || op.path.empty())) continue;
      const std::string path = file ? file->Path() : op.path;
      request.path = path;
      if (op.name == "touch") {
        request.send = [&remote, path](const std::string& bearer) { return remote.Touch(bearer, path); };
      } else {
        auto bytes = op.content;
        if (!bytes && !file) bytes = std::make_shared<const std::string>();
        if (!bytes) {
          // Without a recorded snapshot the file's present data is copied under its own mutex, so
          // the request holds fixed bytes and needs no lock when it is sent later.
          std::lock_guard<std::mutex> guard(file->mu);
          bytes = std::make_shared<const std::string>(file->data);
        }
        request.send = [&remote, path, bytes](const std::string& bearer) { return remote.UploadFile(bearer, path, *bytes); };
      }
    } else {
      logging::Debug("Operation " + op.name);
      continue;
    }
    // Every request is queued, in recorded order, before the first wait below.
    tickets[i] = queue_.Collector(std::move(request));
  }
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (!tickets[i] && journal_ && ops[i].journal_id != 0) journal_->Confirm(ops[i].journal_id);
  }

  std::vector<Operation> kept;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (!tickets[i]) continue;
    tickets[i]->Wait();
    if (tickets[i]->failed()) {
      logging::Debug(ops[i].name + " error " + ops[i].source);
      // A failed operation keeps its journal_id and its entry stays unconfirmed, so the journal
      // still holds the change if the mount ends before the next replay.
      kept.push_back(std::move(ops[i]));
    } else if (journal_ && ops[i].journal_id != 0) {
      journal_->Confirm(ops[i].journal_id);
    }
  }
  const bool all_done = kept.empty();
  {
    std::lock_guard<std::mutex> guard(lock);
    // Failed operations are older than anything recorded meanwhile, so they go in front: with A
    // and C failed and D newly recorded, the list becomes A, C, D.
    WaitList.insert(WaitList.begin(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  }
  // Sent after the lock is released, and also when there was nothing to replay.
  if (all_done) notify_(kSyncedMessage);
}

}  // namespace mountfs
