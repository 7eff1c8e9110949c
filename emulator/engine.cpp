/*
 * Answers part of a container engine's HTTP API by treating each console as a container and each
 * exec as a process in that console's sandbox. A request is routed on its path. Creating an exec
 * only records it in a map under a fresh id; starting it, which is accepted once, spawns the
 * process. A start that is not detached returns a response whose takeover callback later relays
 * bytes between connection and process until the output ends. The map is guarded by the engine's
 * mutex and the changing state of an exec by its own, because requests for one exec come in on
 * different threads.
 */
#include "engine.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <regex>
#include <thread>

#include "sandbox.h"
#include "util.h"

namespace emulator {
namespace {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;

// Goes into both the /version body and the Api-Version header, so the two agree. A request's own
// version prefix is not compared with it.
constexpr const char* kApiVersion = "1.22";

// Engine errors are the daemon's message as plain text.
HttpResponse Plain(int status, const std::string& message) {
  return HttpResponse::Text(status, message + "\n");
}

HttpResponse Json(int status, const nlohmann::ordered_json& j) { return HttpResponse::Json(status, Dump(j)); }

// Computed from the name alone, so the id stays the same across restarts without being stored. The
// prefix keeps it apart from the image hash, which is built the same way.
std::string ContainerId(const std::string& name) { return Sha256Hex("container:" + name); }

// Reaps the process and folds its end into one number as a shell does: the exit code itself, or
// 128 plus the signal, so a process ended by SIGKILL (9) gives 137.
int WaitExit(int pid) {
  int status = 0;
  // A wait interrupted by a signal is repeated; otherwise status would still be 0 and the process
  // would be reported as having succeeded.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Moves bytes between the taken-over connection and a running exec: the client's
// bytes to the program's input, its output back (as it is with a terminal, in
// frames naming the stream without one).
class Relay : public std::enable_shared_from_this<Relay> {
 public:
  // The client is held by reference and its context drives all the callbacks, so both must live
  // until run() returns. One thread runs that context, which is why the members need no lock.
  Relay(RawStream& client, bool tty, int pid) : client_(client), ioc_(client.context()), tty_(tty), pid_(pid) {}

  // Takes ownership of the descriptor. Call it before Start: pending reads write into buffers
  // inside the elements of outputs_, and a growing vector would move them.
  void AddOutput(int fd, unsigned char stream_id) {
    outputs_.push_back({std::make_unique<Descriptor>(ioc_, fd), stream_id});
  }
  // Takes ownership of the descriptor. The end-of-file character matters only with a terminal; a
  // pipe is ended by closing it.
  void SetInput(int fd, char eof_char) {
    input_ = std::make_unique<Descriptor>(ioc_, fd);
    eof_char_ = eof_char;
  }
  // Borrowed, not owned: it is the same descriptor that was handed over as the terminal's output,
  // and it is used here only to query the terminal.
  void SetTerminal(int master_fd) { master_fd_ = master_fd; }

  void Start() {
    open_outputs_ = outputs_.size();
    for (std::size_t i = 0; i < outputs_.size(); ++i) ReadOutput(i);
    // Bytes that arrived together with the request come before anything still in the socket.
    // ToInput starts the client read itself when it is done, so just one branch starts reading;
    // two reads at once would mix up the order.
    std::string pending = client_.take_pending();
    if (!pending.empty()) {
      ToInput(std::move(pending));
    } else {
      ReadClient();
    }
    // Without outputs no read would ever report the end, so the relay ends here.
    if (outputs_.empty()) Finish();
  }

 private:
  struct Output {
    std::unique_ptr<Descriptor> fd;
    unsigned char stream_id;  // 0: the terminal, unframed
    std::array<char, 16384> buffer{};
  };

  // One read is in flight at a time, and ToInput asks for the next only after the program's side
  // took the data. A slow program thus slows the client down instead of filling memory.
  void ReadClient() {
    if (done_) return;
    auto self = shared_from_this();
    client_.async_read_some(asio::buffer(client_buffer_), [self](boost::system::error_code ec, std::size_t n) {
      // Finish cancels this read, which then completes with an error. Without this check that
      // error would pass for a hang-up and the process would be killed.
      if (self->done_) return;
      if (ec) {
        self->ClientEnded(ec);
        return;
      }
      self->ToInput(std::string(self->client_buffer_.data(), n));
    });
  }

  void ToInput(std::string data) {
    if (!input_) {  // nothing takes input: discard it, as the engine does
      ReadClient();
      return;
    }
    auto self = shared_from_this();
    // The bytes must outlive this call, so the completion handler shares ownership of them.
    auto shared = std::make_shared<std::string>(std::move(data));
    // Keeps TypeEof from starting a second write on the same descriptor.
    writing_input_ = true;
    asio::async_write(*input_, asio::buffer(*shared), [self, shared](boost::system::error_code ec, std::size_t) {
      self->writing_input_ = false;
      if (ec) {  // the program no longer reads; keep draining the client so its writes never block
        self->input_.reset();
      }
      self->ReadClient();
    });
  }

  // The client stopped sending: a half-close is end of input, anything else a hang-up.
  void ClientEnded(boost::system::error_code ec) {
    // Under TLS, a client that half-closes the TCP connection without a closing alert shows up as
    // stream_truncated, so it counts as end of input just like a plain eof.
    bool clean = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
    if (!clean) {
      ::kill(pid_, SIGKILL);
      // The relay is not finished here; that is left to the outputs reaching their end.
      return;
    }
    // With no input there is nothing to end, and the program's output keeps flowing to the client.
    if (!input_) return;
    if (!tty_) {
      input_.reset();  // closing the pipe is end of input
      return;
    }
    // A terminal turns its end-of-file character into end of input for the reader. One
    // typed while a command runs is lost when the shell's line editor takes the terminal
    // back, so it is typed again whenever the terminal waits with nothing left to read.
    input_closed_ = true;
    eof_timer_ = std::make_unique<asio::steady_timer>(ioc_);
    TypeEof();
  }

  // Polls every 100 ms and types the character when no write is in flight, nothing is unread, and
  // either more than 900 ms have passed since the last one or the terminal's mode has changed. If
  // it typed at 0 ms and the mode stays the same, the ticks up to 800 ms do nothing and the one
  // near 1000 ms types again; a mode change is served at the next tick.
  void TypeEof() {
    // Returning without setting the timer again is what ends the polling.
    if (done_ || !input_) return;
    termios t{};
    // In canonical mode the terminal itself interprets the character; otherwise the program
    // receives it as an ordinary byte, as a line editor does. A change of mode suggests that a
    // different reader now has the terminal. A failed query counts as not canonical.
    bool canonical = tcgetattr(master_fd_, &t) == 0 && (t.c_lflag & ICANON);
    auto now = std::chrono::steady_clock::now();
    bool quiet_long_enough = now - last_eof_ > std::chrono::milliseconds(900) || canonical != last_canonical_;
    if (!writing_input_ && quiet_long_enough && UnreadInput() == 0) {
      last_eof_ = now;
      last_canonical_ = canonical;
      auto eof = std::make_shared<std::string>(1, eof_char_);
      writing_input_ = true;
      auto self = shared_from_this();
      asio::async_write(*input_, asio::buffer(*eof), [self, eof](boost::system::error_code, std::size_t) {
        self->writing_input_ = false;
      });
    }
    // Set again whether or not something was typed, as a later reader may need its own end of
    // input.
    eof_timer_->expires_after(std::chrono::milliseconds(100));
    auto self = shared_from_this();
    eof_timer_->async_wait([self](boost::system::error_code ec) {
      // Finish cancels the timer, which arrives here as an error and stops the cycle.
      if (!ec) self->TypeEof();
    });
  }

  // Bytes typed into the terminal that its program has not read yet.
  int UnreadInput() const {
    char name[128];
    // The slave side has to be asked: on the master, FIONREAD would count the program's output
    // waiting for this relay. When the slave cannot be opened the answer is 0, so typing is not
    // held back.
    if (ptsname_r(master_fd_, name, sizeof name) != 0) return 0;
    // O_NOCTTY keeps this terminal from becoming the emulator's own controlling terminal.
    int slave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave < 0) return 0;
    int n = 0;
    ioctl(slave, FIONREAD, &n);
    ::close(slave);
    return n;
  }

  // Reads one chunk and reads again only after Send has written it to the client. Each output
  // therefore has at most one chunk of 16384 bytes queued, and a slow client holds the program
  // back.
  void ReadOutput(std::size_t i) {
    auto self = shared_from_this();
    Output& out = outputs_[i];
    out.fd->async_read_some(asio::buffer(out.buffer), [self, i](boost::system::error_code ec, std::size_t n) {
      Output& o = self->outputs_[i];
      if (ec || n == 0) {  // EIO from a terminal whose program is gone, or end of a pipe
        // Outputs end independently. With pipes, the end of one stream leaves the relay running
        // until the other has ended too.
        if (--self->open_outputs_ == 0) self->FinishWhenWritten();
        return;
      }
      std::string chunk;
      if (o.stream_id != 0) {
        // The frame header is 8 bytes: the stream id, three zero bytes from resize, then the
        // length with its highest byte first. A chunk of 300 bytes gets the length bytes 0, 0, 1,
        // 44.
        chunk.resize(8);
        chunk[0] = static_cast<char>(o.stream_id);
        uint32_t len = static_cast<uint32_t>(n);
        chunk[4] = static_cast<char>(len >> 24);
        chunk[5] = static_cast<char>(len >> 16);
        chunk[6] = static_cast<char>(len >> 8);
        chunk[7] = static_cast<char>(len);
      }
      chunk.append(o.buffer.data(), n);
      self->Send(std::move(chunk), [self, i] { self->ReadOutput(i); });
    });
  }

  // Both outputs write to one connection, where only one write may be in flight. Chunks queue
  // here, so a frame is never split by another.
  void Send(std::string data, std::function<void()> then) {
    writes_.push_back({std::move(data), std::move(then)});
    if (!writing_) WriteNext();
  }

  void WriteNext() {
    if (writes_.empty()) {
      writing_ = false;
      // A finish asked for while a chunk was still being written happens now.
      if (finish_when_written_) Finish();
      return;
    }
    writing_ = true;
    auto self = shared_from_this();
    // The buffer points into the queue's front element. That holds while the write runs, because
    // adding at the back of a deque does not move the elements already in it.
    client_.async_write(asio::buffer(writes_.front().first), [self](boost::system::error_code ec, std::size_t) {
      // Taken out first, since pop_front destroys the element that holds it.
      auto then = std::move(self->writes_.front().second);
      self->writes_.pop_front();
      if (ec) {  // the client is gone
        ::kill(self->pid_, SIGKILL);
        self->writes_.clear();
      } else if (then) {
        then();
      }
      self->WriteNext();
    });
  }

  // The last output can end while an earlier chunk of another is still on its way; closing the
  // connection then would cut it off, so the finish waits for the queue to empty.
  void FinishWhenWritten() {
    finish_when_written_ = true;
    if (!writing_) Finish();
  }

  // Cancels whatever is still pending, so that the context runs out of work and the run() in the
  // takeover callback returns. Repeated calls do nothing.
  void Finish() {
    if (done_) return;
    done_ = true;
    client_.close();  // ends the pending read of the client
    if (eof_timer_) eof_timer_->cancel();
    if (input_) {
      boost::system::error_code ignored;
      // Cancelled rather than closed; the descriptor closes when the relay is destroyed.
      input_->cancel(ignored);
    }
  }

  RawStream& client_;
  asio::io_context& ioc_;
  bool tty_;
  int pid_;
  std::vector<Output> outputs_;
  std::unique_ptr<Descriptor> input_;
  char eof_char_ = 4;
  int master_fd_ = -1;
  bool input_closed_ = false, writing_input_ = false, last_canonical_ = false;
  std::chrono::steady_clock::time_point last_eof_{};
  std::unique_ptr<asio::steady_timer> eof_timer_;
  std::size_t open_outputs_ = 0;
  std::array<char, 16384> client_buffer_{};
  // Chunks for the client, the front one being written, each with the step to take once it is out.
  std::deque<std::pair<std::string, std::function<void()>>> writes_;
  bool writing_ = false, finish_when_written_ = false, done_ = false;
};

}  // namespace

// Accepts a name, with or without the leading slash that ContainerJson puts before it, or the
// beginning of an id. "/web" finds the console "web". An id prefix needs at least 12 characters; a
// shorter text is tried only as a name.
std::optional<Console> Engine::FindContainer(const std::string& name_or_id) const {
  std::string want = name_or_id;
  if (!want.empty() && want[0] == '/') want.erase(0, 1);
  if (want.empty()) return std::nullopt;
  for (const auto& c : consoles_->All())
    if (c.container_name == want || (want.size() >= 12 && ContainerId(c.container_name).rfind(want, 0) == 0)) return c;
  return std::nullopt;
}

// Returns shared ownership, so the exec stays valid after the lock is released; null when the id
// is unknown.
std::shared_ptr<Engine::Exec> Engine::FindExec(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = execs_.find(id);
  return it == execs_.end() ? nullptr : it->second;
}

HttpResponse Engine::Handle(HttpRequest& req) {
  // Routing sits in a lambda so that each of its returns, errors included, passes through the
  // common headers set below.
  HttpResponse r = [&]() -> HttpResponse {
    // The version prefix is optional and its number is ignored: "/v1.22/exec/ab/start" is handled
    // as "/exec/ab/start".
    static const std::regex versioned(R"(^/v[0-9]+(\.[0-9]+)?(/.*)$)");
    std::smatch m;
    std::string path = req.path;
    if (std::regex_match(path, m, versioned)) path = m[2];
    std::vector<std::string> parts;
    // Starts after the leading slash. "/exec/ab/start" gives three parts, but a slash at the end
    // adds an empty fourth, so that path matches no route and gets the 404 below.
    for (std::size_t pos = 1; pos <= path.size();) {
      std::size_t slash = path.find('/', pos);
      if (slash == std::string::npos) slash = path.size();
      parts.push_back(path.substr(pos, slash - pos));
      pos = slash + 1;
    }
    const std::string& method = req.method;
    if (path == "/_ping" && (method == "GET" || method == "HEAD")) {
      HttpResponse ok = HttpResponse::Text(200, "OK");
      ok.set("Cache-Control", "no-cache, no-store, must-revalidate").set("Pragma", "no-cache");
      return ok;
    }
    if (path == "/version" && method == "GET")
      return Json(200, {{"Version", "1.10.3"},
                        {"ApiVersion", kApiVersion},
                        {"GitCommit", "emulated"},
                        {"GoVersion", "go1.5.3"},
                        {"Os", "linux"},
                        {"Arch", "amd64"},
                        {"KernelVersion", "emulated"},
                        {"BuildTime", "2016-03-10T15:54:52.312835708+00:00"}});
    if (parts.size() == 3 && parts[0] == "containers") {
      auto console = FindContainer(parts[1]);
      // The container is looked up before the action, so an unknown name is reported as such even
      // when the action is unknown too.
      if (!console) return Plain(404, "No such container: " + parts[1]);
      if (parts[2] == "json" && method == "GET") return ContainerJson(*console);
      if (parts[2] == "exec" && method == "POST") return CreateExec(*console, req);
    }
    if (parts.size() == 3 && parts[0] == "exec") {
      auto exec = FindExec(parts[1]);
      if (!exec) return Plain(404, "No such exec instance '" + parts[1] + "' found in daemon");
      if (parts[2] == "start" && method == "POST") return StartExec(exec, req);
      if (parts[2] == "resize" && method == "POST") return ResizeExec(exec, req);
      if (parts[2] == "json" && method == "GET") return ExecJson(exec);
    }
    // Also reached by a known path with the wrong method.
    return Plain(404, "page not found");
  }();
  r.set("Api-Version", kApiVersion).set("Server", "Docker/1.10.3 (linux)");
  return r;
}

HttpResponse Engine::ContainerJson(const Console& c) {
  bool running = c.state == "running";
  nlohmann::ordered_json exec_ids = nlohmann::ordered_json::array();
  {
    // Only the map needs the lock. An exec's container name is set before the exec enters the map
    // and does not change afterwards.
    std::lock_guard lock(mu_);
    for (const auto& [id, e] : execs_)
      if (e->container == c.container_name) exec_ids.push_back(id);
  }
  // Built from the console's record and fixed values. An empty exec list is reported as null
  // rather than as an empty array.
  return Json(200, {{"Id", ContainerId(c.container_name)},
                    {"Created", c.created_at},
                    {"Path", "bash"},
                    {"Args", nlohmann::ordered_json::array()},
                    {"State",
                     {{"Status", running ? "running" : "exited"},
                      {"Running", running},
                      {"Paused", false},
                      {"Restarting", false},
                      {"OOMKilled", false},
                      {"Dead", false},
                      {"Pid", running ? 1 : 0},
                      {"ExitCode", 0},
                      {"Error", ""},
                      {"StartedAt", c.created_at},
                      {"FinishedAt", "0001-01-01T00:00:00Z"}}},
                    {"Image", "sha256:" + Sha256Hex("image:" + c.container_type)},
                    {"Name", "/" + c.container_name},
                    {"RestartCount", 0},
                    {"Driver", "overlay"},
                    {"ExecIDs", exec_ids.empty() ? nlohmann::ordered_json() : exec_ids},
                    {"Config",
                     {{"Hostname", c.container_name},
                      {"User", ""},
                      {"AttachStdin", false},
                      {"AttachStdout", false},
                      {"AttachStderr", false},
                      {"Tty", true},
                      {"OpenStdin", true},
                      {"Env", {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}},
                      {"Cmd", {"bash"}},
                      {"Image", "stacks/" + c.container_type},
                      {"WorkingDir", "/app"}}},
                    {"Mounts", nlohmann::ordered_json::array()}});
}

HttpResponse Engine::CreateExec(const Console& c, const HttpRequest& req) {
  // An empty body counts as an empty object. Parsing is told not to throw, so malformed text gives
  // a value that is not an object and is refused together with arrays and plain values.
  auto j = nlohmann::json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
  if (!j.is_object()) return Plain(500, "invalid character in the exec configuration");
  if (c.state != "running") return Plain(500, "Container " + c.container_name + " is not running");
  // Filled in completely before it enters the map. From then on its configuration is only read,
  // which is why StartExec can use cmd, env and tty without the lock.
  auto exec = std::make_shared<Exec>();
  exec->id = RandomHex(32);
  exec->container = c.container_name;
  // A missing key or a value of another type gives the fallback, so "Tty": "yes" means false.
  auto flag = [&](const char* key, bool fallback) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() ? it->get<bool>() : fallback;
  };
  // Elements that are not strings are dropped: ["ls", 5, "-l"] becomes ls and -l.
  auto strings = [&](const char* key) {
    std::vector<std::string> out;
    auto it = j.find(key);
    if (it != j.end() && it->is_array())
      for (const auto& s : *it)
        if (s.is_string()) out.push_back(s);
    return out;
  };
  exec->cmd = strings("Cmd");
  exec->env = strings("Env");
  exec->tty = flag("Tty", false);
  exec->attach_stdin = flag("AttachStdin", false);
  exec->attach_stdout = flag("AttachStdout", false);
  exec->attach_stderr = flag("AttachStderr", false);
  // Only reported back by ExecJson, like the user and the two output flags; StartExec does not
  // look at them.
  exec->privileged = flag("Privileged", false);
  if (j.contains("User") && j["User"].is_string()) exec->user = j["User"];
  if (j.contains("DetachKeys") && j["DetachKeys"].is_string()) exec->detach_keys = j["DetachKeys"];
  if (exec->cmd.empty()) return Plain(500, "No exec command specified");
  {
    std::lock_guard lock(mu_);
    execs_[exec->id] = exec;
  }
  return Json(201, {{"Id", exec->id}});
}

HttpResponse Engine::StartExec(const std::shared_ptr<Exec>& exec, const HttpRequest& req) {
  auto j = nlohmann::json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
  if (!j.is_object()) return Plain(500, "invalid character in the exec start configuration");
  bool detach = j.contains("Detach") && j["Detach"].is_boolean() && j["Detach"].get<bool>();
  auto console = consoles_->Get(exec->container);
  if (!console) return Plain(404, "No such container: " + exec->container);
  if (console->state != "running") return Plain(409, "Container " + exec->container + " is not running");
  {
    // Test and set happen under one lock, so of two simultaneous starts only one goes on. The
    // checks above come first, so a start refused by them can be tried again.
    std::lock_guard lock(exec->mu);
    if (exec->started) return Plain(409, "Error: Exec command " + exec->id + " is already running");
    exec->started = true;
  }
  const std::string app_dir = consoles_->Dir(exec->container);
  const std::string hostname = exec->container;
  // Holds its own reference to the exec, which therefore outlives the request. Clearing master
  // makes later resizes only record the size.
  auto finished = [exec](int status) {
    std::lock_guard lock(exec->mu);
    exec->running = false;
    exec->exit_code = status;
    exec->master = -1;
  };
  if (detach) {
    unsigned short rows, cols;
    {
      std::lock_guard lock(exec->mu);
      // Set before the thread starts, so a query right after the answer already shows the exec as
      // running.
      exec->running = true;
      rows = exec->rows;
      cols = exec->cols;
    }
    // The sandbox dies with the thread that started it, so the thread that waits for it
    // starts it: a request's thread ends with its connection, long before the command.
    std::thread([exec, app_dir, hostname, finished, rows, cols] {
      int pid = -1;
      std::vector<int> outputs;
      if (exec->tty) {
        PtyProcess p = SpawnInSandboxPty(app_dir, hostname, exec->cmd, exec->env, rows, cols);
        // The answer does not wait for the spawn, so a sandbox that fails to start can only show
        // up as an exit code; 127 is what shells use for a command that could not be found.
        if (!p.error.empty()) return finished(127);
        pid = p.pid;
        outputs = {p.master};
        std::lock_guard lock(exec->mu);
        exec->master = p.master;
      } else {
        PipeProcess p = SpawnInSandboxPipes(app_dir, hostname, exec->cmd, exec->env, false);
        if (!p.error.empty()) return finished(127);
        pid = p.pid;
        outputs = {p.out, p.err};
      }
      {
        std::lock_guard lock(exec->mu);
        exec->pid = pid;
      }
      char sink[4096];
      for (int fd : outputs) {  // its output goes nowhere
        // The loop needs reads that wait. On a non-blocking descriptor an empty moment would look
        // like the end of the output.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        while (read(fd, sink, sizeof sink) > 0) {
        }
      }
      // The exit is recorded before the descriptors are closed: finished clears master, so a
      // resize cannot reach a descriptor number that has been given to something else.
      finished(WaitExit(pid));
      for (int fd : outputs) close(fd);
    }).detach();
    return HttpResponse::Text(200, "", "text/plain; charset=utf-8");
  }
  int pid = -1;
  std::vector<std::pair<int, unsigned char>> outputs;  // fd, stream id
  int input = -1;
  char eof_char = 4;
  if (exec->tty) {
    unsigned short rows, cols;
    {
      std::lock_guard lock(exec->mu);
      rows = exec->rows;
      cols = exec->cols;
    }
    PtyProcess p = SpawnInSandboxPty(app_dir, hostname, exec->cmd, exec->env, rows, cols);
    if (!p.error.empty()) return Plain(500, p.error);
    pid = p.pid;
    termios t{};
    // The terminal's own setting is preferred; the default stays when the setting cannot be read
    // or the character is disabled, which is stored as zero.
    if (tcgetattr(p.master, &t) == 0 && t.c_cc[VEOF]) eof_char = static_cast<char>(t.c_cc[VEOF]);
    // The relay wraps reading and writing in two objects that each close what they hold, so each
    // needs a descriptor of its own.
    int in_fd = dup(p.master);
    // dup does not carry the close-on-exec flag over. Without it, programs started later would
    // inherit this terminal and could keep it open.
    fcntl(in_fd, F_SETFD, FD_CLOEXEC);
    input = in_fd;
    outputs.push_back({p.master, 0});
    std::lock_guard lock(exec->mu);
    exec->master = p.master;
    // A size asked for while the terminal was being made is applied now.
    if (exec->rows && exec->cols && (exec->rows != rows || exec->cols != cols)) {
      winsize ws{};
      ws.ws_row = exec->rows;
      ws.ws_col = exec->cols;
      ioctl(p.master, TIOCSWINSZ, &ws);
    }
  } else {
    PipeProcess p = SpawnInSandboxPipes(app_dir, hostname, exec->cmd, exec->env, exec->attach_stdin && !detach);
    if (!p.error.empty()) return Plain(500, p.error);
    pid = p.pid;
    input = p.in;
    // The ids become the first byte of each frame, 1 for standard output and 2 for standard error;
    // the terminal's 0 means no framing.
    outputs.push_back({p.out, 1});
    outputs.push_back({p.err, 2});
  }
  {
    std::lock_guard lock(exec->mu);
    exec->pid = pid;
    exec->running = true;
  }


  // Both headers are needed, in any letter case. Connection may be a list such as "keep-alive,
  // Upgrade", hence the search. Without an upgrade the status is 200, but the connection is taken
  // over in the same way.
  bool upgrade = Lower(req.header("Upgrade")) == "tcp" && Lower(req.header("Connection")).find("upgrade") != std::string::npos;
  HttpResponse r;
  if (upgrade) {
    r.status = 101;
    r.reason = "UPGRADED";
    r.set("Content-Type", "application/vnd.docker.raw-stream").set("Connection", "Upgrade").set("Upgrade", "tcp");
  } else {
    r.status = 200;
    r.set("Content-Type", "application/vnd.docker.raw-stream");
  }
  bool tty = exec->tty;
  // Runs after StartExec has returned, so it captures copies. The process is already running by
  // then, and its early output waits in the pipe or terminal until the relay reads it.
  r.takeover = [exec, pid, outputs, input, eof_char, tty, finished](RawStream& client) {
    auto relay = std::make_shared<Relay>(client, tty, pid);
    for (auto [fd, id] : outputs) relay->AddOutput(fd, id);
    if (tty) relay->SetTerminal(outputs.front().first);
    if (input >= 0) relay->SetInput(input, eof_char);
    relay->Start();
    // The context stopped when it ran out of work after the request was handled; without a restart
    // run() would return at once.
    client.context().restart();
    client.context().run();
    {
      std::lock_guard lock(exec->mu);
      exec->master = -1;  // no resize may reach the descriptor once it is closed
    }
    // No handler is left after run(), so this is the last reference. It goes before the wait so
    // that a program still waiting for input sees it end.
    relay.reset();  // closes the descriptors
    finished(WaitExit(pid));
  };
  return r;
}

// Records the terminal size and applies it at once if the terminal exists. A size sent before the
// start is kept and used when the terminal is made.
HttpResponse Engine::ResizeExec(const std::shared_ptr<Exec>& exec, const HttpRequest& req) {
  bool has_h = false, has_w = false;
  std::string hs = QueryValue(req.query, "h", &has_h), ws_text = QueryValue(req.query, "w", &has_w);
  long h = 0, w = 0;
  try {
    std::size_t end_h = 0, end_w = 0;
    h = has_h ? std::stol(hs, &end_h) : 0;
    w = has_w ? std::stol(ws_text, &end_w) : 0;
    // stol stops at the first character it cannot use, so "80x" would pass as 80; comparing the
    // end position with the length turns it into an error.
    if ((has_h && end_h != hs.size()) || (has_w && end_w != ws_text.size())) throw std::invalid_argument("size");
  } catch (const std::exception&) {
    return Plain(500, "strconv.ParseInt: parsing \"" + (has_h ? hs : ws_text) + "\": invalid syntax");
  }
  std::lock_guard lock(exec->mu);
  // A missing, non-positive or too large value is ignored with a normal answer, as the terminal
  // stores sizes in 16 bits. "h=24" alone leaves w at 0 and changes nothing.
  if (h <= 0 || w <= 0 || h > 65535 || w > 65535) return HttpResponse::Text(200, "", "text/plain; charset=utf-8");
  exec->rows = static_cast<unsigned short>(h);
  exec->cols = static_cast<unsigned short>(w);
  // The lock is held through the ioctl, and master is cleared under the same lock before the
  // descriptor closes, so it cannot be closed in between.
  if (exec->master >= 0) {
    winsize size{};
    size.ws_row = exec->rows;
    size.ws_col = exec->cols;
    ioctl(exec->master, TIOCSWINSZ, &size);
  }
  return HttpResponse::Text(200, "", "text/plain; charset=utf-8");
}

HttpResponse Engine::ExecJson(const std::shared_ptr<Exec>& exec) {
  // One lock for the whole report keeps the running flag and the exit code consistent. The code is
  // null until the exec has ended.
  std::lock_guard lock(exec->mu);
  nlohmann::ordered_json args = nlohmann::ordered_json::array();
  // The first word is reported as the entrypoint and the rest as arguments: "ls -l" gives "ls" and
  // ["-l"].
  for (std::size_t i = 1; i < exec->cmd.size(); ++i) args.push_back(exec->cmd[i]);
  return Json(200, {{"ID", exec->id},
                    {"Running", exec->running},
                    {"ExitCode", exec->exit_code ? nlohmann::ordered_json(*exec->exit_code) : nlohmann::ordered_json()},
                    {"ProcessConfig",
                     {{"privileged", exec->privileged},
                      {"user", exec->user},
                      {"tty", exec->tty},
                      {"entrypoint", exec->cmd.empty() ? "" : exec->cmd[0]},
                      {"arguments", args}}},
                    {"OpenStdin", exec->attach_stdin},
                    {"OpenStderr", exec->attach_stderr},
                    {"OpenStdout", exec->attach_stdout},
                    {"CanRemove", false},
                    {"ContainerID", ContainerId(exec->container)},
                    {"DetachKeys", exec->detach_keys},
                    {"Pid", exec->pid}});
}

}  // namespace emulator
