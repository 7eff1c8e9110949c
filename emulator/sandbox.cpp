/*
 * Starts programs under bwrap in three ways: run to the end with the output collected, attached to
 * a new pseudo-terminal, or attached to pipes. Each way builds its argument and environment
 * arrays, forks, and lets the child wire up its standard streams, reset signals and exec. The two
 * spawning functions hand the pid and non-blocking descriptors to the caller, who has to close and
 * reap them, while RunInSandbox does both itself. A bwrap that cannot be executed shows up as exit
 * status 127, not in the error field.
 */
#include "sandbox.h"
#include "util.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace emulator {
namespace {

const std::vector<std::string> kBaseEnv = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                           "HOME=/app", "LANG=C.UTF-8"};

// The pointers refer to the characters inside `strings`, so that vector must stay alive and
// unchanged until exec. The closing null marks the end of the list for execvpe.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::vector<std::string> SandboxArgv(const std::string& app_dir, const std::string& hostname,
                                     const std::vector<std::string>& command) {
  // The links are relative and lead into the mounted /usr, so /bin/bash resolves to /usr/bin/bash
  // inside. The final "--" ends bwrap's own options, so a command word that begins with a dash is
  // not taken for one of them.
  std::vector<std::string> argv = {
      "bwrap",     "--ro-bind",      "/usr",    "/usr",        "--ro-bind",  "/etc",  "/etc",
      "--symlink", "usr/bin",        "/bin",    "--symlink",   "usr/lib",    "/lib",  "--symlink",
      "usr/lib64", "/lib64",         "--symlink", "usr/sbin",  "/sbin",      "--proc", "/proc",
      "--dev",     "/dev",           "--tmpfs", "/tmp",        "--bind",     app_dir, "/app",
      "--chdir",   "/app",           "--unshare-pid", "--unshare-ipc", "--unshare-uts", "--hostname", hostname,
      // bwrap run by root keeps every capability unless told otherwise; a console is no place for them.
      "--cap-drop", "ALL",           "--die-with-parent", "--"};
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

// A console program starts as from a fresh login: the emulator's blocked and ignored
// signals are its own, and Ctrl-C must reach `sleep 30`. Only async-signal-safe calls.
static void defaultSignals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  // Exec resets caught signals by itself, but ignored ones stay ignored and the blocked mask
  // carries over, hence both steps here. A number that sigaction refuses is simply passed over.
  for (int signo = 1; signo < NSIG; ++signo) {
    if (signo != SIGKILL && signo != SIGSTOP) sigaction(signo, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

ExecResult RunInSandbox(const std::string& app_dir, const std::string& hostname, const std::string& command_line,
                        std::chrono::seconds limit, std::size_t max_output) {
  ExecResult result;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    result.error = std::string("pipe: ") + ErrnoText(errno);
    return result;
  }
  std::vector<std::string> argv = SandboxArgv(app_dir, hostname, {"bash", "-c", command_line});
  std::vector<std::string> env = kBaseEnv;
  // Both arrays are built before the fork: in the child of a threaded process another thread may
  // have held the allocator's lock, so the child must not allocate.
  auto argp = Pointers(argv);
  auto envp = Pointers(env);
  pid_t pid = fork();
  if (pid < 0) {
    result.error = std::string("fork: ") + ErrnoText(errno);
    close(out[0]);
    close(out[1]);
    return result;
  }
  if (pid == 0) {
    // A process group of its own lets the time limit below kill the whole group through the
    // negative pid.
    setpgid(0, 0);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    // The pipe ends are close-on-exec, but the copies dup2 makes are not, so just 0, 1 and 2
    // survive into bwrap.
    dup2(out[1], 1);
    dup2(out[1], 2);
    defaultSignals();
    execvpe("bwrap", argp.data(), envp.data());
    _exit(127);
  }
  // The parent must give up its writing end, or read would never report end of file.
  close(out[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    // The remaining time is worked out anew on each round, so interrupted polls and partial reads
    // do not extend the limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(-pid, SIGKILL);
      // Also aimed at the child itself, in case it has not yet reached setpgid and the group does
      // not exist.
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reading goes on after the limit is reached, so a talkative program does not block on a full
    // pipe. With max_output 10 and 8 bytes kept, a read of 5 adds 2 and later reads add none.
    std::size_t room = max_output > result.output.size() ? max_output - result.output.size() : 0;
    result.output.append(buf, std::min(room, static_cast<std::size_t>(n)));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by SIGKILL, signal 9, gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

PtyProcess SpawnInSandboxPty(const std::string& app_dir, const std::string& hostname,
                             const std::vector<std::string>& command, const std::vector<std::string>& extra_env,
                             unsigned short rows, unsigned short cols) {
  PtyProcess p;
  winsize ws{};
  ws.ws_row = rows ? rows : 24;
  ws.ws_col = cols ? cols : 80;
  // Both ends close-on-exec, so programs other threads start never hold this terminal open.
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    p.error = std::string("posix_openpt: ") + ErrnoText(errno);
    if (master >= 0) close(master);
    return p;
  }
  char name[128];
  if (ptsname_r(master, name, sizeof name) != 0) {
    p.error = std::string("ptsname: ") + ErrnoText(errno);
    close(master);
    return p;
  }
  int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    p.error = std::string("open ") + name + ": " + ErrnoText(errno);
    close(master);
    return p;
  }
  // The size is set before the fork, so the program finds it in place when it starts; zero rows or
  // columns became 24 and 80 above.
  ioctl(slave, TIOCSWINSZ, &ws);
  std::vector<std::string> argv = SandboxArgv(app_dir, hostname, command);
  std::vector<std::string> env = kBaseEnv;
  env.push_back("TERM=xterm");
  for (const auto& e : extra_env) env.push_back(e);
  auto argp = Pointers(argv);
  auto envp = Pointers(env);
  pid_t pid = fork();
  if (pid < 0) {
    p.error = std::string("fork: ") + ErrnoText(errno);
    close(master);
    close(slave);
    return p;
  }
  if (pid == 0) {
    // Only a session leader without a terminal can take one as its controlling terminal, so setsid
    // has to come before TIOCSCTTY.
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    defaultSignals();
    execvpe("bwrap", argp.data(), envp.data());
    _exit(127);
  }
  close(slave);
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  p.pid = pid;
  p.master = master;
  return p;
}

PipeProcess SpawnInSandboxPipes(const std::string& app_dir, const std::string& hostname,
                                const std::vector<std::string>& command, const std::vector<std::string>& extra_env,
                                bool with_input) {
  PipeProcess p;
  int in[2] = {-1, -1}, out[2], err[2];
  if ((with_input && pipe2(in, O_CLOEXEC) != 0) || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    p.error = std::string("pipe: ") + ErrnoText(errno);
    return p;
  }
  std::vector<std::string> argv = SandboxArgv(app_dir, hostname, command);
  std::vector<std::string> env = kBaseEnv;
  for (const auto& e : extra_env) env.push_back(e);
  auto argp = Pointers(argv);
  auto envp = Pointers(env);
  pid_t pid = fork();
  if (pid < 0) {
    p.error = std::string("fork: ") + ErrnoText(errno);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
      if (fd >= 0) close(fd);
    return p;
  }
  if (pid == 0) {
    setpgid(0, 0);
    if (with_input) {
      dup2(in[0], 0);
    } else {
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
    }
    dup2(out[1], 1);
    dup2(err[1], 2);
    defaultSignals();
    execvpe("bwrap", argp.data(), envp.data());
    _exit(127);
  }
  if (with_input) close(in[0]);
  close(out[1]);
  close(err[1]);
  // Non-blocking mode belongs to each pipe end separately, so the program's own ends stay
  // blocking. Without input in[1] is still -1 and is skipped.
  for (int fd : {in[1], out[0], err[0]})
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  p.pid = pid;
  p.in = in[1];
  p.out = out[0];
  p.err = err[0];
  return p;
}

}  // namespace emulator
