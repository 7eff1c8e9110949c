#pragma once
// A plain-HTTP loopback server that answers each request with bytes a test scripts,
// for answer shapes a well-behaved server never makes: a body cut short with no
// length, a chunked body that stops, a status line and then silence.
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct ScriptedAnswer {
  std::string bytes;       // sent as they are, status line included
  bool hold_open = false;  // keep the connection open afterwards (until the server stops)
};

class ScriptedServer {
 public:
  // `answer` gets the request's method and target ("GET /version").
  explicit ScriptedServer(std::function<ScriptedAnswer(const std::string& request_line)> answer);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string url() const;                    // "http://127.0.0.1:PORT"
  std::vector<std::string> requests() const;  // request lines received, in order

  // A complete answer with a length, closing the connection.
  static ScriptedAnswer Complete(int status, const std::string& content_type, const std::string& body);

 private:
  void serve();
  void handle(int fd);
  std::function<ScriptedAnswer(const std::string&)> answer_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<int> held_;
};

}  // namespace testsupport
