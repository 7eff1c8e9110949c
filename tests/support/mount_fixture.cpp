/*
 * Mounts a console through the real command and watches the outcome from outside, mostly through
 * /proc. One parser of the mount table supplies a mount's type, source and identity, and that
 * identity still finds the mount's users once its path is gone. Background processes are
 * recognised by their command line, which both the diagnosis text and the forced unmount build on.
 * The fixture seeds a console, works out its folder, runs the mount command and polls the table
 * until the path appears. It keeps a reference to the emulator, which must outlive it.
 */
#include "support/mount_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace testsupport {
namespace {

// Mount points in the table escape spaces, tabs, newlines and backslashes as octal.
std::string unescapeMountField(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // Three digits must follow the backslash. In "a\040b" the backslash is at 1 and 1 + 3 < 6, so
    // "040" becomes character 32, a space, and the loop resumes at "b".
    if (field[i] == '\\' && i + 3 < field.size()) {
      out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

std::string readAll(const std::string& path) {
  // A file that cannot be opened reads as empty, so a process that ends during a scan of /proc
  // simply matches nothing.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// This process's mount table line for the mount at `path`, with its id and device; all
// empty when there is none.
struct MountLine {
  std::string id, dev, line;
};
MountLine findMount(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    // In "36 35 0:45 / /tmp/x rw - fuse.x src" this takes id 36, device 0:45 and point /tmp/x.
    // Splitting on blanks works because blanks inside a path are escaped, so the point is
    // unescaped only afterwards.
    fields >> id >> parent >> dev >> root >> point;
    if (unescapeMountField(point) == path) return {id, dev, line};
  }
  return {};
}

}  // namespace

std::pair<std::string, std::string> MountTypeAndSource(const std::string& path) {
  const MountLine found = findMount(path);
  if (found.line.empty()) return {};
  // The number of optional fields before the dash varies, so the type and source are found by the
  // separator and not by position.
  const auto dash = found.line.find(" - ");
  std::istringstream rest(dash == std::string::npos ? "" : found.line.substr(dash + 3));
  std::string type, source;
  rest >> type >> source;
  return {unescapeMountField(type), unescapeMountField(source)};
}

bool IsMountPoint(const std::string& path) { return !MountTypeAndSource(path).first.empty(); }

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so one that already holds succeeds even with a zero
  // limit, and one that came true during the last sleep still counts.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

MountIdentity MountIdentityOf(const std::string& path) {
  const MountLine found = findMount(path);
  MountIdentity identity;
  // The device must parse as two numbers, as "0:45" does; otherwise a fresh, empty identity is
  // returned instead of a half-filled one.
  if (found.line.empty() || std::sscanf(found.dev.c_str(), "%u:%u", &identity.major, &identity.minor) != 2) return {};
  identity.id = found.id;
  return identity;
}

std::vector<std::pair<int, std::string>> MountUsers(const MountIdentity& mount) {
  std::vector<std::pair<int, std::string>> users;
  if (mount.id.empty()) return users;
  char device[32];
  // The maps files print devices in hexadecimal while the mount table uses decimal: 0:45 there is
  // "00:2d" here.
  std::snprintf(device, sizeof device, "%02x:%02x", mount.major, mount.minor);
  DIR* proc = ::opendir("/proc");
  if (!proc) return users;
  while (dirent* e = ::readdir(proc)) {
    const int pid = std::atoi(e->d_name);
    // Names that are not numbers, such as "self", convert to 0 and are skipped.
    if (pid <= 0) continue;
    const std::string dir = "/proc/" + std::string(e->d_name);
    std::string how;
    // An open file names its mount in its fdinfo; nothing is asked of the file's own system.
    if (DIR* fds = ::opendir((dir + "/fdinfo").c_str())) {
      while (dirent* f = ::readdir(fds)) {
        if (f->d_name[0] == '.') continue;
        // The tab and newline enclose the whole number, so id 36 does not match a descriptor on
        // mount 361.
        if (readAll(dir + "/fdinfo/" + f->d_name).find("mnt_id:\t" + mount.id + "\n") != std::string::npos) {
          how += " fd " + std::string(f->d_name);
        }
      }
      ::closedir(fds);
    }
    for (const char* link : {"cwd", "root"}) {
      // The link is followed, so the device compared is that of the directory itself. A call that
      // fails, for a process gone or not accessible, counts as no use.
      struct statx st {};
      // Cached attributes only: no request goes to a FUSE daemon that may be stuck.
      if (::statx(AT_FDCWD, (dir + "/" + link).c_str(), AT_STATX_DONT_SYNC, STATX_TYPE, &st) == 0 &&
          st.stx_dev_major == mount.major && st.stx_dev_minor == mount.minor) {
        how += " " + std::string(link);
      }
    }
    std::istringstream maps(readAll(dir + "/maps"));
    for (std::string line; std::getline(maps, line);) {
      std::istringstream fields(line);
      std::string range, perms, offset, dev;
      fields >> range >> perms >> offset >> dev;
      if (dev == device) {
        how += " map";
        break;
      }
    }
    // Each use was added with a leading space, which substr(1) drops below, giving for example
    // "412 bash (fd 3 cwd)". An empty string must not get that far, since substr(1) would throw on
    // it.
    if (how.empty()) continue;
    std::string comm = readAll(dir + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    users.emplace_back(pid, std::string(e->d_name) + " " + comm + " (" + how.substr(1) + ")");
  }
  ::closedir(proc);
  return users;
}

std::vector<int> BackgroundMountPids(const std::string& console) {
  std::vector<int> pids;
  DIR* proc = ::opendir("/proc");
  if (!proc) return pids;
  while (dirent* e = ::readdir(proc)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string cmdline = readAll("/proc/" + std::string(e->d_name) + "/cmdline");
    std::vector<std::string> args;
    std::istringstream parts(cmdline);
    for (std::string a; std::getline(parts, a, '\0');) args.push_back(a);
    // Both arguments must match whole and stand side by side, so a longer console name does not
    // match. Writing i + 1 on the left keeps an empty command line from wrapping the unsigned
    // size.
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "bgmount" && args[i + 1] == console) {
        pids.push_back(pid);
        break;
      }
    }
  }
  ::closedir(proc);
  return pids;
}

std::string DescribeBackgroundMounts(const std::string& console) {
  // Compact on purpose: a CI log keeps only a few lines of a failure.
  const auto oneLine = [](std::string text, std::size_t cap) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text.size() > cap ? text.substr(0, cap) + "..." : text;
  };
  std::string out;
  for (int pid : BackgroundMountPids(console)) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string cmdline = readAll(proc + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    std::string status = readAll(proc + "/status");
    const auto ppid = status.find("PPid:");
    out += "process " + std::to_string(pid) + " (" + oneLine(cmdline, 120) + ") " +
           (ppid == std::string::npos ? "" : oneLine(status.substr(ppid, status.find('\n', ppid) - ppid), 40)) +
           "\n";
    // Threads grouped by state and kernel wait; the kernel stack of the main thread and of
    // any thread in uninterruptible sleep, innermost frames first.
    std::map<std::string, int> groups;
    std::string stacks;
    if (DIR* tasks = ::opendir((proc + "/task").c_str())) {
      while (dirent* e = ::readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        const std::string task = proc + "/task/" + e->d_name;
        const std::string stat = readAll(task + "/stat");
        // The name in parentheses may itself hold spaces or brackets, so the last ")" is the one
        // that counts: "412 (a) b) S 1" gives state S, two characters after it.
        const auto close = stat.rfind(')');
        const char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
        const std::string syscall = readAll(task + "/syscall");
        // Only the call number is kept from the syscall line, so threads waiting alike share a
        // key: ten with state S, wait "futex_wait" and call 202 print as "S:futex_wait:sys202x10".
        const std::string key = std::string(1, state) + ":" + readAll(task + "/wchan") + ":sys" +
                                syscall.substr(0, syscall.find(' '));
        ++groups[key];
        if (state == 'D' || std::to_string(pid) == e->d_name) {
          std::string frames;
          std::istringstream lines(readAll(task + "/stack"));
          for (std::string line; std::getline(lines, line);) {
            // Drops the address before each frame: "[<0>] fuse_wait+0x1" becomes "fuse_wait+0x1".
            // A stack that cannot be read leaves the list empty.
            const auto name = line.find("] ");
            frames += (frames.empty() ? "" : " < ") + line.substr(name == std::string::npos ? 0 : name + 2);
          }
          stacks += "  stack of " + std::string(e->d_name) + " " + std::string(1, state) + ": " + oneLine(frames, 300) + "\n";
        }
      }
      ::closedir(tasks);
    }
    out += "  threads:";
    for (const auto& [key, count] : groups) out += " " + key + "x" + std::to_string(count);
    out += "\n" + stacks;
  }
  return out;
}

MountedConsole::MountedConsole(const Emulator& emulator, const nlohmann::json& console, bool mount)
    : emulator_(emulator) {
  // The credentials must be in the home before any varnook command runs with it.
  ConfigureHome(emulator_, home_.path());
  nlohmann::json record = console;
  if (!record.contains("state")) record["state"] = "running";
  id_ = emulator_.SeedConsole(record)["container_name"].get<std::string>();
  // The folder is the console id for an untitled console, else its permalink.
  const std::string title = record.value("title", "");
  std::string folder = id_;
  if (!title.empty()) {
    for (const auto& c : emulator_.Admin("GET", "/admin/consoles"))
      if (c["container_name"] == id_) folder = c["permalink"].get<std::string>();
  }
  // Set even when nothing is mounted, so a test can run the mount command itself and the
  // destructor still knows what to detach.
  path_ = base_.path() + "/" + folder;
  if (!mount) return;
  mount_result_ = Varnook({"mount", id_, base_.path()});
  // Success is judged by the mount table alone; the command's own exit status and output stay in
  // mount_result_ for the test to inspect.
  mounted_ = WaitUntil([&] { return IsMountPoint(path_); });
}

// Runs before the members are destroyed, so the mount is detached before the base directory is
// deleted. Otherwise that recursive removal would descend into the mounted console.
MountedConsole::~MountedConsole() { ForceUnmount(); }

void MountedConsole::ForceUnmount() {
  // The lazy flag detaches the path even while files are open. The check beforehand lets a test
  // call this early and the destructor call it again.
  if (IsMountPoint(path_)) Run("/usr/bin/fusermount3", {"-uz", path_});
  // The background process drains its queue and ends; one that lingers is stopped.
  if (!WaitUntil([&] { return BackgroundMountPids(id_).empty(); }, std::chrono::seconds(15))) {
    for (int pid : BackgroundMountPids(id_)) ::kill(pid, SIGKILL);
  }
  mounted_ = false;
}

std::string MountedConsole::Log() const { return readAll(home_.path() + "/.varnook/varnook.log"); }

RunResult MountedConsole::Varnook(const std::vector<std::string>& args, const std::string& input) const {
  auto options = emulator_.VarnookOptions(home_.path(), input);
  // The base directory lies outside the mount, so the command's own working directory does not
  // keep the mount in use.
  options.cwd = base_.path();
  return testsupport::Varnook(args, options);
}

RunResult MountedConsole::Shell(const std::string& command, std::chrono::milliseconds limit) const {
  RunOptions options;
  // If the mount point cannot be entered, Run reports status 126 and bash never starts.
  options.cwd = path_;
  options.timeout = limit;
  options.env["HOME"] = home_.path();
  return Run("/bin/bash", {"-c", command}, options);
}

bool MountedConsole::WaitForServiceFile(const std::string& relative, const std::string& content,
                                        std::chrono::milliseconds limit) const {
  const std::string file = service_dir() + "/" + relative;
  // Existence is checked separately because a missing file also reads as empty, which would
  // satisfy a wait for empty content too early.
  return WaitUntil([&] { return ::access(file.c_str(), F_OK) == 0 && readAll(file) == content; }, limit);
}

}  // namespace testsupport
