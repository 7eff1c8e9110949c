// The pre-fetch: while the link is up, fill every text-like file's buffer so that
// the mount can still be read when the link goes down.
#include "frontend/log.h"
#include "frontend/mutex.h"
#include "mountfs/nodes/fs.h"

namespace mountfs {
namespace {

bool excluded(const std::string& mime) { return mime.rfind("application", 0) == 0 || mime.rfind("image", 0) == 0; }

}  // namespace

void FS::OfflineSync(const std::shared_ptr<Dir>& d) {
  logging::Debug("OfflineSync parent: " + d->Name());
  for (auto& [child, node] : d->Children()) {
    if (stopping_) return;
    if (auto sub = std::dynamic_pointer_cast<Dir>(node)) {
      logging::Debug("OfflineSync child:" + child);
      sub->ReadDirAll();
      bool read_already = false;
      {
        TreeLock guard(lock);
        read_already = sub->read;
      }
      if (!read_already) {
        OfflineSync(sub);
        TreeLock guard(lock);
        sub->read = true;
      }
      continue;
    }
    auto file = std::dynamic_pointer_cast<File>(node);
    if (!file) continue;
    std::string mime;
    bool skip = false;
    {
      frontend::MutexLock guard(file->mu);
      mime = file->mime;
      // A large file is kept for offline reading only once read or written here: fetching
      // every one ahead would cost its whole transfer and disk for what nobody may read,
      // hold up the small files behind it, and push out of the kept ones those in use.
      skip = file->scratch || file->new_ || file->writers > 0 || file->held || file->size > SpillAbove();
    }
    logging::Debug("OfflineSync child: " + child + " " + mime);
    if (excluded(mime)) {
      logging::Debug("OfflineSync excluded: " + child);
      continue;
    }
    if (skip || IsOfflineState()) continue;  // nothing to fetch, or no way to fetch it now
    file->fetchUnlessFresh();  // a failure leaves the file unfetched; reading it offline then says so
  }
}

void FS::StartPrefetch() {
  frontend::MutexLock guard(prefetch_mu_);
  if (prefetch_started_ || !prefetch_enabled_) return;
  prefetch_started_ = true;
  prefetch_ = std::thread([this] {
    OfflineSync(root_);
    logging::Info("Pre-fetch of the mount's files finished");
  });
}

void FS::WaitForPrefetchForTesting() {
  frontend::MutexLock guard(prefetch_mu_);
  if (prefetch_.joinable()) prefetch_.join();
}

}  // namespace mountfs
