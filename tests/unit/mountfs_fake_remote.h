#pragma once
// A strict in-memory service for the mount's node layer: it holds a tree of files,
// answers like the real endpoints (404 for what is missing, 401 for a stale token),
// records every call, fails the test on any call kind the test did not allow, and
// lets a test hold an upload until it releases it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "frontend/mutex.h"
#include "mountfs/base/interrupt.h"
#include "mountfs/nodes/fs.h"
#include "mountfs/queue/work_queue.h"
#include "mountfs/remote/remote.h"

namespace mountfs_test {

using mountfs::ListedEntry;
using mountfs::ListResult;
using mountfs::ReadResult;
using mountfs::RemoteFailure;
using mountfs::RemoteResult;

class FakeRemote : public mountfs::Remote {
 public:
  // Kinds: "read", "list", "touch", "rm", "rmdir", "mv", "mkdir", "upload".
  explicit FakeRemote(std::set<std::string> allowed) : allowed_(std::move(allowed)) {}

  std::string valid_token = "good";
  std::map<std::string, std::string> files;  // path -> content
  std::set<std::string> dirs;                // folder paths ("" is implicit)
  std::map<std::string, std::string> mimes;  // path -> listed type, "text/plain" when absent
  std::atomic<bool> down{false};             // every call fails as if the link were gone
  // Runs as each call starts ("<kind> <path>"), before `down` is looked at, under the fake's
  // lock: it may set `down`, never call the fake. Set before any call is made.
  std::function<void(const std::string& call)> before_call;
  // Sets `before_call` so that the link goes down at the call after the upload of a conflict
  // copy of `path`: a replay cut right after it put a save beside a console change.
  void GoDownAfterTheConflictCopyOf(const std::string& path) {
    before_call = [this, copied = 0, copy = "upload " + path + ".offline-"](const std::string& call) mutable {
      if (copied == 1) down = true;
      if (copied == 1 || call.rfind(copy, 0) == 0) ++copied;
    };
  }

  // The next calls of `kind` on `path` answer these results, one each, before normal service.
  void FailNext(const std::string& kind, const std::string& path, std::vector<RemoteResult> results) {
    frontend::MutexLock guard(mu_);
    auto& q = failures_[kind + " " + path];
    q.insert(q.end(), results.begin(), results.end());
  }
  void ClearFailures() {
    frontend::MutexLock guard(mu_);
    failures_.clear();
  }
  // Any call on `path` (for a move: "src dst") waits until Release(path).
  void Hold(const std::string& path) {
    frontend::MutexLock guard(mu_);
    held_.insert(path);
  }
  void Release(const std::string& path) {
    {
      frontend::MutexLock guard(mu_);
      held_.erase(path);
    }
    cv_.NotifyAll();
  }
  // A listing of `path` is taken at once and answered only after Release(path): an answer
  // that meets what changed here meanwhile.
  void HoldAnswer(const std::string& path) {
    frontend::MutexLock guard(mu_);
    held_answers_.insert(path);
  }
  // Waits until `n` calls have started (the call log has at least n entries).
  void WaitForCalls(std::size_t n) {
    frontend::MutexLock guard(mu_);
    cv_.Wait(guard, [&] { return calls_.size() >= n; });
  }
  std::vector<std::string> Calls() {
    frontend::MutexLock guard(mu_);
    return calls_;
  }
  // "done <kind> <path>" entries in the order calls finished.
  std::vector<std::string> Finished() {
    frontend::MutexLock guard(mu_);
    return finished_;
  }
  void ClearLog() {
    frontend::MutexLock guard(mu_);
    calls_.clear();
    finished_.clear();
  }

  ReadResult ReadFile(const std::string& token, const std::string& path) override {
    ReadResult r;
    static_cast<RemoteResult&>(r) = begin("read", path, token);
    if (r.ok()) {
      frontend::MutexLock guard(mu_);
      auto it = files.end();
      if (!waitWhileHeld(guard, path, r)) {
      } else if (it = files.find(path); it == files.end()) {
        r.failure = RemoteFailure::kStatus;
        r.status = 404;
      } else {
        r.content = it->second;
      }
    }
    finish("read", path);
    return r;
  }
  ListResult ListFiles(const std::string& token, const std::string& path) override {
    ListResult r;
    static_cast<RemoteResult&>(r) = begin("list", path, token);
    if (r.ok()) {
      frontend::MutexLock guard(mu_);
      if (!waitWhileHeld(guard, path, r)) {
      } else if (!path.empty() && !dirs.count(path)) {
        r.failure = RemoteFailure::kStatus;
        r.status = 404;
      } else {
        for (const auto& [p, content] : files)
          if (parentOf(p) == path) r.entries.push_back({baseName(p), mimes.count(p) ? mimes[p] : "text/plain", content.size()});
        for (const auto& d : dirs)
          if (parentOf(d) == path) r.entries.push_back({baseName(d), mountfs::kFolderMime, 4096});
        if (held_answers_.count(path)) {
          held_.insert(path);
          held_answers_.erase(path);
          waitWhileHeld(guard, path, r);
        }
      }
    }
    finish("list", path);
    return r;
  }
  RemoteResult Touch(const std::string& token, const std::string& path) override {
    return simple("touch", path, token, [&] { files.emplace(path, ""); });
  }
  // Removing and moving answer as the console's commands do: what they print is a refusal.
  RemoteResult RemoveFile(const std::string& token, const std::string& path) override {
    return simple("rm", path, token, [&]() -> RemoteResult {
      if (dirs.count(path)) return Refused(mountfs::NodeError::kIsDir);
      if (!files.erase(path)) return Refused(mountfs::NodeError::kNotFound);
      return {};
    });
  }
  // Several files in one call, logged as "rm a b c"; one already gone is not a failure.
  RemoteResult RemoveFiles(const std::string& token, const std::vector<std::string>& paths) override {
    std::string joined;
    for (const auto& path : paths) joined += (joined.empty() ? "" : " ") + path;
    {
      // A failure set for one of them fails the whole command; each one sent alone then meets its own.
      frontend::MutexLock guard(mu_);
      for (const auto& path : paths) {
        const auto it = failures_.find("rm " + path);
        if (it == failures_.end() || it->second.empty()) continue;
        calls_.push_back("rm " + joined);
        finished_.push_back("done rm " + joined);
        cv_.NotifyAll();
        return it->second.front();
      }
    }
    return simple("rm", joined, token, [&]() -> RemoteResult {
      for (const auto& path : paths)
        if (dirs.count(path)) return Refused(mountfs::NodeError::kIsDir);
      for (const auto& path : paths) files.erase(path);
      return {};
    });
  }
  RemoteResult RemoveDir(const std::string& token, const std::string& path) override {
    return simple("rmdir", path, token, [&] {
      dirs.erase(path);
      std::erase_if(files, [&](const auto& f) { return f.first.rfind(path + "/", 0) == 0; });
      std::erase_if(dirs, [&](const auto& d) { return d.rfind(path + "/", 0) == 0; });
    });
  }
  RemoteResult Move(const std::string& token, const std::string& src, const std::string& dst) override {
    return simple("mv", src + " " + dst, token, [&]() -> RemoteResult {
      const bool file = files.count(src), dir = dirs.count(src);
      if (!file && !dir) return Refused(mountfs::NodeError::kNotFound);
      if (file && dirs.count(dst)) return Refused(mountfs::NodeError::kIsDir);
      if (dir && files.count(dst)) return Refused(mountfs::NodeError::kNotDir);
      if (dir && dirs.count(dst) && holdsAnything(dst)) return Refused(mountfs::NodeError::kNotEmpty);
      if (file) {
        files[dst] = files[src];
        files.erase(src);
        return {};
      }
      const auto moved = [&](const std::string& p) { return dst + p.substr(src.size()); };
      std::map<std::string, std::string> kept_files;
      for (const auto& [p, content] : files) kept_files[below(p, src) ? moved(p) : p] = content;
      std::set<std::string> kept_dirs;
      for (const auto& d : dirs) kept_dirs.insert(d == src || below(d, src) ? moved(d) : d);
      files = std::move(kept_files);
      dirs = std::move(kept_dirs);
      return {};
    });
  }
  RemoteResult CreateFolder(const std::string& token, const std::string& path) override {
    return simple("mkdir", path, token, [&] { dirs.insert(path); });
  }
  RemoteResult UploadFile(const std::string& token, const std::string& path,
                          const std::string& bytes) override {
    RemoteResult r = begin("upload", path, token);
    if (r.ok()) {
      frontend::MutexLock guard(mu_);
      if (waitWhileHeld(guard, path, r)) files[path] = bytes;
    }
    finish("upload", path);
    return r;
  }

  static RemoteResult Refused(mountfs::NodeError what) {
    RemoteResult r{RemoteFailure::kRefused, 200, "refused"};
    r.refused = what;
    return r;
  }
  static bool below(const std::string& p, const std::string& dir) { return p.rfind(dir + "/", 0) == 0; }
  bool holdsAnything(const std::string& dir) const {
    for (const auto& f : files)
      if (below(f.first, dir)) return true;
    for (const auto& d : dirs)
      if (below(d, dir)) return true;
    return false;
  }

  static std::string parentOf(const std::string& p) {
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? "" : p.substr(0, slash);
  }
  static std::string baseName(const std::string& p) {
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
  }

 private:
  RemoteResult begin(const std::string& kind, const std::string& path, const std::string& token) {
    frontend::MutexLock guard(mu_);
    if (!allowed_.count(kind)) ADD_FAILURE() << "unexpected remote call: " << kind << " " << path;
    calls_.push_back(kind + " " + path);
    cv_.NotifyAll();
    if (before_call) before_call(kind + " " + path);
    if (down) return {RemoteFailure::kTransport, 0, "Connection Refused"};
    auto it = failures_.find(kind + " " + path);
    if (it != failures_.end() && !it->second.empty()) {
      RemoteResult r = it->second.front();
      it->second.pop_front();
      return r;
    }
    if (token != valid_token) return {RemoteFailure::kNotAuthorized, 401, "Not Authorized"};
    return {};
  }
  // A held call ends early when the kernel request it serves is interrupted, as a real one does.
  bool waitWhileHeld(frontend::MutexLock& guard, const std::string& path, RemoteResult& r) {
    if (mountfs::WaitUnlessInterrupted(guard, cv_, [&] { return !held_.count(path); })) return true;
    r = {RemoteFailure::kInterrupted, 0, "interrupted"};
    return false;
  }
  void finish(const std::string& kind, const std::string& path) {
    frontend::MutexLock guard(mu_);
    finished_.push_back("done " + kind + " " + path);
    cv_.NotifyAll();
  }
  template <class Change>
  RemoteResult simple(const std::string& kind, const std::string& path, const std::string& token,
                      Change change) {
    RemoteResult r = begin(kind, path, token);
    if (r.ok()) {
      frontend::MutexLock guard(mu_);
      if (waitWhileHeld(guard, path, r)) {
        if constexpr (std::is_same_v<decltype(change()), void>) {
          change();
        } else {
          r = change();
        }
      }
    }
    finish(kind, path);
    return r;
  }

  std::set<std::string> allowed_;
  frontend::Mutex mu_;
  frontend::CondVar cv_;
  std::vector<std::string> calls_, finished_;
  std::map<std::string, std::deque<RemoteResult>> failures_;
  std::set<std::string> held_;
  std::set<std::string> held_answers_;
};

// A clock that moves only when a worker "sleeps", so back-off never takes real time.
struct FakeTime {
  frontend::Mutex mu;
  std::chrono::steady_clock::time_point now{};
  std::vector<long> sleeps_ms;
  std::vector<std::string> notes;
  std::function<void()> on_sleep;  // runs at each back-off, outside the lock (a test's seam)

  mountfs::QueueTiming Timing() {
    mountfs::QueueTiming timing;
    timing.now = [this] {
      frontend::MutexLock guard(mu);
      return now;
    };
    timing.sleep = [this](std::chrono::milliseconds d) {
      std::function<void()> hook;
      {
        frontend::MutexLock guard(mu);
        sleeps_ms.push_back(static_cast<long>(d.count()));
        now += d;
        hook = on_sleep;
      }
      if (hook) hook();
    };
    timing.notify = [this](const std::string& message) {
      frontend::MutexLock guard(mu);
      notes.push_back(message);
    };
    return timing;
  }
  void Advance(std::chrono::milliseconds d) {
    frontend::MutexLock guard(mu);
    now += d;
  }
};

// One mount over a FakeRemote, with its own queue and a token renewer that counts.
struct Harness {
  // `gather`: how long removals of one folder wait for each other (QueueTiming::gather).
  explicit Harness(std::set<std::string> allowed, std::string token = "good", int workers = 4,
                   std::chrono::milliseconds gather = mountfs::QueueTiming{}.gather)
      : remote(std::move(allowed)),
        queue(timingWith(gather)),
        fs(
            remote, [this] { return renew(); }, queue, "c1", std::move(token), "/mnt/c1") {
    queue.StartDispatcher(workers);
    fs.EnablePrefetchForTesting(false);  // its background reads would mix into the calls a test checks
    fs.EnableReadAheadForTesting(false);  // so would these
    fs.SetClockForTesting([this] {
      frontend::MutexLock guard(time.mu);
      return time.now;
    });
    fs.SetNotifierForTesting([this](const std::string& message) {
      frontend::MutexLock guard(time.mu);
      fs_notes.push_back(message);
    });
  }
  ~Harness() { fs.Drain(std::chrono::seconds(10)); }
  mountfs::QueueTiming timingWith(std::chrono::milliseconds gather) {
    mountfs::QueueTiming timing = time.Timing();
    timing.gather = gather;
    return timing;
  }

  Result<std::string> renew() {
    ++renewals;
    if (renew_fails) return {"", "No Credentials"};
    return {remote.valid_token, ""};
  }
  void Settle() { EXPECT_TRUE(fs.Drain(std::chrono::seconds(10)).drained); }

  template <class T>
  std::shared_ptr<T> Get(const std::shared_ptr<mountfs::Dir>& dir, const std::string& name) {
    auto [error, node] = dir->Lookup(name);
    EXPECT_EQ(error, mountfs::NodeError::kOk) << name;
    auto typed = std::dynamic_pointer_cast<T>(node);
    EXPECT_TRUE(typed) << name;
    return typed;
  }

  FakeTime time;
  FakeRemote remote;
  mountfs::WorkQueue queue;
  mountfs::FS fs;
  std::atomic<int> renewals{0};
  bool renew_fails = false;
  std::vector<std::string> fs_notes;  // the mount's desktop notifications (under time.mu)
};

}  // namespace mountfs_test
