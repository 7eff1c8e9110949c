// The model-based random test through the kernel: the same steps, as system calls on a
// real mount of an emulated console and on a local directory (the model), while the
// emulator refuses, hangs or expires tokens now and then. Every read must return what
// the local directory holds, and after unmount the console's folder must hold its names
// and bytes. VARNOOK_MODEL_SEQUENCES, VARNOOK_MODEL_SEED and VARNOOK_MODEL_OPS make a
// longer run (scripts/model-test --kernel); VARNOOK_MODEL_LOGS=DIR keeps there the mount's
// log of every failing run, the shrinking's too, between the calls made (with their paths
// and answers) and the requests the service received; VARNOOK_MODEL_SHRINK=0 reports a failing seed without shrinking it.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/model_steps.h"
#include "support/mount_fixture.h"

namespace mount_e2e {
namespace {

using testsupport::IsMountPoint;
using testsupport::ModelStep;
using testsupport::MountedConsole;
using testsupport::WaitUntil;
namespace fs = std::filesystem;

// The time of day in UTC to the millisecond, to set the calls beside the mount's log.
std::string now() {
  const auto t = std::chrono::system_clock::now().time_since_epoch();
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%03lld", ms / 3600000 % 24, ms / 60000 % 60, ms / 1000 % 60,
                ms % 1000);
  return text;
}

// A system call's outcome: 0, or the errno it failed with.
int Outcome(long rc) { return rc < 0 ? errno : 0; }

// Every file under `root` with its bytes, and every folder (with a trailing "/").
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string rel = entry.path().string().substr(root.size() + 1);
    if (entry.is_directory()) {
      tree[rel + "/"] = "";
    } else {
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      tree[rel] = s.str();
    }
  }
  return tree;
}

class Sequence {
 public:
  Sequence(const testsupport::Emulator& emulator) : emulator_(emulator), m_(emulator, nlohmann::json::object(), false) {}
  ~Sequence() {
    for (auto& open : opens_) {
      ::close(open.mount_fd);
      ::close(open.model_fd);
    }
    emulator_.Normal();
    m_.ForceUnmount();
  }

  std::string Run(const std::vector<ModelStep>& steps) {
    const char* keep = std::getenv("VARNOOK_MODEL_LOGS");
    if (keep) emulator_.ClearRequests();
    std::string failure = run(steps);
    if (keep && !failure.empty()) {
      static int n = 0;
      std::ofstream out(std::string(keep) + "/log" + std::to_string(++n));
      out << failure << "\n" << trace_ << m_.Log() << "requests the service received:\n";
      for (const auto& r : emulator_.Requests()) {
        std::string line = r.value("method", "") + " " + r.value("path", "") + "?" + r.value("query", "") + " " +
                           r.value("body", "").substr(0, 160);
        for (const auto& part : r["multipart"]) line += " [" + part.value("filename", "") + "]";
        std::replace(line.begin(), line.end(), '\n', ' ');
        out << line << "\n";
      }
    }
    return failure;
  }
  std::string run(const std::vector<ModelStep>& steps) {
    auto options = emulator_.VarnookOptions(m_.home());
    options.cwd = m_.base();
    testsupport::Run("/bin/bash",
                     {"-c", std::string("nohup '") + VARNOOK_BINARY + "' bgmount " + m_.id() + " '" + m_.base() +
                                "' link-periods-ms-for-testing=300,150,300 remote-stall-ms-for-testing=500"
                                " >/dev/null 2>&1 &"},
                     options);
    if (!WaitUntil([&] { return IsMountPoint(m_.path()); })) return "the mount did not appear";
    for (std::size_t i = 0; i < steps.size() && failure_.empty(); ++i) apply(steps[i], i);
    if (!failure_.empty()) return failure_;
    emulator_.Normal();
    link_down_ = false;
    for (auto& open : opens_) {
      ::close(open.mount_fd);
      ::close(open.model_fd);
    }
    opens_.clear();
    const auto unmounted = m_.Varnook({"unmount", m_.id()});
    if (!WaitUntil([&] { return testsupport::BackgroundMountPids(m_.id()).empty(); }, std::chrono::seconds(60)))
      return "the mount process did not end: " + unmounted.out;
    const auto service = Tree(m_.service_dir()), model = Tree(model_.path());
    if (service == model) return "";
    std::string diff = "after unmount:";
    for (const auto& [p, data] : model)
      if (!service.count(p) || service.at(p) != data) diff += " " + p + (service.count(p) ? " differs" : " missing");
    for (const auto& [p, data] : service)
      if (!model.count(p)) diff += " " + p + " is only on the service";
    return diff;
  }

 private:
  struct Open {
    int mount_fd, model_fd;
    std::string path;  // as opened
  };
  const Open& open(std::size_t at) {
    touched_ += " (" + opens_[at].path + ")";
    return opens_[at];
  }
  std::string M(const std::string& rel) {
    touched_ += " " + rel;
    return m_.path() + "/" + rel;
  }
  std::string L(const std::string& rel) const { return model_.path() + "/" + rel; }

  std::vector<std::string> entries(bool folders) const {
    std::vector<std::string> out;
    if (folders) out.push_back("");
    for (const auto& [p, data] : Tree(model_.path())) {
      const bool folder = !p.empty() && p.back() == '/';
      if (folder == folders) out.push_back(folder ? p.substr(0, p.size() - 1) : p);
    }
    return out;
  }
  static std::string nameIn(const std::string& dir, unsigned pick, bool folder) {
    static const char* names[] = {"a", "b", "c", "d"};
    const std::string name = std::string(folder ? "D" : "f") + names[pick % 4];
    return dir.empty() ? name : dir + "/" + name;
  }
  void fail(std::size_t i, const ModelStep& s, const std::string& what) {
    if (failure_.empty()) failure_ = "step " + std::to_string(i) + " " + testsupport::Describe(s) + ": " + what;
  }
  // The mount's outcome first; the model's call runs only when the mount's took effect.
  // A failure the link explains (while it is down) changes nothing.
  template <class OnMount, class OnModel>
  bool both(std::size_t i, const ModelStep& s, OnMount on_mount, OnModel on_model) {
    // While the link is down a call may wait long (a save is retried in the background for
    // minutes): the user gives up after a moment with a signal, as with Ctrl-C.
    const int got = link_down_ ? interruptedAfter(std::chrono::milliseconds(1500), on_mount) : on_mount();
    if (got != 0 && link_down_ && (got == EIO || got == EINTR)) return false;
    const int want = on_model();
    trace_ += now() + " step " + std::to_string(i) + " " + testsupport::Describe(s) + touched_ +
              ": " + strerror(got) + (got == want ? "" : std::string(", model ") + strerror(want)) + "\n";
    touched_.clear();
    if (got != want) fail(i, s, "the mount answered " + std::string(strerror(got)) + ", POSIX " + strerror(want));
    return got == 0;
  }

  template <class Call>
  static int interruptedAfter(std::chrono::milliseconds patience, Call call) {
    static const bool installed = [] {
      struct sigaction action {};
      action.sa_handler = [](int) {};
      sigemptyset(&action.sa_mask);
      action.sa_flags = 0;  // no restart: the call answers EINTR
      return ::sigaction(SIGUSR1, &action, nullptr) == 0;
    }();
    (void)installed;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    const pthread_t caller = ::pthread_self();
    std::thread user([&] {
      std::unique_lock<std::mutex> guard(mu);
      if (!cv.wait_for(guard, patience, [&] { return done; })) ::pthread_kill(caller, SIGUSR1);
    });
    const int result = call();
    {
      std::lock_guard<std::mutex> guard(mu);
      done = true;
    }
    cv.notify_all();
    user.join();
    return result;
  }

  void apply(const ModelStep& s, std::size_t i) {
    switch (s.kind) {
      case 0: case 1: {  // open with O_CREAT|O_TRUNC, or an existing file
        std::string path;
        int flags = O_RDWR;
        if (s.kind == 0) {
          const auto dirs = entries(true);
          path = nameIn(dirs[s.a % dirs.size()], s.b, false);
          flags |= O_CREAT | O_TRUNC;
        } else {
          const auto files = entries(false);
          if (files.empty()) return;
          path = files[s.a % files.size()];
        }
        int mfd = -1, lfd = -1;
        if (both(i, s, [&] { return Outcome(mfd = ::open(M(path).c_str(), flags, 0644)); },
                 [&] { return Outcome(lfd = ::open(L(path).c_str(), flags, 0644)); }))
          opens_.push_back({mfd, lfd, path});
        if (mfd >= 0 && lfd < 0) ::close(mfd);
        if (lfd >= 0 && mfd < 0) ::close(lfd);
        return;
      }
      case 2: case 3: {  // write, pwrite
        if (opens_.empty()) return;
        const Open& o = open(s.a % opens_.size());
        const std::string bytes(1 + s.c % 40, static_cast<char>('a' + s.c % 26));
        const off_t at = s.b % 64;
        if (s.kind == 2) {
          both(i, s, [&] { return Outcome(::write(o.mount_fd, bytes.data(), bytes.size())); },
               [&] { return Outcome(::write(o.model_fd, bytes.data(), bytes.size())); });
        } else {
          both(i, s, [&] { return Outcome(::pwrite(o.mount_fd, bytes.data(), bytes.size(), at)); },
               [&] { return Outcome(::pwrite(o.model_fd, bytes.data(), bytes.size(), at)); });
        }
        return;
      }
      case 4: {  // truncate
        const auto files = entries(false);
        if (files.empty()) return;
        const std::string path = files[s.a % files.size()];
        const off_t size = s.b % 48;
        both(i, s, [&] { return Outcome(::truncate(M(path).c_str(), size)); },
             [&] { return Outcome(::truncate(L(path).c_str(), size)); });
        return;
      }
      case 5: {  // ftruncate
        if (opens_.empty()) return;
        const Open& o = open(s.a % opens_.size());
        const off_t size = s.b % 48;
        both(i, s, [&] { return Outcome(::ftruncate(o.mount_fd, size)); },
             [&] { return Outcome(::ftruncate(o.model_fd, size)); });
        return;
      }
      case 6: {  // fsync
        if (opens_.empty()) return;
        const Open& o = open(s.a % opens_.size());
        both(i, s, [&] { return Outcome(::fsync(o.mount_fd)); }, [&] { return Outcome(::fsync(o.model_fd)); });
        return;
      }
      case 7: {  // close
        if (opens_.empty()) return;
        const std::size_t at = s.a % opens_.size();
        trace_ += now() + " step " + std::to_string(i) + " close (" + opens_[at].path + ")\n";
        ::close(opens_[at].mount_fd);
        ::close(opens_[at].model_fd);
        opens_.erase(opens_.begin() + static_cast<std::ptrdiff_t>(at));
        return;
      }
      case 8: {  // rename a file or a folder, over an existing name or not
        const bool folder = s.c % 3 == 0;
        auto sources = entries(folder);
        if (folder) sources.erase(sources.begin());
        if (sources.empty()) return;
        const std::string src = sources[s.a % sources.size()];
        const auto dirs = entries(true);
        const std::string to_dir = dirs[s.b % dirs.size()];
        const std::string dst = nameIn(to_dir, s.c / 3, (s.c / 12) % 2 == 0 ? folder : !folder);
        if (folder && (to_dir == src || to_dir.rfind(src + "/", 0) == 0)) return;
        if (src == dst) return;
        both(i, s, [&] { return Outcome(::rename(M(src).c_str(), M(dst).c_str())); },
             [&] { return Outcome(::rename(L(src).c_str(), L(dst).c_str())); });
        return;
      }
      case 9: {  // unlink
        const auto files = entries(false);
        if (files.empty()) return;
        const std::string path = files[s.a % files.size()];
        both(i, s, [&] { return Outcome(::unlink(M(path).c_str())); }, [&] { return Outcome(::unlink(L(path).c_str())); });
        return;
      }
      case 10: {  // mkdir, one level below the root at most
        std::vector<std::string> parents;
        for (const auto& d : entries(true))
          if (d.find('/') == std::string::npos) parents.push_back(d);
        const std::string path = nameIn(parents[s.a % parents.size()], s.b, true);
        both(i, s, [&] { return Outcome(::mkdir(M(path).c_str(), 0755)); },
             [&] { return Outcome(::mkdir(L(path).c_str(), 0755)); });
        return;
      }
      case 11: {  // rmdir
        auto dirs = entries(true);
        dirs.erase(dirs.begin());
        if (dirs.empty()) return;
        const std::string path = dirs[s.a % dirs.size()];
        both(i, s, [&] { return Outcome(::rmdir(M(path).c_str())); }, [&] { return Outcome(::rmdir(L(path).c_str())); });
        return;
      }
      case 12: {  // read through an open descriptor, or a fresh open for reading
        const off_t at = s.b % 32;
        const std::size_t size = 1 + s.c % 64;
        std::string got(size, '\0'), want(size, '\0');
        ssize_t got_n = -1, want_n = -1;
        if (s.a % 2 == 0 && !opens_.empty()) {
          const Open& o = open(s.a / 2 % opens_.size());
          if (!both(i, s, [&] { return Outcome(got_n = ::pread(o.mount_fd, got.data(), size, at)); },
                    [&] { return Outcome(want_n = ::pread(o.model_fd, want.data(), size, at)); }))
            return;
        } else {
          const auto files = entries(false);
          if (files.empty()) return;
          const std::string path = files[s.a / 2 % files.size()];
          auto read_at = [&](const std::string& full, std::string& out, ssize_t& n) {
            const int fd = ::open(full.c_str(), O_RDONLY);
            if (fd < 0) return errno;
            n = ::pread(fd, out.data(), size, at);
            const int err = n < 0 ? errno : 0;
            ::close(fd);
            return err;
          };
          if (!both(i, s, [&] { return read_at(M(path), got, got_n); }, [&] { return read_at(L(path), want, want_n); }))
            return;
        }
        if (got.substr(0, static_cast<std::size_t>(got_n)) != want.substr(0, static_cast<std::size_t>(want_n)))
          fail(i, s, "read " + std::to_string(got_n) + " bytes that are not the model's " + std::to_string(want_n));
        return;
      }
      case 13: {  // stat
        const auto files = entries(false);
        if (files.empty()) return;
        const std::string path = files[s.a % files.size()];
        struct stat ms {}, ls {};
        if (both(i, s, [&] { return Outcome(::stat(M(path).c_str(), &ms)); },
                 [&] { return Outcome(::stat(L(path).c_str(), &ls)); }) &&
            ms.st_size != ls.st_size)
          fail(i, s, "size " + std::to_string(ms.st_size) + ", the model " + std::to_string(ls.st_size));
        return;
      }
      case testsupport::kModelKinds - 1: {  // the link changes, for long enough that the mount may notice
        static const char* actions[] = {"normal", "refuse", "hang", "expire_tokens"};
        const char* action = actions[s.a % 4];
        emulator_.Normal();
        if (std::string(action) != "normal") emulator_.Fault({{"action", action}});
        link_down_ = std::string(action) == "refuse" || std::string(action) == "hang";
        trace_ += now() + " step " + std::to_string(i) + " the service turns " + action + "\n";
        return;
      }
    }
  }

  const testsupport::Emulator& emulator_;
  MountedConsole m_;
  testsupport::TempDir model_;
  std::vector<Open> opens_;
  bool link_down_ = false;
  std::string failure_;
  std::string trace_, touched_;  // the calls made so far; the paths of the one under way
};

TEST(MountModel, RandomSequencesThroughTheKernelEndAsALocalDirectoryDoes) {
  testsupport::Emulator emulator;
  struct Draw {
    std::uint64_t seed;
    int ops;
  };
  // The suite replays fixed seeds, so it fails on a change, not on a draw: each up to the
  // step that once failed (a rename or an unlink right after a close, a removal right after
  // the tokens expired, a save whose answer was lost as the link went). scripts/model-test
  // draws new ones.
  std::vector<Draw> draws = {{702, 4}, {3856563848, 18}, {600, 11}, {701, 40}, {700, 40}};
  if (std::getenv("VARNOOK_MODEL_SEED") || std::getenv("VARNOOK_MODEL_SEQUENCES")) {
    const std::uint64_t first = testsupport::ModelSetting("VARNOOK_MODEL_SEED", 700);
    const std::uint64_t sequences = testsupport::ModelSetting("VARNOOK_MODEL_SEQUENCES", 3);
    const int ops = static_cast<int>(testsupport::ModelSetting("VARNOOK_MODEL_OPS", 40));
    std::printf("kernel model test: %llu sequences of %d steps from seed %llu\n",
                static_cast<unsigned long long>(sequences), ops, static_cast<unsigned long long>(first));
    draws.clear();
    for (std::uint64_t n = 0; n < sequences; ++n) draws.push_back({first + n, ops});
  }
  for (const auto& [seed, ops] : draws) {
    const auto steps = testsupport::DrawSteps(seed, ops);
    const auto run = [&](const std::vector<ModelStep>& some) { return Sequence(emulator).Run(some); };
    const std::string failure = run(steps);
    if (failure.empty()) continue;
    if (const char* shrink = std::getenv("VARNOOK_MODEL_SHRINK"); shrink && std::string(shrink) == "0") {
      ADD_FAILURE() << "seed " << seed << ": " << failure;
      break;
    }
    std::string shortest;
    const auto fails = [&](const std::vector<ModelStep>& fewer) { return !run(fewer).empty(); };
    for (const auto& s : testsupport::ShrinkSteps(steps, fails)) shortest += "  " + testsupport::Describe(s) + "\n";
    ADD_FAILURE() << "seed " << seed << " (VARNOOK_MODEL_SEED=" << seed << " VARNOOK_MODEL_SEQUENCES=1 VARNOOK_MODEL_OPS="
                  << ops << "): " << failure << "\nshortest failing sequence:\n"
                  << shortest;
    break;
  }
}

}  // namespace
}  // namespace mount_e2e
