#pragma once
// The container engine port: the exec part of a version 1.22 engine API, where
// each console is a container and an exec runs in the console's sandbox.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "console_store.h"
#include "http_types.h"

namespace emulator {

class Engine {
 public:
  explicit Engine(ConsoleStore* consoles) : consoles_(consoles) {}
  HttpResponse Handle(HttpRequest& request);

  struct Exec {
    std::string id, container;
    std::vector<std::string> cmd, env;
    bool tty = false, attach_stdin = false, attach_stdout = true, attach_stderr = true, privileged = false;
    std::string user, detach_keys;
    // Guarded by mu.
    std::mutex mu;
    bool started = false, running = false;
    std::optional<int> exit_code;
    int pid = 0;
    int master = -1;  // the terminal while it runs
    unsigned short rows = 0, cols = 0;
  };

 private:
  HttpResponse ContainerJson(const Console& c);
  HttpResponse CreateExec(const Console& c, const HttpRequest& request);
  HttpResponse StartExec(const std::shared_ptr<Exec>& exec, const HttpRequest& request);
  HttpResponse ResizeExec(const std::shared_ptr<Exec>& exec, const HttpRequest& request);
  HttpResponse ExecJson(const std::shared_ptr<Exec>& exec);
  std::optional<Console> FindContainer(const std::string& name_or_id) const;
  std::shared_ptr<Exec> FindExec(const std::string& id);

  ConsoleStore* consoles_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Exec>> execs_;
};

}  // namespace emulator
