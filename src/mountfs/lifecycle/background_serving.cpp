// The background process's side: mounting a console and serving it until the
// kernel lets go, then sending what is still queued.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api/consoles.h"
#include "api/tokens.h"
#include "commands/credentials.h"
#include "commands/outcome.h"
#include "frontend/log.h"
#include "frontend/output.h"
#include "frontend/platform.h"
#include "frontend/settings.h"
#include "mountfs/kernel/fuse_adapter.h"
#include "mountfs/lifecycle/lifecycle.h"
#include "mountfs/lifecycle/mount.h"
#include "mountfs/lifecycle/paths.h"
#include "mountfs/nodes/fs.h"
#include "mountfs/queue/journal.h"
#include "mountfs/remote/http_remote.h"
#include "mountfs/sync/link_monitor.h"
#include "state/config.h"
#include "varnook/console.h"

namespace mountfs {
namespace {

using frontend::color;
using frontend::Print;

constexpr int kWorkers = 50;
// Beyond the drain, for the last words in the log; a notification still pending then is cut short.
constexpr std::chrono::seconds kEndGrace{5};

// Held for the life of the process: a second process mounting the same console is
// refused even when the registry has lost track of the first.
Error lockConsole(const std::string& console) {
  const std::string path = frontend::config_dir() + "/mount-" + console + ".lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return "";  // no configuration directory to lock in: the registry check stands alone
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return "";  // the descriptor stays open on purpose
  ::close(fd);
  return "Console " + console + " is already mounted by another process";
}

// What a mount needs beyond its own stack frame. Never destroyed: after a bounded
// drain the queue's workers may still hold requests that point at it.
struct Served {
  std::unique_ptr<HttpRemote> remote;
  std::unique_ptr<FS> fs;
  std::unique_ptr<LinkMonitor> monitor;
  std::unique_ptr<Journal> journal;
};

Result<std::string> renewToken() {
  auto renewed = api::RenewTokenAccess();
  if (renewed.ok()) logging::AddSecret(renewed.value);
  return renewed;
}

}  // namespace

Error MountConsole(const std::string& access_token, const std::string& container_name, const std::string& mount_dir) {
  auto console = varnook::GetConsole(container_name);
  if (!console.ok()) {
    Print("console error " + console.err + " \n");
    return console.err;
  }
  const auto folder = FolderName(console.value.Title(), console.value.Permalink(), container_name);
  if (!folder.ok()) {
    Print(color(folder.err + "\n", "error"));
    return folder.err;
  }
  const std::string volume = VolumeName(console.value.Title(), container_name);
  const std::string mount_point = MountPointIn(mount_dir, folder.value);
  if (container_name.find('/') == std::string::npos) {
    if (Error busy = lockConsole(container_name); !busy.empty()) {
      Print(color(busy + "\n", "error"));
      return busy;
    }
  }
  ::mkdir(mount_point.c_str(), 0755);  // an existing directory is reused; a missing parent fails the mount
  if (const auto [empty, err] = IsEmptyDir(mount_point); err.empty() && !empty) {
    // Mounting would hide the directory's files, and unmounting could not remove it.
    const Error refused = "Mount point " + mount_point + " is not empty";
    Print(color(refused + ", please empty it or mount in a different directory \n", "error"));
    return refused;
  }

  logging::AddSecret(access_token);
  // Reachable from a static, never destroyed (see Served).
  static auto* const kept = new std::vector<std::unique_ptr<Served>>;
  Served* served = kept->emplace_back(std::make_unique<Served>()).get();
  served->remote = std::make_unique<HttpRemote>(frontend::site(), container_name, frontend::user_agent());
  served->fs = std::make_unique<FS>(*served->remote, renewToken, WorkQueue::Process(), container_name, access_token,
                                    mount_point);
  FS& fs = *served->fs;
  const std::string recovery = RecoveryFolder(container_name);
  std::size_t restored = 0;
  if (container_name.find('/') == std::string::npos) {
    served->journal = std::make_unique<Journal>(recovery);
    if (Error err = served->journal->Open(); !err.empty()) {
      logging::Error(err);
      Print(color("Changes made while offline cannot be kept on disk: " + err + "\n", "error"));
      served->journal.reset();
    } else {
      fs.SetJournal(served->journal.get());
      // Large open files are kept beside the journal, on disk rather than in memory.
      SetSpillFolder(recovery);
      restored = fs.RestoreFromJournal();
    }
  }

  auto mounted = FuseMount::Mount(fs, {mount_point, volume});
  if (!mounted.ok()) {
    logging::Info("serve err " + mounted.err + "\n");
    return mounted.err;
  }
  // As many connections as the read-ahead keeps busy, open before the first walk needs them.
  WarmConnections([console = console.value] { console.Status(); }, ReadAhead::kThreads);

  logging::Debug("Starting dispatcher with " + std::to_string(kWorkers) + " workers");
  static std::once_flag dispatcher;
  std::call_once(dispatcher, [] { WorkQueue::Process().StartDispatcher(kWorkers); });
  logging::Info("Serve {" + container_name + " " + mount_point + " " + fs.State() + " [" +
                std::to_string(fs.WaitListSnapshot().size()) + " waiting]}");

  const std::string registry = RegistryPath(mount_dir, mount_point, WorkingDirectory());
  state::SaveMountsToFile(container_name, registry);
  Print("/app directory mounted on " + registry + " \n");
  std::fflush(stdout);
  ReleaseReportPipe();
  const StatusProbe probe = [console = console.value]() -> ProbeOutcome {
    ProbeOutcome outcome;
    outcome.error = console.Status(&outcome.failure).err;
    return outcome;
  };
  if (restored > 0) {
    const std::string note = "Sending " + std::to_string(restored) + (restored == 1 ? " change" : " changes") +
                             " that an earlier mount of console " + container_name + " kept in " + recovery;
    Print(note + "\n");
    std::fflush(stdout);
    frontend::NotifyDesktop(note);
  }
  served->monitor = std::make_unique<LinkMonitor>(fs, probe);
  served->remote->SetOnUnanswered([monitor = served->monitor.get()] { monitor->NoteUnanswered(); });
  served->monitor->Start(restored > 0);

  MarkServingStarted(&fs);
  Error served_err = mounted.value->Serve();
  logging::Info("Serving of " + container_name + " ended" + (served_err.empty() ? "" : ": " + served_err));
  // What is left is bounded (the drain, a notification); should anything still hang on,
  // the process ends anyway rather than outlive its mount unseen.
  std::thread([] {
    std::this_thread::sleep_for(kDrainLimit + kEndGrace);
    logging::Error("The end of the mount took longer than " + std::to_string((kDrainLimit + kEndGrace).count()) +
                   " s; ending the process");
    ::_exit(1);
  }).detach();
  mounted.value.reset();  // closes the kernel connection
  fs.StopReadAhead();  // its threads must not outlive what they use at exit
  served->monitor->Stop(false);
  // A clean end: send what was recorded while offline if the service answers now.
  const DrainReport report = fs.EndOfMount([&] { return probe().error.empty(); }, kDrainLimit);
  if (served->journal && served->journal->Pending() > 0) {
    const std::string left = KeptMessage(served->journal->Pending(), container_name, recovery);
    logging::Info(left);
    frontend::NotifyDesktop(left);
  }
  if (!report.drained) {
    logging::Error("mount of " + container_name + " ended with " + std::to_string(report.unsent.size()) +
                   " requests unsent");
  }
  MarkServingEnded();
  return served_err;
}

void CmdMountConsole(const std::vector<std::string>& args) {
  if (args.empty()) return;
  const std::string& id = args[0];
  for (;;) {
    const std::string token = commands::CommandToken();
    if (commands::Contains(api::StartConsole(token, id), "Usage Exceeded")) {
      commands::PrintUsageExceeded();
      return;
    }
    const std::string registered = state::GetMountsFromFile(id);
    if (registered.empty()) {
      const std::string mount_dir = args.size() >= 2 ? args[1] : "";
      Print("Mounting /app directory ... \n");
      Print("TIP: If you want to mount in the background please add \"&\" at the end of the mount command. \n");
      std::fflush(stdout);
      if (!MountConsole(token, id, mount_dir).empty()) {
        Print(color("There was an error mounting your console. Please  verify if the console exists and try again.\n",
                    "error"));
      }
      return;
    }
    Print("Container " + id + " is already mounted in " + registered + " \n");
    Print("Do you want to unmount and then mount to a different directory?[yes]");
    std::string answer;
    frontend::ReadLine(answer);
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
    if (answer != "yes") return;
    CmdUnmountConsole(id);
  }
}

}  // namespace mountfs
