// Started without a command, the program waits in its shell; an interrupt or a
// terminate signal there says "Bye!" and ends the process with status 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>

#include "support/process.h"

namespace {

struct Outcome {
  std::string out;
  int status = -1;
};

// Runs varnook without arguments, standard input left open, and sends `signo`
// once the program has printed something and gone quiet waiting for input.
Outcome interruptShell(const std::string& home, int signo) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    setenv("HOME", home.c_str(), 1);
    setenv("VARNOOK_SITE", "https://127.0.0.1:9", 1);
    setenv("VARNOOK_REPO_URL", "https://127.0.0.1:9", 1);
    setenv("CLICOLOR_FORCE", "1", 1);
    execl(VARNOOK_BINARY, VARNOOK_BINARY, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  Outcome outcome;
  bool signalled = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    const int ready = poll(&p, 1, 500);
    if (ready == 0 && !outcome.out.empty() && !signalled) {
      kill(pid, signo);
      signalled = true;
      continue;
    }
    if (ready < 0) continue;
    char buf[4096];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    outcome.out.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  close(in[1]);
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

TEST(DefaultAction, InterruptTerminateOrHangUpAtTheShellSaysByeAndExitsZero) {
  const std::string bye = "\x1b[38;5;81mBye!\x1b[39m\n";
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    testsupport::TempDir home;
    const Outcome outcome = interruptShell(home.path(), signo);
    EXPECT_EQ(outcome.status, 0) << signo;
    ASSERT_GE(outcome.out.size(), bye.size()) << outcome.out;
    EXPECT_EQ(outcome.out.substr(outcome.out.size() - bye.size()), bye) << outcome.out;
  }
}

}  // namespace
