// Random sequences of file operations, applied from several threads to the mount's
// nodes over an in-memory service whose link fails now and then, and in the same
// order to a model of what POSIX promises. Every read must return what the model
// holds, and once everything is sent the service must hold what the model holds.
//
// VARNOOK_MODEL_SEQUENCES (how many), VARNOOK_MODEL_SEED (the first seed) and
// VARNOOK_MODEL_OPS (operations per sequence) make a longer run; scripts/model-test
// sets them. A failing seed is printed with the shortest sequence that still fails.
#include <cstdlib>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "frontend/log.h"
#include "mountfs/nodes/fs.h"
#include "mountfs_fake_remote.h"
#include "support/model_steps.h"

namespace {

using mountfs::Dir;
using mountfs::File;
using mountfs::FileHandle;
using mountfs::NodeError;
using mountfs::RemoteFailure;
using mountfs::RemoteResult;
using namespace std::chrono_literals;

enum class Mode { kNormal, kRefusing, kHanging, kExpiring };

// The in-memory service behind a link that can refuse, hang for a moment, or expire tokens.
// A refused or unanswered request never reaches the service.
class FaultyRemote : public mountfs::Remote {
 public:
  explicit FaultyRemote(mountfs_test::FakeRemote& inner) : inner_(inner) {}
  void SetMode(Mode mode) {
    if (mode == Mode::kExpiring) {
      std::lock_guard<std::mutex> guard(mu_);
      inner_.valid_token = "t" + std::to_string(++tokens_);
    }
    mode_ = mode;
  }

  mountfs::ReadResult ReadFile(const std::string& t, const std::string& p) override {
    return pass<mountfs::ReadResult>("read " + p, [&] { return inner_.ReadFile(t, p); });
  }
  mountfs::ListResult ListFiles(const std::string& t, const std::string& p) override {
    return pass<mountfs::ListResult>("list " + p, [&] { return inner_.ListFiles(t, p); });
  }
  RemoteResult Touch(const std::string& t, const std::string& p) override {
    return pass<RemoteResult>("touch " + p, [&] { return inner_.Touch(t, p); });
  }
  RemoteResult RemoveFile(const std::string& t, const std::string& p) override {
    return pass<RemoteResult>("rm " + p, [&] { return inner_.RemoveFile(t, p); });
  }
  RemoteResult RemoveDir(const std::string& t, const std::string& p) override {
    return pass<RemoteResult>("rmdir " + p, [&] { return inner_.RemoveDir(t, p); });
  }
  RemoteResult Move(const std::string& t, const std::string& s, const std::string& d) override {
    return pass<RemoteResult>("mv " + s + " " + d, [&] { return inner_.Move(t, s, d); });
  }
  RemoteResult CreateFolder(const std::string& t, const std::string& p) override {
    return pass<RemoteResult>("mkdir " + p, [&] { return inner_.CreateFolder(t, p); });
  }
  RemoteResult UploadFile(const std::string& t, const std::string& p, const std::string& b) override {
    return pass<RemoteResult>("upload " + p + " (" + std::to_string(b.size()) + " bytes)",
                              [&] { return inner_.UploadFile(t, p, b); });
  }

 private:
  // Each call is logged with its answer (VARNOOK_MODEL_LOG), among the steps.
  template <class R, class Call>
  R pass(const std::string& what, Call call) {
    const Mode mode = mode_;
    if (mode == Mode::kRefusing || mode == Mode::kHanging) {
      if (mode == Mode::kHanging) std::this_thread::sleep_for(2ms);
      R r;
      r.failure = RemoteFailure::kTransport;
      r.detail = mode == Mode::kHanging ? "no answer" : "refused";
      logging::Info("service " + what + ": " + r.detail);
      return r;
    }
    R r = call();
    logging::Info("service " + what + ": " + (r.ok() ? std::string("ok") : r.detail + " " + std::to_string(r.status)));
    return r;
  }
  mountfs_test::FakeRemote& inner_;
  std::atomic<Mode> mode_{Mode::kNormal};
  std::mutex mu_;
  int tokens_ = 0;
};

using Step = testsupport::ModelStep;
using testsupport::Describe;

struct Inode {
  std::string data;
  int id = 0;  // for the log
};

// What POSIX promises: names lead to inodes; an open handle keeps its inode after its name goes.
struct Model {
  std::map<std::string, std::shared_ptr<Inode>> files;
  std::set<std::string> dirs;  // "" is the root
  Model() { dirs.insert(""); }
  bool below(const std::string& p, const std::string& d) const { return !d.empty() && p.rfind(d + "/", 0) == 0; }
  bool empty(const std::string& d) const {
    for (const auto& [p, i] : files)
      if (mountfs_test::FakeRemote::parentOf(p) == d) return false;
    for (const auto& x : dirs)
      if (!x.empty() && x != d && mountfs_test::FakeRemote::parentOf(x) == d) return false;
    return true;
  }
};

struct Open {
  std::shared_ptr<Inode> inode;
  std::unique_ptr<FileHandle> handle;
};

// One run of a sequence; `failure` says what went wrong first, empty when nothing did.
class Run {
 public:
  Run() : remote_(fake_), queue_(timing()), fs_(remote_, [this] { return renew(); }, queue_, "c1", "t0", "/mnt") {
    fake_.valid_token = "t0";
    queue_.StartDispatcher(4);
    fs_.EnablePrefetchForTesting(false);
    fs_.SetNotifierForTesting([](const std::string&) {});
    watchdog_ = std::thread([this] { watch(); });
  }
  ~Run() {
    {
      std::lock_guard<std::mutex> guard(watch_mu_);
      stopping_ = true;
    }
    watchdog_.join();
    remote_.SetMode(Mode::kNormal);
    opens_.clear();
    for (auto& replay : replays_) replay.join();
    fs_.Drain(10s);
  }

  std::string Execute(const std::vector<Step>& steps, int threads) {
    logging::Info("model run of " + std::to_string(steps.size()) + " steps");
    // The threads take turns, so that the order of the steps, and thus the model, is known.
    std::mutex turn_mu;
    std::condition_variable turn_cv;
    std::size_t next = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (std::size_t i = static_cast<std::size_t>(t); i < steps.size(); i += static_cast<std::size_t>(threads)) {
          std::unique_lock<std::mutex> guard(turn_mu);
          turn_cv.wait(guard, [&] { return next == i; });
          if (failure_.empty()) applyInterruptibly(steps[i], i);
          ++next;
          turn_cv.notify_all();
        }
      });
    }
    for (auto& w : workers) w.join();
    if (!failure_.empty()) return failure_;
    // The end: every handle closed, the link back, everything sent.
    remote_.SetMode(Mode::kNormal);
    {
      std::lock_guard<std::mutex> guard(watch_mu_);
      link_down_ = false;
    }
    for (auto& open : opens_) {
      open.handle->Flush();
      open.handle->Release();
    }
    opens_.clear();
    // The monitor finds the link back and replays what was recorded, as the end of a mount does.
    for (auto& replay : replays_) replay.join();
    replays_.clear();
    fs_.StateUp();
    fs_.StateUp();
    if (!fs_.WaitListSnapshot().empty()) fs_.OnlineSync();
    if (!fs_.Drain(20s).drained) return "the queue did not drain";
    if (!fs_.WaitListSnapshot().empty()) return "recorded changes were not replayed";
    std::ostringstream diff;
    std::map<std::string, std::string> want;
    for (const auto& [p, inode] : model_.files) want[p] = inode->data;
    for (const auto& [p, data] : want) {
      auto it = fake_.files.find(p);
      if (it == fake_.files.end()) {
        diff << "missing on the service: " << p << "\n";
      } else if (it->second != data) {
        diff << p << ": service holds " << it->second.size() << " bytes, the model " << data.size() << "\n";
      }
    }
    for (const auto& [p, data] : fake_.files)
      if (!want.count(p)) diff << "only on the service: " << p << "\n";
    std::set<std::string> dirs(model_.dirs);
    dirs.erase("");
    for (const auto& d : dirs)
      if (!fake_.dirs.count(d)) diff << "folder missing on the service: " << d << "\n";
    for (const auto& d : fake_.dirs)
      if (!dirs.count(d)) diff << "folder only on the service: " << d << "\n";
    return diff.str();
  }

 private:
  static mountfs::QueueTiming timing() {
    mountfs::QueueTiming t;
    t.first_backoff = 1ms;
    t.max_backoff = 8ms;
    t.give_up_after = 1h;  // the link always comes back before the end
    t.notify = [](const std::string&) {};
    return t;
  }
  Result<std::string> renew() { return {fake_.valid_token, ""}; }

  // While the link is down a step that waits on it is interrupted after a moment, as a
  // user would: queued changes are retried until the link is back, and nobody waits that long.
  void applyInterruptibly(const Step& s, std::size_t i) {
    mountfs::Interruption interruption;
    {
      std::lock_guard<std::mutex> guard(watch_mu_);
      current_ = &interruption;
      started_ = std::chrono::steady_clock::now();
    }
    logging::Info("model step " + std::to_string(i) + " " + Describe(s));
    {
      mountfs::InterruptScope scope(interruption);
      apply(s, i);
    }
    std::lock_guard<std::mutex> guard(watch_mu_);
    current_ = nullptr;
  }
  void watch() {
    for (;;) {
      std::this_thread::sleep_for(5ms);
      std::lock_guard<std::mutex> guard(watch_mu_);
      if (stopping_) return;
      if (current_ && link_down_ && std::chrono::steady_clock::now() - started_ > 30ms) current_->Raise();
    }
  }

  void fail(std::size_t i, const Step& s, const std::string& what) {
    if (failure_.empty()) failure_ = "step " + std::to_string(i) + " " + Describe(s) + ": " + what;
  }

  // Paths the model knows, files or folders, in a fixed order.
  std::vector<std::string> filesNow() const {
    std::vector<std::string> out;
    for (const auto& [p, i] : model_.files) out.push_back(p);
    return out;
  }
  std::vector<std::string> dirsNow() const { return {model_.dirs.begin(), model_.dirs.end()}; }
  // A name in a folder: an existing entry or a new one, from a small pool so that names meet.
  std::string nameIn(const std::string& dir, unsigned pick, bool folder) const {
    static const char* names[] = {"a", "b", "c", "d"};
    const std::string name = std::string(folder ? "D" : "f") + names[pick % 4];
    return dir.empty() ? name : dir + "/" + name;
  }
  // The node of a folder the model holds.
  std::shared_ptr<Dir> dirNode(const std::string& path, NodeError& err) {
    auto dir = fs_.Root();
    if (path.empty()) return dir;
    std::stringstream parts(path);
    for (std::string part; std::getline(parts, part, '/');) {
      auto [e, node] = dir->Lookup(part);
      err = e;
      if (e != NodeError::kOk) return nullptr;
      dir = std::dynamic_pointer_cast<Dir>(node);
      if (!dir) {
        err = NodeError::kNotDir;
        return nullptr;
      }
    }
    return dir;
  }
  std::shared_ptr<File> fileNode(const std::string& path, NodeError& err) {
    auto dir = dirNode(mountfs_test::FakeRemote::parentOf(path), err);
    if (!dir) return nullptr;
    auto [e, node] = dir->Lookup(mountfs_test::FakeRemote::baseName(path));
    err = e;
    return e == NodeError::kOk ? std::dynamic_pointer_cast<File>(node) : nullptr;
  }
  // A failure the link explains: only while it is down (or the mount still thinks it is, and
  // answers from memory what it never fetched), and the step then changed nothing.
  bool linkFailure(NodeError err) {
    const bool down = (mode_ != Mode::kNormal && mode_ != Mode::kExpiring) || fs_.IsOfflineState();
    return down && (err == NodeError::kIo || err == NodeError::kInterrupted);
  }
  // Checks a node's answer against the model's; true when the step took effect.
  bool expect(std::size_t i, const Step& s, NodeError got, NodeError want) {
    if (got == want) return want == NodeError::kOk;
    if (linkFailure(got)) return false;
    fail(i, s, "answered " + std::string(mountfs::NodeErrorName(got)) + ", POSIX says " +
                   std::string(mountfs::NodeErrorName(want)));
    return false;
  }

  // What a step does, in the log (VARNOOK_MODEL_LOG).
  static void say(const std::string& what) { logging::Info("  " + what); }
  static std::string of(const Open& open) { return "#" + std::to_string(open.inode->id); }

  void apply(const Step& s, std::size_t i) {
    NodeError err = NodeError::kOk;
    switch (s.kind) {
      case 0: {  // open with O_CREAT|O_TRUNC
        const auto dirs = dirsNow();
        const std::string dir = dirs[s.a % dirs.size()];
        const std::string path = nameIn(dir, s.b, false);
        if (model_.dirs.count(path)) return;
        auto dnode = dirNode(dir, err);
        if (!dnode) return void(expect(i, s, err, NodeError::kOk));
        auto [e, existing] = dnode->Lookup(mountfs_test::FakeRemote::baseName(path));
        std::unique_ptr<FileHandle> handle;
        if (e == NodeError::kOk) {
          auto file = std::dynamic_pointer_cast<File>(existing);
          if (!file) return fail(i, s, "a file's name leads to a folder");
          if (!model_.files.count(path)) return fail(i, s, "a name that is gone is still there");
          handle = file->Open(true);
        } else if (e == NodeError::kNotFound) {
          if (model_.files.count(path)) return fail(i, s, "an existing file was not found");
          auto created = dnode->Create(mountfs_test::FakeRemote::baseName(path));
          if (!expect(i, s, created.error, NodeError::kOk)) return;
          handle = std::move(created.handle);
        } else {
          return void(expect(i, s, e, NodeError::kOk));
        }
        if (!handle) return fail(i, s, "no handle");
        auto& inode = model_.files[path];
        if (!inode) {
          inode = std::make_shared<Inode>();
          inode->id = ++inodes_;
        }
        inode->data.clear();
        opens_.push_back({inode, std::move(handle)});
        say("open-create " + path + " " + of(opens_.back()));
        return;
      }
      case 1: {  // open an existing file for reading and writing
        const auto files = filesNow();
        if (files.empty()) return;
        const std::string path = files[s.a % files.size()];
        auto file = fileNode(path, err);
        if (!file) return void(expect(i, s, err, NodeError::kOk));
        opens_.push_back({model_.files[path], file->Open(false)});
        say("open " + path + " " + of(opens_.back()));
        return;
      }
      case 2:
      case 3: {  // write at the end, pwrite anywhere
        if (opens_.empty()) return;
        Open& open = opens_[s.a % opens_.size()];
        const std::string bytes(1 + s.c % 40, static_cast<char>('a' + s.c % 26));
        const std::uint64_t at = s.kind == 2 ? open.inode->data.size() : s.b % 64;
        say("write " + of(open) + " at " + std::to_string(at) + ", " + std::to_string(bytes.size()) + " bytes");
        if (!expect(i, s, open.handle->Write(at, bytes), NodeError::kOk)) return;
        if (open.inode->data.size() < at + bytes.size()) open.inode->data.resize(at + bytes.size(), '\0');
        open.inode->data.replace(at, bytes.size(), bytes);
        return;
      }
      case 4: {  // truncate by path
        const auto files = filesNow();
        if (files.empty()) return;
        const std::string path = files[s.a % files.size()];
        auto file = fileNode(path, err);
        if (!file) return void(expect(i, s, err, NodeError::kOk));
        const std::uint64_t size = s.b % 48;
        say("truncate " + path + " to " + std::to_string(size));
        if (expect(i, s, file->Setattr(size), NodeError::kOk)) model_.files[path]->data.resize(size, '\0');
        return;
      }
      case 5: {  // ftruncate
        if (opens_.empty()) return;
        Open& open = opens_[s.a % opens_.size()];
        const std::uint64_t size = s.b % 48;
        say("ftruncate " + of(open) + " to " + std::to_string(size));
        if (expect(i, s, open.handle->file()->Setattr(size, open.handle.get()), NodeError::kOk))
          open.inode->data.resize(size, '\0');
        return;
      }
      case 6: {  // fsync: may fail only while the link is down
        if (opens_.empty()) return;
        say("fsync " + of(opens_[s.a % opens_.size()]));
        expect(i, s, opens_[s.a % opens_.size()].handle->Fsync(), NodeError::kOk);
        return;
      }
      case 7: {  // close
        if (opens_.empty()) return;
        const std::size_t at = s.a % opens_.size();
        say("close " + of(opens_[at]));
        opens_[at].handle->Flush();
        opens_[at].handle->Release();
        opens_.erase(opens_.begin() + static_cast<std::ptrdiff_t>(at));
        return;
      }
      case 8: {  // rename a file or a folder, over an existing name or not
        const bool folder = s.c % 3 == 0;
        std::vector<std::string> sources = folder ? dirsNow() : filesNow();
        if (folder) sources.erase(sources.begin());  // not the root
        if (sources.empty()) return;
        const std::string src = sources[s.a % sources.size()];
        const auto dirs = dirsNow();
        const std::string to_dir = dirs[s.b % dirs.size()];
        const std::string dst = nameIn(to_dir, s.c / 3, (s.c / 12) % 2 == 0 ? folder : !folder);
        if (folder && (to_dir == src || model_.below(to_dir, src))) return;  // into itself: the kernel says EINVAL
        if (src == dst) return;
        NodeError want = NodeError::kOk;
        if (!folder && model_.dirs.count(dst)) want = NodeError::kIsDir;
        if (folder && model_.files.count(dst)) want = NodeError::kNotDir;
        if (folder && model_.dirs.count(dst) && !model_.empty(dst)) want = NodeError::kNotEmpty;
        say("rename " + src + " -> " + dst + ", POSIX says " + std::string(mountfs::NodeErrorName(want)));
        auto from = dirNode(mountfs_test::FakeRemote::parentOf(src), err);
        auto to = dirNode(to_dir, err);
        if (!from || !to) return void(expect(i, s, err, NodeError::kOk));
        if (!expect(i, s,
                    from->Rename(mountfs_test::FakeRemote::baseName(src), to, mountfs_test::FakeRemote::baseName(dst)),
                    want))
          return;
        if (!folder) {
          model_.files[dst] = model_.files[src];
          model_.files.erase(src);
          return;
        }
        std::map<std::string, std::shared_ptr<Inode>> files;
        for (auto& [p, inode] : model_.files) files[model_.below(p, src) ? dst + p.substr(src.size()) : p] = inode;
        std::set<std::string> kept;
        for (const auto& d : model_.dirs) {
          if (d == dst) continue;
          kept.insert(d == src || model_.below(d, src) ? dst + d.substr(src.size()) : d);
        }
        model_.files = std::move(files);
        model_.dirs = std::move(kept);
        return;
      }
      case 9: {  // unlink
        const auto files = filesNow();
        if (files.empty()) return;
        const std::string path = files[s.a % files.size()];
        say("unlink " + path);
        auto dir = dirNode(mountfs_test::FakeRemote::parentOf(path), err);
        if (!dir) return void(expect(i, s, err, NodeError::kOk));
        if (expect(i, s, dir->Remove(mountfs_test::FakeRemote::baseName(path), false), NodeError::kOk))
          model_.files.erase(path);
        return;
      }
      case 10: {  // mkdir, one level below the root at most
        std::vector<std::string> parents;
        for (const auto& d : model_.dirs)
          if (d.find('/') == std::string::npos) parents.push_back(d);
        const std::string parent = parents[s.a % parents.size()];
        const std::string path = nameIn(parent, s.b, true);
        if (model_.dirs.count(path) || model_.files.count(path)) return;
        say("mkdir " + path);
        auto dir = dirNode(parent, err);
        if (!dir) return void(expect(i, s, err, NodeError::kOk));
        if (expect(i, s, dir->Mkdir(mountfs_test::FakeRemote::baseName(path)).first, NodeError::kOk))
          model_.dirs.insert(path);
        return;
      }
      case 11: {  // rmdir
        auto dirs = dirsNow();
        dirs.erase(dirs.begin());
        if (dirs.empty()) return;
        const std::string path = dirs[s.a % dirs.size()];
        auto dir = dirNode(mountfs_test::FakeRemote::parentOf(path), err);
        if (!dir) return void(expect(i, s, err, NodeError::kOk));
        const NodeError want = model_.empty(path) ? NodeError::kOk : NodeError::kNotEmpty;
        say("rmdir " + path + ", POSIX says " + std::string(mountfs::NodeErrorName(want)));
        if (expect(i, s, dir->Remove(mountfs_test::FakeRemote::baseName(path), true), want)) model_.dirs.erase(path);
        return;
      }
      case 12: {  // read, through an open handle or a fresh open for reading
        std::string out;
        const std::uint64_t at = s.b % 32, size = 1 + s.c % 64;
        std::shared_ptr<Inode> inode;
        NodeError got;
        if (s.a % 2 == 0 && !opens_.empty()) {
          Open& open = opens_[s.a / 2 % opens_.size()];
          inode = open.inode;
          say("read " + of(open));
          got = open.handle->Read(at, size, out);
        } else {
          const auto files = filesNow();
          if (files.empty()) return;
          const std::string path = files[s.a / 2 % files.size()];
          auto file = fileNode(path, err);
          if (!file) return void(expect(i, s, err, NodeError::kOk));
          inode = model_.files[path];
          say("read " + path);
          auto [e, handle] = file->OpenForReading();
          got = e;
          if (e == NodeError::kOk) got = handle->Read(at, size, out);
        }
        if (!expect(i, s, got, NodeError::kOk)) return;
        const std::string want = at < inode->data.size() ? inode->data.substr(at, size) : "";
        if (out != want) fail(i, s, "read " + std::to_string(out.size()) + " bytes that are not the model's " + std::to_string(want.size()));
        return;
      }
      case 13: {  // stat
        const auto files = filesNow();
        if (files.empty()) return;
        const std::string path = files[s.a % files.size()];
        auto file = fileNode(path, err);
        if (!file) return void(expect(i, s, err, NodeError::kOk));
        const auto attr = file->Attr();
        if (attr.size != model_.files[path]->data.size())
          fail(i, s, "size " + std::to_string(attr.size) + ", the model " + std::to_string(model_.files[path]->data.size()));
        return;
      }
      case testsupport::kModelKinds - 1: {  // the link changes, and the monitor may notice now
        mode_ = static_cast<Mode>(s.a % 4);
        remote_.SetMode(mode_);
        const bool down = mode_ == Mode::kRefusing || mode_ == Mode::kHanging;
        static const char* modes[] = {"normal", "refusing", "hanging", "expiring"};
        say(std::string("link ") + modes[s.a % 4] + (s.b % 3 == 0 ? ", not noticed" : down ? ", found down" : ", found up"));
        {
          std::lock_guard<std::mutex> guard(watch_mu_);
          link_down_ = down;
        }
        if (s.b % 3 == 0) return;  // not yet: the mount goes on as if nothing changed
        if (down) {
          fs_.StateDown();
          fs_.StateDown();
          return;
        }
        fs_.StateUp();
        fs_.StateUp();
        // The monitor replays on its own thread while the steps go on;
        // VARNOOK_MODEL_REPLAY_DURING=0 leaves the replay to its next cycle (the end of the run).
        if (replay_during_ && !fs_.WaitListSnapshot().empty())
          replays_.emplace_back([this] { fs_.OnlineSync(); });
        return;
      }
    }
  }

  mountfs_test::FakeRemote fake_{{"read", "list", "touch", "rm", "rmdir", "mv", "mkdir", "upload"}};
  FaultyRemote remote_;
  mountfs::WorkQueue queue_;
  mountfs::FS fs_;
  Model model_;
  std::vector<Open> opens_;
  std::vector<std::thread> replays_;
  const bool replay_during_ = testsupport::ModelSetting("VARNOOK_MODEL_REPLAY_DURING", 1) != 0;
  Mode mode_ = Mode::kNormal;
  int inodes_ = 0;
  std::string failure_;
  std::mutex watch_mu_;
  mountfs::Interruption* current_ = nullptr;
  std::chrono::steady_clock::time_point started_;
  bool link_down_ = false;
  bool stopping_ = false;
  std::thread watchdog_;
};

std::string RunSteps(const std::vector<Step>& steps, int threads) {
  Run run;
  return run.Execute(steps, threads);
}

TEST(MountfsModel, RandomSequencesUnderAFailingLinkEndAsTheModelDoes) {
  // The suite replays fixed seeds, so it fails on a change, not on a draw; scripts/model-test
  // draws new ones.
  const std::uint64_t first = testsupport::ModelSetting("VARNOOK_MODEL_SEED", 1000);
  const std::uint64_t sequences = testsupport::ModelSetting("VARNOOK_MODEL_SEQUENCES", 20);
  const int ops = static_cast<int>(testsupport::ModelSetting("VARNOOK_MODEL_OPS", 60));
  constexpr int kThreads = 3;
  // VARNOOK_MODEL_LOG names a file for the mount's log, with each step in its place.
  if (const char* log = std::getenv("VARNOOK_MODEL_LOG")) logging::Setup(log);
  std::printf("model test: %llu sequences of %d steps from seed %llu\n", static_cast<unsigned long long>(sequences),
              ops, static_cast<unsigned long long>(first));
  int failed = 0;
  for (std::uint64_t n = 0; n < sequences && failed < 3; ++n) {
    const std::uint64_t seed = first + n;
    const auto steps = testsupport::DrawSteps(seed, ops);
    const std::string failure = RunSteps(steps, kThreads);
    if (failure.empty()) continue;
    ++failed;
    std::string shortest;
    const auto fails = [&](const std::vector<Step>& fewer) { return !RunSteps(fewer, kThreads).empty(); };
    for (const auto& s : testsupport::ShrinkSteps(steps, fails)) shortest += "  " + Describe(s) + "\n";
    ADD_FAILURE() << "seed " << seed << " (VARNOOK_MODEL_SEED=" << seed << " VARNOOK_MODEL_SEQUENCES=1 VARNOOK_MODEL_OPS="
                  << ops << "): " << failure << "\nshortest failing sequence:\n"
                  << shortest;
  }
}

// The same sequences with every content past a few bytes held in a private file.
TEST(MountfsModel, ContentsHeldInPrivateFilesEndAsTheModelDoes) {
  mountfs::SetSpillAboveForTesting(16);
  const std::uint64_t first = testsupport::ModelSetting("VARNOOK_MODEL_SEED", 1000);
  const std::uint64_t sequences = testsupport::ModelSetting("VARNOOK_MODEL_SEQUENCES", 20);
  for (std::uint64_t seed = first; seed < first + sequences; ++seed)
    EXPECT_EQ(RunSteps(testsupport::DrawSteps(seed, 60), 3), "") << "seed " << seed;
  mountfs::SetSpillAboveForTesting(mountfs::kSpillAbove);
}

}  // namespace
